'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite, deferred} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);
const id = (n) => n.toString(16).padStart(16, '0');

const rows = (p) =>
    p.page.evaluate(() => Array.from(document.querySelectorAll('.transfer-row')).map((r) => {
        const fill = r.querySelector('.progress-fill');
        const b = r.querySelector('.tr-top button');
        return {
            title: r.querySelector('.row-title').textContent,
            state: r.querySelector('.tr-right').textContent,
            left: r.querySelector('.tr-left').textContent,
            bar: Number(/scaleX\(([^)]*)\)/.exec(fill.style.transform)[1]).toFixed(4) + ' ' +
                fill.className.replace('progress-fill', '').trim(),
            button: b ? b.title : null,
            to: r.querySelector('.tr-to') ? r.querySelector('.tr-to').textContent : null,
            height: Math.round(r.getBoundingClientRect().height),
        };
    }));

// Each row: the transfer's fields, then what its row shows.
const ROWS = [
    [{state: 'queued', bytes_done: 5e8}, {state: 'Queued', bar: '0.0000 ', button: 'Pause'}],
    [
        {state: 'running', files_verified: 2},
        {state: 'Verified 2 of 3', bar: '0.2500 ', left: 'ada · 0.5 of 2.0 GB'}
    ],
    [
        {state: 'verifying', files_verified: 2},
        {state: 'Verifying 2 of 3', bar: '1.0000 ', button: null}
    ],
    [{state: 'running', bytes_done: 0, bytes_total: 0}, {bar: '0.0000 ', left: 'ada · 0 bytes'}],
    [{state: 'paused'}, {state: 'Paused', bar: '0.2500 muted', button: 'Resume'}],
    [
        {state: 'waiting', waiting_reason: 'cap'},
        {state: 'Paused at the limit', bar: '0.2500 orange', button: null}
    ],
    [
        {state: 'waiting', waiting_reason: 'offline'},
        {state: 'Waiting for a connection', bar: '0.2500 muted'}
    ],
    [{state: 'waiting', waiting_reason: 'grant'}, {state: 'Reconnecting'}],
    [
        {state: 'done', files_total: 10, files_verified: 8, files_unchecked: 2, files_done: 10}, {
            state: 'Verified 8 of 10 · 2 not checked',
            bar: '1.0000 indigo',
            button: 'Show in Files',
            left: 'ada · 2.0 GB'
        }
    ],
    [
        {state: 'done', files_total: 10, files_verified: 10, files_done: 10},
        {state: 'Verified 10 of 10'}
    ],
    [
        {state: 'failed', files_failed: 3},
        {state: '3 failed', bar: '0.2500 orange', button: 'Try again'}
    ],
    [
        {state: 'failed', error: 'Something went wrong on ORVEL\'s side. Try again in a minute.'},
        {state: 'Something went wrong on ORVEL\'s side. Try again in a minute'}
    ],
    [{state: 'failed'}, {state: 'Failed'}],
    [
        {
            kind: 'upload',
            state: 'running',
            files_done: 1,
            project_name: 'Harbour Lights',
            destination: '/home/ada/Shoot'
        },
        {state: 'Uploaded 1 of 3', left: 'Shoot · 0.5 of 2.0 GB'}
    ],
    [{kind: 'upload', state: 'done', files_done: 3}, {state: 'Uploaded 3 of 3', button: null}],
    // A project selection's files land in the chosen folder itself; a review link's in a folder
    // of their own inside it.
    [
        {state: 'done', files_verified: 3, destination: '/home/ada/n1/dl1', for_assets: true},
        {left: 'dl1 · 2.0 GB'}
    ],
    [
        {state: 'done', files_verified: 3, destination: '/home/ada/n1/dl1', for_assets: false},
        {left: 'n1 · 2.0 GB'}
    ],
];

test('transfer rows word, colour and offer what their state says', async () => {
    const transfers = ROWS.map(
        ([o], i) =>
            F.transfer(id(i + 1), {title: 'Row ' + i, destination: '/home/ada/Downloads', ...o}));
    // Sends and watch batches are not this build's to show.
    transfers.push(F.transfer(id(99), {kind: 'send', title: 'Hidden send'}));
    transfers.push(F.transfer(id(98), {kind: 'watch', title: 'Hidden watch'}));
    // Tall enough for the list to build every row.
    const viewport = {width: 1180, height: 1400};
    await withPage({view: F.signedIn({transfers}), viewport}, async (p) => {
        await p.page.keyboard.press('Control+j');
        await p.settle();
        const got = await rows(p);
        assert.equal(got.length, ROWS.length);
        ROWS.forEach(([, want], i) => {
            for (const [k, v] of Object.entries(want))
                assert.equal(got[i][k], v, 'row ' + i + ' ' + k);
            assert.equal(got[i].height, 86, 'row ' + i);
        });
        await p.shot('activity');
    });
});

test('rows open their transfer; their buttons act without opening it, once per press', async () => {
    const pausing = deferred();
    const t1 = F.transfer(id(1), {title: 'Running'});
    const t2 = F.transfer(id(2), {title: 'Done', state: 'done', files_done: 3, files_verified: 3});
    const view = F.signedIn({transfers: [t1, t2]});
    const answer = (cmd) => cmd === 'pause' ? pausing.promise :
        cmd === 'reveal'                    ? {err: 'Finder didn\'t open.'} :
                                              {ok: view};
    await withPage({answer}, async (p) => {
        await p.page.keyboard.press('Control+j');
        await p.settle();
        const pause = p.page.getByRole('button', {name: 'Pause', exact: true});
        await pause.click();
        await pause.click();
        await p.settle();
        assert.equal(await pause.evaluate((b) => b.classList.contains('busy')), true);
        pausing.resolve({ok: view});
        await p.page.getByRole('button', {name: 'Show in Files', exact: true}).click();
        await p.settle();
        assert.equal(await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.push), null);
        assert.equal(await p.page.locator('.notice-text').textContent(), 'Finder didn\'t open.');
        assert.deepEqual(p.calls.filter((c) => c.cmd !== 'state'), [
            {cmd: 'pause', args: {transfer_id: id(1)}},
            {cmd: 'reveal', args: {path: '/home/ada/Downloads'}},
        ]);
        // Enter on the focused row opens it; the head then leads back.
        await p.page.locator('.transfer-row').nth(1).focus();
        await p.page.keyboard.press('Enter');
        await p.settle();
        assert.deepEqual(
            await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.push),
            {kind: 'transfer', id: id(2)});
        const back = p.page.locator('.crumb-parent');
        assert.equal(await back.getAttribute('title'), 'Back to Activity');
        await back.click();
        await p.settle();
        assert.equal(await p.page.locator('.panel-title').textContent(), 'Activity');
    });
});

test(
    'an empty list says where transfers will show; a send\'s failed e-mails take a second line',
    async () => {
        await withPage(
            {view: F.signedIn({transfers: [F.transfer(id(1), {kind: 'send'})]})}, async (p) => {
                await p.page.keyboard.press('Control+j');
                await p.settle();
                assert.equal(
                    await p.page.locator('.panel .empty').textContent(),
                    'Downloads and uploads show up here.');
            });
        const mailed = F.transfer(id(1), {
            kind: 'send',
            state: 'done',
            files_done: 3,
            link_title: 'Client cut',
            error: 'Couldn\'t email bo@example.com.',
            to: [
                {name: '', email: 'bo@example.com', emailed: false, error: 'Bounced.'},
                {name: 'Cy', email: 'cy@example.com', emailed: true, error: null},
            ],
        });
        const on = (js) => js.replace('const TRANSFER_UI = false;', 'const TRANSFER_UI = true;');
        await withPage({view: F.signedIn({transfers: [mailed]}), transform: on}, async (p) => {
            await p.page.keyboard.press('Control+j');
            await p.settle();
            const [row] = await rows(p);
            assert.deepEqual(
                [row.to, row.state, row.button, row.height],
                ['Couldn\'t email bo@example.com.', 'Sent 3 of 3', 'Try again', 102]);
            await p.page.getByRole('button', {name: 'Try again', exact: true}).click();
            await p.settle();
            assert.deepEqual(p.calls.at(-1), {cmd: 'retry_emails', args: {transfer_id: id(1)}});
        });
    });

// A long list: `o(i)` adds to transfer i's fields.
const many = (n, o = () => ({})) => F.signedIn({
    transfers: Array.from(
        {length: n},
        (_, i) => F.transfer(
            id(i + 1), {title: 'Transfer ' + i, bytes_done: 1e8, bytes_total: 1e9, ...o(i)})),
});
const WAIT = {
    timeout: 60000
};

// The rows built, in order, by title; the list's height; the region's viewport.
const built = (p) => p.page.evaluate(() => {
    const region = document.querySelector('.panel .body.scroll');
    const r = region.getBoundingClientRect();
    return {
        titles: Array.from(document.querySelectorAll('.transfer-row .row-title'))
                    .map((t) => t.textContent),
        list: Math.round(document.querySelector('.panel .list').getBoundingClientRect().height),
        top: r.top,
        bottom: r.bottom,
    };
});

// Where row `title` sits, or null when it is not built.
const rowBox = (p, title) => p.page.evaluate((title) => {
    const t = Array.from(document.querySelectorAll('.transfer-row .row-title'))
                  .find((e) => e.textContent === title);
    if (!t) return null;
    const r = t.closest('.transfer-row').getBoundingClientRect();
    return {top: Math.round(r.top), bottom: Math.round(r.bottom)};
}, title);

test(
    'a long list builds the rows near its viewport, keeps the whole height and draws the latest ' +
        'View where it is scrolled to',
    async () => {
        await withPage({view: many(500)}, async (p) => {
            await p.page.keyboard.press('Control+j');
            await p.settle();
            let got = await built(p);
            assert.equal(got.list, 500 * 86);
            assert.equal(got.titles[0], 'Transfer 0');
            assert.ok(got.titles.length < 100, got.titles.length + ' rows built');
            got.titles.forEach((t, i) => assert.equal(t, 'Transfer ' + i));
            // A tick, and a change of state far down the list.
            await p.emit(
                'view',
                many(500, (i) => ({bytes_done: 5e8, state: i === 499 ? 'paused' : 'running'})));
            await p.page.waitForFunction(
                () => document.querySelector('.transfer-row .tr-left').textContent ===
                    'ada · 0.5 of 1.0 GB',
                null, WAIT);
            await p.page.evaluate(() => {
                document.querySelector('.panel .body.scroll').scrollTop = 1e6;
            });
            await p.page.waitForFunction(
                () => Array.from(document.querySelectorAll('.transfer-row .row-title'))
                          .some((t) => t.textContent === 'Transfer 499'),
                null, WAIT);
            await p.settle();
            got = await built(p);
            assert.equal(got.list, 500 * 86);
            assert.ok(!got.titles.includes('Transfer 0'));
            const first = Number(got.titles[0].slice('Transfer '.length));
            got.titles.forEach((t, i) => assert.equal(t, 'Transfer ' + (first + i)));
            // Each row at its own place: the last at the list's end, its neighbour right above.
            const last = await rowBox(p, 'Transfer 499');
            const prev = await rowBox(p, 'Transfer 498');
            assert.equal(prev.bottom, last.top);
            assert.ok(last.bottom <= got.bottom && last.top >= got.top, JSON.stringify(last));
            const row = (await rows(p)).find((r) => r.title === 'Transfer 499');
            assert.deepEqual(
                [row.state, row.bar, row.button, row.left],
                ['Paused', '0.5000 muted', 'Resume', 'ada · 0.5 of 1.0 GB']);
            await p.shot('activity-end');
            // Assistive technology hears the whole list's length and each built row's place in it.
            const places = await p.page.evaluate(
                () => Array.from(
                    document.querySelectorAll('.transfer-row'),
                    (r) => [r.querySelector('.row-title').textContent,
                            r.getAttribute('aria-posinset'), r.getAttribute('aria-setsize')]));
            for (const [title, pos, count] of places)
                assert.deepEqual([pos, count], [String(Number(title.slice(9)) + 1), '500'], title);
            assert.equal(
                await p.page.locator('.panel .list').getAttribute('role'), 'list');
            // Scrolled back halfway, the rows there are built and in their places.
            await p.page.evaluate(() => {
                document.querySelector('.panel .body.scroll').scrollTop = 250 * 86;
            });
            await p.page.waitForFunction(
                () => Array.from(document.querySelectorAll('.transfer-row .row-title'))
                          .some((t) => t.textContent === 'Transfer 250'),
                null, WAIT);
            got = await built(p);
            assert.equal((await rowBox(p, 'Transfer 250')).top, Math.round(got.top));
            // A taller window gets the rows to fill it.
            await p.page.setViewportSize({width: 1180, height: 1600});
            await p.page.waitForFunction(() => {
                const r = document.querySelector('.panel .body.scroll').getBoundingClientRect();
                const at = document.elementFromPoint(r.left + 40, r.bottom - 4);
                return !!at && !!at.closest('.transfer-row');
            }, null, WAIT);
        });
    });

test(
    'Tab walks the rows past the ones built; the focused row stays built when scrolled away',
    async () => {
        await withPage({view: many(60)}, async (p) => {
            await p.page.keyboard.press('Control+j');
            await p.settle();
            await p.page.locator('.transfer-row').first().focus();
            // Each row, then its Pause button.
            for (let i = 0; i < 2 * 30; i++)
                await p.page.keyboard.press('Tab');
            const focused = () => p.page.evaluate(() => {
                const row = document.activeElement.closest('.transfer-row');
                return row && row === document.activeElement ?
                    row.querySelector('.row-title').textContent :
                    null;
            });
            assert.equal(await focused(), 'Transfer 30');
            for (let i = 0; i < 2 * 5; i++)
                await p.page.keyboard.press('Shift+Tab');
            assert.equal(await focused(), 'Transfer 25');
            await p.page.evaluate(() => {
                document.querySelector('.panel .body.scroll').scrollTop = 1e6;
            });
            await p.page.waitForFunction(
                () => Array.from(document.querySelectorAll('.transfer-row .row-title'))
                          .some((t) => t.textContent === 'Transfer 59'),
                null, WAIT);
            await p.emit('view', many(60, () => ({bytes_done: 2e8})));
            await p.settle();
            assert.equal(await focused(), 'Transfer 25');
            assert.equal(await p.page.evaluate(() => document.activeElement.isConnected), true);
            const row = await rowBox(p, 'Transfer 25');
            const next = await rowBox(p, 'Transfer 26');
            assert.equal(row.bottom, next.top);
            await p.page.keyboard.press('Enter');
            await p.settle();
            assert.deepEqual(
                await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.push),
                {kind: 'transfer', id: id(26)});
            // Back on the list, it starts at its top again.
            await p.page.locator('.crumb-parent').click();
            await p.settle();
            const got = await built(p);
            assert.equal(got.titles[0], 'Transfer 0');
            assert.equal((await rowBox(p, 'Transfer 0')).top, Math.round(got.top));
        });
    });
