'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);

const names = (p) => p.page.evaluate(
    () => Array.from(document.querySelectorAll('.content .tile:not(.sk-tile) .tile-name'))
              .map((e) => e.textContent));

// True once the folder on screen holds exactly these tiles, in order.
const shows = (want) => JSON.stringify(
    Array.from(document.querySelectorAll('.content .tile:not(.sk-tile) .tile-name'))
        .map((e) => e.textContent)) === JSON.stringify(want);

test('an upload that ends shows in the open folder, read again in place', async () => {
    let uploaded = false;
    const reads = [];
    const answer = (cmd, args) => {
        if (cmd !== 'project_items') return {ok: F.signedIn()};
        reads.push(args.project_id + ':' + (args.folder_id || ''));
        // Each project's own name, so a wait can tell which listing is on screen.
        const assets = [F.asset('a1', args.project_id === 'p1' ? 'A001_C002.mov' : 'B_ROLL.mov')];
        if (uploaded && args.project_id === 'p1') assets.push(F.asset('a2', 'drop.mov'));
        return {ok: F.checkItems(F.items([], assets))};
    };
    await withPage({answer}, async (p) => {
        await p.settle();
        // Another project's folder read first, then the open one.
        await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p2'));
        await p.until(shows, ['B_ROLL.mov']);
        await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p1'));
        await p.until(shows, ['A001_C002.mov']);
        assert.deepEqual(reads, ['p2:', 'p1:']);

        uploaded = true;
        await p.emit('uploaded', {transfer_id: '0123456789abcdef'});
        await p.until(() => document.querySelectorAll('.content .tile:not(.sk-tile)').length === 2);
        assert.deepEqual(await names(p), ['A001_C002.mov', 'drop.mov']);
        // The rows stayed on screen while the folder was read: no placeholder tiles came back.
        assert.equal(await p.page.locator('.sk-tile').count(), 0);
        assert.deepEqual(reads, ['p2:', 'p1:', 'p1:']);

        // The other project's listing was dropped: opening it reads it again.
        await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('project', 'p2'));
        await p.until(shows, ['B_ROLL.mov']);
        assert.deepEqual(reads, ['p2:', 'p1:', 'p1:', 'p2:']);
    });
});
