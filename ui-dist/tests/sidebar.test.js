'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);
const id = (n) => n.toString(16).padStart(16, '0');

const drive = (o = {}) => ({
    state: 'mounted',
    name: 'Northlight Studio',
    mount_path: null,
    changes_waiting: 0,
    error: null,
    mount_at_login: true,
    cache: {path: '/c', used_bytes: 0, limit_bytes: 1e10, over_cap: false},
    live_used_bytes: 0,
    live_limit_bytes: 0,
    notices: [],
    open_by_others: [],
    ...o,
});
const other = (n) => ({
    path: 'f' + n + '.mov',
    project_id: 'p1',
    project_name: 'A',
    user_name: 'Bo',
    since: n,
    file_id: 'x' + n
});

const read = (p) => p.page.evaluate(
    () => ({
        counts: Object.fromEntries(
            Array.from(document.querySelectorAll('.side-nav .nav-item')).map((b) => {
                const c = b.querySelector('.nav-count');
                return [
                    b.querySelector('.truncate').textContent,
                    c ? c.textContent + (c.title ? ' (' + c.title + ')' : '') : null
                ];
            })),
        recent: Array.from(document.querySelectorAll('.proj-item')).map((b) => b.textContent),
        meter: document.querySelector('.meter') ? document.querySelector('.meter-row').textContent :
                                                  null,
    }));

test(
    'the sidebar counts what moves and what waits, lists recent projects and the Live storage',
    async () => {
        const projects =
            [3, 9, 5, 9, 1, 7, 2, 8].map((t, i) => F.project('p' + i, 'P' + i, {updated_at: t}));
        const transfers = [
            F.transfer(id(1)),
            F.transfer(id(2), {state: 'queued'}),
            F.transfer(id(3), {state: 'done'}),
            F.transfer(id(4), {state: 'failed'}),
        ];
        await withPage(
            {
                view: F.signedIn(
                    {projects, transfers, drive: drive({state: 'offline', changes_waiting: 3})})
            },
            async (p) => {
                await p.settle();
                let got = await read(p);
                assert.deepEqual(
                    got.counts,
                    {'Projects': null, 'Live drive': '3 (3 changes waiting)', 'Activity': '2'});
                // Newest first; equal times keep the View's order; six at most.
                assert.deepEqual(got.recent, ['P1', 'P3', 'P7', 'P5', 'P2', 'P0']);
                assert.equal(got.meter, 'Live storage0.5 of 2.0 TB');
                await p.emit('view', F.signedIn({
                    projects,
                    drive: drive({open_by_others: [other(1), other(2)]}),
                    live: F.liveSummary({cap_bytes: 0})
                }));
                await p.settle();
                got = await read(p);
                assert.deepEqual(
                    got.counts,
                    {'Projects': null, 'Live drive': '2 (2 files being edited)', 'Activity': null});
                assert.equal(got.meter, null);
                await p.shot('sidebar');
            });
    });

test(
    'with two workspaces or more the sidebar offers a chooser that filters, picks and remembers',
    async () => {
        const account = F.account({
            workspaces: [
                {id: 'ws1', name: 'Northlight Studio'}, {id: 'ws2', name: 'Harbour Post'},
                {id: 'ws3', name: 'North Edit'}
            ]
        });
        const answer = (cmd, args) => ({
            ok: F.signedIn(
                {account, workspace_id: cmd === 'set_workspace' ? args.workspace_id : 'ws1'})
        });
        await withPage({answer}, async (p) => {
            await p.settle();
            const field = p.page.locator('#ws-input');
            assert.equal(await field.inputValue(), 'Northlight Studio');
            await field.click();
            await p.page.keyboard.type('north');
            await p.settle();
            const opts = () => p.page.locator('#ws-list .opt').allTextContents();
            assert.deepEqual(await opts(), ['Northlight Studio', 'North Edit']);
            await p.shot('workspace-chooser');
            await p.page.keyboard.press('ArrowDown');
            await p.page.keyboard.press('Enter');
            // The new workspace's View comes with the command's answer, later on a busy machine.
            await p.page.waitForFunction(
                () => document.querySelector('#ws-input').value === 'North Edit', null,
                {timeout: 10000}).catch(() => {});
            assert.deepEqual(
                p.calls.filter((c) => c.cmd === 'set_workspace'),
                [{cmd: 'set_workspace', args: {workspace_id: 'ws3'}}]);
            assert.equal(await field.inputValue(), 'North Edit');
            assert.equal(
                await p.page.evaluate(() => localStorage.getItem('tundro.workspace')), 'ws3');
            // Picking the current workspace asks nothing; Escape in the field leaves it, not the
            // place.
            await field.click();
            await p.page.locator('#ws-list .opt')
                .filter({hasText: 'North Edit'})
                .dispatchEvent('mousedown');
            await p.settle();
            assert.equal(p.calls.filter((c) => c.cmd === 'set_workspace').length, 1);
            await field.click();
            await p.page.keyboard.press('Escape');
            await p.settle();
            assert.equal(await p.page.locator('#ws-list').count(), 0);
        });
    });

test('with the panel open the page\'s place stays the one current item', async () => {
    await withPage(
        {view: F.signedIn({projects: [F.project('p1', 'Harbour Lights')]})}, async (p) => {
            const marks = () => p.page.evaluate(
                () => ({
                    current: Array.from(document.querySelectorAll('.sidebar [aria-current="page"]'))
                                 .map((b) => b.textContent.trim()),
                    panel: document.querySelector('.side-nav .nav-item:nth-child(3)')
                               .getAttribute('aria-pressed'),
                }));
            await p.settle();
            assert.deepEqual(await marks(), {current: ['Projects'], panel: 'false'});
            await p.page.locator('.side-nav .nav-item', {hasText: 'Activity'}).click();
            await p.settle();
            assert.equal(await p.page.locator('.panel').count(), 1);
            assert.deepEqual(await marks(), {current: ['Projects'], panel: 'true'});
            await p.shot('sidebar-panel-open');
            await p.page.locator('.side-nav .nav-item', {hasText: 'Live drive'}).click();
            await p.settle();
            assert.deepEqual(await marks(), {current: ['Live drive'], panel: 'true'});
            await p.page.getByRole('button', {name: 'Hide Activity'}).click();
            await p.settle();
            assert.equal(await p.page.locator('.panel').count(), 0);
            assert.deepEqual(await marks(), {current: ['Live drive'], panel: 'false'});
        });
});
