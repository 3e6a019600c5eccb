// Review links, with the review-link screens built in: the link fields, the rows, each state's
// screen, the gates and their errors, and downloading a link into a folder.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {suite, deferred} = require('./harness');
const F = require('./fixtures');

const withPage = suite(test);
const on = F.transferUiOn;
const id = (n) => n.toString(16).padStart(16, '0');

const texts = (p, sel) =>
    p.page.evaluate((s) => Array.from(document.querySelectorAll(s)).map((e) => e.textContent), sel);

async function openPanel(p) {
    await p.settle();
    await p.page.evaluate(() => window.__TUNDRO_TEST__.go('transfers'));
    await p.settle();
}

async function pushLink(p, linkId) {
    await p.page.evaluate((i) => window.__TUNDRO_TEST__.pushTo('link', i), linkId);
    await p.settle();
}

test(
    'link rows: their meta line and state word, skeleton while opening, none once downloading',
    async () => {
        const links = [
            F.link('a', {state: 'opening', title: ''}),
            F.link('b', {state: 'needs_passphrase', files: null}),
            F.link('c', {studio: '', files: {count: 1, bytes: 2.5e9, truncated: true}}),
            F.link('d', {state: 'browser_only', files: {count: 1, bytes: 1e6, truncated: false}}),
            F.link('e', {state: 'members_only', title: 'Dailies'}),
            F.link('f', {transfer_id: id(1)}),
        ];
        const view = F.signedIn({links, transfers: [F.transfer(id(1), {kind: 'download'})]});
        await withPage({view, transform: on}, async (p) => {
            await openPanel(p);
            const rows = await p.page.evaluate(
                () => Array.from(document.querySelectorAll('.list .list-row'))
                          .map(
                              (r) =>
                                  [r.querySelector('.row-title').textContent,
                                   r.querySelector('.row-meta') ?
                                       r.querySelector('.row-meta').textContent :
                                       r.querySelector('.skel-line') ? '(skeleton)' :
                                                                       null,
                                   r.querySelector('.row-side') ?
                                       r.querySelector('.row-side').textContent :
                                       null,
            ]));
            assert.deepEqual(
                rows,
                [
                    ['Review link', '(skeleton)', null],
                    ['Client cut', 'Northlight Studio', 'Needs a passphrase'],
                    ['Client cut', '1+ files · 2.5 GB+', 'Ready'],
                    ['Client cut', 'Northlight Studio · 1 file · 1.0 MB', 'Opens in the browser'],
                    ['Dailies', 'Northlight Studio · 3 files · 4.2 GB', 'Members only'],
                    ['Reel 01', null, null],
                ],
                'the downloading link shows as its transfer row only');
            assert.equal(
                await p.page.locator('#link-input').getAttribute('placeholder'),
                'Paste a review link');
            await p.shot('links-list');
            // A row opens its link's screen by click, and by Enter on the row itself.
            await p.page.locator('.link-row').nth(1).press('Enter');
            await p.settle();
            assert.deepEqual(
                await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.push),
                {kind: 'link', id: 'b'});
        });
    });

test(
    'opening a link: blanks and a second submit invoke nothing; the screen follows the link',
    async () => {
        const answer = deferred();
        let view = F.signedIn();
        await withPage(
            {
                view,
                transform: on,
                answer: (cmd) => (cmd === 'open_link' ? answer.promise : {ok: view})
            },
            async (p) => {
                await openPanel(p);
                const field = p.page.locator('#link-input');
                await field.fill('   ');
                await field.press('Enter');
                await p.settle();
                assert.equal(p.calls.filter((c) => c.cmd === 'open_link').length, 0);
                await field.fill('  https://orvel.example/r/k1 ');
                await field.press('Enter');
                await p.settle();
                assert.equal(await field.isDisabled(), true);
                await p.page.evaluate(() => document.querySelector('form.linkbar').requestSubmit());
                await p.settle();
                assert.deepEqual(
                    p.calls.filter((c) => c.cmd === 'open_link').map((c) => c.args),
                    [{url: 'https://orvel.example/r/k1'}]);
                // The application lists the link before it answers: its screen comes
                // at once.
                view = F.signedIn(
                    {links: [F.link('k1', {url: 'https://orvel.example/r/k1', state: 'opening'})]});
                await p.emit('view', view);
                await p.settle();
                assert.equal(await p.page.locator('.panel .sk-title').count(), 1);
                view = F.signedIn({links: [F.link('k1', {url: 'https://orvel.example/r/k1'})]});
                answer.resolve({ok: view});
                await p.settle();
                assert.equal(await p.page.locator('.panel h1.title').textContent(), 'Client cut');
                assert.equal(await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.linkText), '');
            });
    });

test(
    'a link listed under another address is pushed by its new id; a refusal lands under the field',
    async () => {
        let refuse = false;
        const listed = F.signedIn({links: [F.link('n1', {url: 'https://orvel.example/r/other'})]});
        const answer = (cmd) => {
            if (cmd !== 'open_link') return {ok: F.signedIn()};
            return refuse ? {err: 'That isn\'t an ORVEL review link.'} : {ok: listed};
        };
        await withPage({view: F.signedIn(), transform: on, answer}, async (p) => {
            await openPanel(p);
            await p.page.locator('#link-input').fill('https://orvel.example/r/typed');
            await p.page.locator('#link-input').press('Enter');
            await p.settle();
            assert.deepEqual(
                await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.push),
                {kind: 'link', id: 'n1'});
            await p.page.evaluate(() => window.__TUNDRO_TEST__.go('transfers'));
            refuse = true;
            await p.settle();
            await p.page.locator('#link-input').fill('nonsense');
            await p.page.locator('#link-input').press('Enter');
            await p.settle();
            assert.equal(
                await p.page.locator('#link-err').textContent(),
                'That isn\'t an ORVEL review link.');
            assert.equal(await p.page.locator('#link-input').getAttribute('aria-invalid'), 'true');
            assert.equal(await p.page.evaluate(() => document.activeElement.id), 'link-input');
            assert.equal(await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.pendingUrl), null);
            await p.shot('links-error');
            await p.page.keyboard.type('x');
            await p.settle();
            assert.equal(await p.page.locator('#link-err').count(), 0);
        });
    });

// Each gate: the link's fields, what the user types, and then what is sent or shown.
const GATES = [
    {
        name: 'an empty passphrase is refused on the page',
        link: {state: 'needs_passphrase'},
        type: {},
        err: ['passphrase', 'That passphrase didn\'t work.'],
    },
    {
        name: 'a passphrase of one blank is sent as typed',
        link: {state: 'needs_passphrase'},
        type: {passphrase: ' '},
        sent: ['link_passphrase', {link_id: 'g', passphrase: ' '}],
    },
    {
        name: 'the service\'s refusal of a passphrase lands on its field',
        link: {state: 'needs_passphrase'},
        type: {passphrase: 'wrong'},
        refuse: 'That passphrase isn\'t right.',
        sentArgs: ['link_passphrase', {link_id: 'g', passphrase: 'wrong'}],
        err: ['passphrase', 'That passphrase isn\'t right.'],
    },
    {
        name: 'an e-mail-only gate sends an empty name; its refusal lands on the e-mail',
        link: {state: 'needs_identity', identity: {ask_email: true, ask_name: false}},
        fields: ['f-email'],
        type: {email: ' ada@mail.example.com '},
        refuse: 'Too many tries. Wait a few minutes and try again.',
        sentArgs: ['link_identify', {link_id: 'g', name: '', email: 'ada@mail.example.com'}],
        err: ['email', 'Too many tries. Wait a few minutes and try again.'],
    },
    {
        name: 'a gate without identity asks both, name first',
        link: {state: 'needs_identity'},
        fields: ['f-name', 'f-email'],
        type: {email: 'ada@example.com'},
        err: ['name', 'Enter your name.'],
    },
    {
        name: 'an address without a dot after the @ is refused',
        link: {state: 'needs_identity'},
        type: {name: 'Ada Editor', email: 'ada@example'},
        err: ['email', 'Enter a valid email.'],
    },
    {
        name: 'an empty code is refused on the page',
        link: {state: 'needs_code', code_sent_to: 'ada@example.com'},
        type: {code: '  '},
        err: ['code', 'That code didn\'t work.'],
    },
    {
        name: 'a refused code empties the field and keeps the focus there',
        link: {state: 'needs_code', code_sent_to: 'ada@example.com'},
        type: {code: ' 123456 '},
        refuse: 'That code isn\'t right, or it has expired.',
        sentArgs: ['link_verify_code', {link_id: 'g', code: '123456'}],
        err: ['code', 'That code isn\'t right, or it has expired.'],
        emptied: true,
    },
];

test('the gates check, send and show their errors under the field they belong to', async () => {
    for (const g of GATES) {
        const view = F.signedIn({links: [F.link('g', g.link)]});
        const answer = (cmd) => cmd.startsWith('link_') && g.refuse ? {err: g.refuse} : {ok: view};
        await withPage({view, transform: on, answer}, async (p) => {
            await openPanel(p);
            await pushLink(p, 'g');
            if (g.fields) {
                assert.deepEqual(
                    await p.page.evaluate(
                        () => Array.from(document.querySelectorAll('#link-form input'))
                                  .map((e) => e.id)),
                    g.fields, g.name);
                assert.equal(
                    await p.page.evaluate(() => document.activeElement.id), g.fields[0], g.name);
            }
            for (const [field, text] of Object.entries(g.type))
                await p.page.locator('#f-' + field).fill(text);
            await p.page.locator('.panel .footer .btn-primary').click();
            await p.settle();
            const sent = p.calls.filter((c) => c.cmd.startsWith('link_'));
            if (g.sent) assert.deepEqual(sent, [{cmd: g.sent[0], args: g.sent[1]}], g.name);
            if (g.sentArgs)
                assert.deepEqual(sent, [{cmd: g.sentArgs[0], args: g.sentArgs[1]}], g.name);
            if (!g.sent && !g.sentArgs) assert.deepEqual(sent, [], g.name);
            if (g.err) {
                const [field, text] = g.err;
                assert.equal(await p.page.locator('#e-' + field).textContent(), text, g.name);
                assert.equal(
                    await p.page.locator('#f-' + field).getAttribute('aria-describedby'),
                    'e-' + field, g.name);
                assert.equal(
                    await p.page.evaluate(() => document.activeElement.id), 'f-' + field, g.name);
            }
            if (g.emptied) assert.equal(await p.page.locator('#f-code').inputValue(), '', g.name);
        });
    }
});

test(
    'the gates\' words, the resend, and the passphrase leaving the page once accepted',
    async () => {
        const link = (o) => F.link('g', {studio: '', ...o});
        let view = F.signedIn({links: [link({state: 'needs_passphrase'})]});
        await withPage({view, transform: on, answer: () => ({ok: view})}, async (p) => {
            await openPanel(p);
            await pushLink(p, 'g');
            assert.deepEqual(
                await texts(p, '.panel .lede, .panel label, .panel .footer button'),
                ['The studio protected this link.', 'Passphrase', 'Remove', 'Open']);
            await p.page.locator('#f-passphrase').fill('open sesame');
            const before = view;
            view = F.signedIn({links: [link({state: 'needs_identity', identity: null})]});
            await p.page.locator('#f-passphrase').press('Enter');
            await p.settle();
            assert.deepEqual(p.calls.at(-1).args, {link_id: 'g', passphrase: 'open sesame'});
            assert.notEqual(before, view);
            assert.equal(
                await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.forms.g.passphrase), '',
                'the passphrase is no longer in the page\'s state');
            assert.deepEqual(
                await texts(p, '.panel .lede, .panel label, .panel .footer button'),
                ['The studio asks who\'s downloading.', 'Name', 'Email', 'Remove', 'Continue']);
            await p.page.locator('#f-name').fill('  Ada Editor ');
            await p.page.locator('#f-email').fill('Ada@Example.com');
            view = F.signedIn({links: [link({state: 'needs_code', code_sent_to: null})]});
            await p.page.locator('#f-email').press('Enter');
            await p.settle();
            assert.deepEqual(
                p.calls.at(-1).args, {link_id: 'g', name: 'Ada Editor', email: 'Ada@Example.com'});
            assert.deepEqual(await texts(p, '.panel .lede, .panel label, .panel .screen button'), [
                'We sent a code to Ada@Example.com.', 'Code', 'Send a new code', 'Remove', 'Verify'
            ]);
            assert.equal(await p.page.evaluate(() => document.activeElement.id), 'f-code');
            await p.shot('links-code-gate');
            await p.page.locator('#f-code').fill('99');
            await p.page.getByRole('button', {name: 'Send a new code'}).click();
            await p.settle();
            assert.deepEqual(p.calls.at(-1), {
                cmd: 'link_identify',
                args: {link_id: 'g', name: 'Ada Editor', email: 'Ada@Example.com'}
            });
            assert.equal(await p.page.locator('#f-code').inputValue(), '');
            assert.equal(await p.page.evaluate(() => document.activeElement.id), 'f-code');
        });
    });

test('each link state draws its screen and footer', async () => {
    const STATES = [
        [
            {state: 'ready', studio: '', files: {count: 1, bytes: 2.5e9, truncated: true}},
            ['Studio', '', 'Files', '1+ · 2.5 GB+', 'Save to', 'Ask each time'],
            ['Change', 'Remove', 'Download all'],
        ],
        [
            {state: 'browser_only', studio: '', browser_only_reason: 'transfer_off'},
            [
                'Studio', '',
                'The studio turned Tundro off for this link, so it downloads in the browser.'
            ],
            ['Remove', 'Open in browser'],
        ],
        [
            {state: 'browser_only', browser_only_reason: 'downloads_off'},
            [
                'Studio', 'Northlight Studio',
                'Downloads are off for this link. You can still watch it in the browser.'
            ],
            ['Remove', 'Open in browser'],
        ],
        [{state: 'needs_sign_in'}, ['Sign in to open this.'], ['Remove', 'Sign in']],
        [
            {state: 'members_only', studio: ''}, ['Only people in the studio can open this.'],
            ['Remove']
        ],
        [{state: 'gone'}, ['This link was removed or has expired.'], ['Remove']],
    ];
    for (const [fields, body, buttons] of STATES) {
        const view = F.signedIn({links: [F.link('s', fields)]});
        await withPage({view, transform: on}, async (p) => {
            await openPanel(p);
            await pushLink(p, 's');
            assert.deepEqual(
                await texts(p, '.panel .body .label-caps, .panel .body .kv-value, .panel .lede'),
                body, fields.state);
            assert.deepEqual(await texts(p, '.panel .screen button'), buttons, fields.state);
            if (fields.state === 'members_only' || fields.state === 'gone') {
                assert.equal(
                    await p.page.locator('.panel .footer .btn-ghost').count(), 0,
                    'the only Remove is the filled one');
            }
            await p.shot(
                'link-' + fields.state +
                (fields.browser_only_reason ? '-' + fields.browser_only_reason : ''));
        });
    }
});

test(
    'Download all: the folder of this link, else the default, else the picker; Remove forgets',
    async () => {
        let picked = null;
        const view = F.signedIn({links: [F.link('r1'), F.link('r2', {title: 'Other'})]});
        const answer = (cmd) => {
            if (cmd === 'choose_folder') return {ok: picked};
            return {ok: view};
        };
        await withPage({view, transform: on, answer}, async (p) => {
            await openPanel(p);
            await pushLink(p, 'r1');
            // No folder anywhere: the picker asks, and a cancel starts nothing.
            await p.page.getByRole('button', {name: 'Download all'}).click();
            await p.settle();
            assert.deepEqual(
                p.calls.filter((c) => c.cmd !== 'state').map((c) => c.cmd), ['choose_folder']);
            picked = '/home/ada/Clients';
            await p.page.getByRole('button', {name: 'Change'}).click();
            await p.settle();
            assert.equal(
                await p.page.locator('.kv[title], .kv .kv-value[title="/home/ada/Clients"]')
                    .count(),
                1);
            assert.deepEqual(
                await texts(p, '.panel .kv-value'), ['Northlight Studio', '3 · 4.2 GB', 'Clients']);
            await p.page.getByRole('button', {name: 'Download all'}).click();
            await p.settle();
            assert.deepEqual(
                p.calls.at(-1),
                {cmd: 'download_all', args: {link_id: 'r1', folder: '/home/ada/Clients'}});
            // Another link keeps the settings' default.
            await p.page.evaluate(() => {
                const T = window.__TUNDRO_TEST__;
                T.setView({
                    ...T.view(),
                    settings: {...T.view().settings, default_folder: '/home/ada/Downloads'}
                });
            });
            await pushLink(p, 'r2');
            assert.equal((await texts(p, '.panel .kv-value'))[2], 'Downloads');
            await pushLink(p, 'r1');
            await p.page.getByRole('button', {name: 'Remove'}).click();
            await p.settle();
            assert.deepEqual(p.calls.at(-1), {cmd: 'forget_link', args: {link_id: 'r1'}});
            assert.deepEqual(
                await p.page.evaluate(() => {
                    const u = window.__TUNDRO_TEST__.ui;
                    return [u.push, 'r1' in u.folders, 'r1' in u.forms];
                }),
                [null, false, false]);
        });
    });

test(
    'signed out: the first-run field and a pasted link open it; with the switch off neither exists',
    async () => {
        const opened = F.signedOut({links: [F.link('p1', {url: 'https://orvel.example/r/p1'})]});
        const answer = (cmd) => ({ok: cmd === 'open_link' ? opened : F.signedOut()});
        await withPage({view: F.signedOut(), transform: on, answer}, async (p) => {
            await p.settle();
            assert.equal(await p.page.locator('form.fr-link #link-input').count(), 1);
            await p.shot('first-run-link-field');
            await p.page.evaluate(() => {
                const data = new DataTransfer();
                data.setData('text/plain', '  https://orvel.example/r/p1\n');
                document.body.dispatchEvent(new ClipboardEvent(
                    'paste', {clipboardData: data, bubbles: true, cancelable: true}));
            });
            await p.settle();
            assert.deepEqual(
                p.calls.filter((c) => c.cmd === 'open_link').map((c) => c.args),
                [{url: 'https://orvel.example/r/p1'}]);
            assert.deepEqual(
                await p.page.evaluate(() => window.__TUNDRO_TEST__.ui.push),
                {kind: 'link', id: 'p1'});
        });
        await withPage({view: F.signedOut()}, async (p) => {
            await p.settle();
            assert.equal(await p.page.locator('#link-input').count(), 0);
            await p.page.evaluate(() => {
                const data = new DataTransfer();
                data.setData('text/plain', 'https://orvel.example/r/p1');
                document.body.dispatchEvent(new ClipboardEvent(
                    'paste', {clipboardData: data, bubbles: true, cancelable: true}));
            });
            await p.settle();
            assert.deepEqual(p.calls.map((c) => c.cmd), ['state']);
        });
    });
