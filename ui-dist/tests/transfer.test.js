'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);
const ID = '00000000000000a1';
const file = (path, state, o = {}) =>
    ({path, size: 1e6, bytes_done: state === 'queued' ? 0 : 1e6, state, error: null, ...o});

const screen = (p) => p.page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const all = (s) => Array.from(document.querySelectorAll(s));
    return {
        figures: all('.stat').map(
            (s) => s.querySelector('.label-caps').textContent + ' ' +
                s.querySelector('.stat-value').textContent +
                (s.querySelector('.glyph.g-indigo') ? ' ✓' : '')),
        status: q('.status-line') ? q('.status-line').textContent : null,
        statusAlert: !!q('.status-line .g-orange'),
        facts: all('.kv').map(
            (k) => k.querySelector('.label-caps').textContent + ': ' +
                k.querySelector('.kv-value').textContent),
        head: q('.table-head-row').textContent,
        files: all('.file-row')
                   .map(
                       (r) => r.querySelector('.name').textContent + ' ' +
                           r.querySelector('.file-side').textContent),
        footer: all('.footer button').map((b) => b.textContent),
    };
});

async function openScreen(p) {
    await p.settle();
    await p.page.evaluate((id) => window.__TUNDRO_TEST__.pushTo('transfer', id), ID);
    await p.settle();
}

test('the transfer screen: figures, status line, facts, files and footer by state', async () => {
    const cases = [
        {
            name: 'finished download with unchecked files',
            t: {
                state: 'done',
                files_total: 10,
                files_done: 10,
                files_verified: 8,
                files_unchecked: 2,
                bytes_done: 2e9,
                finished_at: 1765000000,
                files: [file('a/one.mov', 'verified'), file('b/two.mov', 'unchecked')],
            },
            want: {
                figures: ['Downloaded 2.0 GB', 'Size 2.0 GB', 'Verified 8 of 10 ✓'],
                status: '2 not checked',
                facts: ['Saved to: ada / Downloads', 'MHL: Not written', 'Finished: ' + null],
                files: ['one.mov 1.0 MB', 'two.mov Not checked'],
                footer: ['Remove', 'Show in Files'],
            },
        },
        {
            name: 'failed, no sentence, one file',
            t: {
                state: 'failed',
                files_failed: 1,
                files: [file('x.mov', 'failed', {error: 'Disk full.'})]
            },
            want: {status: '1 file failed', statusAlert: true, footer: ['Remove', 'Try again']},
        },
        {
            name: 'failed, no sentence, three files',
            t: {state: 'failed', files_failed: 3},
            want: {status: '3 files failed'},
        },
        {
            name: 'held at the limit',
            t: {state: 'waiting', waiting_reason: 'cap'},
            want: {status: 'Paused at the limit', statusAlert: true, footer: ['Cancel', 'Pause']},
        },
        {
            name: 'finished upload',
            t: {kind: 'upload', state: 'done', files_done: 3, project_name: 'Harbour Lights'},
            want: {
                figures: ['Uploaded 500 MB', 'Size 2.0 GB', 'Files 3 of 3'],
                facts: ['In: Downloads', 'Project: Harbour Lights'],
                footer: ['Remove'],
            },
        },
        {
            name: 'more files than the View carries',
            t: {
                files_total: 250,
                files: Array.from({length: 200}, (_, i) => file('f' + i + '.mov', 'queued'))
            },
            want: {
                figures: ['Downloaded 500 MB', 'Size 2.0 GB', 'Verified 1 of 250'],
                fileCount: 200,
                head: 'FileSize'
            },
        },
    ];
    await withPage({view: F.signedIn()}, async (p) => {
        for (const c of cases) {
            const t = F.transfer(ID, {title: c.name, ...c.t});
            await p.emit('view', F.signedIn({transfers: [t]}));
            await openScreen(p);
            const got = await screen(p);
            const w = c.want;
            if (w.facts) {
                const finished =
                    await p.page.evaluate((s) => window.__TUNDRO_TEST__.when(s), 1765000000);
                w.facts = w.facts.map((f) => f === 'Finished: null' ? 'Finished: ' + finished : f);
            }
            for (const k
                     of ['figures', 'status', 'statusAlert', 'facts', 'files', 'footer', 'head']) {
                if (k in w) assert.deepEqual(got[k], w[k], c.name + ': ' + k);
            }
            if (w.fileCount) assert.equal(got.files.length, w.fileCount, c.name);
            if (c.name.startsWith('finished download')) {
                assert.equal(
                    await p.page.locator('.file-side[title]').getAttribute('title'),
                    'ORVEL has no checksum for this file yet. It was saved without a check.');
                await p.shot('transfer-screen');
            }
        }
    });
});

test('the failed-files switch filters the table and gives way once nothing fails', async () => {
    const files = [
        file('ok.mov', 'verified'), file('bad.mov', 'failed', {error: 'Checksum mismatch.'}),
        file('run.mov', 'running', {bytes_done: 25e4})
    ];
    await withPage(
        {
            view:
                F.signedIn({transfers: [F.transfer(ID, {state: 'failed', files_failed: 1, files})]})
        },
        async (p) => {
            await openScreen(p);
            assert.equal((await screen(p)).head, 'FileAllFailed 1');
            await p.page.getByRole('button', {name: 'Failed 1'}).click();
            await p.settle();
            assert.deepEqual((await screen(p)).files, ['bad.mov Failed']);
            assert.equal(await p.page.locator('.file-err').textContent(), 'Checksum mismatch.');
            await p.emit('view', F.signedIn({
                transfers: [F.transfer(
                    ID, {files: files.map((f) => ({...f, state: 'verified', error: null}))})]
            }));
            await p.settle();
            const got = await screen(p);
            assert.equal(got.head, 'FileSize');
            assert.equal(got.files.length, 3);
        });
});

test('the cancel dialog holds the focus, closes on Escape, and cancels on confirm', async () => {
    const t = F.transfer(ID, {title: 'Dailies'});
    let answerView = F.signedIn({transfers: [t]});
    await withPage(
        {answer: (cmd) => ({ok: cmd === 'cancel' ? F.signedIn() : answerView})}, async (p) => {
            await openScreen(p);
            await p.page.getByRole('button', {name: 'Cancel', exact: true}).click();
            await p.settle();
            assert.equal(await p.page.locator('#dlg-title').textContent(), 'Cancel this download?');
            assert.equal(await p.page.evaluate(() => document.activeElement.id), 'dlg-keep');
            await p.shot('cancel-dialog');
            const focused = [];
            for (let i = 0; i < 4; i++) {
                await p.page.keyboard.press(i === 3 ? 'Shift+Tab' : 'Tab');
                focused.push(await p.page.evaluate(() => document.activeElement.textContent));
            }
            assert.deepEqual(
                focused, ['Cancel download', 'Keep going', 'Cancel download', 'Keep going']);
            await p.page.keyboard.press('Escape');
            await p.settle();
            assert.equal(await p.page.locator('.scrim').count(), 0);
            assert.deepEqual(
                await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.push),
                {kind: 'transfer', id: ID});
            await p.page.getByRole('button', {name: 'Cancel', exact: true}).click();
            await p.page.getByRole('button', {name: 'Cancel download'}).click();
            await p.settle();
            assert.equal(await p.page.locator('.scrim').count(), 0);
            assert.equal(await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.push), null);
            assert.deepEqual(
                p.calls.filter((c) => c.cmd === 'cancel'),
                [{cmd: 'cancel', args: {transfer_id: ID}}]);
        });
});

test('removing a failed download asks first while it holds resumable bytes', async () => {
    const cases = [
        [
            'partial data', [file('a.mov', 'failed', {bytes_done: 4e5}), file('b.mov', 'verified')],
            true
        ],
        [
            'nothing partial',
            [file('a.mov', 'failed', {bytes_done: 0}), file('b.mov', 'verified')], false
        ],
    ];
    for (const [name, files, asks] of cases) {
        const t = F.transfer(ID, {state: 'failed', files_failed: 1, files});
        await withPage(
            {
                answer: (cmd) =>
                    ({ok: cmd === 'cancel' ? F.signedIn() : F.signedIn({transfers: [t]})})
            },
            async (p) => {
                await openScreen(p);
                await p.page.getByRole('button', {name: 'Remove'}).click();
                await p.settle();
                assert.equal(await p.page.locator('.scrim').count(), asks ? 1 : 0, name);
                assert.equal(p.calls.filter((c) => c.cmd === 'cancel').length, asks ? 0 : 1, name);
                if (asks)
                    assert.equal(
                        await p.page.locator('#dlg-line').textContent(),
                        'Files already saved stay in the folder.');
            });
    }
});

test(
    'a transfer of more than 200 files lists the 200 records it has while the figures count all',
    async () => {
        const files = Array.from(
            {length: 200},
            (_, i) => file(
                'reel/shot' + String(i).padStart(3, '0') + '.mov',
                i < 150 ? 'verified' : 'queued'));
        const t = F.transfer(ID, {
            files_total: 260,
            files_done: 210,
            files_verified: 210,
            bytes_done: 210e6,
            bytes_total: 260e6,
            files,
        });
        await withPage({view: F.signedIn({transfers: [t]})}, async (p) => {
            await openScreen(p);
            const s = await screen(p);
            assert.deepEqual(
                s.figures, ['Downloaded 210 MB', 'Size 260 MB', 'Verified 210 of 260']);
            assert.equal(s.files.length, 200);
            assert.equal(s.files[0], 'shot000.mov 1.0 MB');
        });
    });

test('file rows follow each View, on the open screen and on a screen opened later', async () => {
    const OTHER = '00000000000000b2';
    const at = (a, b) => F.signedIn({
        transfers: [
            F.transfer(ID, {
                files: [
                    file('a/one.mov', 'verified'), file('a/two.mov', 'running', {bytes_done: a}),
                    file('a/three.mov', 'queued')
                ]
            }),
            F.transfer(OTHER, {
                files: [
                    file('b/one.mov', 'verified'),
                    file('b/two.mov', b ? 'failed' : 'running', {bytes_done: 5e5, error: b}),
                ]
            }),
        ]
    });
    await withPage({view: at(25e4, null)}, async (p) => {
        await openScreen(p);
        assert.deepEqual(
            (await screen(p)).files,
            ['one.mov 1.0 MB', 'two.mov 0.3 of 1.0 MB', 'three.mov 1.0 MB']);
        await p.page.evaluate(() => {
            window.__firstRow = document.querySelector('.file-row');
        });
        await p.emit('view', at(75e4, 'Disk full.'));
        await p.settle();
        assert.deepEqual(
            (await screen(p)).files,
            ['one.mov 1.0 MB', 'two.mov 0.8 of 1.0 MB', 'three.mov 1.0 MB']);
        assert.equal(
            await p.page.evaluate(() => window.__firstRow === document.querySelector('.file-row')),
            true);
        // The other transfer's files changed while its screen was closed.
        await p.page.evaluate((id) => window.__TUNDRO_TEST__.pushTo('transfer', id), OTHER);
        await p.settle();
        const s = await screen(p);
        assert.deepEqual(s.files, ['one.mov 1.0 MB', 'two.mov Failed']);
        assert.equal(await p.page.locator('.file-err').textContent(), 'Disk full.');
    });
});
