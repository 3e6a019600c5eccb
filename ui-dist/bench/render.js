// Apply and render of Views pushed at 4 Hz in Chromium: per View p95 and longest, long tasks, and
// DOM mutation records per progress tick. "js" is setView and render; "with layout" adds the style
// and layout work they leave for the frame (forced at once, so that it is counted per View).
// "main thread" is the processor time of the page's main thread over the ticks, frames included
// (style, layout, paint, hit tests, garbage collection), per View, and its longest task: on a
// loaded machine the wall times above mostly measure the wait for a processor, these do not.
// The Views reach the page as the application's "view" events do: parsed from text, with each
// transfer's file list written as what changed since the previous event (app/view/events.h);
// --whole sends every list whole, as the emitter did before. The first View of a run holds every
// list whole either way (the emitter has sent none yet): its task is measured on its own ("first
// View"), before the ticks at 4 Hz that the other figures describe.
// Run: node bench/render.js [--profile] [--whole] [TRANSFERS[:TILES[:FILES[:screen]]] ...] (after npm ci);
// without cases it runs 1, 50 and 500 transfers, 50 and 500 transfers of 200 files each (a job's
// View lists at most 200), the screen of one such transfer, and 1 with 5,000 tiles. FILES gives
// each transfer that many file records, a few of them running; "screen" opens the first
// transfer's screen, whose file table draws them. --profile adds, per case, where the time
// went over the ticks: script functions by self time (CDP profiler) and the renderer's own work by
// event (CDP performance trace: style recalc, layout, paint, hit tests, garbage collection).
'use strict';
const {launch, open} = require('../tests/harness');
const F = require('../tests/fixtures');

const PROFILE = process.argv.includes('--profile');
const WHOLE = process.argv.includes('--whole');
const TICKS = 40;

const id = (n) => n.toString(16).padStart(16, '0');

// A job's files at tick k: the first ones verified, four running, the rest queued; every ten ticks
// one more is done.
function files(n, k) {
    const doneUpTo = Math.min(n, Math.floor(k / 10));
    return Array.from({length: n}, (_, j) => ({
                                       path: 'Day ' + (j % 5) + '/A' + String(j).padStart(3, '0') +
                                           '_C001_0412XY.mov',
                                       size: 5e9,
                                       bytes_done: j < doneUpTo ? 5e9 :
                                           j < doneUpTo + 4     ? 1e7 * (k + 1) :
                                                                  0,
                                       state: j < doneUpTo  ? 'verified' :
                                           j < doneUpTo + 4 ? 'running' :
                                                              'queued',
                                       error: null,
                                   }));
}

function view(transfers, k, fileCount = 0) {
    return F.signedIn({
        projects: Array.from({length: 1000}, (_, i) => F.project('p' + i, 'Project ' + i)),
        transfers: Array.from({length: transfers}, (_, i) => F.transfer(id(i + 1), {
            title: 'Transfer ' + i,
            bytes_done: 1e6 * (k + 1) + i,
            bytes_total: 1e9,
            files_total: fileCount || 3,
            files: fileCount ? files(fileCount, k) : [],
        })),
    });
}

// The emitter's events (app/view/events.h), for a run of Views.
const WHOLE_FILES = 5000;

function eventsOf() {
    let seq = 0;
    let sent = new Map();
    let waiting = new Map();
    return (v) => {
        seq++;
        const next = new Map();
        const wholes = [];
        const transfers = v.transfers.map((t) => {
            const before = sent.get(t.id);
            if (WHOLE) return t;
            if (before && before.length === t.files.length) {
                const changed = [];
                t.files.forEach((f, i) => {
                    if (JSON.stringify(f) !== JSON.stringify(before[i])) changed.push([i, f]);
                });
                if (changed.length * 2 <= t.files.length) {
                    next.set(t.id, t.files);
                    return {...t, files: {changed}};
                }
            }
            const w = {t: {...t}, since: waiting.has(t.id) ? waiting.get(t.id) : seq};
            wholes.push(w);
            return w.t;
        });
        wholes.sort((a, b) => a.since - b.since);
        const held = new Map();
        let budget = WHOLE_FILES;
        let any = false;
        for (const w of wholes) {
            const {t} = w;
            if (!any || t.files.length <= budget) {
                any = true;
                budget -= Math.min(budget, t.files.length);
                next.set(t.id, t.files);
                continue;
            }
            const before = sent.get(t.id);
            if (before) next.set(t.id, before);
            t.files = before ? {changed: []} : {later: true};
            held.set(t.id, w.since);
        }
        sent = next;
        waiting = held;
        return {...v, transfers, event_seq: seq};
    };
}

// Traces the page's tasks (and with --profile, where their time went) until the returned function
// is called.
async function startTrace(page, profiled = PROFILE) {
    const cdp = await page.context().newCDPSession(page);
    if (profiled) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', {interval: 200});
    }
    await cdp.send('Tracing.start', {
        categories: profiled ? 'toplevel,devtools.timeline,v8' : 'toplevel',
        transferMode: 'ReturnAsStream',
    });
    if (profiled) await cdp.send('Profiler.start');
    return async () => {
        const profile = profiled ? (await cdp.send('Profiler.stop')).profile : null;
        const complete = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
        await cdp.send('Tracing.end');
        const {stream} = await complete;
        let text = '';
        for (;;) {
            const c = await cdp.send('IO.read', {handle: stream});
            text += c.data;
            if (c.eof) break;
        }
        await cdp.send('IO.close', {handle: stream});
        await cdp.detach();
        const trace = JSON.parse(text);
        return {profile, events: Array.isArray(trace) ? trace : trace.traceEvents};
    };
}

// The page's main thread: the renderer thread that ran the ticks' style updates.
function mainThread(events) {
    const names =
        events.filter((e) => e.name === 'thread_name' && e.args.name === 'CrRendererMain');
    const tasks = (t) => events.filter(
        (e) => e.pid === t.pid && e.tid === t.tid && e.ph === 'X' &&
            e.name === 'ThreadControllerImpl::RunTask');
    let best = [];
    for (const t of names) {
        const list = tasks(t);
        if (list.length > best.length) best = list;
    }
    // Processor time where the trace has it, else wall time.
    const cpu = (e) => (e.tdur !== undefined ? e.tdur : e.dur) / 1000;
    return {
        busy: best.reduce((a, e) => a + cpu(e), 0) / TICKS,
        longest: best.reduce((a, e) => Math.max(a, cpu(e)), 0),
    };
}

function top(map, n) {
    return Array.from(map)
        .sort((a, b) => b[1] - a[1])
        .slice(0, n)
        .map(([k, ms]) => `    ${(ms / TICKS).toFixed(2).padStart(8)} ms/View  ${k}`)
        .join('\n');
}

function printProfile({profile, events}) {
    const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
    const self = new Map();
    profile.samples.forEach((s, i) => {
        const f = nodes.get(s).callFrame;
        // The page's own script and the engine's work on its behalf; not the benchmark's loop.
        if (f.functionName === '(idle)' || f.functionName === '(program)') return;
        if (f.url && !f.url.endsWith('/main.js')) return;
        if (!f.url && f.functionName === '' && f.lineNumber === 0) return;
        const k =
            (f.functionName || '(anonymous)') + (f.lineNumber >= 0 ? ':' + (f.lineNumber + 1) : '');
        self.set(k, (self.get(k) || 0) + (profile.timeDeltas[i] || 0) / 1000);
    });
    const work = new Map();
    const WATCH =
        /^(UpdateLayoutTree|Layout|PrePaint|Paint|HitTest|Layerize|Commit|MinorGC|MajorGC)$/;
    for (const e of events)
        if (e.ph === 'X' && WATCH.test(e.name))
            work.set(e.name, (work.get(e.name) || 0) + e.dur / 1000);
    console.log('  script, self time:\n' + top(self, 12));
    console.log('  renderer:\n' + top(work, 9));
}

async function run(browser, transfers, tiles, fileCount, screen) {
    const p = await open(browser, {view: view(transfers, 0, fileCount)});
    await p.settle();
    await p.page.evaluate(() => window.__TUNDRO_TEST__.togglePanel());
    if (screen) {
        await p.settle();
        await p.page.locator('.transfer-row').first().click();
    }
    if (tiles) {
        await p.page.evaluate((n) => {
            const T = window.__TUNDRO_TEST__;
            T.ui.items['p0:'] = {
                folders: [],
                assets: Array.from({length: n}, (_, i) => ({
                                                    id: 'a' + i,
                                                    kind: 'video',
                                                    name: 'clip' + i + '.mov',
                                                    thumb: null,
                                                    duration: 12,
                                                    bytes: 1e6,
                                                    format: 'MOV',
                                                    modified_at: 0,
                                                    live: 'cloud',
                                                    locked_by: null,
                                                    conflict_of: null,
                                                })),
                next: null,
                more: false,
                moreError: null,
            };
            T.nav('project', 'p0');
        }, tiles);
    }
    await p.settle();
    // The Views go in before the profile starts, as text: handing them over is no part of a
    // render, and the page, like the application's, holds one parsed View at a time.
    // One at a time: with 200 files a job, 500 jobs make a View of some 15 MB.
    await p.page.evaluate(() => {
        window.__benchViews = [];
    });
    const event = eventsOf();
    for (let k = 0; k <= TICKS; k++) {
        await p.page.evaluate((text) => {
            window.__benchViews.push(text);
        }, JSON.stringify(event(view(transfers, k, fileCount))));
    }
    const stopFirst = await startTrace(p.page, false);
    await p.page.evaluate(() => {
        const T = window.__TUNDRO_TEST__;
        T.onViewEvent(JSON.parse(window.__benchViews.shift()));
        T.render();
        void document.getElementById('app').offsetHeight;
    });
    await p.settle();
    const first = mainThread((await stopFirst()).events).longest;
    const stop = await startTrace(p.page);
    const result = await p.page.evaluate(async () => {
        const T = window.__TUNDRO_TEST__;
        const app = document.getElementById('app');
        const long = [];
        const po =
            new PerformanceObserver((l) => l.getEntries().forEach((e) => long.push(e.duration)));
        try {
            po.observe({type: 'longtask', buffered: false});
        } catch (e) {
        }
        const js = [];
        const full = [];
        const mutations = [];
        const kinds = new Set();
        for (const text of window.__benchViews) {
            const v = JSON.parse(text);
            let records = 0;
            const mo = new MutationObserver((ms) => ms.forEach((m) => {
                records++;
                kinds.add(m.type + (m.attributeName ? ':' + m.attributeName : ''));
            }));
            mo.observe(
                app, {subtree: true, childList: true, attributes: true, characterData: true});
            const t0 = performance.now();
            T.onViewEvent(v);
            T.render();
            const t1 = performance.now();
            void app.offsetHeight;
            full.push(performance.now() - t0);
            js.push(t1 - t0);
            await new Promise((r) => setTimeout(r, 250));
            mo.takeRecords().forEach(() => records++);
            mo.disconnect();
            mutations.push(records);
        }
        po.disconnect();
        const stats = (times) => {
            times.sort((a, b) => a - b);
            return {
                median: times[Math.floor(times.length / 2)],
                p95: times[Math.floor(times.length * 0.95)],
                max: times[times.length - 1],
            };
        };
        return {
            js: stats(js),
            full: stats(full),
            longest: long.length ? Math.max(...long) : 0,
            mutations: mutations.slice(1).reduce((a, b) => a + b, 0) / (mutations.length - 1),
            kinds: Array.from(kinds),
        };
    });
    const traced = await stop();
    // The lists the page rebuilt are the last View's, once every held-back list has come whole.
    const held = await p.page.evaluate(
        () => JSON.stringify(window.__TUNDRO_TEST__.view().transfers.map((t) => t.files)));
    if (held !== JSON.stringify(view(transfers, TICKS, fileCount).transfers.map((t) => t.files)))
        throw new Error('the page\'s file lists are not the last View\'s');
    result.main = mainThread(traced.events);
    result.first = first;
    if (PROFILE) result.profile = traced;
    await p.close();
    return result;
}

(async () => {
    const browser = await launch();
    const f = (v) => v.toFixed(1);
    const asked = process.argv.slice(2).filter((a) => /^\d+(:\d+(:\d+(:screen)?)?)?$/.test(a));
    const cases = asked.length ?
        asked.map((a) => a.split(':').map((x) => (x === 'screen' ? true : Number(x)))) :
        [[1, 0], [50, 0], [500, 0], [50, 0, 200], [500, 0, 200], [50, 0, 200, true], [1, 5000]];
    for (const [transfers, tiles = 0, fileCount = 0, screen = false] of cases) {
        const r = await run(browser, transfers, tiles, fileCount, screen);
        const what = (tiles ? ', ' + tiles + ' tiles' : '') +
            (fileCount ? ', ' + fileCount + ' files each' : '') +
            (screen ? ', the first one\'s screen' : '');
        console.log(
            `${transfers} transfers, 1000 projects${what}: ` +
            `js median ${f(r.js.median)} ms, p95 ${f(r.js.p95)} ms, slowest ${f(r.js.max)} ms; ` +
            `with layout median ${f(r.full.median)} ms, p95 ${f(r.full.p95)} ms; ` +
            `longest task ${r.longest.toFixed(0)} ms; first View: longest task ${f(r.first)} ms; ` +
            `main thread ${f(r.main.busy)} ms per View, ` +
            `longest task ${f(r.main.longest)} ms; ` +
            `${f(r.mutations)} mutation records per tick (${r.kinds.join(', ')})`);
        if (r.profile) printProfile(r.profile);
    }
    await browser.close();
})();
