'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite, deferred} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);

const names = (p) => p.page.evaluate(
    () => Array.from(document.querySelectorAll('.content .tile:not(.sk-tile) .tile-name'))
              .map((e) => e.textContent));

test(
    'the Projects page: placeholders, the failed read with Try again, none, a thousand',
    async () => {
        const many = Array.from({length: 1000}, (_, i) => F.project('p' + i, 'Project ' + i));
        await withPage(
            {
                answer: (cmd) => ({
                    ok: cmd === 'refresh_projects' ? F.signedIn({projects: many}) :
                                                     F.signedIn({projects: null})
                })
            },
            async (p) => {
                await p.settle();
                assert.equal(await p.page.locator('.sk-tile').count(), 8);
                await p.emit('view', F.signedIn({
                    projects: null,
                    projects_error: 'Couldn\'t load projects. Try again in a minute.'
                }));
                await p.settle();
                assert.equal(
                    await p.page.locator('.page-msg span').last().textContent(),
                    'Couldn\'t load projects. Try again in a minute.');
                await p.page.getByRole('button', {name: 'Try again'}).click();
                await p.settle();
                assert.equal((await names(p)).length, 1000);
                await p.shot('projects');
                await p.emit('view', F.signedIn({projects: []}));
                await p.settle();
                assert.equal(
                    await p.page.locator('.content .empty').textContent(),
                    'Projects you\'re on show up here.');
            });
    });

// A folder of `pages` pages of `size` assets each; `hold` makes chosen cursors wait for the test.
function library(pages, size, overlap = 0) {
    const page = (n) => F.checkItems(F.items(
        n === 0 ? [F.folder('f1', 'Selects')] : [],
        Array.from(
            {length: size},
            (_, i) => F.asset(
                'a' + (n * size + i - (n ? overlap : 0)),
                'clip' + (n * size + i - (n ? overlap : 0)) + '.mov')),
        n + 1 < pages ? 'c' + (n + 1) : null));
    return {page};
}

test(
    'pages load near the end, repeated ids are added once, a late page of an old read is dropped',
    async () => {
        const lib = library(3, 4, 1);
        const c2 = deferred();
        const seen = {};
        const answer = (cmd, args) => {
            if (cmd !== 'project_items') return {ok: F.signedIn()};
            const n = args.cursor ? Number(args.cursor.slice(1)) : 0;
            seen[args.cursor] = (seen[args.cursor] || 0) + 1;
            if (args.cursor === 'c2' && seen.c2 === 1)
                return c2.promise.then(() => ({ok: lib.page(2)}));
            // The new listing's own next page waits, so the test sees it alone.
            if (args.cursor === 'c1' && seen.c1 === 2) return new Promise(() => {});
            return {ok: lib.page(n)};
        };
        await withPage({answer}, async (p) => {
            await p.settle();
            await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p1'));
            await p.until(
                () => document.querySelectorAll('.content .tile:not(.sk-tile)').length >= 8);
            // Page 2 repeats one asset of page 1: one folder, 4 + 3 assets.
            assert.deepEqual(await names(p), [
                'Selects', 'clip0.mov', 'clip1.mov', 'clip2.mov', 'clip3.mov', 'clip4.mov',
                'clip5.mov', 'clip6.mov'
            ]);
            // The folder is read again while page 3 is on its way; page 3 then belongs to nothing.
            await p.page.evaluate(() => window.__TUNDRO_TEST__.ensureItems('p1', null, true));
            await p.until(
                () => document.querySelectorAll('.content .tile:not(.sk-tile)').length === 5);
            c2.resolve();
            await p.settle();
            await p.settle();
            assert.deepEqual(
                await names(p), ['Selects', 'clip0.mov', 'clip1.mov', 'clip2.mov', 'clip3.mov']);
            assert.deepEqual(seen, {null: 2, c1: 2, c2: 1});
        });
    });

test('a failed next page stops the reading until Try again', async () => {
    const lib = library(3, 4);
    let failNext = true;
    const answer = (cmd, args) => {
        if (cmd !== 'project_items') return {ok: F.signedIn()};
        if (args.cursor === 'c1' && failNext) {
            failNext = false;
            return {err: 'Couldn\'t load Harbour Lights. Check the connection and try again.'};
        }
        return {ok: lib.page(args.cursor ? Number(args.cursor.slice(1)) : 0)};
    };
    await withPage({answer}, async (p) => {
        await p.settle();
        await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p1'));
        await p.until(() => !!document.querySelector('.content .page-msg'));
        for (let i = 0; i < 3; i++) {
            await p.page.evaluate(() => window.__TUNDRO_TEST__.rerender());
            await p.settle();
        }
        const reads = () =>
            p.calls.filter((c) => c.cmd === 'project_items' && c.args.cursor === 'c1').length;
        assert.equal(reads(), 1);
        assert.equal((await names(p)).length, 5);
        await p.page.locator('.content .page-msg').getByRole('button', {name: 'Try again'}).click();
        await p.until(
            () => document.querySelectorAll('.content .tile:not(.sk-tile)').length === 13);
        assert.equal(reads(), 2);
    });
});

test(
    'selection: Shift with a hidden anchor selects nothing; Download takes what shows, Copy review link all',
    async () => {
        const lib = library(1, 4);
        const answer = (cmd) => {
            if (cmd === 'project_items') return {ok: lib.page(0)};
            if (cmd === 'copy_review_link') return {ok: 'https://orvel.example/r/abc'};
            if (cmd === 'download_assets') return {ok: F.signedIn()};
            return {ok: F.signedIn()};
        };
        await withPage({answer}, async (p) => {
            await p.page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
            await p.settle();
            await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p1'));
            await p.until(
                () => document.querySelectorAll('.content .tile:not(.sk-tile)').length === 5);
            const tileOf = (name) => p.page.locator('.content .tile').filter({hasText: name});
            const selected = () =>
                p.page.evaluate(() => Object.keys(window.__TUNDRO_TEST__.ui.selected).sort());
            await tileOf('clip0.mov').click();
            await tileOf('clip2.mov').click({modifiers: ['Shift']});
            assert.deepEqual(await selected(), ['a0', 'a1', 'a2']);
            await tileOf('Selects').click({modifiers: ['Control']});
            assert.deepEqual(await selected(), ['a0', 'a1', 'a2', 'f1']);
            assert.equal(await p.page.locator('.sel-count').textContent(), '4 selected');
            await p.shot('project-selection');
            // The search hides the anchor's neighbours but not the selection.
            await p.page.evaluate(() => {
                window.__TUNDRO_TEST__.ui.search = 'clip3';
                window.__TUNDRO_TEST__.ui.anchor = 'a0';
                window.__TUNDRO_TEST__.rerender();
            });
            await p.settle();
            await p.page.getByRole('button', {name: 'Copy review link'}).click();
            await p.page.getByRole('button', {name: 'Download', exact: true}).click();
            await p.settle();
            await tileOf('clip3.mov').click({modifiers: ['Shift']});
            assert.deepEqual(await selected(), []);
            const sent =
                p.calls.filter((c) => c.cmd === 'copy_review_link' || c.cmd === 'download_assets');
            assert.deepEqual(
                sent[0],
                {cmd: 'copy_review_link', args: {project_id: 'p1', ids: ['a0', 'a1', 'a2', 'f1']}});
            assert.deepEqual(sent[1], {
                cmd: 'download_assets',
                args: {project_id: 'p1', asset_ids: [], folder_ids: [], title: 'Harbour Lights'}
            });
            assert.equal(
                await p.page.evaluate(() => navigator.clipboard.readText()),
                'https://orvel.example/r/abc');
        });
    });

test(
    'the toolbar: crumbs, search with its own Escape, Cmd+F and Cmd+A, the layout switch',
    async () => {
        const lib = library(1, 4);
        const answer = (cmd) => ({ok: cmd === 'project_items' ? lib.page(0) : F.signedIn()});
        await withPage({answer}, async (p) => {
            await p.settle();
            await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p1', ['f1']));
            await p.until(
                () => document.querySelectorAll('.content .tile:not(.sk-tile)').length === 5);
            const crumbs = await p.page.locator('.toolbar .crumbs').innerText();
            assert.deepEqual(
                crumbs.split(/\s+/), ['Projects', '/', 'Harbour', 'Lights', '/', 'Selects']);
            assert.equal(
                await p.page.locator('#search').getAttribute('placeholder'), 'Search in Selects');
            await p.page.keyboard.press('Control+f');
            await p.page.keyboard.type('clip1');
            await p.settle();
            assert.deepEqual(await names(p), ['clip1.mov']);
            // Cmd+A in the field is the field's; outside it selects what the search shows.
            await p.page.keyboard.press('Control+a');
            assert.deepEqual(
                await p.page.evaluate(() => Object.keys(window.__TUNDRO_TEST__.ui.selected)), []);
            await p.page.locator('.content').click({position: {x: 600, y: 600}});
            await p.page.keyboard.press('Control+a');
            await p.settle();
            assert.deepEqual(
                await p.page.evaluate(() => Object.keys(window.__TUNDRO_TEST__.ui.selected)),
                ['a1']);
            await p.page.locator('.sel-clear').click();
            await p.settle();
            // Escape in the field with text clears it and stays in the folder; the next one goes
            // up.
            await p.page.locator('#search').focus();
            await p.page.keyboard.press('Escape');
            await p.settle();
            assert.deepEqual(
                await p.page.evaluate(
                    () => [window.__TUNDRO_TEST__.ui.search, window.__TUNDRO_TEST__.ui.trail]),
                ['', ['f1']]);
            await p.page.keyboard.press('Escape');
            await p.settle();
            assert.deepEqual(await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.trail), []);
            await p.page.getByRole('button', {name: 'List'}).click();
            await p.settle();
            assert.equal(await p.page.locator('.content .l-row').count(), 5);
            assert.equal(
                await p.page.evaluate(() => localStorage.getItem('tundro.layout')), 'list');
            await p.shot('project-list');
        });
    });

test('Copy review link reads "Copied" only when the address reached a clipboard', async () => {
    const url = 'https://orvel.example/r/abc';
    // What the page's clipboard does, what the application's copy answers, what shows.
    const CASES = [
        ['page', {ok: null}, 'Copied', null],
        ['refused', {ok: null}, 'Copied', null],
        [
            'refused', {err: 'Not allowed.'}, 'Copy review link',
            'Couldn\'t copy the link. Select it here: ' + url
        ],
    ];
    for (const [inPage, nativeCopy, label, notice] of CASES) {
        const lib = library(1, 2);
        const answer = (cmd) => {
            if (cmd === 'project_items') return {ok: lib.page(0)};
            if (cmd === 'copy_review_link') return {ok: url};
            if (cmd === 'copy_text') return nativeCopy;
            return {ok: F.signedIn()};
        };
        await withPage({answer}, async (p) => {
            await p.page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
            await p.settle();
            if (inPage === 'refused') {
                await p.page.evaluate(() => {
                    navigator.clipboard.writeText = () => Promise.reject(new Error('refused'));
                    document.execCommand = () => false;
                });
            }
            await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p1'));
            await p.until(
                () => document.querySelectorAll('.content .tile:not(.sk-tile)').length === 3);
            await p.page.locator('.content .tile').filter({hasText: 'clip0.mov'}).click();
            await p.settle();
            await p.page.locator('.copy-link').click();
            await p.until(
                (want) => document.querySelector('.copy-link').textContent === want ||
                    !!document.querySelector('.notice-text'),
                label);
            await p.settle();
            assert.equal(await p.page.locator('.copy-link').textContent(), label, inPage);
            const shown = await p.page.locator('.notice-text').count() ?
                await p.page.locator('.notice-text').textContent() :
                null;
            assert.equal(shown, notice, inPage);
            const native = p.calls.filter((c) => c.cmd === 'copy_text').map((c) => c.args);
            assert.deepEqual(native, inPage === 'page' ? [] : [{text: url}], inPage);
            if (inPage === 'page')
                assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), url);
        });
    }
});

test('the list layout names its columns, over its placeholders too, with Drive while Live', async () => {
    const first = deferred();
    const listing = F.checkItems(F.items(
        [F.folder('f1', 'Selects', {item_count: 2})],
        [F.asset('a1', 'clip.mov', {bytes: 2e6, modified_at: 1765000000})]));
    const answer = (cmd) => {
        if (cmd !== 'project_items') return {ok: F.signedIn({
            projects: [
                F.project('p1', 'Harbour Lights'),
                F.project('p2', 'Winter Reel', {live: {state: 'live'}}),
            ],
        })};
        return first.promise.then(() => ({ok: listing}));
    };
    const head = (p) => p.page.evaluate(
        () => Array.from(document.querySelectorAll('.content .list-head'))
                  .map((e) => Array.from(e.children).map((c) => c.textContent)));
    await withPage({answer}, async (p) => {
        await p.page.evaluate(() => localStorage.setItem('tundro.layout', 'list'));
        await p.page.reload();
        await p.settle();
        await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p1'));
        await p.settle();
        // The first page's placeholders carry the head without Drive.
        assert.equal(await p.page.locator('.content .listv[aria-busy="true"] .l-row').count(), 10);
        assert.deepEqual(await head(p), [['', '', 'Name', 'Size', 'Modified']]);
        first.resolve();
        await p.until(() => !document.querySelector('.content [aria-busy="true"]'));
        await p.settle();
        assert.deepEqual(await head(p), [['', '', 'Name', 'Size', 'Modified']]);
        // A folder's row has the folder glyph before its name; an asset's has none.
        assert.deepEqual(
            await p.page.evaluate(
                () => Array.from(document.querySelectorAll('.content .l-row .c-name'))
                          .map((c) => [c.textContent, !!c.querySelector('svg')])),
            [['Selects', true], ['clip.mov', false]]);
        await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p2'));
        await p.until(() => document.querySelectorAll('.content .l-row').length === 2);
        await p.settle();
        assert.deepEqual(await head(p), [['', '', 'Name', 'Drive', 'Size', 'Modified']]);
        // Each head sits over its column: the same left edge as the first row's cell.
        const edges = await p.page.evaluate(() => {
            const head = document.querySelector('.content .list-head').children;
            const row = document.querySelector('.content .l-row').children;
            return Array.from(head).map(
                (c, i) => [c.getBoundingClientRect().left, row[i].getBoundingClientRect().left]);
        });
        for (const [a, b] of edges)
            assert.ok(Math.abs(a - b) < 1, JSON.stringify(edges));
        await p.shot('project-list-head');
    });
});
