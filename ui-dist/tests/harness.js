// Page test harness: serves the bundle with the shell's content security policy, drives Debian's
// Chromium through playwright-core and injects a stand-in of the shell's bridge before main.js.
// Every View the stand-in hands the page is checked against app/view/view.schema.json first.
'use strict';
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const {chromium} = require('playwright-core');
const {checkView} = require('./fixtures');

const BUNDLE = path.join(__dirname, '..');
const OUT = process.env.TUNDRO_UI_OUT || path.join(BUNDLE, '..', 'build', 'ui-dist-tests');
const POLICY =
    'default-src \'self\'; style-src \'self\' \'unsafe-inline\'; img-src \'self\' tundro-thumb: http://tundro-thumb.localhost data:';
const TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.woff2': 'font/woff2',
    '.png': 'image/png',
};
// What the application embeds; nothing else of the folder is served.
const SERVED =
    /^\/(index\.html|tokens\.css|app\.css|main\.js|fonts\/[\w.-]+\.woff2|brand\/[\w@.-]+\.png)$/;

function policyFor(mainJs) {
    const digest = crypto.createHash('sha256').update(mainJs).digest('base64');
    return POLICY + '; script-src \'self\' \'sha256-' + digest + '\'';
}

// main.js as served; `transform` lets a test serve a variant (for example another build setting).
function startServer(transform) {
    const server = http.createServer((req, res) => {
        let p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
        if (p === '/' || p === '') p = '/index.html';
        if (p === '/favicon.ico') {
            // The browser asks on its own; the application's web view never does.
            res.writeHead(204).end();
            return;
        }
        if (!SERVED.test(p)) {
            res.writeHead(404).end();
            return;
        }
        let body;
        try {
            body = fs.readFileSync(path.join(BUNDLE, p));
        } catch (e) {
            res.writeHead(404).end();
            return;
        }
        if (p === '/main.js' && transform) body = Buffer.from(transform(body.toString('utf8')));
        const headers = {'Content-Type': TYPES[path.extname(p)] || 'application/octet-stream'};
        if (p.endsWith('.html')) {
            let js = fs.readFileSync(path.join(BUNDLE, 'main.js'), 'utf8');
            if (transform) js = transform(js);
            headers['Content-Security-Policy'] = policyFor(js);
        }
        res.writeHead(200, headers).end(body);
    });
    return new Promise((resolve) => {
        server.listen(0, '127.0.0.1', () => resolve(server));
    });
}

async function launch() {
    return chromium.launch({
        executablePath: '/usr/bin/chromium',
        headless: true,
        chromiumSandbox: false,
        args: [
            '--no-sandbox',
            '--disable-gpu',
            '--disable-quic',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
        ],
    });
}

// Runs in the page before main.js: the bridge global, backed by the test through one binding.
function bridgeScript() {
    const listeners = {};
    window.__TUNDRO_TEST__ = {};
    window.__standin = {
        emit(name, payload) {
            for (const fn of listeners[name] || [])
                fn({event: name, payload});
        },
        listening(name) { return (listeners[name] || []).length; },
    };
    window.__TUNDRO__ = {
        invoke(cmd, args) {
            return window.__standinInvoke(cmd, JSON.stringify(args)).then((r) => {
                const a = JSON.parse(r);
                return 'err' in a ? Promise.reject(a.err) : a.ok;
            });
        },
        listen(name, fn) {
            (listeners[name] = listeners[name] || []).push(fn);
            return Promise.resolve(() => {});
        },
        version() { return Promise.resolve('0.1.0'); },
        startDragging() { return window.__TUNDRO__.invoke('shell:start_dragging', {}); },
    };
    document.addEventListener('securitypolicyviolation', (e) => {
        console.error('CSP violation: ' + e.violatedDirective + ' ' + e.blockedURI);
    });
}

// A deferred answer: the test settles it when it wants the command to finish.
function deferred() {
    let resolve;
    let reject;
    const promise = new Promise((a, b) => {
        resolve = a;
        reject = b;
    });
    return {promise, resolve, reject};
}

// Opens the page. `answer(cmd, args)` returns (or resolves to) {ok: value} or {err: value}; a
// View among the answers is checked against the schema. Faults collects console errors, page
// errors, CSP violations and failed loads; `done()` asserts there were none.
async function open(browser, opts = {}) {
    const server = await startServer(opts.transform);
    const base = 'http://127.0.0.1:' + server.address().port + '/';
    const context = await browser.newContext({
        viewport: opts.surface === 'popover' ? {width: 320, height: 420} :
                                               opts.viewport || {width: 1180, height: 760},
        locale: opts.locale || 'en-US',
        timezoneId: opts.timezoneId || 'UTC',
    });
    const page = await context.newPage();
    const faults = [];
    const calls = [];
    page.on('console', (m) => {
        if (m.type() === 'error') faults.push('console: ' + m.text());
    });
    page.on('pageerror', (e) => faults.push('page error: ' + e.message));
    page.on('response', (r) => {
        if (r.status() >= 400) faults.push('HTTP ' + r.status() + ' ' + r.url());
    });
    page.on('requestfailed', (r) => faults.push('failed request ' + r.url()));
    const state = {answer: opts.answer || (() => ({ok: opts.view || null}))};
    await page.exposeFunction('__standinInvoke', async (cmd, argsJson) => {
        const args = JSON.parse(argsJson);
        calls.push({cmd, args});
        let r;
        try {
            r = await state.answer(cmd, args);
        } catch (e) {
            r = {err: String(e && e.message)};
        }
        if (r && 'ok' in r && r.ok && typeof r.ok === 'object' && Array.isArray(r.ok.transfers))
            checkView(r.ok);
        return JSON.stringify(r || {ok: null});
    });
    if (opts.clock) await page.clock.install(opts.clock === true ? {} : opts.clock);
    await page.addInitScript(bridgeScript);
    const url = base + 'index.html' + (opts.surface === 'popover' ? '?surface=popover' : '');
    await page.goto(url);
    if (!opts.clock) await page.evaluate(() => document.fonts.ready);
    return {
        page,
        calls,
        faults,
        setAnswer(fn) { state.answer = fn; },
        async emit(name, payload) {
            if (name === 'view') checkView(payload);
            await page.evaluate(([n, p]) => window.__standin.emit(n, p), [name, payload]);
        },
        // Polls from outside the page, for pages whose own timers and frames are held.
        async until(fn, arg) {
            for (;;) {
                if (await page.evaluate(fn, arg)) return;
                await new Promise((r) => setTimeout(r, 20));
            }
        },
        // Waits until the page has drawn what the test asked for (two frames).
        async settle() {
            await page.evaluate(
                () => new Promise(
                    (r) => requestAnimationFrame(
                        () => requestAnimationFrame(() => setTimeout(r, 60)))));
        },
        async shot(name) {
            fs.mkdirSync(OUT, {recursive: true});
            const file = path.join(OUT, name + '.png');
            await page.screenshot({path: file});
            return file;
        },
        async close() {
            await context.close();
            await new Promise((r) => server.close(r));
        },
    };
}

module.exports = {
    launch,
    open,
    deferred,
    OUT,
    policyFor
};

// One browser per test file; `withPage` opens a page, runs the body, and fails on any console
// error, page error, policy violation or failed load the page produced meanwhile.
function suite(nodeTest) {
    const assert = require('node:assert/strict');
    let browser = null;
    nodeTest.before(async () => {
        browser = await launch();
    });
    nodeTest.after(async () => {
        if (browser) await browser.close();
    });
    return async function withPage(opts, body) {
        const p = await open(browser, opts);
        try {
            await body(p);
            await p.settle();
            assert.deepEqual(p.faults, [], 'the page reported faults');
        } finally {
            await p.close();
        }
    };
}

module.exports.suite = suite;
