'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {suite} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);

// Each row: formatter, arguments, expected text.
const TABLE = [
    ['size', [0], '0 bytes'],
    ['size', [1], '1 bytes'],
    ['size', [999], '999 bytes'],
    ['size', [999.4], '999 bytes'],
    ['size', [999.5], '1.0 KB'],
    ['size', [1150], '1.1 KB'],
    ['size', [1250], '1.3 KB'],
    ['size', [99949], '99.9 KB'],
    ['size', [99950], '100 KB'],
    ['size', [999500], '1.0 MB'],
    ['size', [812e6], '812 MB'],
    ['size', [48.2e9], '48.2 GB'],
    ['size', [1e9, true], '1 GB'],
    ['size', [1e12], '1.0 TB'],
    ['size', [1e12, true], '1 TB'],
    ['size', [5e18], '5000 PB'],
    ['size', [-5], '0 bytes'],
    ['size', ['lots'], '0 bytes'],
    ['size', [null], '0 bytes'],
    ['part', [48.2e9, 118e9], '48.2 of 118 GB'],
    ['part', [3e9, 3e9], '3.0 of 3.0 GB'],
    ['part', [500, 900], '500 of 900 bytes'],
    ['part', [0, 0], '0 of 0 bytes'],
    ['part', [5e9, 3e9], '3.0 of 3.0 GB'],
    ['part', [999, 1500], '1.0 of 1.5 KB'],
    ['files', [0], '0 files'],
    ['files', [1], '1 file'],
    ['plural', [3, 'change'], '3 changes'],
    ['plural', [1, 'change'], '1 change'],
    ['plural', [2, 'person', 'people'], '2 people'],
    ['countOf', [null, 'asset'], ''],
    ['countOf', [4, 'asset'], '4 assets'],
    ['sizeOf', [undefined], ''],
    ['sizeOf', [2e6], '2.0 MB'],
    ['metaLine', [['12 files', '', null, '3.1 GB', undefined]], '12 files · 3.1 GB'],
    ['duration', [null], ''],
    ['duration', [59.9], '0:59'],
    ['duration', [3599], '59:59'],
    ['duration', [3600], '1:00:00'],
    ['duration', [7384], '2:03:04'],
    ['fragment', ['That passphrase isn\'t right.  '], 'That passphrase isn\'t right'],
    ['fragment', ['Version 1.2 is out'], 'Version 1.2 is out'],
    ['fragment', [null], ''],
    ['ext', ['A001.MOV'], 'mov'],
    ['ext', ['.profile'], ''],
    ['ext', ['notes'], ''],
    ['stripExt', ['notes'], 'notes'],
    ['stripExt', ['cut.v2.mov'], 'cut.v2'],
    ['stripExt', ['.profile'], '.profile'],
    ['trimSlash', ['/a/b//'], '/a/b'],
    ['basename', ['/Volumes/x/reel.mov/'], 'reel.mov'],
    ['basename', ['reel.mov'], 'reel.mov'],
    ['parentName', ['/home/ada/shots/a.mov'], 'shots'],
    ['parentName', ['/a.mov'], ''],
    ['parentName', ['a.mov'], ''],
    ['splitPath', ['day1/cam a/a.mov'], ['day1/cam a/', 'a.mov']],
    ['splitPath', ['a.mov'], ['', 'a.mov']],
];

test('formatters, as a table', async () => {
    await withPage({view: F.signedOut()}, async (p) => {
        const got = await p.page.evaluate(
            (table) => table.map(([fn, args]) => window.__TUNDRO_TEST__[fn](...args)), TABLE);
        TABLE.forEach(
            ([fn, args, want], i) =>
                assert.deepEqual(got[i], want, fn + '(' + JSON.stringify(args) + ')'));
    });
});

test('progress bars clamp and write only a transform', async () => {
    await withPage({view: F.signedOut()}, async (p) => {
        const got = await p.page.evaluate(() => {
            const {progress} = window.__TUNDRO_TEST__;
            return [[1.5], [-0.2], ['x'], [0.999], [7 / 16, 'muted'], [0.5, 'fg']].map((a) => {
                const r = progress(...a);
                const fill = r.kids[0];
                return [r.props['aria-valuenow'], fill.props.style.transform, fill.props.class];
            });
        });
        assert.deepEqual(got, [
            ['100', 'scaleX(1.0000)', 'progress-fill'],
            ['0', 'scaleX(0.0000)', 'progress-fill'],
            ['0', 'scaleX(0.0000)', 'progress-fill'],
            ['99', 'scaleX(0.9990)', 'progress-fill'],
            ['43', 'scaleX(0.4375)', 'progress-fill muted'],
            ['50', 'scaleX(0.5000)', 'progress-fill'],
        ]);
    });
});

// Local wall-clock times; the page turns them into seconds in its own time zone.
const WHEN = [
    // Across the start of summer time: 23 hours ago, but yesterday's date.
    {
        tz: 'America/New_York',
        now: [2026, 3, 9, 8, 30],
        at: [2026, 3, 8, 9, 10],
        h12: 'Yesterday, 9:10 AM',
        h24: 'Yesterday, 09:10'
    },
    {
        tz: 'Europe/Berlin',
        now: [2026, 3, 30, 8, 30],
        at: [2026, 3, 29, 9, 10],
        h12: 'Yesterday, 9:10 AM',
        h24: 'Yesterday, 09:10'
    },
    // Across the end of summer time: 25 hours between the two midnights.
    {
        tz: 'Europe/Berlin',
        now: [2026, 10, 26, 0, 30],
        at: [2026, 10, 25, 0, 5],
        h12: 'Yesterday, 12:05 AM',
        h24: 'Yesterday, 00:05'
    },
    // Later today, noon, and a date in the future.
    {
        tz: 'America/New_York',
        now: [2026, 6, 1, 9, 0],
        at: [2026, 6, 1, 12, 0],
        h12: 'Today, 12:00 PM',
        h24: 'Today, 12:00'
    },
    {
        tz: 'Europe/Berlin',
        now: [2026, 6, 1, 9, 0],
        at: [2026, 6, 3, 18, 5],
        h12: '3 Jun, 6:05 PM',
        h24: '3 Jun, 18:05'
    },
    // Over a change of year: yesterday is last year, the day before carries its year.
    {
        tz: 'America/New_York',
        now: [2026, 1, 1, 0, 30],
        at: [2025, 12, 31, 23, 50],
        h12: 'Yesterday, 11:50 PM',
        h24: 'Yesterday, 23:50'
    },
    {
        tz: 'Europe/Berlin',
        now: [2026, 1, 1, 0, 30],
        at: [2025, 12, 30, 0, 5],
        h12: '30 Dec 2025, 12:05 AM',
        h24: '30 Dec 2025, 00:05'
    },
];

test('when: day words across summer time and a new year, in 12- and 24-hour habits', async () => {
    for (const tz of ['America/New_York', 'Europe/Berlin']) {
        for (const [locale, habit] of [['en-US', 'h12'], ['en-GB', 'h24'], ]) {
            await withPage({view: F.signedOut(), locale, timezoneId: tz}, async (p) => {
                for (const row of WHEN.filter((r) => r.tz === tz)) {
                    const now = await p.page.evaluate(
                        ([y, m, d, hh, mm]) => new Date(y, m - 1, d, hh, mm).getTime(), row.now);
                    await p.page.clock.setFixedTime(now);
                    const got = await p.page.evaluate(
                        ([y, m, d, hh, mm]) => window.__TUNDRO_TEST__.when(
                            new Date(y, m - 1, d, hh, mm).getTime() / 1000),
                        row.at);
                    assert.equal(got, row[habit], tz + ' ' + locale + ' ' + row.at.join('-'));
                }
                assert.equal(await p.page.evaluate(() => window.__TUNDRO_TEST__.when(0)), '');
            });
        }
    }
});

test(
    'fitPath shortens folders first, then the name\'s middle, keeping its last 10 characters',
    async () => {
        await withPage({view: F.signedOut()}, async (p) => {
            const got = await p.page.evaluate(() => {
                const {fitPath} = window.__TUNDRO_TEST__;
                const ctx = document.createElement('canvas').getContext('2d');
                ctx.font = '13px ' + getComputedStyle(document.body).fontFamily;
                const w = (s) => ctx.measureText(s).width;
                const dir = 'Day 01/Camera A/Card 003/';
                const name = 'A003C012_240101_R1ZK_graded_final_v12.mov';
                const rows = [];
                for (const width
                         of [0, w(dir + name) + 1, w('Day 01/…/' + name) + 1, w('…/' + name) + 1,
                             180, 140]) {
                    const [d, n] = fitPath(dir, name, width);
                    rows.push({width, d, n, fits: width <= 0 || w(d + n) <= width});
                }
                const [, bare] = fitPath('', name, 140);
                rows.push({width: 140, d: '', n: bare, fits: w(bare) <= 140});
                return rows;
            });
            const [zero, whole, folders, noFolders, mid, tight, bare] = got;
            assert.deepEqual(
                [zero.d, zero.n],
                ['Day 01/Camera A/Card 003/', 'A003C012_240101_R1ZK_graded_final_v12.mov']);
            assert.deepEqual([whole.d, whole.n], [zero.d, zero.n]);
            assert.equal(folders.d, 'Day 01…/');
            assert.equal(folders.n, zero.n);
            assert.equal(noFolders.d, '…/');
            for (const r of [mid, tight]) {
                assert.equal(r.d, '…/');
                assert.ok(r.n.endsWith('…al_v12.mov'), r.n);
                assert.ok(r.n.length < zero.n.length);
            }
            assert.ok(!bare.n.startsWith('…/') && bare.n.endsWith('…al_v12.mov'), bare.n);
            for (const r of got)
                assert.ok(r.fits, JSON.stringify(r));
        });
    });

test(
    'icons are the Lucide shapes at the page\'s stroke, and every file state has a glyph',
    async () => {
        const lucide = {
            pause: 'pause',
            play: 'play',
            folder: 'folder',
            rotate: 'rotate-ccw',
            x: 'x',
            check: 'check',
            chevrons: 'chevrons-up-down',
            grid: 'layout-grid',
            list: 'list',
            drive: 'hard-drive',
            arrows: 'arrow-down-up',
            watch: 'folder-sync',
            sidebar: 'panel-left',
            search: 'search',
            pin: 'pin',
            lock: 'lock',
            file: 'file',
            finder: 'square-arrow-out-up-right',
            gear: 'settings',
        };
        const shapes = (svg) =>
            (svg.match(/<(path|rect|circle)\b[^>]*>/g) || []).map((s) => s.replace(/\s*\/?>$/, ''));
        await withPage({view: F.signedOut()}, async (p) => {
            const {icons, glyphs} = await p.page.evaluate(() => {
                const T = window.__TUNDRO_TEST__;
                return {
                    icons: T.ICON,
                    glyphs:
                        Object.fromEntries(Object.entries(T.FILE_GLYPH)
                                               .map(([k, [g, tone]]) => [k, [!!T.GLYPH[g], tone]])),
                };
            });
            assert.deepEqual(Object.keys(icons).sort(), Object.keys(lucide).sort());
            for (const [name, file] of Object.entries(lucide)) {
                const src = fs.readFileSync(
                    path.join(
                        __dirname, '..', 'node_modules', 'lucide-static', 'icons', file + '.svg'),
                    'utf8');
                assert.deepEqual(shapes(icons[name]), shapes(src), name);
                assert.match(icons[name], /stroke-width="2.25"/);
            }
            for (const state
                     of ['queued', 'running', 'verifying', 'verified', 'unchecked', 'failed']) {
                assert.equal(glyphs[state][0], true, state);
            }
        });
    });
