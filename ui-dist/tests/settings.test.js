'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite, deferred} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);

const drive = (cache) => ({
    state: 'mounted',
    name: 'Northlight Studio',
    mount_path: '/home/ada/ORVEL',
    changes_waiting: 0,
    error: null,
    mount_at_login: true,
    cache: {
        path: '/home/ada/.cache/orvel-drive',
        used_bytes: 0,
        limit_bytes: 250e9,
        over_cap: false,
        ...cache
    },
    live_used_bytes: 0,
    live_limit_bytes: 0,
    notices: [],
    open_by_others: [],
});

const read = (p) => p.page.evaluate(
    () => ({
        labels: Array.from(document.querySelectorAll('.page-col > .group-label'))
                    .map((e) => e.textContent),
        rows: Array.from(document.querySelectorAll('.page-col > .kv')).map((k) => k.textContent),
        pressed: Array.from(document.querySelectorAll('.seg button[aria-pressed="true"]'))
                     .map((b) => b.textContent),
        clear: (() => {
            const b = Array.from(document.querySelectorAll('.kv button'))
                          .find((x) => x.textContent === 'Clear');
            return b ? b.disabled : null;
        })(),
        version: document.querySelector('.version').textContent,
        title: document.querySelector('.acct .row-title').textContent,
    }));

async function toSettings(p) {
    await p.settle();
    await p.page.keyboard.press('Control+Comma');
    await p.settle();
}

test(
    'settings show the View\'s values: account, downloads, the Live drive group when it has answered',
    async () => {
        const cases = [
            [F.signedIn(), {labels: ['Account', 'Downloads'], clear: null}],
            [F.signedIn({drive: drive(), live: null}), {labels: ['Account', 'Downloads']}],
            [
                F.signedIn({drive: drive()}),
                {labels: ['Account', 'Downloads', 'Live drive'], pressed: ['250 GB'], clear: true}
            ],
            [
                F.signedIn({drive: drive({limit_bytes: 300e9, used_bytes: 1})}),
                {pressed: [], clear: false}
            ],
            [F.signedIn({account: F.account({name: ''})}), {title: 'ada@example.com'}],
        ];
        await withPage({view: F.signedIn()}, async (p) => {
            await toSettings(p);
            for (const [v, want] of cases) {
                await p.emit('view', v);
                await p.settle();
                const got = await read(p);
                for (const [k, w] of Object.entries(want))
                    assert.deepEqual(got[k], w, k);
                assert.equal(got.version, 'ORVEL Tundro 0.1.0');
            }
            assert.equal(await p.page.locator('.acct-email').count(), 0);
            await p.emit('view', F.signedIn({drive: drive({used_bytes: 42e9})}));
            await p.settle();
            await p.shot('settings');
        });
    });

test('a cache the drive has not measured yet: no size, and Clear still asks and clears', async () => {
    const v = F.signedIn({drive: drive({path: '/media/ada/Live cache', used_bytes: null})});
    await withPage({answer: () => ({ok: v})}, async (p) => {
        await toSettings(p);
        await p.emit('view', v);
        await p.settle();
        const got = await read(p);
        assert.ok(got.rows.includes('CacheLive cacheChange'), got.rows.join(' | '));
        assert.ok(got.rows.includes('On this computerNot measured yetClear'), got.rows.join(' | '));
        assert.equal(got.clear, false);
        await p.shot('settings-not-measured');
        await p.page.getByRole('button', {name: 'Clear', exact: true}).click();
        await p.settle();
        assert.equal(
            await p.page.locator('#live-dlg-title').textContent(),
            'Clear the drive\'s cache from this computer?');
        await p.page.getByRole('button', {name: 'Clear', exact: true}).last().click();
        await p.settle();
        assert.deepEqual(
            p.calls.filter((c) => c.cmd === 'clear_cache'), [{cmd: 'clear_cache', args: {}}]);
    });
});

test('the default folder: cleared with x, changed through the picker', async () => {
    let current = '/Users/x/Footage';
    const view = () => F.signedIn({settings: F.settings({default_folder: current})});
    const answer = (cmd, args) => {
        if (cmd === 'set_default_folder') current = args.path;
        if (cmd === 'choose_folder') return {ok: '/home/ada/Renders'};
        return {ok: view()};
    };
    await withPage({answer}, async (p) => {
        await toSettings(p);
        const row = p.page.locator('.kv').filter({hasText: 'Save to'});
        assert.equal(await row.locator('.kv-value').textContent(), 'Footage');
        assert.equal(await row.locator('.kv-value').getAttribute('title'), '/Users/x/Footage');
        await row.getByRole('button', {name: 'Ask each time'}).click();
        await p.settle();
        assert.equal(await row.locator('.kv-value').textContent(), 'Ask each time');
        assert.equal(await row.locator('button').count(), 1);
        await row.getByRole('button', {name: 'Change'}).click();
        await p.settle();
        assert.equal(await row.locator('.kv-value').textContent(), 'Renders');
        assert.deepEqual(p.calls.filter((c) => c.cmd !== 'state').map((c) => [c.cmd, c.args]), [
            ['set_default_folder', {path: null}],
            ['choose_folder', {}],
            ['set_default_folder', {path: '/home/ada/Renders'}],
        ]);
    });
});

test('two cache limits pressed before the first answer set the first only', async () => {
    const first = deferred();
    const answer = (cmd) =>
        cmd === 'set_cache' ? first.promise : {ok: F.signedIn({drive: drive()})};
    await withPage({answer}, async (p) => {
        await toSettings(p);
        await p.page.getByRole('button', {name: '500 GB'}).click();
        await p.page.getByRole('button', {name: '1 TB'}).click();
        first.resolve({ok: F.signedIn({drive: drive({limit_bytes: 500e9})})});
        await p.settle();
        assert.deepEqual((await read(p)).pressed, ['500 GB']);
        assert.deepEqual(
            p.calls.filter((c) => c.cmd === 'set_cache').map((c) => c.args),
            [{limit_bytes: 500e9}]);
    });
});

test(
    'signing out says downloads keep going, unless the application has a notice to show',
    async () => {
        for (const [notice, shown] of [
                 [null, 'Signed out. Downloads keep going.'],
                 [
                     F.notice('Couldn\'t release your Live locks.', {kind: 'error'}),
                     'Couldn\'t release your Live locks.'
                 ],
        ]) {
            const answer = (cmd) =>
                ({ok: cmd === 'sign_out' ? F.signedOut({notice}) : F.signedIn()});
            await withPage({answer}, async (p) => {
                await toSettings(p);
                await p.page.getByRole('button', {name: 'Sign out'}).click();
                await p.settle();
                assert.equal(await p.page.locator('.notice-text').textContent(), shown);
                assert.equal(await p.page.locator('.first-run').count(), 1);
            });
        }
    });

test('the Live dialogs: their words, the focus held inside, Escape, and the action', async () => {
    const v = F.signedIn({
        drive: drive({used_bytes: 42e9}),
        projects: [
            F.project('p1', 'Trailer', {live: {state: 'live', pending_changes: 1}}),
            F.project('p2', 'Teaser', {live: {state: 'live', pending_changes: 3}}),
            F.project('p3', 'Promo', {live: {state: 'live', cached_bytes: 12e9}}),
            F.project('p4', 'Spot', {live: {state: 'live'}}),
        ],
    });
    await withPage({answer: () => ({ok: v})}, async (p) => {
        await toSettings(p);
        const lines = [];
        for (const id of ['p1', 'p2', 'p3', 'p4']) {
            await p.page.evaluate(
                (projectId) => window.__TUNDRO_TEST__.openLiveDialog({kind: 'turn-off', projectId}),
                id);
            await p.settle();
            lines.push(await p.page.locator('#live-dlg-line').textContent());
            await p.page.keyboard.press('Escape');
            await p.settle();
        }
        assert.deepEqual(lines, [
            '1 change on this computer is still syncing. Live turns off once it\'s up, then Trailer leaves Files.',
            '3 changes on this computer are still syncing. Live turns off once they\'re up, then Teaser leaves Files.',
            'Promo leaves Files and the 12.0 GB it keeps on this computer is cleared. Everything stays in ORVEL.',
            'Spot leaves Files. Everything stays in ORVEL.',
        ]);
        assert.equal(await p.page.locator('.scrim').count(), 0);
        await p.page.getByRole('button', {name: 'Clear', exact: true}).click();
        await p.settle();
        assert.equal(
            await p.page.locator('#live-dlg-title').textContent(),
            'Clear 42.0 GB from this computer?');
        const focused = [await p.page.evaluate(() => document.activeElement.textContent)];
        for (const k of ['Tab', 'Tab', 'Shift+Tab']) {
            await p.page.keyboard.press(k);
            focused.push(await p.page.evaluate(() => document.activeElement.textContent));
        }
        assert.deepEqual(focused, ['Keep', 'Clear', 'Keep', 'Clear']);
        await p.shot('clear-cache-dialog');
        await p.page.keyboard.press('Enter');
        await p.settle();
        assert.equal(await p.page.locator('.scrim').count(), 0);
        assert.deepEqual(
            p.calls.filter((c) => c.cmd === 'clear_cache'), [{cmd: 'clear_cache', args: {}}]);
    });
});
