'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);

test('h reads selectors, props and children', async () => {
    await withPage({view: F.signedOut()}, async ({page}) => {
        const got = await page.evaluate(() => {
            const {h} = window.__TUNDRO_TEST__;
            const strip = (r) => ({tag: r.tag, key: r.key, props: r.props});
            return {
                search: strip(h('input.field#search', {type: 'search'})),
                spacer: strip(h('.spacer')),
                noClass: strip(h('div', {class: ''})),
                idWins: strip(h('h2#dlg-title.a', {id: 'other', class: 'b', key: 7})),
                kids: h('p', null, 'first', ['x', 0, [false, true, '']], null, 'second')
                          .kids.map((k) => k.text),
            };
        });
        assert.deepEqual(
            got.search,
            {tag: 'input', key: undefined, props: {type: 'search', class: 'field', id: 'search'}});
        assert.deepEqual(got.spacer, {tag: 'div', key: undefined, props: {class: 'spacer'}});
        assert.deepEqual(got.noClass, {tag: 'div', key: undefined, props: {}});
        assert.deepEqual(got.idWins, {tag: 'h2', key: '7', props: {id: 'dlg-title', class: 'a b'}});
        assert.deepEqual(got.kids, ['first', 'x', '0', 'second']);
    });
});

test('patchKids keeps, moves, replaces and removes nodes as keys and tags say', async () => {
    await withPage({view: F.signedOut()}, async ({page}) => {
        const got = await page.evaluate(() => {
            const {h, patchKids} = window.__TUNDRO_TEST__;
            const host = document.createElement('div');
            const text = (s) => h('p', null, s).kids[0];
            const run = (before, after) => {
                host.textContent = '';
                patchKids(host, [], before);
                const els = before.map((r) => r.el);
                patchKids(host, before, after);
                const now = Array.from(host.childNodes);
                return {
                    kept: after.map((r) => els.indexOf(r.el)),
                    order: now.map(
                        (n) =>
                            (n.nodeType === 3 ? '#' + n.data :
                                                n.tagName.toLowerCase() + ':' + n.textContent)),
                    ok: now.length === after.length && now.every((n, i) => n === after[i].el),
                };
            };
            return {
                swap:
                    run([h('li', {key: 'a'}, 'a'), h('li', {key: 'b'}, 'b')],
                        [h('li', {key: 'b'}, 'b'), h('li', {key: 'a'}, 'a')]),
                newTag: run([h('li', {key: 'a'}, 'a')], [h('p', {key: 'a'}, 'a')]),
                dupKey:
                    run([h('li', {key: 'a'}, '1')],
                        [h('li', {key: 'a'}, '1'), h('li', {key: 'a'}, '2')]),
                dupOld:
                    run([h('li', {key: 'a'}, '1'), h('li', {key: 'a'}, '2')],
                        [h('li', {key: 'a'}, '3')]),
                dupStays:
                    run([h('li', {key: 'a'}, '1'), h('li', {key: 'a'}, '2')],
                        [h('li', {key: 'a'}, '1'), h('li', {key: 'a'}, '2')]),
                same:
                    run([h('li', {key: 'a'}, 'a'), text('t'), h('li', {key: 'b'}, 'b')],
                        [h('li', {key: 'a'}, 'A'), text('T'), h('li', {key: 'b'}, 'B')]),
                unkeyed: run([text('t'), h('span', 's')], [h('span', 's'), text('t')]),
                mixed:
                    run([h('b', {key: 'k'}, 'k'), h('i', '1'), h('i', '2')],
                        [h('i', '1'), h('b', {key: 'k'}, 'k')]),
                // A list that drops its first rows and gains a block ahead, a row focused.
                shift: (() => {
                    document.body.appendChild(host);
                    const row = (k) => h('button', {key: k}, k);
                    host.textContent = '';
                    const before = ['a', 'b', 'c', 'd'].map(row);
                    patchKids(host, [], before);
                    const els = before.map((r) => r.el);
                    els[2].focus();
                    const after = [h('i', {key: 'gap'}), row('c'), row('d'), row('e')];
                    patchKids(host, before, after);
                    const r = {
                        kept: after.map((x) => els.indexOf(x.el)),
                        order: Array.from(host.childNodes)
                                   .map((n) => n.tagName.toLowerCase() + ':' + n.textContent),
                        ok: host.childNodes.length === after.length,
                        focused: document.activeElement === els[2],
                    };
                    host.remove();
                    return r;
                })(),
            };
        });
        // Swapping two keyed siblings keeps both elements.
        assert.deepEqual(got.swap.kept, [1, 0]);
        assert.deepEqual(got.swap.order, ['li:b', 'li:a']);
        // Same key, other tag: a new element, the old one removed.
        assert.deepEqual(got.newTag.kept, [-1]);
        assert.deepEqual(got.newTag.order, ['p:a']);
        // A repeated key gets a new element for its second use.
        assert.deepEqual(got.dupKey.kept, [0, -1]);
        // Of two old siblings with one key, only the later can be reused.
        assert.deepEqual(got.dupOld.kept, [1]);
        assert.deepEqual(got.dupOld.order, ['li:3']);
        // ... even when the new list repeats the old one place for place.
        assert.deepEqual(got.dupStays.kept, [1, -1]);
        assert.deepEqual(got.dupStays.order, ['li:1', 'li:2']);
        // Children that meet at their own places are all kept and rewritten in place.
        assert.deepEqual(got.same.kept, [0, 1, 2]);
        assert.deepEqual(got.same.order, ['li:A', '#T', 'li:B']);
        // Unkeyed siblings meet by position: text against span and span against text, both new.
        assert.deepEqual(got.unkeyed.kept, [-1, -1]);
        assert.deepEqual(got.unkeyed.order, ['span:s', '#t']);
        // Keyed siblings take no part in the matching by position.
        assert.deepEqual(got.mixed.kept, [1, 0]);
        // Rows that stay are not moved, so the focused one keeps the focus.
        assert.deepEqual(got.shift.kept, [-1, 2, 3, -1]);
        assert.deepEqual(got.shift.order, ['i:', 'button:c', 'button:d', 'button:e']);
        assert.equal(got.shift.focused, true);
        for (const r of Object.values(got))
            assert.ok(r.ok);
    });
});

test('props are written only when they change, and cleared when they go', async () => {
    await withPage({view: F.signedOut()}, async ({page}) => {
        const got = await page.evaluate(() => {
            const {h, raw, create, patch} = window.__TUNDRO_TEST__;
            const clicks = [];
            let r =
                h('button.a', {
                    style: {transform: 'scaleX(0.5)', 'min-width': '3px'},
                    'data-x': '1',
                    'aria-busy': 'true',
                    onclick: () => clicks.push(1),
                    disabled: true,
                },
                  raw('<b>x</b>'));
            const el = create(r);
            document.body.appendChild(el);
            const inner = el.firstChild;
            const seen = [];
            const mo = new MutationObserver(
                (ms) => ms.forEach((m) => seen.push(m.type + ':' + (m.attributeName || ''))));
            mo.observe(el, {attributes: true, childList: true, subtree: true, characterData: true});
            // Same record again: nothing written (handlers and booleans are assigned, not
            // attributes).
            let n =
                h('button.a', {
                    style: {transform: 'scaleX(0.5)', 'min-width': '3px'},
                    'data-x': '1',
                    'aria-busy': 'true',
                    onclick: () => clicks.push(2),
                    disabled: true,
                },
                  raw('<b>x</b>'));
            patch(r, n);
            const quiet = seen.splice(0);
            r = n;
            n =
                h('button', {
                    style: {transform: 'scaleX(0.75)'},
                    'data-x': false,
                    'aria-busy': null,
                    'data-autofocus': true
                },
                  raw('<b>x</b>'));
            patch(r, n);
            const style1 = el.getAttribute('style');
            r = n;
            n = h('button', {}, raw('<b>x</b>'));
            patch(r, n);
            el.click();
            mo.disconnect();
            return {
                quiet,
                style1,
                attrs: el.getAttributeNames(),
                sameRaw: el.firstChild === inner,
                clicks,
                disabled: el.disabled,
            };
        });
        assert.deepEqual(got.quiet, []);
        assert.equal(got.style1, 'transform: scaleX(0.75);');
        assert.deepEqual(got.attrs, []);
        assert.ok(got.sameRaw);
        assert.deepEqual(got.clicks, []);
        assert.equal(got.disabled, false);
    });
});

test('a focused field keeps its caret and text through Views at 4 Hz', async () => {
    await withPage({view: F.signedOut()}, async ({page}) => {
        await page.evaluate(() => {
            const {h, patchKids} = window.__TUNDRO_TEST__;
            const host = document.createElement('div');
            document.body.appendChild(host);
            let typed = '';
            let tick = 0;
            let old = [];
            const draw = () => {
                tick++;
                const recs = [
                    h('div.row', {key: 'row'}, h('span', 'tick ' + tick),
                      h('div.progress-fill',
                        {style: {transform: 'scaleX(' + (tick % 10) / 10 + ')'}})),
                    h('input.field#typed',
                      {key: 'f', value: typed, oninput: (e) => (typed = e.target.value)}),
                ];
                patchKids(host, old, recs);
                old = recs;
            };
            draw();
            window.__ticker = setInterval(draw, 250);
            window.__ticks = () => tick;
        });
        await page.focus('#typed');
        await page.keyboard.type('harbour', {delay: 60});
        await page.keyboard.press('ArrowLeft');
        await page.keyboard.press('ArrowLeft');
        await page.keyboard.press('ArrowLeft');
        await page.keyboard.type('XY', {delay: 200});
        await page.waitForFunction(() => window.__ticks() > 6);
        const got = await page.evaluate(() => {
            clearInterval(window.__ticker);
            const f = document.getElementById('typed');
            return {value: f.value, caret: f.selectionStart, focused: document.activeElement === f};
        });
        assert.deepEqual(got, {value: 'harbXYour', caret: 6, focused: true});
    });
});

test(
    'a View that changes nothing of a part leaves its nodes alone; a change still shows',
    async () => {
        const projects = (o = {}) => Array.from(
            {length: 1000}, (_, i) => F.project('p' + i, 'Project ' + i, i === 5 ? o : {}));
        const t = (o = {}) =>
            F.transfer('00000000000000a1', {title: 'Reel', bytes_done: 1e8, ...o});
        await withPage({view: F.signedIn({projects: projects(), transfers: [t()]})}, async (p) => {
            await p.settle();
            await p.page.evaluate(() => window.__TUNDRO_TEST__.togglePanel());
            await p.settle();
            // Mutation records inside the project grid and inside the panel while `view` is
            // applied.
            const apply = (view) => p.page.evaluate((v) => {
                const T = window.__TUNDRO_TEST__;
                const count = (sel) => {
                    const out = [];
                    const mo = new MutationObserver(
                        (ms) => ms.forEach(
                            (m) =>
                                out.push(m.type + (m.attributeName ? ':' + m.attributeName : ''))));
                    mo.observe(
                        document.querySelector(sel),
                        {subtree: true, childList: true, attributes: true, characterData: true});
                    return () => {
                        mo.takeRecords().forEach(
                            (m) =>
                                out.push(m.type + (m.attributeName ? ':' + m.attributeName : '')));
                        mo.disconnect();
                        return Array.from(new Set(out)).sort();
                    };
                };
                const grid = count('.content .grid');
                const panel = count('.panel');
                T.setView(v);
                T.render();
                return {grid: grid(), panel: panel()};
            }, view);
            let r =
                await apply(F.signedIn({projects: projects(), transfers: [t({bytes_done: 2e8})]}));
            assert.deepEqual(r.grid, []);
            assert.deepEqual(
                r.panel, ['attributes:aria-valuenow', 'attributes:style', 'characterData']);
            // One project turns Live: its tile shows it.
            r = await apply(F.signedIn({
                projects: projects({live: {state: 'live'}}),
                transfers: [t({bytes_done: 2e8})],
            }));
            assert.deepEqual(r.panel, []);
            assert.equal(
                await p.page.locator('.content .tile').nth(5).locator('.tile-pills').textContent(),
                'Live');
            assert.equal(await p.page.locator('.content .tile-pills .tone-pill').count(), 1);
            // A nested change of a transfer reaches its row; a removed one leaves the list.
            await apply(F.signedIn({
                projects: projects({live: {state: 'live'}}),
                transfers: [t({bytes_done: 2e8, title: 'Reel two', state: 'paused'})],
            }));
            assert.deepEqual(
                await p.page.evaluate(
                    () =>
                        [document.querySelector('.transfer-row .row-title').textContent,
                         document.querySelector('.transfer-row .tr-top button').title,
            ]),
                ['Reel two', 'Resume']);
            await apply(F.signedIn({projects: projects({live: {state: 'live'}}), transfers: []}));
            assert.equal(await p.page.locator('.transfer-row').count(), 0);
        });
    });
