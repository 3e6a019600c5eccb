// The watch folders page, with the watch-folder screens built in: rows and their states, the
// confirmation of a folder that already holds files, and adding a folder.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);
const on = F.transferUiOn;

const TARGETS = {
    projects: [{
        id: 'p1',
        name: 'Harbour Lights',
        links: [
            {id: 'l1', title: 'Client cut', transfer_on: true, members_only: false},
            {id: 'l2', title: 'Locked cut', transfer_on: false, members_only: false},
        ],
    }],
};

function answers(view, o = {}) {
    return (cmd, args) => {
        if (cmd in o) return typeof o[cmd] === 'function' ? o[cmd](args) : o[cmd];
        if (cmd === 'send_targets') return {ok: TARGETS};
        if (cmd === 'send_people') return {ok: {people: [], outside_allowed: false, org_name: 'N'}};
        if (cmd === 'send_status') return {ok: {used_bytes: 0, cap_bytes: 0, reason: null}};
        return {ok: view};
    };
}

async function openWatch(p) {
    await p.settle();
    await p.page.keyboard.press('Control+3');
    await p.settle();
}

const rows = (p) =>
    p.page.evaluate(() => Array.from(document.querySelectorAll('.watch-row')).map((r) => {
        const pill = r.querySelector('.tone-pill');
        return [
            r.querySelector('.row-title').textContent,
            r.querySelector('.row-meta').textContent,
            pill.textContent +
                (pill.className.match(/t-\w+/) ? ' ' + pill.className.match(/t-\w+/)[0] : ''),
            Array.from(r.querySelectorAll('.watch-buttons > *'))
                .map((b) => b.title || b.className)
                .join(' + '),
        ];
    }));

test('watch rows: folders waiting for the user first, each state\'s pill and toggle', async () => {
    const W = F.watchFolder;
    const folders = [
        W('Grade', {state: 'watching', pending_count: 3, sent_count: 12}),
        W('Edit', {state: 'watching', sent_count: 12}),
        W('Fresh'),
        W('Held', {state: 'paused', sent_count: 4}),
        W('Limit', {state: 'cap'}),
        W('Gone', {state: 'missing', error: 'Can\'t find Gone. It was moved or disconnected.'}),
        W('Moved', {error: 'Can\'t find Moved. It was moved or disconnected.'}),
        W('Broken', {state: 'paused', error: 'ORVEL Tundro can\'t read this folder.'}),
        W('Renders', {
            pending_count: 25,
            pending_confirm:
                Array.from({length: 10}, (_, i) => ({path: 'shot' + i + '.mov', size: 1e9})),
        }),
    ];
    const view = F.signedIn({watch_folders: folders});
    await withPage({view, transform: on, answer: answers(view)}, async (p) => {
        await openWatch(p);
        assert.equal(
            await p.page.locator('.toolbar .crumb-current').textContent(), 'Watch folders');
        assert.deepEqual(await rows(p), [
            ['Renders', '→ Client cut', 'Waiting for you', 'icon-spacer + Stop watching'],
            [
                'Grade', '→ Client cut', 'Watching · 3 waiting to finish t-green',
                'Pause + Stop watching'
            ],
            ['Edit', '→ Client cut', 'Watching · 12 sent t-green', 'Pause + Stop watching'],
            ['Fresh', '→ Client cut', 'Watching t-green', 'Pause + Stop watching'],
            ['Held', '→ Client cut', 'Paused · 4 sent', 'Resume + Stop watching'],
            [
                'Limit', '→ Client cut', 'Paused at the Tundro limit t-orange',
                'icon-spacer + Stop watching'
            ],
            [
                'Gone', '→ Client cut', 'Can\'t find Gone. It was moved or disconnected.',
                'icon-spacer + Stop watching'
            ],
            [
                'Moved', 'Can\'t find Moved. It was moved or disconnected.',
                'Can\'t find folder t-orange', 'Pause + Stop watching'
            ],
            [
                'Broken', 'ORVEL Tundro can\'t read this folder.', 'Paused t-orange',
                'Resume + Stop watching'
            ],
        ]);
        assert.equal(
            await p.page.locator('.watch-confirm .lede').textContent(),
            'Renders already has 25 files. Send them to Client cut?');
        assert.equal(await p.page.locator('.watch-confirm .staged-row.static').count(), 10);
        await p.shot('watch-rows');
        await p.page.getByRole('button', {name: 'Send these'}).click();
        await p.page.locator('.watch-row').nth(1).getByRole('button', {name: 'Pause'}).click();
        await p.page.locator('.watch-row').nth(4).getByRole('button', {name: 'Resume'}).click();
        await p.page.locator('.watch-row')
            .nth(2)
            .getByRole('button', {name: 'Stop watching'})
            .click();
        await p.settle();
        assert.deepEqual(p.calls.filter((c) => c.cmd.endsWith('_watch_folder')), [
            {cmd: 'confirm_watch_folder', args: {id: 'Renders'}},
            {cmd: 'pause_watch_folder', args: {id: 'Grade'}},
            {cmd: 'resume_watch_folder', args: {id: 'Held'}},
            {cmd: 'remove_watch_folder', args: {id: 'Edit'}},
        ]);
    });
});

test('a folder with one file asks to send "it"; a refused button shows the reason', async () => {
    const one =
        F.watchFolder('Solo', {pending_count: 0, pending_confirm: [{path: 'a/b.mov', size: 2500}]});
    const view = F.signedIn({watch_folders: [one]});
    const answer =
        answers(view, {remove_watch_folder: {err: 'That watch folder is no longer on the list.'}});
    await withPage({view, transform: on, answer}, async (p) => {
        await openWatch(p);
        assert.equal(
            await p.page.locator('.watch-confirm .lede').textContent(),
            'Solo already has 1 file. Send it to Client cut?');
        assert.deepEqual(
            await p.page.evaluate(
                () => Array.from(document.querySelectorAll('.watch-confirm .staged-row'))
                          .map((r) => [r.title, r.textContent])),
            [['a/b.mov', 'a/b.mov2.5 KB']]);
        await p.page.locator('.watch-confirm').getByRole('button', {name: 'Stop watching'}).click();
        await p.settle();
        assert.equal(
            await p.page.locator('.notice-text').textContent(),
            'That watch folder is no longer on the list.');
        assert.equal(await p.page.locator('.watch-row').count(), 1);
    });
});

test('adding a folder: a cancelled picker changes nothing; Watch waits for a link', async () => {
    let picked = null;
    let refuse = true;
    const added = F.signedIn({watch_folders: [F.watchFolder('New')]});
    const answer = answers(F.signedIn(), {
        choose_folder: () => ({ok: picked}),
        add_watch_folder: () =>
            (refuse ? {err: 'That folder, or one inside it, is already watched.'} : {ok: added}),
    });
    await withPage({view: F.signedIn(), transform: on, answer}, async (p) => {
        await openWatch(p);
        assert.equal(
            await p.page.locator('.content .empty').textContent(),
            'Folders you watch send each finished render to a review link.');
        await p.page.getByRole('button', {name: 'Add watch folder'}).click();
        await p.settle();
        assert.equal(await p.page.locator('.watch-add').count(), 0);
        assert.equal(await p.page.locator('.content .empty').count(), 1);
        picked = '/home/ada/Renders/Out';
        await p.page.getByRole('button', {name: 'Add watch folder'}).click();
        await p.until(() => !!document.querySelector('.watch-add'));
        await p.settle();
        assert.equal(await p.page.evaluate(() => document.activeElement.id), 'watch-target');
        assert.equal(await p.page.getByRole('button', {name: 'Add watch folder'}).count(), 0);
        const target = p.page.locator('#watch-target');
        assert.deepEqual(
            [await target.getAttribute('placeholder'), await target.getAttribute('aria-label')],
            ['Pick a link for Out', 'Link for Out']);
        assert.equal(
            await p.page.getByRole('button', {name: 'Watch', exact: true}).isDisabled(), true);
        await p.shot('watch-add');
        // Links only, every one of them; the one with Tundro off cannot be picked.
        assert.deepEqual(
            await p.page.evaluate(
                () => Array.from(document.querySelectorAll('#watch-target-list .opt'))
                          .map((o) => o.textContent)),
            ['Client cutHarbour Lights', 'Locked cutTundro off']);
        await p.page.locator('#watch-target-list .opt').nth(1).dispatchEvent('mousedown');
        await p.settle();
        assert.equal(
            await p.page.getByRole('button', {name: 'Watch', exact: true}).isDisabled(), true);
        await p.page.locator('#watch-target-list .opt').nth(0).dispatchEvent('mousedown');
        await p.settle();
        await p.page.getByRole('button', {name: 'Watch', exact: true}).click();
        await p.settle();
        assert.equal(
            await p.page.locator('.notice-text').textContent(),
            'That folder, or one inside it, is already watched.');
        assert.equal(await p.page.locator('.watch-add').count(), 1, 'the add block stays');
        refuse = false;
        await p.page.getByRole('button', {name: 'Watch', exact: true}).click();
        await p.settle();
        assert.deepEqual(p.calls.filter((c) => c.cmd === 'add_watch_folder').map((c) => c.args), [
            {path: '/home/ada/Renders/Out', review_link_id: 'l1'},
            {path: '/home/ada/Renders/Out', review_link_id: 'l1'},
        ]);
        assert.equal(await p.page.locator('.watch-add').count(), 0);
        assert.equal(await p.page.locator('.watch-row').count(), 1);
        // Escape drops a folder being added.
        picked = '/home/ada/Other';
        await p.page.getByRole('button', {name: 'Add watch folder'}).click();
        await p.until(() => !!document.querySelector('.watch-add'));
        await p.page.locator('.content').click({position: {x: 400, y: 600}});
        await p.page.keyboard.press('Escape');
        await p.settle();
        assert.equal(await p.page.locator('.watch-add').count(), 0);
    });
});

test('with the switch off there is no watch folders page, entry or shortcut', async () => {
    await withPage({view: F.signedIn({watch_folders: [F.watchFolder('Quiet')]})}, async (p) => {
        await openWatch(p);
        assert.equal(await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.main), 'projects');
        await p.page.evaluate(() => window.__TUNDRO_TEST__.nav('watch'));
        await p.settle();
        assert.equal(await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.main), 'projects');
        assert.equal(await p.page.getByRole('button', {name: 'Watch folders'}).count(), 0);
        assert.equal(await p.page.locator('.watch-row').count(), 0);
        assert.deepEqual(p.calls.map((c) => c.cmd), ['state']);
    });
});
