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
