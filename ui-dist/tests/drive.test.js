'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);

const drive = (o = {}) => ({
    state: 'mounted',
    name: 'Northlight Studio',
    mount_path: '/home/ada/ORVEL',
    changes_waiting: 0,
    error: null,
    mount_at_login: true,
    cache: {path: '/home/ada/.cache/orvel', used_bytes: 12e9, limit_bytes: 50e9, over_cap: false},
    live_used_bytes: 3e9,
    live_limit_bytes: 0,
    notices: [],
    open_by_others: [],
    ...o,
});

// Two Live projects: one kept offline on this computer, one turning on.
const liveProjects = () =>
    [F.project(
         'p1', 'Trailer', {live: {state: 'live', mounted: true, cached_bytes: 4e9, pinned: true}}),
     F.project('p2', 'Teaser', {live: {state: 'turning_on'}}),
];

const read = (p) => p.page.evaluate(
    () => ({
        status: (document.querySelector('.drive-status') || {}).textContent || null,
        sweep: !!document.querySelector('.drive-line.indeterminate'),
        stats: !!document.querySelector('.stats-3'),
        actions: Array.from(document.querySelectorAll('.toolbar .tb-right:not([data-k]) .btn'))
                     .map((b) => b.textContent.trim() || b.title)
                     .filter((t) => t !== 'Show Activity' && t !== 'Hide Activity'),
    }));

test('the Live drive page and its toolbar in each of the nine drive states', async () => {
    const cases = [
        [{state: 'mounted'}, 'Mounted at /home/ada/ORVEL', ['Unmount', 'Show in Files']],
        [{state: 'mounting', mount_path: null}, 'Mounting', [], true],
        [{state: 'unmounted', mount_path: null}, 'Not mounted', ['Mount']],
        [
            {state: 'offline', changes_waiting: 2}, 'Offline · 2 changes waiting to sync',
            ['Show in Files']
        ],
        [{state: 'offline'}, 'Offline · files on this computer still open', ['Show in Files']],
        [
            {state: 'signed_out', changes_waiting: 1},
            'Signed out · files on this computer still open · 1 change waiting', ['Sign in']
        ],
        [
            {state: 'needs_permission'}, 'This computer needs your OK before the drive can mount',
            ['Open System Settings'], false, true
        ],
        [{state: 'unsupported'}, 'The Live drive doesn\'t run on this computer', [], false, true],
        [{state: 'not_installed'}, 'The Live drive isn\'t in this copy of ORVEL Tundro.', []],
        [
            {state: 'error'}, 'The drive didn\'t mount. Restart ORVEL Tundro and try again.',
            ['Try again'], false, true
        ],
        [
            {state: 'error', error: 'The drive stopped.'}, 'The drive stopped.', ['Try again'],
            false, true
        ],
    ];
    await withPage({view: F.signedIn({drive: drive()})}, async (p) => {
        await p.settle();
        await p.page.keyboard.press('Control+2');
        for (const [o, status, actions, sweep = false, bare = false] of cases) {
            await p.emit('view', F.signedIn({drive: drive(o)}));
            await p.settle();
            const got = await read(p);
            assert.deepEqual(got, {status, sweep, stats: !bare, actions}, o.state);
        }
        // Before the workspace's Live data (read with its projects) the page waits, empty.
        await p.emit('view', F.signedIn({projects: null, drive: null, live: null}));
        await p.settle();
        assert.equal((await read(p)).status, null);
    });
});

test('a Live summary that did not come with the projects shows the error state and Try again', async () => {
    const failed = 'The drive didn\'t mount. Restart ORVEL Tundro and try again.';
    const answer = (cmd) => ({
        ok: cmd === 'refresh_projects' ? F.signedIn({drive: drive()}) :
                                         F.signedIn({live: null, drive: null})
    });
    await withPage({answer}, async (p) => {
        await p.settle();
        await p.page.keyboard.press('Control+2');
        await p.settle();
        assert.deepEqual(await read(p), {status: failed, sweep: false, stats: false, actions: ['Try again']});
        await p.shot('drive-summary-failed');
        // A failed project list leaves the summary unread as well.
        await p.emit('view', F.signedIn({
            projects: null,
            projects_error: 'Couldn\'t load projects. Try again in a minute.',
            live: null,
            drive: null
        }));
        await p.settle();
        assert.equal((await read(p)).status, failed);
        // Until the workspace's first answers the page waits, empty.
        await p.emit('view', F.signedIn({projects: null, live: null, drive: null}));
        await p.settle();
        assert.deepEqual(await read(p), {status: null, sweep: false, stats: false, actions: []});
        await p.emit('view', F.signedIn({live: null, drive: null}));
        await p.settle();
        await p.page.locator('.toolbar').getByRole('button', {name: 'Try again'}).click();
        await p.settle();
        assert.deepEqual(p.calls.at(-1), {cmd: 'refresh_projects', args: {}});
        assert.equal((await read(p)).status, 'Mounted at /home/ada/ORVEL');
    });
});

test('the drive table\'s heads fit their columns', async () => {
    for (const width of [1180, 1440]) {
        await withPage(
            {view: F.signedIn({projects: liveProjects(), drive: drive()}), viewport: {width, height: 760}},
            async (p) => {
                await p.settle();
                await p.page.keyboard.press('Control+2');
                await p.settle();
                // The text's own width against its cell's, measured as laid out.
                const over = await p.page.evaluate(() => Array.from(
                    document.querySelectorAll('.d-head .table-head'), (c) => {
                        const r = document.createRange();
                        r.selectNodeContents(c);
                        const text = r.getBoundingClientRect();
                        const cell = c.getBoundingClientRect();
                        return [c.textContent, Math.max(cell.left - text.left, text.right - cell.right)];
                    }));
                assert.equal(over.length, 3);
                for (const [name, px] of over)
                    assert.ok(px <= 0.5, name + ' spills ' + px + ' px at ' + width);
            });
    }
});

test(
    'the drive page lists Live projects with their actions and the saves that did not reach ORVEL',
    async () => {
        const projects = [...liveProjects(), F.project('p3', 'Archive')];
        const notices = [
            {
                project_id: 'p1',
                path: 'cuts/v3.prproj',
                kind: 'refused',
                op: 'upload',
                reason: 'Someone else saved it first.',
                by: 'Bo',
                new_path: null
            },
            {
                project_id: 'gone',
                path: 'x/old.mov',
                kind: 'removed_locally',
                op: 'remove',
                reason: '',
                by: null,
                new_path: null
            },
        ];
        await withPage({view: F.signedIn({projects, drive: drive({notices})})}, async (p) => {
            await p.settle();
            await p.page.keyboard.press('Control+2');
            await p.settle();
            const rows = await p.page.evaluate(
                () => Array.from(document.querySelectorAll('.d-row'))
                          .map((r) => r.innerText.replace(/\s+/g, ' ').trim()));
            assert.deepEqual(
                rows,
                ['Trailer Kept offline 4.0 GB Eject', 'Teaser Turning on · 0% 0 bytes Mount']);
            const saves = await p.page.evaluate(
                () => Array.from(document.querySelectorAll('.o-row'))
                          .map((r) => r.innerText.replace(/\s+/g, ' ').trim()));
            assert.deepEqual(saves, [
                'v3.prproj Someone else saved it first. Trailer',
                'old.mov Removed from this computer · still in ORVEL'
            ]);
            await p.shot('drive');
            await p.page.locator('.d-row')
                .first()
                .getByRole('button', {name: 'Don\'t keep offline'})
                .click();
            await p.settle();
            assert.deepEqual(
                p.calls.at(-1),
                {cmd: 'keep_offline', args: {project_id: 'p1', ids: [], on: false}});
            assert.equal(await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.main), 'drive');
            await p.page.locator('.d-row').nth(1).click();
            await p.settle();
            assert.deepEqual(
                await p.page.evaluate(
                    () => [window.__TUNDRO_TEST__.ui.main, window.__TUNDRO_TEST__.ui.project]),
                ['project', 'p2']);
        });
    });

test('a project\'s Live switch turns Live on at once, and asks before turning it off', async () => {
    const projects = [
        F.project('p1', 'Trailer'),
        F.project('p2', 'Teaser', {live: {state: 'live', mounted: true}}),
        F.project('p3', 'Promo', {live: {state: 'turning_off'}})
    ];
    await withPage({view: F.signedIn({projects, drive: drive()})}, async (p) => {
        await p.settle();
        await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p1'));
        await p.settle();
        await p.page.locator('#live-switch').click();
        await p.settle();
        assert.deepEqual(
            p.calls.filter((c) => c.cmd === 'set_live'),
            [{cmd: 'set_live', args: {project_id: 'p1', on: true}}]);
        await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p2'));
        await p.settle();
        await p.page.locator('#live-switch').click();
        await p.settle();
        assert.equal(
            await p.page.locator('#live-dlg-title').textContent(), 'Turn off Live for Teaser?');
        assert.equal(p.calls.filter((c) => c.cmd === 'set_live').length, 1);
        await p.shot('live-control');
        await p.page.keyboard.press('Escape');
        await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p3'));
        await p.settle();
        assert.equal(await p.page.locator('#live-switch').isDisabled(), true);
        assert.equal(await p.page.locator('.live-state').textContent(), 'Turning off');
    });
});

test('a Live dialog whose action fails says why in the dialog and stays open', async () => {
    // The application's own notice holds the notice row, so the dialog is where the text can go.
    const projects = [F.project('p2', 'Teaser', {live: {state: 'live', mounted: true}})];
    const v = F.signedIn(
        {projects, drive: drive(), notice: F.notice('Open ORVEL Tundro at login?')});
    const refusals = {
        set_live: 'Teaser has changes still going up. Turn Live off once they\'re up.',
        clear_cache: 'ORVEL Tundro couldn\'t clear the cache.'
    };
    const answer = (cmd) => (refusals[cmd] ? {err: refusals[cmd]} : {ok: v});
    await withPage({answer}, async (p) => {
        await p.settle();
        for (const [cmd, open, confirm] of [
                 ['set_live', {kind: 'turn-off', projectId: 'p2'}, 'Turn off'],
                 ['clear_cache', {kind: 'clear-cache'}, 'Clear']]) {
            await p.page.evaluate((d) => window.__TUNDRO_TEST__.openLiveDialog(d), open);
            await p.settle();
            assert.equal(await p.page.locator('#live-dlg-err').count(), 0, cmd);
            await p.page.locator('.dialog button', {hasText: confirm}).click();
            await p.until(() => !!document.querySelector('#live-dlg-err'));
            assert.equal(await p.page.locator('#live-dlg-err').textContent(), refusals[cmd]);
            assert.equal(await p.page.locator('.notice .notice-text').textContent(),
                         'Open ORVEL Tundro at login?');
            if (cmd === 'set_live') await p.shot('live-dialog-refused');
            // Closed and opened again, the dialog starts without the old failure.
            await p.page.keyboard.press('Escape');
            await p.page.evaluate((d) => window.__TUNDRO_TEST__.openLiveDialog(d), open);
            await p.settle();
            assert.equal(await p.page.locator('#live-dlg-err').count(), 0, cmd);
            await p.page.keyboard.press('Escape');
        }
    });
});

// With the Activity panel open the main column is about 520 px wide: the fixed columns must
// give way before a row loses its name, and no two heads may overlap.
test(
    'the drive table and a Live project\'s list keep their names beside the Activity panel',
    async () => {
        const projects = liveProjects();
        const items = F.checkItems(
            F.items([F.folder('f1', 'Selects')], [F.asset('a1', 'A001_C001_0412XY.mov')], null));
        const answer = (cmd) =>
            ({ok: cmd === 'project_items' ? items : F.signedIn({projects, drive: drive()})});
        const layout = (p, rows, heads) => p.page.evaluate(([rows, heads]) => {
            const names = Array.from(document.querySelectorAll(rows + ' .c-name'))
                              .map((e) => Math.round(e.getBoundingClientRect().width));
            // Where each head's text is drawn, overflow included.
            const texts = Array.from(document.querySelectorAll(heads + ' .table-head')).map((e) => {
                const r = document.createRange();
                r.selectNodeContents(e);
                return r.getBoundingClientRect();
            });
            const overlaps = texts.slice(1).filter((c, i) => c.left < texts[i].right).length;
            return {names, overlaps};
        }, [rows, heads]);
        await withPage({answer}, async (p) => {
            await p.settle();
            await p.page.keyboard.press('Control+2');
            await p.page.getByTitle('Show Activity').first().click();
            await p.settle();
            const table = await layout(p, '.d-row', '.d-head');
            assert.equal(table.names.length, 2);
            assert.ok(table.names.every((w) => w >= 80), JSON.stringify(table));
            assert.equal(table.overlaps, 0, JSON.stringify(table));
            await p.shot('drive-beside-activity');
            await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p1'));
            await p.settle();
            await p.page.getByRole('button', {name: 'List'}).click();
            await p.settle();
            const list = await layout(p, '.listv.has-drive .l-row', '.listv .list-head');
            assert.equal(list.names.length, 2);
            assert.ok(list.names.every((w) => w >= 80), JSON.stringify(list));
            assert.equal(list.overlaps, 0, JSON.stringify(list));
        });
    });
