'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite, deferred} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);
const FALLBACK = 'Something went wrong on ORVEL\'s side. Try again in a minute.';

test('a second press while the action runs invokes nothing; the busy key then frees', async () => {
    const pending = deferred();
    const view = F.signedIn({
        notice: F.notice('Open ORVEL Tundro at login?', {
            action: {label: 'Open at login', command: 'set_launch_at_login', args: {on: true}},
        }),
    });
    const answer = (cmd) => (cmd === 'set_launch_at_login' ? pending.promise : {ok: view});
    await withPage({answer}, async (p) => {
        const button = p.page.getByRole('button', {name: 'Open at login'});
        await button.click();
        await button.click();
        await p.settle();
        assert.equal(await button.getAttribute('aria-busy'), 'true');
        assert.equal(await button.evaluate((b) => b.disabled), false);
        pending.resolve({
            ok: F.signedIn(
                {settings: F.settings({launch_at_login: true, launch_at_login_asked: true})})
        });
        await p.page.waitForFunction(() => !document.querySelector('.notice'));
        assert.deepEqual(
            p.calls.filter((c) => c.cmd === 'set_launch_at_login'),
            [{cmd: 'set_launch_at_login', args: {on: true}}]);
    });
});

test('a View answer is the page\'s view before the action\'s own handler runs', async () => {
    const answered = F.signedIn({workspace_id: 'ws1', offline: true});
    await withPage(
        {answer: (cmd) => ({ok: cmd === 'state' ? F.signedIn() : answered})}, async (p) => {
            const seen =
                await p.page.evaluate(() => new Promise((resolve) => {
                                          const T = window.__TUNDRO_TEST__;
                                          T.act(
                                              'ws', 'set_workspace', {workspace_id: 'ws1'},
                                              (a) => resolve(T.view() === a && T.view().offline));
                                      }));
            assert.equal(seen, true);
        });
});

test('failures read as the application words them, or the fallback sentence', async () => {
    const cases = [
        {err: 'That is no longer on the list.', shown: 'That is no longer on the list.'},
        {err: '', shown: FALLBACK},
        {err: null, shown: FALLBACK},
        {err: {message: 'The browser didn\'t open.'}, shown: 'The browser didn\'t open.'},
        {err: {message: ''}, shown: FALLBACK},
    ];
    let current = null;
    const answer = (cmd) => (cmd === 'state' ? {ok: F.signedIn()} : {err: current});
    await withPage({answer}, async (p) => {
        for (const c of cases) {
            current = c.err;
            await p.page.evaluate(
                () => window.__TUNDRO_TEST__.act('pause-1', 'pause', {transfer_id: '1'}));
            await p.settle();
            assert.equal(
                await p.page.locator('.notice-text').textContent(), c.shown, JSON.stringify(c.err));
            assert.equal(await p.page.locator('.notice').getAttribute('role'), 'alert');
            // The key is free again: the next press reaches the application.
            assert.equal(
                await p.page.evaluate(() => 'pause-1' in window.__TUNDRO_TEST__.ui.busy), false);
        }
        assert.equal(p.calls.filter((c) => c.cmd === 'pause').length, cases.length);
    });
});

test('ten redraw requests in one frame make one render', async () => {
    await withPage({view: F.signedIn()}, async (p) => {
        await p.settle();
        const made = await p.page.evaluate(
            () => new Promise((resolve) => {
                const T = window.__TUNDRO_TEST__;
                const before = T.renders();
                for (let i = 0; i < 10; i++)
                    T.rerender();
                requestAnimationFrame(() => setTimeout(() => resolve(T.renders() - before), 100));
            }));
        assert.equal(made, 1);
    });
});

test('a popover without animation frames draws from the timer fallback', async () => {
    const first = deferred();
    await withPage(
        {
            surface: 'popover',
            clock: true,
            answer: (cmd) => (cmd === 'state' ? first.promise : {ok: null})
        },
        async (p) => {
            // A hidden window gets no animation frames.
            await p.page.evaluate(() => {
                window.__frames = window.requestAnimationFrame;
                window.requestAnimationFrame = () => 0;
            });
            await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 60000);
            first.resolve({ok: F.signedIn()});
            await p.until(() => window.__TUNDRO_TEST__.view() !== null);
            assert.equal(await p.page.locator('.popover').count(), 0);
            await p.page.clock.runFor(49);
            assert.equal(await p.page.locator('.popover').count(), 0);
            await p.page.clock.runFor(1);
            assert.equal(await p.page.locator('.popover').count(), 1);
            assert.equal(
                await p.page.evaluate(() => document.documentElement.className), 'surface-popover');
            await p.page.clock.resume();
            await p.page.evaluate(() => {
                window.requestAnimationFrame = window.__frames;
            });
        });
});

test(
    'a View without the pushed transfer, or the one being cancelled, drops the push and the dialog',
    async () => {
        const t1 = F.transfer('00000000000000a1');
        await withPage({view: F.signedIn({transfers: [t1]})}, async (p) => {
            await p.page.evaluate(() => {
                const T = window.__TUNDRO_TEST__;
                T.pushTo('transfer', '00000000000000a1');
                T.ui.dialog = '00000000000000a1';
            });
            await p.emit('view', F.signedIn({transfers: [t1]}));
            assert.deepEqual(
                await p.page.evaluate(
                    () => [window.__TUNDRO_TEST__.ui.push, window.__TUNDRO_TEST__.ui.dialog]),
                [
                    {kind: 'transfer', id: '00000000000000a1'},
                    '00000000000000a1',
                ]);
            await p.emit('view', F.signedIn());
            assert.deepEqual(
                await p.page.evaluate(
                    () => [window.__TUNDRO_TEST__.ui.push, window.__TUNDRO_TEST__.ui.dialog]),
                [
                    null,
                    null,
                ]);
        });
    });

test(
    'a refused start shows its reason at once and asks again, later or when the window shows',
    async () => {
        const refusal = 'Can\'t reach ORVEL. Check the connection and try again.';
        let refusals = 4;
        const answer = (cmd) => cmd !== 'state' ? {ok: null} :
            refusals-- > 0                      ? {err: refusal} :
                                                  {ok: F.signedIn()};
        await withPage({clock: true, answer}, async (p) => {
            await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 60000);
            const asked = () => p.calls.filter((c) => c.cmd === 'state').length;
            const idle = () => p.until(() => !window.__TUNDRO_TEST__.asking());
            await p.until(() => !!document.querySelector('.notice'));
            await idle();
            assert.equal(await p.page.locator('.notice-text').textContent(), refusal);
            assert.equal(await p.page.locator('.toolbar').count(), 1);
            // The window shows: asked at once.
            const before = asked();
            await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
            await idle();
            assert.equal(asked(), before + 1);
            // Then by the clock, until a View arrives; the start's notice goes with it.
            for (let i = 0; i < 10 && !(await p.page.evaluate(() => window.__TUNDRO_TEST__.view()));
                 i++) {
                await p.page.clock.runFor(30000);
                await idle();
            }
            assert.equal(refusals, -1);
            await p.page.clock.runFor(100);
            assert.equal(await p.page.locator('.notice').count(), 0);
            const done = asked();
            await p.page.clock.runFor(120000);
            assert.equal(asked(), done);
            await p.page.clock.resume();
        });
    });

test('view events rebuild each file list from its changes; a page that missed one asks again', async () => {
    const id = '00000000000000a1';
    const file = (n, done) => ({path: 'A' + n + '.mov', size: 100, bytes_done: done,
                                state: done === 100 ? 'verified' : 'running', error: null});
    const whole = [file(0, 10), file(1, 0), file(2, 0)];
    const full = F.signedIn({transfers: [F.transfer(id, {files: whole})]});
    // As the application's emitter writes them (app/view/events.h).
    const event = (seq, files, o = {}) => ({
        ...F.signedIn({transfers: [F.transfer(id, {files, ...o})]}),
        event_seq: seq
    });
    const asked = () => p.calls.filter((c) => c.cmd === 'state').length;
    let p;
    await withPage({view: full}, async (page) => {
        p = page;
        await p.settle();
        const raw = (payload) => p.page.evaluate((e) => window.__standin.emit('view', e), payload);
        const held = () => p.page.evaluate(() => window.__TUNDRO_TEST__.view().transfers[0]);
        const before = asked();
        await raw(event(1, whole));
        await raw(event(2, {changed: [[1, file(1, 40)]]}, {bytes_done: 50}));
        let t = await held();
        assert.deepEqual(t.files, [file(0, 10), file(1, 40), file(2, 0)]);
        assert.equal(t.bytes_done, 50);
        await raw(event(3, {changed: []}, {bytes_done: 60}));
        t = await held();
        assert.deepEqual(t.files, [file(0, 10), file(1, 40), file(2, 0)]);
        assert.equal(t.bytes_done, 60);
        assert.equal(asked(), before);
        // A whole View without a number (a command's answer) leaves the chain as it was.
        await p.page.evaluate((v) => window.__TUNDRO_TEST__.setView(v), full);
        await raw(event(4, {changed: [[2, file(2, 5)]]}));
        t = await held();
        assert.deepEqual(t.files, [file(0, 10), file(1, 40), file(2, 5)]);
        // Event 5 (file 1 at 70) never came: the changes of event 6 apply to what the page holds
        // meanwhile, and the page asks for the whole View, on which event 7 then builds.
        const now = [file(0, 100), file(1, 70), file(2, 5)];
        const answer = deferred();
        p.setAnswer((cmd) => (cmd === 'state' ? answer.promise : {ok: null}));
        await raw(event(6, {changed: [[0, file(0, 100)]]}));
        t = await held();
        assert.deepEqual(t.files, [file(0, 100), file(1, 40), file(2, 5)]);
        assert.equal(asked(), before + 1);
        // A second gap while that answer is on its way asks nothing more.
        await raw(event(8, {changed: []}));
        assert.equal(asked(), before + 1);
        answer.resolve({ok: F.signedIn({transfers: [F.transfer(id, {files: now})]})});
        await p.until(() => !window.__TUNDRO_TEST__.asking());
        await raw(event(9, {changed: [[2, file(2, 6)]]}));
        t = await held();
        assert.deepEqual(t.files, [file(0, 100), file(1, 70), file(2, 6)]);
        // A list it cannot rebuild is not drawn half: the View stays, and the page asks.
        p.setAnswer(() => ({ok: full}));
        const other = '00000000000000b2';
        await raw({...event(10, {changed: []}), transfers: [F.transfer(other, {files: {changed: []}})]});
        await p.settle();
        assert.equal(asked(), before + 2);
        // Nor is one whose changes do not fit it.
        await p.until(() => !window.__TUNDRO_TEST__.asking());
        await raw(event(11, {changed: [[3, file(3, 1)]]}));
        assert.equal(asked(), before + 3);
    });
});

test('a gap seen while the first View is on its way asks again once it is in', async () => {
    const id = '00000000000000a1';
    const file = (n, done) => ({path: 'A' + n + '.mov', size: 100, bytes_done: done,
                                state: 'running', error: null});
    const at = (a, b) => F.signedIn({transfers: [F.transfer(id, {files: [file(0, a), file(1, b)]})]});
    const first = deferred();
    const second = deferred();
    const answers = [first, second];
    const answer = (cmd) => (cmd === 'state' ? (answers.shift() || deferred()).promise : {ok: null});
    await withPage({answer}, async (p) => {
        const asked = () => p.calls.filter((c) => c.cmd === 'state').length;
        const raw = (payload) => p.page.evaluate((e) => window.__standin.emit('view', e), payload);
        const held = () => p.page.evaluate(() => window.__TUNDRO_TEST__.view().transfers[0].files);
        await p.until(() => window.__TUNDRO_TEST__.asking());
        // The application has run for a while: its events are well past the first.
        await raw({...F.signedIn({transfers: [F.transfer(id, {files: {changed: [[0, file(0, 30)]]}})]}),
                   event_seq: 41});
        assert.equal(asked(), 1);
        // The View asked for at the start may be older than event 41: it is drawn, and the whole
        // View asked for again is what event 42 builds on.
        first.resolve({ok: at(20, 20)});
        await p.until(() => window.__TUNDRO_TEST__.view() !== null);
        assert.deepEqual(await held(), [file(0, 20), file(1, 20)]);
        await p.until(() => window.__TUNDRO_TEST__.asking());
        assert.equal(asked(), 2);
        second.resolve({ok: at(30, 40)});
        await p.until(() => !window.__TUNDRO_TEST__.asking());
        await raw({...F.signedIn({transfers: [F.transfer(id, {files: {changed: [[0, file(0, 50)]]}})]}),
                   event_seq: 42});
        assert.deepEqual(await held(), [file(0, 50), file(1, 40)]);
    });
});

test('the open transfer screen draws the changes of each view event', async () => {
    const id = '00000000000000a1';
    const file = (n, done) => ({path: 'A' + n + '.mov', size: 1e6, bytes_done: done,
                                state: 'running', error: null});
    const files = Array.from({length: 6}, (_, i) => file(i, 0));
    const event = (seq, f) => ({...F.signedIn({transfers: [F.transfer(id, {files: f})]}), event_seq: seq});
    await withPage({view: F.signedIn({transfers: [F.transfer(id, {files})]})}, async (p) => {
        await p.settle();
        const raw = (payload) => p.page.evaluate((e) => window.__standin.emit('view', e), payload);
        const sides = () => p.page.$$eval('.file-row .file-side', (l) => l.map((e) => e.textContent));
        await raw(event(1, files));
        // Patched while no screen shows it, then drawn when its screen opens.
        await raw(event(2, {changed: [[1, file(1, 250e3)]]}));
        await p.page.evaluate((i) => window.__TUNDRO_TEST__.pushTo('transfer', i), id);
        await p.settle();
        const opened = await sides();
        await raw(event(3, {changed: [[4, file(4, 500e3)]]}));
        await p.settle();
        const later = await sides();
        await p.shot('transfer-screen-after-view-events');
        const part = (mb) => mb + ' of 1.0 MB';
        assert.deepEqual(opened, ['0.0', '0.3', '0.0', '0.0', '0.0', '0.0'].map(part));
        assert.deepEqual(later, ['0.0', '0.3', '0.0', '0.0', '0.5', '0.0'].map(part));
    });
});

test('a list the emitter holds back stays as the page has it, and goes whole later', async () => {
    const a = '00000000000000a1';
    const b = '00000000000000b2';
    const file = (n, done) => ({path: 'A' + n + '.mov', size: 100, bytes_done: done,
                                state: 'running', error: null});
    const start = F.signedIn({transfers: [F.transfer(a, {files: [file(0, 10), file(1, 10)]})]});
    await withPage({view: start}, async (p) => {
        await p.settle();
        const raw = (payload) => p.page.evaluate((e) => window.__standin.emit('view', e), payload);
        const lists = () => p.page.evaluate(
            () => window.__TUNDRO_TEST__.view().transfers.map((t) => t.files));
        const asked = () => p.calls.filter((c) => c.cmd === 'state').length;
        const before = asked();
        const later = {later: true};
        await raw({
            ...F.signedIn({transfers: [F.transfer(a, {files: later}), F.transfer(b, {files: later})]}),
            event_seq: 1
        });
        assert.deepEqual(await lists(), [[file(0, 10), file(1, 10)], []]);
        await raw({
            ...F.signedIn({transfers: [
                F.transfer(a, {files: [file(0, 30), file(1, 20)]}),
                F.transfer(b, {files: later})
            ]}),
            event_seq: 2
        });
        await raw({
            ...F.signedIn({transfers: [
                F.transfer(a, {files: {changed: [[1, file(1, 40)]]}}),
                F.transfer(b, {files: [file(5, 1)]})
            ]}),
            event_seq: 3
        });
        assert.deepEqual(await lists(), [[file(0, 30), file(1, 40)], [file(5, 1)]]);
        assert.equal(asked(), before);
    });
});
