'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite, deferred} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);

const state = (p) => p.page.evaluate(() => {
    const u = window.__TUNDRO_TEST__.ui;
    return {
        panel: u.panelOpen,
        sidebar: !!document.querySelector('.sidebar'),
        noSide: document.querySelector('.shell').classList.contains('no-side'),
        push: u.push,
        dialog: u.dialog,
        selected: Object.keys(u.selected),
        main: u.main,
        trail: u.trail,
    };
});

test('under 1,100 px an open panel takes the sidebar\'s room', async () => {
    for (const [width, sidebarWithPanel] of [[1099, false], [1100, true], ]) {
        await withPage({view: F.signedIn(), viewport: {width, height: 760}}, async (p) => {
            await p.settle();
            assert.equal((await state(p)).sidebar, true);
            await p.page.keyboard.press('Control+j');
            await p.settle();
            const s = await state(p);
            assert.equal(s.panel, true);
            assert.equal(s.sidebar, sidebarWithPanel, 'width ' + width);
            await p.page.screenshot({
                path: require('node:path').join(require('./harness').OUT, 'panel-' + width + '.png')
            });
            // Cmd+Ctrl+S: at 1,099 px it closes the panel and brings the sidebar back; at 1,100 px
            // it hides the sidebar.
            await p.page.keyboard.press('Control+Meta+s');
            await p.settle();
            const t = await state(p);
            assert.deepEqual([t.panel, t.sidebar], width < 1100 ? [false, true] : [true, false]);
            assert.equal(
                await p.page.evaluate(() => localStorage.getItem('tundro.sidebar')),
                width < 1100 ? 'shown' : 'hidden');
        });
    }
});

test('resizing redraws only when the width crosses 1,100 px', async () => {
    await withPage({view: F.signedIn(), viewport: {width: 1200, height: 760}}, async (p) => {
        await p.settle();
        const renders = () => p.page.evaluate(() => window.__TUNDRO_TEST__.renders());
        const steps = [
            [1150, 0],
            [1100, 0],
            [1099, 1],
            [1000, 0],
            [1100, 1],
        ];
        for (const [width, more] of steps) {
            const before = await renders();
            await p.page.setViewportSize({width, height: 760});
            await p.settle();
            assert.equal((await renders()) - before, more, 'to ' + width);
        }
    });
});

test('Escape steps back one thing at a time, in order', async () => {
    const t1 = F.transfer('00000000000000a1');
    await withPage({view: F.signedIn({transfers: [t1]})}, async (p) => {
        await p.settle();
        await p.page.evaluate(() => {
            const T = window.__TUNDRO_TEST__;
            T.nav('project', 'p1', ['f1', 'f2']);
            T.pushTo('transfer', '00000000000000a1');
            T.ui.selected = {a1: true};
            T.ui.dialog = '00000000000000a1';
        });
        const expected = [
            {
                dialog: null,
                push: {kind: 'transfer', id: '00000000000000a1'},
                selected: ['a1'],
                trail: ['f1', 'f2']
            },
            {dialog: null, push: null, selected: ['a1'], trail: ['f1', 'f2']},
            {dialog: null, push: null, selected: [], trail: ['f1', 'f2']},
            {dialog: null, push: null, selected: [], trail: ['f1']},
            {dialog: null, push: null, selected: [], trail: []},
        ];
        for (const want of expected) {
            await p.page.keyboard.press('Escape');
            await p.settle();
            const s = await state(p);
            assert.deepEqual(
                {dialog: s.dialog, push: s.push, selected: s.selected, trail: s.trail}, want);
        }
        // At the root with nothing selected Escape does nothing, not even a redraw.
        const before = await p.page.evaluate(() => window.__TUNDRO_TEST__.renders());
        await p.page.keyboard.press('Escape');
        await p.settle();
        assert.equal(await p.page.evaluate(() => window.__TUNDRO_TEST__.renders()), before);
        assert.equal((await state(p)).main, 'project');
    });
});

test('place shortcuts need an account; Cmd+Ctrl+S works before the first View', async () => {
    await withPage(
        {answer: (cmd) => (cmd === 'state' ? new Promise(() => {}) : {ok: null})}, async (p) => {
            await p.settle();
            await p.page.keyboard.press('Control+2');
            await p.page.keyboard.press('Control+j');
            await p.page.keyboard.press('Control+Meta+s');
            await p.settle();
            const u = await p.page.evaluate(() => window.__TUNDRO_TEST__.ui);
            assert.deepEqual([u.main, u.panelOpen, u.sidebar], ['projects', false, false]);
        });
    await withPage({view: F.signedOut()}, async (p) => {
        await p.page.keyboard.press('Control+2');
        await p.page.keyboard.press('Control+Comma');
        await p.settle();
        assert.equal(await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.main), 'projects');
    });
    await withPage({view: F.signedIn()}, async (p) => {
        for (const [keys, main] of [
                 ['Control+2', 'drive'],
                 ['Control+Comma', 'settings'],
                 ['Control+1', 'projects'],
                 ['Control+3', 'projects'],
        ]) {
            await p.page.keyboard.press(keys);
            await p.settle();
            assert.equal(await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.main), main, keys);
        }
    });
});

test('Ctrl+Q quits from either window, once per press in flight; Ctrl+S alone toggles the sidebar', async () => {
    for (const surface of ['window', 'popover']) {
        const quitting = deferred();
        const answer = (cmd) => (cmd === 'quit' ? quitting.promise : {ok: F.signedIn()});
        await withPage({answer, surface}, async (p) => {
            await p.settle();
            await p.page.keyboard.press('Control+q');
            await p.page.keyboard.press('Control+q');
            await p.settle();
            quitting.resolve({ok: null});
            await p.settle();
            // With Shift or Alt it is not the shortcut.
            await p.page.keyboard.press('Control+Shift+q');
            await p.page.keyboard.press('Control+Alt+q');
            await p.settle();
            assert.deepEqual(
                p.calls.filter((c) => c.cmd === 'quit'), [{cmd: 'quit', args: {}}], surface);
        });
    }
    await withPage({view: F.signedIn()}, async (p) => {
        await p.settle();
        await p.page.locator('#search').focus();
        for (const want of [false, true]) {
            await p.page.keyboard.press('Control+s');
            await p.settle();
            assert.equal((await state(p)).sidebar, want);
        }
    });
});

test('files dropped off a project show the notice and invoke nothing', async () => {
    const places = [
        ['signed out', F.signedOut(), null],
        ['projects', F.signedIn(), ['projects']],
        ['drive', F.signedIn(), ['drive']],
        ['settings', F.signedIn(), ['settings']],
    ];
    for (const [name, view, where] of places) {
        await withPage({view}, async (p) => {
            await p.settle();
            if (where) await p.page.evaluate((w) => window.__TUNDRO_TEST__.nav(...w), where);
            await p.emit('dropped', {paths: ['/home/ada/clip.mov']});
            await p.settle();
            assert.equal(
                await p.page.locator('.notice-text').textContent(),
                'Open a project to upload into it.', name);
            assert.equal(await p.page.locator('.notice').getAttribute('role'), 'status');
            assert.deepEqual(p.calls.map((c) => c.cmd), ['state'], name);
        });
    }
});

test('a drop on a project uploads into the open folder, null at its root', async () => {
    const answer = (cmd) => ({ok: F.signedIn()});
    await withPage({answer}, async (p) => {
        await p.settle();
        // An empty or missing list is no drop.
        await p.emit('dropped', {paths: []});
        await p.emit('dropped', {});
        await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p1'));
        await p.emit('dropped', {paths: ['/home/ada/a.mov', '/home/ada/shots']});
        await p.settle();
        await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p1', ['f1', 'f9']));
        await p.emit('dropped', {paths: ['/home/ada/b.mov']});
        await p.settle();
        assert.deepEqual(p.calls.filter((c) => c.cmd === 'upload_paths').map((c) => c.args), [
            {project_id: 'p1', folder_id: null, paths: ['/home/ada/a.mov', '/home/ada/shots']},
            {project_id: 'p1', folder_id: 'f9', paths: ['/home/ada/b.mov']},
        ]);
        const u = await p.page.evaluate(() => window.__TUNDRO_TEST__.ui);
        assert.deepEqual([u.panelOpen, u.place, u.push], [true, 'transfers', null]);
        assert.equal(await p.page.locator('.notice').count(), 0);
    });
});

test('a refused drop shows its sentence on the folder it was dropped on, over any notice', async () => {
    const refusal = 'ORVEL Tundro uploads videos. Add notes.txt from ORVEL in the browser.';
    // The application's own notice holds the notice row, as its login question does after a
    // first transfer.
    const v = F.signedIn({notice: F.notice('Open ORVEL Tundro at login?')});
    const answer = (cmd) => (cmd === 'upload_paths' ? {err: refusal} : {ok: v});
    const shown = (p) => p.page.evaluate(
        () => Array.from(document.querySelectorAll('.content .drop-refused .notice-text'))
                  .map((e) => e.textContent));
    await withPage({answer}, async (p) => {
        await p.settle();
        await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p1', ['f1']));
        await p.emit('dropped', {paths: ['/home/ada/notes.txt']});
        await p.settle();
        assert.deepEqual(await shown(p), [refusal]);
        assert.equal(
            await p.page.locator('.content .drop-refused').getAttribute('role'), 'alert');
        assert.equal(
            await p.page.locator('.notice .notice-text').textContent(),
            'Open ORVEL Tundro at login?');
        await p.shot('drop-refused');
        // Only where it was dropped: up one folder it is gone, and it does not come back.
        await p.page.keyboard.press('Escape');
        await p.settle();
        assert.deepEqual(await shown(p), []);
        await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p1', ['f1']));
        await p.settle();
        assert.deepEqual(await shown(p), []);
        // A second refusal, closed by its button.
        await p.emit('dropped', {paths: ['/home/ada/notes.txt']});
        await p.settle();
        assert.deepEqual(await shown(p), [refusal]);
        await p.page.locator('.content .drop-refused').getByRole('button', {name: 'Close'}).click();
        await p.settle();
        assert.deepEqual(await shown(p), []);
        assert.deepEqual(
            p.calls.filter((c) => c.cmd === 'upload_paths').map((c) => c.args.folder_id),
            ['f1', 'f1']);
    });
});

test('show opens the place or transfer the application names', async () => {
    const t1 = F.transfer('00000000000000a1');
    await withPage({view: F.signedIn({transfers: [t1]})}, async (p) => {
        const cases = [
            [
                {place: 'project', project_id: 'p2', folder_id: null},
                {main: 'project', project: 'p2', trail: [], panel: false}
            ],
            [
                {place: 'project', project_id: 'p2', folder_id: 'f3'},
                {main: 'project', project: 'p2', trail: ['f3'], panel: false}
            ],
            [
                {transfer_id: '00000000000000a1'},
                {main: 'project', project: 'p2', trail: ['f3'], panel: true}
            ],
            [{place: 'drive'}, {main: 'drive', project: null, trail: [], panel: true}],
            [{place: 'nowhere'}, {main: 'nowhere', project: null, trail: [], panel: true}],
        ];
        for (const [payload, want] of cases) {
            await p.emit('show', payload);
            await p.settle();
            const u = await p.page.evaluate(() => window.__TUNDRO_TEST__.ui);
            assert.deepEqual(
                {main: u.main, project: u.project, trail: u.trail, panel: u.panelOpen}, want,
                JSON.stringify(payload));
        }
        // An unknown place draws Projects.
        assert.equal(await p.page.locator('.crumb-current').textContent(), 'Projects');
    });
});

test('pressing on a drag strip moves the window; pressing its buttons does not', async () => {
    await withPage({view: F.signedIn()}, async (p) => {
        await p.settle();
        const drags = () => p.calls.filter((c) => c.cmd === 'shell:start_dragging').length;
        await p.page.locator('.toolbar .tb-left').click({position: {x: 300, y: 10}});
        await p.settle();
        assert.equal(drags(), 1);
        await p.page.locator('.toolbar .panel-toggle').click();
        await p.page.locator('.content').click();
        await p.settle();
        assert.equal(drags(), 1);
    });
});
