// View fixtures for the page tests, each checked against the View's schema: every key present, no
// other key, and keys in the order the schema declares them (the application writes them so).
'use strict';
const path = require('node:path');
const Ajv2020 = require('ajv/dist/2020');

const schema = require(path.join(__dirname, '..', '..', 'app', 'view', 'view.schema.json'));
const ajv = new Ajv2020({allErrors: true, strict: true, allowUnionTypes: true});
const validate = ajv.compile(schema);
const itemsValidate = ajv.compile({$ref: 'tundro:view#/$defs/ItemsView'});

function resolve(node) {
    while (node && node.$ref) {
        const ref = node.$ref.replace(/^tundro:view/, '');
        node = ref.split('/').slice(1).reduce((n, k) => n[k], schema);
    }
    return node;
}

// The schema branch a value takes: the one whose object keys match it (null, arrays and scalars
// need no order check).
function branchFor(node, value) {
    node = resolve(node);
    if (!node) return null;
    if (node.oneOf) {
        for (const b of node.oneOf) {
            const r = resolve(b);
            if (r.type === 'object' || r.properties || r.oneOf) {
                const found = branchFor(r, value);
                if (found && found.properties &&
                    sameKeys(Object.keys(found.properties), Object.keys(value)))
                    return found;
            }
            if (r.type === 'array' && Array.isArray(value)) return r;
        }
        return null;
    }
    return node;
}

function sameKeys(a, b) { return a.length === b.length && a.every((k) => b.includes(k)); }

function orderErrors(node, value, at, out) {
    if (value === null || typeof value !== 'object') return out;
    const n = branchFor(node, value);
    if (!n) return out;
    if (Array.isArray(value)) {
        if (n.items) value.forEach((v, i) => orderErrors(n.items, v, at + '/' + i, out));
        return out;
    }
    if (!n.properties) return out;
    const want = Object.keys(n.properties);
    const got = Object.keys(value);
    if (want.join(',') !== got.join(','))
        out.push(at + ': keys ' + got.join(',') + ' instead of ' + want.join(','));
    for (const k of got)
        if (n.properties[k]) orderErrors(n.properties[k], value[k], at + '/' + k, out);
    return out;
}

function viewErrors(v) {
    const out = [];
    if (!validate(v))
        for (const e of validate.errors)
            out.push(e.instancePath + ' ' + e.message);
    orderErrors(schema, v, '', out);
    return out;
}

function checkView(v) {
    const errs = viewErrors(v);
    if (errs.length) throw new Error('View fixture does not fit the schema:\n' + errs.join('\n'));
    return v;
}

function checkItems(v) {
    if (!itemsValidate(v))
        throw new Error('ItemsView fixture: ' + ajv.errorsText(itemsValidate.errors));
    orderErrors(schema.$defs.ItemsView, v, '', []).forEach((e) => {
        throw new Error(e);
    });
    return v;
}

// ---- builders (keys in the application's order)

function settings(o = {}) {
    return {launch_at_login: false, launch_at_login_asked: false, default_folder: null, ...o};
}

function signedOut(o = {}) {
    return {
        account: null,
        signing_in: null,
        links: [],
        transfers: [],
        watch_folders: [],
        settings: settings(),
        notice: null,
        workspace_id: null,
        offline: false,
        projects: null,
        projects_error: null,
        live: null,
        drive: null,
        ...o,
    };
}

function account(o = {}) {
    return {
        name: 'Ada Editor',
        email: 'ada@example.com',
        workspaces: [{id: 'ws1', name: 'Northlight Studio'}],
        ...o,
    };
}

function projectLive(o = {}) {
    return {
        state: 'off',
        mounted: false,
        mount_path: null,
        progress: null,
        pending_changes: 0,
        pinned: false,
        cached_bytes: 0,
        drive_state: null,
        error: null,
        ...o,
    };
}

function project(id, name, o = {}) {
    const {live, ...rest} = o;
    return {
        id,
        name,
        cover: null,
        asset_count: null,
        bytes: null,
        updated_at: 1765000000,
        ...rest,
        live: projectLive(live),
    };
}

function liveSummary(o = {}) {
    return {
        cap_bytes: 2e12,
        used_bytes: 5e11,
        sent_bytes_this_month: 0,
        sent_included_bytes: 1e12,
        projects: [],
        ...o
    };
}

function transfer(id, o = {}) {
    return {
        id,
        kind: 'download',
        title: 'Reel ' + id.slice(-2),
        destination: '/home/ada/Downloads',
        state: 'running',
        waiting_reason: null,
        bytes_done: 5e8,
        bytes_total: 2e9,
        rate_bps: 0,
        eta_seconds: null,
        files_total: 3,
        files_done: 1,
        files_verified: 1,
        files_unchecked: 0,
        files_failed: 0,
        mhl_path: null,
        error: null,
        started_at: 1765000000,
        finished_at: null,
        files: [],
        link_title: null,
        project_name: null,
        to: null,
        members_only: false,
        for_assets: false,
        ...o,
    };
}

function notice(text, o = {}) { return {kind: 'info', text, action: null, ...o}; }

function signedIn(o = {}) {
    return signedOut({
        account: account(),
        workspace_id: 'ws1',
        projects: [project('p1', 'Harbour Lights'), project('p2', 'Winter Reel')],
        live: liveSummary(),
        ...o,
    });
}

function folder(id, name, o = {}) {
    return {id, name, item_count: null, bytes: null, thumbs: [], modified_at: 0, ...o};
}

function asset(id, name, o = {}) {
    return {
        id,
        kind: 'video',
        name,
        thumb: null,
        duration: null,
        bytes: null,
        format: null,
        modified_at: 0,
        live: 'cloud',
        locked_by: null,
        conflict_of: null,
        ...o,
    };
}

function items(folders, assets, next = null) { return {folders, assets, next_cursor: next}; }

function link(id, o = {}) {
    return {
        id,
        title: 'Client cut',
        studio: 'Northlight Studio',
        url: 'https://orvel.example/r/' + id,
        state: 'ready',
        browser_only_reason: null,
        identity: null,
        files: {count: 3, bytes: 4.2e9, truncated: false},
        transfer_id: null,
        code_sent_to: null,
        ...o,
    };
}

function watchFolder(id, o = {}) {
    return {
        id,
        path: '/home/ada/Renders/' + id,
        link_title: 'Client cut',
        link_id: 'l1',
        state: 'watching',
        sent_count: 0,
        pending_count: 0,
        last_sent_at: null,
        pending_confirm: null,
        error: null,
        ...o,
    };
}

// main.js as built with the review-link, send and watch-folder screens.
function transferUiOn(js) {
    const off = 'const TRANSFER_UI = false;';
    if (!js.includes(off)) throw new Error('main.js no longer declares TRANSFER_UI as expected');
    return js.replace(off, 'const TRANSFER_UI = true;');
}

module.exports = {
    schema,
    viewErrors,
    checkView,
    checkItems,
    signedOut,
    signedIn,
    account,
    project,
    projectLive,
    liveSummary,
    transfer,
    notice,
    settings,
    folder,
    asset,
    items,
    link,
    watchFolder,
    transferUiOn,
};
