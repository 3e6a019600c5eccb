// The send screen, with the send screens built in: staging, the destination picker, the To
// field with its chips, the month's limit in the footer, and what a send carries.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);
const on = F.transferUiOn;

const TARGETS = {
    projects: [
        {
            id: 'p1',
            name: 'Harbour Lights',
            links: [
                {id: 'l1', title: 'Client cut', transfer_on: true, members_only: false},
                {id: 'l2', title: 'Team review', transfer_on: true, members_only: true},
                {id: 'l3', title: 'Locked cut', transfer_on: false, members_only: false},
            ],
        },
        {id: 'p2', name: 'Winter Reel', links: []},
    ],
};

function people(o = {}) {
    return {
        people: [
            {id: 'u1', name: 'Bo Grader', email: 'bo@northlight.example', role: 'editor'},
            {id: 'u2', name: 'Cy Client', email: 'cy@client.example', role: 'viewer'},
        ],
        outside_allowed: true,
        org_name: 'Northlight Studio',
        ...o,
    };
}

const DESCRIBED = {
    '/home/ada/Dailies': {is_dir: true, files: 12, bytes: 3e9},
    '/home/ada/cut.v2.mov': {is_dir: false, files: 1, bytes: 2e9},
    '/home/ada/small.mov': {is_dir: false, files: 1, bytes: 1e8},
};

// A stand-in that answers the send data and describes paths; `o` overrides any answer.
function answers(o = {}) {
    return (cmd, args) => {
        if (cmd in o) return typeof o[cmd] === 'function' ? o[cmd](args) : o[cmd];
        switch (cmd) {
            case 'send_status':
                return {ok: {used_bytes: 0, cap_bytes: 0, reason: null}};
            case 'send_targets':
                return {ok: TARGETS};
            case 'send_people':
                return {ok: people()};
            case 'describe_paths':
                return {
                    ok: args.paths.filter((p) => DESCRIBED[p]).map((p) => ({
                                                                       path: p,
                                                                       name: p.slice(
                                                                           p.lastIndexOf('/') + 1),
                                                                       ...DESCRIBED[p]
                                                                   }))
                };
            default:
                return {ok: F.signedIn()};
        }
    };
}

async function openSend(p) {
    await p.settle();
    await p.page.evaluate(() => window.__TUNDRO_TEST__.go('send'));
    await p.until(() => {
        const u = window.__TUNDRO_TEST__.ui;
        return !!(u.targets.ws1 && u.people.ws1 && u.status.ws1);
    });
    await p.settle();
}

const stageIt = (p, paths) =>
    p.page.evaluate((list) => window.__TUNDRO_TEST__.stage(list), paths).then(() => p.settle());

async function pickTarget(p, text) {
    await p.page.locator('#send-target').click();
    await p.settle();
    await p.page.locator('#send-target-list .opt')
        .filter({hasText: text})
        .first()
        .dispatchEvent('mousedown');
    await p.settle();
}

test('staging: each path once, described once, and the link name it suggests', async () => {
    await withPage({view: F.signedIn(), transform: on, answer: answers()}, async (p) => {
        await openSend(p);
        assert.equal(await p.page.locator('.dropzone p').textContent(), 'Drop files or a folder');
        await pickTarget(p, 'New link in Harbour Lights');
        assert.equal(await p.page.evaluate(() => document.activeElement.id), 'new-link-title');
        // A dropped folder, then a file and the folder again.
        await p.emit('dropped', {paths: ['/home/ada/Dailies']});
        await p.settle();
        await p.emit('dropped', {paths: ['/home/ada/cut.v2.mov', '/home/ada/Dailies']});
        await p.settle();
        const described =
            p.calls.filter((c) => c.cmd === 'describe_paths').map((c) => c.args.paths);
        assert.deepEqual(described, [['/home/ada/Dailies'], ['/home/ada/cut.v2.mov']]);
        assert.deepEqual(
            await p.page.evaluate(
                () => Array.from(document.querySelectorAll('.staged-row'))
                          .map(
                              (r) =>
                                  [r.title, r.querySelector('.staged-name').textContent,
                                   r.querySelector('.staged-meta').textContent])),
            [
                ['/home/ada/Dailies', 'Dailies', '12 files · 3.0 GB'],
                ['/home/ada/cut.v2.mov', 'cut.v2.mov', '2.0 GB'],
            ]);
        assert.equal(await p.page.locator('#new-link-title').inputValue(), 'Dailies');
        await p.shot('send-staged');
        // Unstaging keeps the name; picking a project again gives the default name.
        await p.page.locator('.staged-row').first().getByRole('button', {name: 'Remove'}).click();
        await p.settle();
        assert.equal(await p.page.locator('#new-link-title').inputValue(), 'Dailies');
        await p.page.locator('#new-link-title').fill('Typed name');
        await p.page.locator('.combo .clear').click();
        await p.settle();
        await p.page.locator('#send-target-list .opt')
            .filter({hasText: 'New link in Winter Reel'})
            .dispatchEvent('mousedown');
        await p.settle();
        assert.equal(await p.page.locator('#new-link-title').inputValue(), 'cut.v2');
    });
});

test(
    'the destination picker: filter, arrows past a link with Tundro off, Enter, Escape stays',
    async () => {
        await withPage({view: F.signedIn(), transform: on, answer: answers()}, async (p) => {
            await openSend(p);
            await p.page.locator('#send-target').click();
            await p.settle();
            const options = () => p.page.evaluate(
                () => Array.from(document.querySelectorAll('#send-target-list .opt'))
                          .map(
                              (o) => (o.classList.contains('active') ? '>' : '') + o.textContent +
                                  (o.getAttribute('aria-disabled') ? ' (off)' : '')));
            assert.deepEqual(await options(), [
                '>Client cutHarbour Lights', 'Team reviewHarbour Lights',
                'Locked cutTundro off (off)', 'New link in Harbour Lights',
                'New link in Winter Reel'
            ]);
            assert.equal(
                await p.page.locator('#send-target-list .opt[aria-disabled]').getAttribute('title'),
                'Tundro is off on this link. Turn it on in the share sheet in ORVEL.');
            await p.shot('send-picker');
            await p.page.keyboard.press('ArrowDown');
            await p.page.keyboard.press('ArrowDown');
            await p.settle();
            assert.equal(
                (await options())[3], '>New link in Harbour Lights', 'the off link is skipped');
            await p.page.keyboard.press('ArrowUp');
            await p.page.keyboard.press('ArrowUp');
            await p.page.keyboard.press('ArrowUp');
            await p.settle();
            assert.equal((await options())[4], '>New link in Winter Reel', 'Up wraps round');
            await p.page.locator('#send-target-list .opt').nth(2).dispatchEvent('mousedown');
            await p.settle();
            assert.equal(
                await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.sendTo.target), null);
            await p.page.keyboard.type('winter');
            await p.settle();
            assert.deepEqual(await options(), ['>New link in Winter Reel']);
            await p.page.keyboard.type('zzz');
            await p.settle();
            assert.equal(
                await p.page.locator('#send-target-list .opt-empty').textContent(),
                'No projects or links match.');
            await p.page.keyboard.press('Escape');
            await p.settle();
            assert.deepEqual(
                await p.page.evaluate(
                    () => [window.__TUNDRO_TEST__.ui.panelOpen, window.__TUNDRO_TEST__.ui.place]),
                [true, 'send'], 'Escape closes the list and goes no further');
            assert.equal(await p.page.locator('#send-target-list').count(), 0);
            await p.page.locator('#send-target').fill('client');
            await p.page.keyboard.press('Enter');
            await p.settle();
            assert.equal(await p.page.locator('#send-target').inputValue(), 'Client cut');
            assert.equal(await p.page.locator('#new-link-title').count(), 0);
            await p.page.locator('#send-target').press('Backspace');
            await p.settle();
            assert.equal(await p.page.evaluate(() => document.activeElement.id), 'send-target');
            assert.equal(await p.page.locator('#send-target-list').count(), 1);
        });
    });

test(
    'the To field: addresses become chips, people are suggested, at most 10, pasted lists',
    async () => {
        await withPage({view: F.signedIn(), transform: on, answer: answers()}, async (p) => {
            await openSend(p);
            const chips = () => p.page.evaluate(
                () => Array.from(document.querySelectorAll('.chip-field .chip'))
                          .map((c) => c.querySelector('.chip-label').textContent));
            const field = p.page.locator('#send-to');
            // A blank after a first name is typed as usual; a finished address ends at a blank.
            await field.click();
            await p.page.keyboard.type('Bo ');
            await p.settle();
            assert.equal(await field.inputValue(), 'Bo ');
            await field.fill('');
            await p.page.keyboard.type('c');
            await p.settle();
            assert.deepEqual(
                await p.page.evaluate(
                    () => Array.from(document.querySelectorAll('#send-to-list .opt'))
                              .map((o) => o.textContent)),
                ['Cy Clientcy@client.exampleViewer']);
            await p.page.keyboard.press('Enter');
            await p.settle();
            await p.page.keyboard.type('dee@outside.example ');
            await p.page.keyboard.type('BO@northlight.example;');
            await p.settle();
            assert.deepEqual(await chips(), ['Cy Client', 'dee@outside.example', 'Bo Grader']);
            // The same address again only clears the text.
            await p.page.keyboard.type('dee@outside.example,');
            await p.settle();
            assert.deepEqual(await chips(), ['Cy Client', 'dee@outside.example', 'Bo Grader']);
            assert.equal(await field.inputValue(), '');
            assert.equal(
                await p.page.locator('.send-btn').getAttribute('title'), 'Send to 3 people');
            // A pasted list: addresses become chips up to ten, the rest stays typed.
            await field.evaluate((el) => {
                const data = new DataTransfer();
                data.setData(
                    'text/plain',
                    '<e1@x.example>, e2@x.example; e3@x.example e4@x.example e5@x.example ' +
                        'e6@x.example e7@x.example e8@x.example not-an-address');
                el.dispatchEvent(new ClipboardEvent(
                    'paste', {clipboardData: data, bubbles: true, cancelable: true}));
            });
            await p.settle();
            assert.equal((await chips()).length, 10);
            assert.equal(await field.inputValue(), 'e8@x.example not-an-address');
            assert.equal(await p.page.locator('#to-err').textContent(), 'Up to 10 people.');
            await field.fill('eleven@x.example');
            await field.press('Enter');
            await p.settle();
            assert.equal(await p.page.locator('#to-err').textContent(), 'Up to 10 people.');
            assert.equal(await field.inputValue(), 'eleven@x.example');
            await p.shot('send-to-full');
            // Backspace in an empty field takes the last chip; its x removes one.
            await field.fill('');
            await field.press('Backspace');
            await p.settle();
            assert.equal((await chips()).length, 9);
            assert.equal(await p.page.locator('#to-err').count(), 0);
            await p.page.getByRole('button', {name: 'Remove Cy Client'}).click();
            await p.settle();
            assert.equal((await chips())[0], 'dee@outside.example');
            assert.equal(await p.page.evaluate(() => document.activeElement.id), 'send-to');
        });
    });

test(
    'a workspace that sends only to its members refuses outside addresses and public links',
    async () => {
        let members = false;
        const answer = answers({
            send_people: () => ({ok: members ? people({outside_allowed: false}) : people()}),
        });
        await withPage({view: F.signedIn(), transform: on, answer}, async (p) => {
            await openSend(p);
            await stageIt(p, ['/home/ada/small.mov']);
            await pickTarget(p, 'Client cut');
            const field = p.page.locator('#send-to');
            await field.click();
            await p.page.keyboard.type('dee@outside.example ada@example.com cy@client.example ');
            await p.settle();
            assert.equal(await p.page.locator('.send-btn').isDisabled(), false);
            // The people list arrives again, now for members only.
            members = true;
            await p.page.evaluate(() => window.__TUNDRO_TEST__.go('send'));
            await p.until(() => window.__TUNDRO_TEST__.ui.people.ws1.outside_allowed === false);
            await p.settle();
            assert.equal(
                await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.sendTo.target), null,
                'the public link picked before is cleared');
            assert.deepEqual(
                await p.page.evaluate(
                    () => Array.from(document.querySelectorAll('.chip-field .chip'))
                              .map(
                                  (c) =>
                                      [c.querySelector('.chip-label').textContent,
                                       c.classList.contains('refused'), c.title])),
                [
                    [
                        'dee@outside.example', true,
                        'Northlight Studio doesn\'t send outside the team.'
                    ],
                    ['ada@example.com', false, ''],
                    ['Cy Client', false, 'cy@client.example'],
                ]);
            assert.equal(
                await p.page.locator('.field-note').textContent(),
                'Only people in Northlight Studio can open this.');
            await p.page.locator('#send-target').click();
            await p.settle();
            assert.deepEqual(
                await p.page.evaluate(
                    () => Array.from(document.querySelectorAll('#send-target-list .opt-title'))
                              .map((o) => o.textContent)),
                ['Team review', 'New link in Harbour Lights', 'New link in Winter Reel']);
            await p.page.locator('#send-target-list .opt').first().dispatchEvent('mousedown');
            await p.settle();
            assert.equal(await p.page.locator('.send-btn').isDisabled(), true);
            await p.shot('send-members-only');
            await p.page.getByRole('button', {name: 'Remove dee@outside.example'}).click();
            await p.settle();
            assert.equal(await p.page.locator('.send-btn').isDisabled(), false);
            await p.page.locator('.send-btn').click();
            await p.settle();
            assert.deepEqual(p.calls.filter((c) => c.cmd === 'send').map((c) => c.args), [{
                                 paths: ['/home/ada/small.mov'],
                                 link_id: 'l2',
                                 to: [{email: 'ada@example.com'}, {user_id: 'u2'}],
                             }]);
        });
    });

test('the footer: the month\'s limit, a refusal, and the Send label', async () => {
    const CASES = [
        [
            {used_bytes: 99.5e9, cap_bytes: 100e9, reason: null}, ['/home/ada/cut.v2.mov'], 0,
            'Only 500 MB of Tundro left this month', 'Send', true
        ],
        [
            {used_bytes: 99.5e9, cap_bytes: 100e9, reason: null}, ['/home/ada/small.mov'], 1,
            '99.5 GB of 100 GB this month', 'Send to Bo', false
        ],
        [
            {used_bytes: 0, cap_bytes: 0, reason: 'storage_full'}, ['/home/ada/small.mov'], 2,
            'Northlight Studio is out of storage', null, null
        ],
        [
            {used_bytes: 0, cap_bytes: 0, reason: 'transfer_cap_reached'}, [], 0,
            'Northlight Studio reached this month\'s Tundro limit', null, null
        ],
        [
            {used_bytes: 0, cap_bytes: 0, reason: 'something_new'}, ['/home/ada/small.mov'], 2, '',
            'Send to Bo and 1 other', false
        ],
    ];
    for (const [status, staged, chipCount, fact, label, disabled] of CASES) {
        await withPage(
            {view: F.signedIn(), transform: on, answer: answers({send_status: {ok: status}})},
            async (p) => {
                await openSend(p);
                await stageIt(p, staged);
                await pickTarget(p, 'Client cut');
                await p.page.evaluate((n) => {
                    const u = window.__TUNDRO_TEST__.ui;
                    u.to.chips = [
                        {kind: 'email', email: 'bo@northlight.example'},
                        {kind: 'email', email: 'x@y.example'},
                    ].slice(0, n);
                    window.__TUNDRO_TEST__.rerender();
                }, chipCount);
                await p.settle();
                const factText = await p.page.locator('.panel .footer .fact').count() ?
                    await p.page.locator('.panel .footer .fact').textContent() :
                    '';
                assert.equal(factText, fact, JSON.stringify(status));
                const btn = p.page.locator('.send-btn');
                if (label === null) {
                    assert.equal(await btn.count(), 0, fact);
                } else {
                    assert.equal(await btn.textContent(), label, fact);
                    assert.equal(await btn.isDisabled(), disabled, fact);
                }
                if (status.cap_bytes && disabled) {
                    assert.equal(
                        await p.page.locator('.panel .footer .fact').getAttribute('title'),
                        '99.5 GB of 100 GB used');
                    await p.shot('send-over-limit');
                }
            });
    }
});

test('a send carries what was staged and picked, and no `to` without recipients', async () => {
    const after = F.signedIn({
        transfers: [F.transfer(
            '00000000000000a1', {kind: 'send', title: 'Dailies', link_title: 'Dailies'})],
    });
    await withPage(
        {view: F.signedIn(), transform: on, answer: answers({send: {ok: after}})}, async (p) => {
            await openSend(p);
            await stageIt(p, ['/home/ada/Dailies', '/home/ada/small.mov']);
            await pickTarget(p, 'New link in Winter Reel');
            await p.page.locator('#new-link-title').fill('  ');
            await p.settle();
            assert.equal(
                await p.page.locator('.send-btn').isDisabled(), true, 'a blank name is not ready');
            // Enter in the name sends anyway, under the default name.
            await p.page.locator('#new-link-title').press('Enter');
            await p.settle();
            assert.deepEqual(p.calls.filter((c) => c.cmd === 'send').map((c) => c.args), [{
                                 paths: ['/home/ada/Dailies', '/home/ada/small.mov'],
                                 project_id: 'p2',
                                 new_link_title: 'Dailies',
                             }]);
            assert.deepEqual(
                await p.page.evaluate(() => {
                    const u = window.__TUNDRO_TEST__.ui;
                    return [u.staged.length, u.sendTo.target, u.newLinkTitle, u.place];
                }),
                [0, null, '', 'transfers']);
            assert.equal(await p.page.locator('.transfer-row .row-title').textContent(), 'Dailies');
        });
});

test(
    'signed out the send screen asks to sign in; with the switch off there is no Send tab',
    async () => {
        await withPage({view: F.signedOut(), transform: on}, async (p) => {
            await p.settle();
            await p.page.evaluate(() => window.__TUNDRO_TEST__.go('send'));
            await p.settle();
            assert.deepEqual(
                await p.page.evaluate(
                    () => Array
                              .from(document.querySelectorAll(
                                  '.panel .screen .lede, .panel .screen button'))
                              .map((e) => e.textContent)),
                ['Sign in to send files to a review link.', 'Sign in', 'Use a code instead']);
            assert.equal(p.calls.filter((c) => c.cmd.startsWith('send_')).length, 0);
        });
        await withPage({view: F.signedIn()}, async (p) => {
            await p.settle();
            await p.page.evaluate(() => window.__TUNDRO_TEST__.go('send'));
            await p.settle();
            assert.deepEqual(
                await p.page.evaluate(
                    () =>
                        [window.__TUNDRO_TEST__.ui.place,
                         document.querySelector('.panel-tabs').textContent]),
                ['transfers', 'Activity']);
            assert.equal(p.calls.filter((c) => c.cmd.startsWith('send_')).length, 0);
        });
    });
