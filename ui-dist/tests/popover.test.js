'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite, deferred} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);

const id = (n) => n.toString(16).padStart(16, '0');
const drive = (o = {}) => ({
    state: 'mounted',
    name: 'Northlight Studio',
    mount_path: '/home/ada/ORVEL',
    changes_waiting: 0,
    error: null,
    mount_at_login: true,
    cache: {path: '/home/ada/.cache/orvel', used_bytes: 0, limit_bytes: 5e10, over_cap: false},
    live_used_bytes: 0,
    live_limit_bytes: 0,
    notices: [],
    open_by_others: [],
    ...o,
});

const read = (p) => p.page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const pause = q('.pop-foot .btn-outline');
    return {
        drive: q('.pop-drive') &&
            [q('.pop-drive-name').textContent, q('.pop-drive .live-text').textContent],
        rows: Array.from(document.querySelectorAll('.pop-row'))
                  .map(
                      (r) => r.querySelector('.truncate').textContent + ' | ' +
                          r.querySelector('.pop-state').textContent),
        more: q('.pop-more') ? q('.pop-more').textContent : null,
        empty: q('.pop-empty') ? q('.pop-empty').textContent : null,
        pause: pause.textContent + (pause.disabled ? ' (disabled)' : ''),
    };
});

test(
    'the popover words the drive and the unfinished transfers, and offers the one bulk action',
    async () => {
        const t = (n, o) => F.transfer(id(n), {title: 'T' + n, ...o});
        const cases = [
            {
                name: 'six unfinished',
                view: F.signedIn({transfers: [1, 2, 3, 4, 5, 6].map((n) => t(n))}),
                want: {rows: 4, more: '2 more', pause: 'Pause all'},
            },
            {
                name: 'four, and a done one that leaves the list',
                view: F.signedIn(
                    {transfers: [1, 2, 3, 4].map((n) => t(n)).concat([t(5, {state: 'done'})])}),
                want: {rows: 4, more: null},
            },
            {
                name: 'one failed',
                view: F.signedIn({transfers: [t(1, {state: 'failed', error: 'Disk full.'})]}),
                want: {rowTexts: ['T1 | Failed'], pause: 'Pause all (disabled)'},
            },
            {
                name: 'paused and verifying',
                view:
                    F.signedIn({transfers: [t(1, {state: 'verifying'}), t(2, {state: 'paused'})]}),
                want: {rowTexts: ['T1 | Verifying', 'T2 | Paused'], pause: 'Resume all'},
            },
            {
                name: 'queued and paused',
                view: F.signedIn({transfers: [t(1, {state: 'queued'}), t(2, {state: 'paused'})]}),
                want: {pause: 'Pause all'},
            },
            {
                name: 'percent rounded down, 0 of nothing',
                view: F.signedIn({
                    transfers: [
                        t(1, {bytes_done: 999, bytes_total: 1000}),
                        t(2, {bytes_done: 0, bytes_total: 0}),
                        t(3, {kind: 'upload', link_title: 'Client cut'}),
                        t(4, {link_title: 'Client cut'}),
                    ],
                }),
                want: {rowTexts: ['T1 | 99%', 'T2 | 0%', 'T3 → Client cut | 25%', 'T4 | 25%']},
            },
            {
                name: 'nothing moving',
                view: F.signedIn(),
                want: {empty: 'No uploads or downloads', pause: 'Pause all (disabled)'},
            },
            {
                name: 'signed out with a download running',
                view: F.signedOut({transfers: [t(1)]}),
                want: {drive: null, rowTexts: ['T1 | 25%'], pause: 'Pause all'},
            },
            {
                name: 'two projects syncing',
                view: F.signedIn({
                    drive: drive(),
                    projects: ['a', 'b', 'c'].map(
                        (p) => F.project(p, p, {live: {state: p === 'c' ? 'live' : 'syncing'}})),
                }),
                want: {drive: ['Northlight Studio', 'Mounted · 2 projects syncing']},
            },
            {
                name: 'one project syncing',
                view: F.signedIn(
                    {drive: drive(), projects: [F.project('a', 'a', {live: {state: 'syncing'}})]}),
                want: {drive: ['Northlight Studio', 'Mounted · 1 project syncing']},
            },
            {
                name: 'offline with changes waiting',
                view: F.signedIn({drive: drive({state: 'offline', changes_waiting: 3})}),
                want: {drive: ['Northlight Studio', 'Offline · 3 waiting']},
            },
            {
                name: 'failed drive without a sentence, no workspace name',
                view: F.signedIn({drive: drive({state: 'error', name: ''})}),
                want: {
                    drive: [
                        'Live drive', 'The drive didn\'t mount. Restart ORVEL Tundro and try again.'
                    ],
                },
            },
            {
                name: 'another workspace\'s Live data',
                view: F.signedIn({workspace_id: 'ws2', drive: drive()}),
                want: {drive: null},
            },
        ];
        await withPage({surface: 'popover', view: F.signedIn()}, async (p) => {
            for (const c of cases) {
                await p.emit('view', c.view);
                await p.settle();
                const got = await read(p);
                const w = c.want;
                if ('rows' in w) assert.equal(got.rows.length, w.rows, c.name);
                if ('rowTexts' in w) assert.deepEqual(got.rows, w.rowTexts, c.name);
                if ('more' in w) assert.equal(got.more, w.more, c.name);
                if ('empty' in w) assert.equal(got.empty, w.empty, c.name);
                if ('pause' in w) assert.equal(got.pause, w.pause, c.name);
                if ('drive' in w) assert.deepEqual(got.drive, w.drive, c.name);
                if (c.name === 'six unfinished') await p.shot('popover-transfers');
            }
        });
    });

test('the popover\'s buttons ask the application, one open at a time', async () => {
    const opening = deferred();
    const view = F.signedIn({
        drive: drive(),
        transfers:
            [F.transfer(id(1), {title: 'T1'}), F.transfer(id(2), {title: 'T2', state: 'paused'})],
    });
    const answer = (cmd) => cmd === 'state' ? {ok: view} :
        cmd === 'open_main'                 ? opening.promise :
                                              {ok: view};
    await withPage({surface: 'popover', answer}, async (p) => {
        await p.settle();
        await p.page.locator('.pop-row').first().click();
        await p.page.getByRole('button', {name: 'Open ORVEL Tundro'}).click();
        opening.resolve({ok: null});
        await p.settle();
        await p.page.locator('.pop-drive').click();
        await p.page.getByRole('button', {name: 'Pause all'}).click();
        await p.page.locator('.pop-quit').click();
        await p.settle();
        assert.deepEqual(p.calls.filter((c) => c.cmd !== 'state'), [
            {cmd: 'open_main', args: {transfer_id: id(1)}},
            {cmd: 'open_main', args: {place: 'drive'}},
            {cmd: 'pause_all', args: {}},
            {cmd: 'quit', args: {}},
        ]);
        // No notice row in the popover, and no busy spinner on its buttons.
        assert.equal(await p.page.locator('.notice, .busy').count(), 0);
        await p.shot('popover-drive');
    });
});
