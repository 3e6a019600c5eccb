// Apply and render of Views pushed at 4 Hz in Chromium: per View p95 and longest, long tasks, and
// DOM mutation records per progress tick. Run: node bench/render.js (after npm ci).
'use strict';
const {launch, open} = require('../tests/harness');
const F = require('../tests/fixtures');

const id = (n) => n.toString(16).padStart(16, '0');

function views(transfers, ticks) {
    const out = [];
    for (let k = 0; k < ticks; k++) {
        out.push(F.signedIn({
            projects: Array.from({length: 1000}, (_, i) => F.project('p' + i, 'Project ' + i)),
            transfers: Array.from({length: transfers}, (_, i) => F.transfer(id(i + 1), {
                title: 'Transfer ' + i,
                bytes_done: 1e6 * (k + 1) + i,
                bytes_total: 1e9,
            })),
        }));
    }
    return out;
}

async function run(browser, transfers, tiles) {
    const p = await open(browser, {view: views(transfers, 1)[0]});
    await p.settle();
    await p.page.evaluate(() => window.__TUNDRO_TEST__.togglePanel());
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
    const list = views(transfers, 40);
    const result = await p.page.evaluate(async (list) => {
        const T = window.__TUNDRO_TEST__;
        const long = [];
        const po =
            new PerformanceObserver((l) => l.getEntries().forEach((e) => long.push(e.duration)));
        try {
            po.observe({type: 'longtask', buffered: false});
        } catch (e) {
        }
        const times = [];
        const mutations = [];
        const kinds = new Set();
        for (const v of list) {
            let records = 0;
            const mo = new MutationObserver((ms) => ms.forEach((m) => {
                records++;
                kinds.add(m.type + (m.attributeName ? ':' + m.attributeName : ''));
            }));
            mo.observe(
                document.getElementById('app'),
                {subtree: true, childList: true, attributes: true, characterData: true});
            const t0 = performance.now();
            T.setView(v);
            T.render();
            times.push(performance.now() - t0);
            await new Promise((r) => setTimeout(r, 250));
            mo.takeRecords().forEach(() => records++);
            mo.disconnect();
            mutations.push(records);
        }
        po.disconnect();
        times.sort((a, b) => a - b);
        return {
            median: times[Math.floor(times.length / 2)],
            p95: times[Math.floor(times.length * 0.95)],
            max: times[times.length - 1],
            longest: long.length ? Math.max(...long) : 0,
            mutations: mutations.slice(1).reduce((a, b) => a + b, 0) / (mutations.length - 1),
            kinds: Array.from(kinds),
        };
    }, list);
    await p.close();
    return result;
}

(async () => {
    const browser = await launch();
    for (const [transfers, tiles] of [[1, 0], [50, 0], [500, 0], [1, 5000]]) {
        const r = await run(browser, transfers, tiles);
        console.log(
            `${transfers} transfers, 1000 projects${tiles ? ', ' + tiles + ' tiles' : ''}: median ${
                r.median.toFixed(1)} ms, p95 ${r.p95.toFixed(1)} ms, ` +
            `slowest ${r.max.toFixed(1)} ms, longest task ${r.longest.toFixed(0)} ms, ` +
            `${r.mutations.toFixed(1)} mutation records per tick (${r.kinds.join(', ')})`);
    }
    await browser.close();
})();
