'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);
const device = {
    flow: 'device',
    user_code: 'KWRT-PLXD',
    verification_uri: 'https://auth.example.com/device',
    browser_opened: true,
};
const noBrowser = {
    ...device,
    browser_opened: false
};
const NO_BROWSER = 'The browser didn\'t open. Use a code instead.';

test('signed out, the window asks to sign in and follows the sign-in\'s progress', async () => {
    let next = {ok: F.signedOut({signing_in: {flow: 'browser'}})};
    const answer = (cmd) => cmd === 'state' ? {ok: F.signedOut()} : next;
    await withPage({answer}, async (p) => {
        await p.settle();
        assert.equal(
            await p.page.locator('.first-run .lede').textContent(),
            'Sign in to open your projects.');
        assert.equal(await p.page.locator('.sidebar').count(), 0);
        await p.shot('first-run');
        await p.page.getByRole('button', {name: 'Sign in'}).click();
        await p.settle();
        assert.equal(
            await p.page.locator('.first-run .lede').textContent(),
            'Finish signing in in your browser.');
        next = {ok: F.signedOut({signing_in: device})};
        await p.page.getByRole('button', {name: 'Cancel'}).click();
        await p.settle();
        assert.equal(await p.page.locator('.code').textContent(), 'KWRT-PLXD');
        await p.shot('first-run-code');
        next = {err: 'Sign-in didn\'t finish. Try again.'};
        await p.page.getByRole('button', {name: 'Cancel'}).click();
        await p.settle();
        assert.equal(
            await p.page.locator('.notice-text').textContent(),
            'Sign-in didn\'t finish. Try again.');
        assert.deepEqual(
            p.calls.map((c) => c.cmd), ['state', 'sign_in', 'cancel_sign_in', 'cancel_sign_in']);
    });
});

test(
    '"Copied" shows only when the code reached the clipboard; otherwise it can be selected',
    async () => {
        let nativeCopy = {ok: null};
        const answer = (cmd) =>
            (cmd === 'copy_text' ? nativeCopy : {ok: F.signedOut({signing_in: device})});
        await withPage({answer}, async (p) => {
            await p.page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
            await p.settle();
            const button = p.page.locator('.copy-btn');
            await button.click();
            await p.settle();
            assert.equal(await button.textContent(), 'Copied');
            assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), 'KWRT-PLXD');
            await p.page.waitForFunction(
                () => document.querySelector('.copy-btn').textContent === 'Copy code');
            assert.equal(p.calls.filter((c) => c.cmd === 'copy_text').length, 0);
            // The page's two ways refused: the application's clipboard takes it.
            await p.page.evaluate(() => {
                navigator.clipboard.writeText = () => Promise.reject(new Error('refused'));
                document.execCommand = () => false;
            });
            await button.click();
            await p.settle();
            assert.equal(await button.textContent(), 'Copied');
            assert.deepEqual(p.calls.at(-1), {cmd: 'copy_text', args: {text: 'KWRT-PLXD'}});
            await p.page.waitForFunction(
                () => document.querySelector('.copy-btn').textContent === 'Copy code');
            // All three refused.
            nativeCopy = {err: 'Not allowed.'};
            await button.click();
            await p.settle();
            assert.equal(await button.textContent(), 'Copy code');
            const text = p.page.locator('.notice-text');
            assert.equal(
                await text.textContent(), 'Couldn\'t copy the code. Select it here: KWRT-PLXD');
            assert.equal(await text.evaluate((e) => getComputedStyle(e).userSelect), 'text');
        });
    });

test(
    'with no browser to open, "Sign in" points to the code, and the code screen shows the page\'s ' +
        'address',
    async () => {
        let signedIn = false;
        const answer = (cmd) => {
            if (cmd === 'state') return {ok: signedIn ? F.signedIn() : F.signedOut()};
            if (cmd === 'sign_in') return {err: NO_BROWSER};
            if (cmd === 'sign_in_with_code') return {ok: F.signedOut({signing_in: noBrowser})};
            if (cmd === 'copy_text') return {ok: null};
            return {ok: F.signedOut()};
        };
        await withPage({answer}, async (p) => {
            await p.page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
            await p.settle();
            const notice = p.page.locator('.notice-text');
            await p.page.getByRole('button', {name: 'Sign in'}).click();
            await p.settle();
            assert.equal(await notice.textContent(), NO_BROWSER);
            await p.shot('first-run-no-browser');

            // The way it points to: no sentence says a page opened, the address is there to
            // select or copy, and the advice followed is gone.
            await p.page.getByRole('button', {name: 'Use a code instead'}).click();
            await p.settle();
            assert.equal(
                await p.page.locator('.first-run .lede').textContent(),
                'The browser didn\'t open. Open this page in your browser and enter this code:');
            const uri = p.page.locator('.verify-uri .uri');
            assert.equal(await uri.textContent(), 'https://auth.example.com/device');
            assert.equal(await uri.evaluate((e) => getComputedStyle(e).userSelect), 'text');
            assert.equal(await p.page.locator('.code').textContent(), 'KWRT-PLXD');
            assert.equal(await notice.count(), 0);
            await p.shot('first-run-code-no-browser');

            const copyAddress = p.page.getByRole('button', {name: 'Copy address'});
            assert.equal(await copyAddress.getAttribute('class'), 'btn btn-outline copy-btn');
            await copyAddress.click();
            await p.settle();
            assert.equal(
                await p.page.evaluate(() => navigator.clipboard.readText()),
                'https://auth.example.com/device');
            assert.deepEqual(
                await p.page.locator('.copy-btn').allTextContents(), ['Copied', 'Copy code']);
        });
    });

test('a sign-in that succeeds takes the page\'s earlier sign-in failure away', async () => {
    let state = F.signedOut();
    const answer = (cmd) => {
        if (cmd === 'state') return {ok: state};
        if (cmd === 'sign_in') return {err: NO_BROWSER};
        return {ok: state};
    };
    await withPage({answer}, async (p) => {
        await p.settle();
        await p.page.getByRole('button', {name: 'Sign in'}).click();
        await p.settle();
        const notice = p.page.locator('.notice-text');
        assert.equal(await notice.textContent(), NO_BROWSER);
        // A sign-in finishes another way (a code confirmed, an earlier attempt's callback).
        state = F.signedIn();
        await p.emit('view', state);
        await p.settle();
        assert.equal(await notice.count(), 0);
        await p.page.getByRole('button', {name: 'Settings'}).click();
        await p.settle();
        assert.equal(await p.page.locator('.crumb-current').textContent(), 'Settings');
        assert.equal(await notice.count(), 0);
        await p.shot('settings-after-sign-in');
    });
});
