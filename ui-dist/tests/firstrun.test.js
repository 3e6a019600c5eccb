'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);
const device = {
    flow: 'device',
    user_code: 'KWRT-PLXD',
    verification_uri: 'https://auth.example.com/device'
};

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
