'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);

const row = (p) => p.page.evaluate(() => {
    const n = document.querySelector('.notice');
    if (!n) return null;
    return {
        text: n.querySelector('.notice-text').textContent,
        close: !!n.querySelector('button[title="Close"]'),
        alert: !!n.querySelector('.glyph.g-orange'),
    };
});

test(
    'the View\'s notice wins over the page\'s own, which wins over a project\'s Live error',
    async () => {
        const liveError = 'Live isn\'t on this server yet.';
        const base = {
            projects: [
                F.project('p1', 'Harbour Lights', {live: {state: 'error', error: liveError}}),
                F.project('p2', 'Winter Reel')
            ],
        };
        const appNotice = F.notice('Couldn\'t open that project link.', {kind: 'error'});
        let failWith = 'That is no longer on the list.';
        const answer = (cmd) => {
            if (cmd === 'state') return {ok: F.signedIn({...base, notice: appNotice})};
            if (cmd === 'dismiss_notice') return {ok: F.signedIn(base)};
            return {err: failWith};
        };
        await withPage({answer}, async (p) => {
            await p.settle();
            await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p1'));
            await p.settle();
            assert.deepEqual(await row(p), {text: appNotice.text, close: true, alert: true});
            // A failure while the application's notice shows stays behind it.
            await p.page.evaluate(
                () => window.__TUNDRO_TEST__.act('pause-1', 'pause', {transfer_id: '1'}));
            await p.settle();
            assert.equal((await row(p)).text, appNotice.text);
            // Closing the application's notice asks the application and reveals the page's own.
            await p.page.getByRole('button', {name: 'Close'}).click();
            await p.settle();
            assert.deepEqual(await row(p), {text: failWith, close: true, alert: true});
            assert.ok(p.calls.some((c) => c.cmd === 'dismiss_notice'));
            // Two failures in a row: only the second shows.
            failWith = 'Finder didn\'t open.';
            await p.page.evaluate(
                () => window.__TUNDRO_TEST__.act('reveal', 'reveal', {path: '/x'}));
            await p.settle();
            assert.equal((await row(p)).text, 'Finder didn\'t open.');
            // Closing the page's own notice invokes nothing and leaves the Live error, without
            // Close.
            const before = p.calls.length;
            await p.page.getByRole('button', {name: 'Close'}).click();
            await p.settle();
            assert.equal(p.calls.length, before);
            assert.deepEqual(await row(p), {text: liveError, close: false, alert: true});
            // A View notice replaces the Live error; the Live error belongs to its project's page
            // only.
            await p.emit(
                'view', F.signedIn({...base, notice: F.notice('Open ORVEL Tundro at login?')}));
            await p.settle();
            assert.deepEqual(
                await row(p), {text: 'Open ORVEL Tundro at login?', close: true, alert: false});
            await p.emit('view', F.signedIn(base));
            await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p2'));
            await p.settle();
            assert.equal(await row(p), null);
        });
    });

test('a View with a notice drops the page\'s own notice; one without leaves it', async () => {
    const answer = (cmd) =>
        (cmd === 'state' ? {ok: F.signedIn()} : {err: 'The browser didn\'t open.'});
    await withPage({answer}, async (p) => {
        await p.page.evaluate(
            () => window.__TUNDRO_TEST__.act('browser-1', 'open_in_browser', {link_id: '1'}));
        await p.emit('view', F.signedIn());
        await p.settle();
        assert.equal((await row(p)).text, 'The browser didn\'t open.');
        await p.emit('view', F.signedIn({notice: F.notice('Open ORVEL Tundro at login?')}));
        await p.emit('view', F.signedIn());
        await p.settle();
        assert.equal(await row(p), null);
    });
});

test(
    'a notice\'s action runs its command with its arguments, an empty object when it has none',
    async () => {
        const withAction = (args) => F.signedIn({
            notice: F.notice(
                'Turn it on?', {action: {label: 'Turn on', command: 'set_mount_at_login', args}})
        });
        for (const [args, sent] of [[null, {}], [{on: true}, {on: true}], ]) {
            const answer = (cmd) => (cmd === 'state' ? {ok: withAction(args)} : {ok: null});
            await withPage({answer}, async (p) => {
                await p.page.getByRole('button', {name: 'Turn on'}).click();
                await p.settle();
                assert.deepEqual(
                    p.calls.filter((c) => c.cmd === 'set_mount_at_login').map((c) => c.args),
                    [sent]);
            });
        }
    });

test('a failed folder pick shows its reason; a cancelled one shows nothing', async () => {
    let reply = {ok: null};
    const answer = (cmd) => (cmd === 'state' ? {ok: F.signedIn()} : reply);
    await withPage({answer}, async (p) => {
        assert.equal(await p.page.evaluate(() => window.__TUNDRO_TEST__.chooseFolder()), null);
        await p.settle();
        assert.equal(await row(p), null);
        reply = {ok: '/home/ada/Footage'};
        assert.equal(
            await p.page.evaluate(() => window.__TUNDRO_TEST__.chooseFolder()),
            '/home/ada/Footage');
        reply = {err: ''};
        assert.equal(await p.page.evaluate(() => window.__TUNDRO_TEST__.chooseFolder()), null);
        await p.settle();
        assert.equal(
            (await row(p)).text, 'Something went wrong on ORVEL\'s side. Try again in a minute.');
    });
});
