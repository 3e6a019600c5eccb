'use strict';
// Screenshots of both surfaces, kept as test output (TUNDRO_UI_OUT) to be looked at.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {suite} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);

test('the main window draws its frame, notice row and panel', async () => {
    const view = F.signedIn({
        transfers: [F.transfer('00000000000000a1')],
        notice: F.notice('Open ORVEL Tundro at login?', {
            action: {label: 'Open at login', command: 'set_launch_at_login', args: {on: true}},
        }),
    });
    await withPage({view}, async (p) => {
        await p.settle();
        const file = await p.shot('window');
        await p.page.keyboard.press('Control+j');
        await p.settle();
        const open = await p.shot('window-panel');
        const box = await p.page.locator('.panel').boundingBox();
        assert.equal(Math.round(box.width), 380);
        assert.equal(Math.round(box.x + box.width), 1180);
        assert.equal(await p.page.locator('.panel-title').textContent(), 'Activity');
        // The font the tokens name is the one the page got.
        assert.equal(await p.page.evaluate(() => document.fonts.check('13px "GeneralSans"')), true);
        for (const f of [file, open])
            assert.ok(fs.statSync(f).size > 0);
    });
});

test('the signed-out window and the popover surface', async () => {
    await withPage({view: F.signedOut()}, async (p) => {
        await p.settle();
        assert.equal(await p.page.locator('.sidebar').count(), 0);
        await p.shot('window-signed-out');
    });
    await withPage({view: F.signedIn(), surface: 'popover'}, async (p) => {
        await p.settle();
        const box = await p.page.locator('.popover').boundingBox();
        assert.equal(Math.round(box.width), 320);
        await p.shot('popover');
    });
});
