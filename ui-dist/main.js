// The page both windows load. It draws the View the application pushes, keeps a little state of
// its own (`ui`) and reaches the application only through the bridge the shell injects:
//   window.__TUNDRO__.invoke(command, args) -> Promise of the JSON answer (rejected with a
//   sentence) window.__TUNDRO__.listen(event, handler) -> Promise; handler gets { payload }
//   window.__TUNDRO__.version() -> Promise of the application's version
// Shell drag events: "drag-enter", "drag-over", "drag-leave", "drag-drop". Window drag strips carry
// the attribute "data-drag-region".
(function() {
'use strict';

// Mirrors the application's build setting of the same name.
const TRANSFER_UI = false;
const PANEL_NAME = TRANSFER_UI ? 'Transfers' : 'Activity';
const FALLBACK = 'Something went wrong on ORVEL\'s side. Try again in a minute.';
const NARROW = 1100;
const DRAG_REGION = 'data-drag-region';
const DRAG_EVENTS = {
    enter: 'drag-enter',
    over: 'drag-over',
    leave: 'drag-leave',
    drop: 'drag-drop'
};

// ---------------------------------------------------------------- patcher

const EMPTY = Object.freeze({});
const ID_RE = /#([A-Za-z0-9_-]+)/;

function isProps(x) {
    return x !== null && typeof x === 'object' && !Array.isArray(x) && !('tag' in x);
}

function flatten(list, out) {
    for (const k of list) {
        if (k === null || k === undefined || k === false || k === true || k === '') continue;
        if (Array.isArray(k))
            flatten(k, out);
        else if (typeof k === 'string' || typeof k === 'number')
            out.push({tag: '#text', text: String(k)});
        else
            out.push(k);
    }
    return out;
}

// Selectors are literals of this script, so their parse is kept.
const SELECTORS = new Map();

function parseSelector(sel) {
    let r = SELECTORS.get(sel);
    if (r) return r;
    let id = null;
    let rest = sel;
    const m = ID_RE.exec(rest);
    if (m) {
        id = m[1];
        rest = rest.slice(0, m.index) + rest.slice(m.index + m[0].length);
    }
    const parts = rest.split('.');
    r = {tag: parts[0] || 'div', id, cls: parts.slice(1).filter((c) => c !== '').join(' ')};
    SELECTORS.set(sel, r);
    return r;
}

function h(sel, props, ...kids) {
    const s = parseSelector(sel);
    const p = {};
    let key;
    let cls = s.cls;
    if (isProps(props)) {
        for (const k in props) {
            const v = props[k];
            if (k === 'key') {
                key = v;
            } else if (k === 'class') {
                if (typeof v === 'string' && v !== '') {
                    const more = v.split(' ').filter((c) => c !== '').join(' ');
                    if (more) cls = cls ? cls + ' ' + more : more;
                }
            } else {
                p[k] = v;
            }
        }
    } else if (props !== null && props !== undefined) {
        kids.unshift(props);
    }
    if (cls) p.class = cls;
    if (s.id !== null) p.id = s.id;
    const rec = {tag: s.tag, props: p, kids: flatten(kids, [])};
    if (key !== undefined && key !== null) rec.key = String(key);
    return rec;
}

// Trusted, static markup only: the page's own icons and glyphs.
function raw(html, cls) {
    return {tag: '#raw', html, props: {class: cls || 'ico', 'aria-hidden': 'true'}, kids: []};
}

const BOOL_PROPS = {
    checked: true,
    disabled: true,
    readOnly: true
};

// Handlers are reached through one fixed function per element and event, so a render that
// swaps a handler for a new one touches no DOM.
function setHandler(el, name, fn) {
    let hs = el.tundroOn;
    if (!hs) {
        hs = {};
        el.tundroOn = hs;
    }
    if (!fn) {
        if (hs[name]) {
            hs[name] = null;
            el[name] = null;
        }
        return;
    }
    if (!hs[name]) {
        el[name] = function(e) {
            const f = hs[name];
            return f ? f.call(this, e) : undefined;
        };
    }
    hs[name] = fn;
}

function unsetProp(el, name) {
    if (name === 'style')
        el.removeAttribute('style');
    else if (name.startsWith('on'))
        setHandler(el, name, null);
    else if (name === 'value')
        el.value = '';
    else if (BOOL_PROPS[name])
        el[name] = false;
    else
        el.removeAttribute(name);
}

function applyProps(el, old, neu) {
    for (const name in old) {
        if (name in neu) continue;
        if (name === 'title' && !titleMoved && hovered(el)) titleMoved = true;
        unsetProp(el, name);
    }
    for (const name in neu) {
        const v = neu[name];
        if (name === 'style') {
            const o = old.style || EMPTY;
            const n = v || EMPTY;
            for (const k in o)
                if (!(k in n)) el.style.removeProperty(k);
            for (const k in n)
                if (o[k] !== n[k]) el.style.setProperty(k, n[k]);
        } else if (name.startsWith('on')) {
            if (old[name] !== v) setHandler(el, name, v);
        } else if (name === 'value') {
            const s = v === null || v === undefined ? '' : String(v);
            if (el.value !== s) el.value = s;
        } else if (BOOL_PROPS[name]) {
            if (el[name] !== !!v) el[name] = !!v;
        } else {
            // The patcher alone writes attributes, so the last record tells what the node has.
            if (old[name] === v && name in old) continue;
            if (name === 'title' && old !== EMPTY && !titleMoved && hovered(el)) titleMoved = true;
            if (v === null || v === undefined || v === false)
                el.removeAttribute(name);
            else if (v === true)
                el.setAttribute(name, '');
            else
                el.setAttribute(name, String(v));
        }
    }
}

// Raw markup is the page's own few icons and glyphs: each is parsed once and then copied, which
// costs a fraction of parsing it again for every tile and row.
const RAW_PARSED = new Map();

function rawNodes(html) {
    let t = RAW_PARSED.get(html);
    if (!t) {
        t = document.createElement('template');
        t.innerHTML = html;
        RAW_PARSED.set(html, t);
    }
    return document.importNode(t.content, true);
}

function create(r) {
    if (r.tag === '#text') return (r.el = document.createTextNode(r.text));
    if (r.tag === '#raw') {
        const el = document.createElement('span');
        applyProps(el, EMPTY, r.props);
        el.appendChild(rawNodes(r.html));
        return (r.el = el);
    }
    const el = document.createElement(r.tag);
    applyProps(el, EMPTY, r.props);
    for (const k of r.kids)
        el.appendChild(create(k));
    return (r.el = el);
}

// A web view shows the tooltip of what the pointer last moved over and looks again only when
// the pointer moves, or when the element under it stops being drawn while still in the
// document. So a node leaving from under the pointer is hidden, and its style resolved, before
// it goes; a title changing under the pointer has the innermost hovered element hidden for that
// moment. Either way the tooltip follows what is under the pointer now, not what was.
function hovered(el) { return el.nodeType === 1 && el.matches(':hover'); }

function leave(parent, el) {
    if (hovered(el)) {
        el.style.display = 'none';
        void getComputedStyle(el).display;
    }
    parent.removeChild(el);
}

let titleMoved = false;

function retip() {
    const all = document.querySelectorAll(':hover');
    const el = all.length ? all[all.length - 1] : null;
    if (!el || !el.style) return;
    const was = el.style.display;
    el.style.display = 'none';
    void getComputedStyle(el).display;
    el.style.display = was;
}

function patch(o, n) {
    // A kept record (see `memo`) is already in the DOM as it reads.
    if (o === n) return o.el;
    const el = (n.el = o.el);
    if (n.tag === '#text') {
        if (el.data !== n.text) el.data = n.text;
        return el;
    }
    applyProps(el, o.props, n.props);
    if (n.tag === '#raw') {
        if (o.html !== n.html) el.replaceChildren(rawNodes(n.html));
    } else {
        patchKids(el, o.kids, n.kids);
    }
    return el;
}

// Whether each new child meets the old child at its own place (same tag and key, keys unique),
// as on most redraws: then nothing moves and the lookups below are not needed.
function samePlaces(oldKids, newKids) {
    const n = newKids.length;
    if (oldKids.length !== n) return false;
    let keys = 0;
    for (let i = 0; i < n; i++) {
        const a = oldKids[i];
        const b = newKids[i];
        if (a !== b && (a.tag !== b.tag || a.key !== b.key)) return false;
        if (b.key !== undefined) keys++;
    }
    if (keys < 2) return true;
    const seen = new Set();
    for (let i = 0; i < n; i++) {
        const k = newKids[i].key;
        if (k === undefined) continue;
        if (seen.has(k)) return false;
        seen.add(k);
    }
    return true;
}

function patchKids(parent, oldKids, newKids) {
    if (samePlaces(oldKids, newKids)) {
        for (let i = 0; i < newKids.length; i++)
            if (oldKids[i] !== newKids[i]) patch(oldKids[i], newKids[i]);
        return;
    }
    const keyed = new Map();
    const unkeyed = [];
    for (const c of oldKids) {
        if (c.key !== undefined)
            keyed.set(c.key, c);
        else
            unkeyed.push(c);
    }
    // Each new child's old counterpart, when it can take the new one's place.
    const match = new Array(newKids.length);
    const reused = new Set();
    let cursor = 0;
    for (let i = 0; i < newKids.length; i++) {
        const n = newKids[i];
        let cand = null;
        if (n.key !== undefined) {
            cand = keyed.get(n.key) || null;
            keyed.delete(n.key);
        } else {
            if (cursor < unkeyed.length) cand = unkeyed[cursor];
            cursor++;
        }
        if (cand && (cand === n || (cand.tag === n.tag && cand.key === n.key))) {
            match[i] = cand;
            reused.add(cand);
        }
    }
    // Leaving nodes go first: the staying ones then keep their order without being moved, and a
    // moved node loses the focus (a list that drops its first rows keeps the focused one focused).
    for (const c of oldKids) {
        if (!reused.has(c) && c.el && c.el.parentNode === parent) leave(parent, c.el);
    }
    for (let i = 0; i < newKids.length; i++) {
        const n = newKids[i];
        const cand = match[i];
        const node = !cand ? create(n) : cand === n ? n.el : patch(cand, n);
        const at = parent.childNodes[i];
        if (at !== node) parent.insertBefore(node, at || null);
    }
}

// A section's records kept with the inputs they were built from: the same inputs (compared one
// by one, by identity) give back the same record, which the patcher then skips whole. Entries a
// render did not ask for are dropped after it.
const MEMOS = [];

function memoTable() {
    const t = {map: new Map(), used: -1};
    MEMOS.push(t);
    return t;
}

function memo(table, key, inputs, build) {
    table.used = renders;
    const m = table.map.get(key);
    if (m && m.inputs.length === inputs.length && m.inputs.every((v, i) => v === inputs[i])) {
        m.at = renders;
        return m.rec;
    }
    const rec = build();
    table.map.set(key, {inputs, rec, at: renders});
    return rec;
}

function sweepMemos() {
    for (const t of MEMOS) {
        if (t.used !== renders) continue;
        for (const [k, m] of t.map)
            if (m.at !== renders) t.map.delete(k);
    }
}

// The transfer whose file records are compared (see `share`), or null.
let filesSharedOf = null;

// The parts of a new View equal to the last View's are taken from the last one, so that a
// section can tell an unchanged input by identity. List items with an id are matched by id.
// A transfer's file records (up to 200 a job) are compared only for the transfer whose screen is
// open, the one place that draws them: at 500 jobs, comparing them all took longer than the rest
// of a View's apply and render together. The others count as changed.
function share(a, b) {
    if (a === b || a === null || b === null || typeof a !== 'object' || typeof b !== 'object')
        return b;
    if (Array.isArray(b)) {
        if (!Array.isArray(a)) return b;
        let byId = null;
        let same = a.length === b.length;
        for (let i = 0; i < b.length; i++) {
            const v = b[i];
            let old = a[i];
            if (old === v) continue;
            if (v !== null && typeof v === 'object' && typeof v.id === 'string' &&
                !(old && old.id === v.id)) {
                if (!byId) byId = new Map(a.map((x) => [x && x.id, x]));
                old = byId.get(v.id);
            }
            const s = share(old, v);
            if (s !== v) b[i] = s;
            if (s !== a[i]) same = false;
        }
        return same ? a : b;
    }
    if (Array.isArray(a)) return b;
    // JSON holds no undefined, so an equal value means the key is in both. Keys are counted, not
    // listed: this runs over every object of every View.
    let same = true;
    let count = 0;
    for (const k in b) {
        count++;
        const v = b[k];
        const old = a[k];
        if (old === v) continue;
        if (k === 'files' && Array.isArray(v) && v.length && a.id !== filesSharedOf) {
            same = false;
        } else if (v !== null && typeof v === 'object') {
            const s = share(old, v);
            if (s !== v) b[k] = s;
            if (s !== old) same = false;
        } else {
            same = false;
        }
    }
    if (!same) return b;
    for (const k in a)
        if (--count < 0) return b;
    return count === 0 ? a : b;
}

// ---------------------------------------------------------------- formatting and icons

const UNITS = ['bytes', 'KB', 'MB', 'GB', 'TB', 'PB'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

function num(v) {
    const n = typeof v === 'number' ? v : Number(v);
    return Number.isFinite(n) && n > 0 ? n : 0;
}

function figure(v, unit) {
    if (unit === 0) return String(Math.round(v));
    return v < 99.95 ? v.toFixed(1) : String(Math.round(v));
}

function size(bytes, trim) {
    let v = num(bytes);
    let u = 0;
    while (v >= 999.5 && u < UNITS.length - 1) {
        v /= 1000;
        u++;
    }
    let s = figure(v, u);
    if (trim && s.endsWith('.0')) s = s.slice(0, -2);
    return s + ' ' + UNITS[u];
}

function part(done, total) {
    let t = num(total);
    let d = Math.min(num(done), t);
    let u = 0;
    while (t >= 999.5 && u < UNITS.length - 1) {
        t /= 1000;
        d /= 1000;
        u++;
    }
    return figure(d, u) + ' of ' + figure(t, u) + ' ' + UNITS[u];
}

function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many || one + 's'); }

function files(n) { return plural(n, 'file'); }

function known(v) { return typeof v === 'number' && Number.isFinite(v); }

function countOf(v, one) { return known(v) ? plural(v, one) : ''; }

function sizeOf(v) { return known(v) ? size(v) : ''; }

function metaLine(parts) {
    return parts.filter((p) => p !== null && p !== undefined && p !== '').join(' · ');
}

const HOUR12 = (function() {
    try {
        return new Intl.DateTimeFormat(undefined, {hour: 'numeric'}).resolvedOptions().hour12 ===
            true;
    } catch (e) {
        return false;
    }
})();

function two(n) { return (n < 10 ? '0' : '') + n; }

function clock(d) {
    const hr = d.getHours();
    const min = two(d.getMinutes());
    if (!HOUR12) return two(hr) + ':' + min;
    return (hr % 12 === 0 ? 12 : hr % 12) + ':' + min + (hr < 12 ? ' AM' : ' PM');
}

function when(sec) {
    if (!sec) return '';
    const d = new Date(sec * 1000);
    const now = new Date();
    const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
    const day = new Date(d.getFullYear(), d.getMonth(), d.getDate());
    const diff = Math.round((today - day) / 86400000);
    let lead;
    if (diff === 0)
        lead = 'Today';
    else if (diff === 1)
        lead = 'Yesterday';
    else {
        lead = d.getDate() + ' ' + MONTHS[d.getMonth()];
        if (d.getFullYear() !== now.getFullYear()) lead += ' ' + d.getFullYear();
    }
    return lead + ', ' + clock(d);
}

function duration(sec) {
    if (!known(sec)) return '';
    const s = Math.max(0, sec);
    const mins = Math.floor(s / 60);
    const secs = Math.floor(s - mins * 60);
    if (mins >= 60) return Math.floor(mins / 60) + ':' + two(mins % 60) + ':' + two(secs);
    return mins + ':' + two(secs);
}

function fragment(t) {
    if (t === null || t === undefined) return '';
    return String(t).replace(/\.\s*$/, '');
}

function dotAt(name) {
    const i = String(name).lastIndexOf('.');
    return i > 0 ? i : -1;
}

function stripExt(name) {
    const i = dotAt(name);
    return i < 0 ? String(name) : String(name).slice(0, i);
}

function ext(name) {
    const i = dotAt(name);
    return i < 0 ? '' : String(name).slice(i + 1).toLowerCase();
}

function trimSlash(p) { return p ? String(p).replace(/\/+$/, '') : ''; }

function basename(p) {
    const t = trimSlash(p);
    return t.slice(t.lastIndexOf('/') + 1);
}

function parentName(p) {
    const t = trimSlash(p);
    const i = t.lastIndexOf('/');
    return i > 0 ? basename(t.slice(0, i)) : '';
}

// The folder a download's files went to: a project selection lands in the chosen folder
// itself, a review link's files in a folder of their own inside the chosen one.
function savedIn(t) { return t.for_assets ? basename(t.destination) : parentName(t.destination); }

function splitPath(p) {
    const s = String(p || '');
    const i = s.lastIndexOf('/');
    return [s.slice(0, i + 1), s.slice(i + 1)];
}

let measureCtx = null;
let measureFont = null;

function measure(s) {
    if (!measureCtx) measureCtx = document.createElement('canvas').getContext('2d');
    if (measureFont === null) {
        measureFont = '13px ' + getComputedStyle(document.body).fontFamily;
        measureCtx.font = measureFont;
    }
    return measureCtx.measureText(s).width;
}

function resetMeasureFont() { measureFont = null; }

// Longest n in [0, max] for which fits(n) holds, fits(0) taken as true.
function longest(max, fits) {
    let lo = 0;
    let hi = max;
    while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (fits(mid))
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

function fitPath(dir, name, width) {
    dir = dir || '';
    name = name || '';
    if (!(width > 0) || measure(dir + name) <= width) return [dir, name];
    const cut = '…/';
    if (dir && measure(cut + name) <= width) {
        const n = longest(dir.length - 1, (k) => measure(dir.slice(0, k) + cut + name) <= width);
        return [dir.slice(0, n).replace(/\/+$/, '') + cut, name];
    }
    const lead = dir ? cut : '';
    const room = width - measure(lead);
    if (measure(name) <= room) return [lead, name];
    const chars = Array.from(name);
    const tail = chars.slice(-10).join('');
    const rest = chars.slice(0, Math.max(0, chars.length - 10));
    const n = longest(rest.length, (k) => measure(rest.slice(0, k).join('') + '…' + tail) <= room);
    return [lead, rest.slice(0, n).join('') + '…' + tail];
}

function icon(shapes) {
    return (
        '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.25" ' +
        'stroke-linecap="round" stroke-linejoin="round">' + shapes + '</svg>');
}

// Line icons from the Lucide set, at the page's stroke.
const ICON = {
    pause: icon(
        '<rect x="14" y="3" width="5" height="18" rx="1"/> <rect x="5" y="3" width="5" height="18" rx="1"/>'),
    play: icon(
        '<path d="M5 5a2 2 0 0 1 3.008-1.728l11.997 6.998a2 2 0 0 1 .003 3.458l-12 7A2 2 0 0 1 5 19z"/>'),
    folder: icon(
        '<path d="M20 20a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-7.9a2 2 0 0 1-1.69-.9L9.6 3.9A2 2 0 0 0 7.93 3H4a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2Z"/>'),
    rotate:
        icon('<path d="M3 12a9 9 0 1 0 9-9 9.75 9.75 0 0 0-6.74 2.74L3 8"/> <path d="M3 3v5h5"/>'),
    x: icon('<path d="M18 6 6 18"/> <path d="m6 6 12 12"/>'),
    check: icon('<path d="M20 6 9 17l-5-5"/>'),
    chevrons: icon('<path d="m7 15 5 5 5-5"/> <path d="m7 9 5-5 5 5"/>'),
    grid: icon(
        '<rect width="7" height="7" x="3" y="3" rx="1"/> <rect width="7" height="7" x="14" y="3" rx="1"/> <rect width="7" height="7" x="14" y="14" rx="1"/> <rect width="7" height="7" x="3" y="14" rx="1"/>'),
    list: icon(
        '<path d="M3 5h.01"/> <path d="M3 12h.01"/> <path d="M3 19h.01"/> <path d="M8 5h13"/> <path d="M8 12h13"/> <path d="M8 19h13"/>'),
    drive: icon(
        '<path d="M10 16h.01"/> <path d="M2.212 11.577a2 2 0 0 0-.212.896V18a2 2 0 0 0 2 2h16a2 2 0 0 0 2-2v-5.527a2 2 0 0 0-.212-.896L18.55 5.11A2 2 0 0 0 16.76 4H7.24a2 2 0 0 0-1.79 1.11z"/> <path d="M21.946 12.013H2.054"/> <path d="M6 16h.01"/>'),
    arrows: icon(
        '<path d="m3 16 4 4 4-4"/> <path d="M7 20V4"/> <path d="m21 8-4-4-4 4"/> <path d="M17 4v16"/>'),
    watch: icon(
        '<path d="M9 20H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h3.9a2 2 0 0 1 1.69.9l.81 1.2a2 2 0 0 0 1.67.9H20a2 2 0 0 1 2 2v.5"/> <path d="M12 10v4h4"/> <path d="m12 14 1.535-1.605a5 5 0 0 1 8 1.5"/> <path d="M22 22v-4h-4"/> <path d="m22 18-1.535 1.605a5 5 0 0 1-8-1.5"/>'),
    sidebar: icon('<rect width="18" height="18" x="3" y="3" rx="2"/> <path d="M9 3v18"/>'),
    search: icon('<path d="m21 21-4.34-4.34"/> <circle cx="11" cy="11" r="8"/>'),
    pin: icon(
        '<path d="M12 17v5"/> <path d="M9 10.76a2 2 0 0 1-1.11 1.79l-1.78.9A2 2 0 0 0 5 15.24V16a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1v-.76a2 2 0 0 0-1.11-1.79l-1.78-.9A2 2 0 0 1 15 10.76V7a1 1 0 0 1 1-1 2 2 0 0 0 0-4H8a2 2 0 0 0 0 4 1 1 0 0 1 1 1z"/>'),
    lock: icon(
        '<rect width="18" height="11" x="3" y="11" rx="2" ry="2"/> <path d="M7 11V7a5 5 0 0 1 10 0v4"/>'),
    file: icon(
        '<path d="M6 22a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h8a2.4 2.4 0 0 1 1.704.706l3.588 3.588A2.4 2.4 0 0 1 20 8v12a2 2 0 0 1-2 2z"/> <path d="M14 2v5a1 1 0 0 0 1 1h5"/>'),
    finder: icon(
        '<path d="M21 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h6"/> <path d="m21 3-9 9"/> <path d="M15 3h6v6"/>'),
    gear: icon(
        '<path d="M9.671 4.136a2.34 2.34 0 0 1 4.659 0 2.34 2.34 0 0 0 3.319 1.915 2.34 2.34 0 0 1 2.33 4.033 2.34 2.34 0 0 0 0 3.831 2.34 2.34 0 0 1-2.33 4.033 2.34 2.34 0 0 0-3.319 1.915 2.34 2.34 0 0 1-4.659 0 2.34 2.34 0 0 0-3.32-1.915 2.34 2.34 0 0 1-2.33-4.033 2.34 2.34 0 0 0 0-3.831A2.34 2.34 0 0 1 6.35 6.051a2.34 2.34 0 0 0 3.319-1.915"/> <circle cx="12" cy="12" r="3"/>'),
};

function glyphSvg(shapes) { return '<svg viewBox="0 0 14 14" fill="none">' + shapes + '</svg>'; }

const RING = '<circle cx="7" cy="7" r="6" stroke="currentColor" stroke-width="1.5"/>';

// Status glyphs on a 14-unit square.
const GLYPH = {
    'dotted-ring': glyphSvg(
        '<circle cx="7" cy="7" r="6" stroke="currentColor" stroke-width="1.5" stroke-dasharray="2.2 2.51" transform="rotate(-90 7 7)"/>'),
    ring: glyphSvg(RING),
    half: glyphSvg(RING + '<path d="M7 3.75a3.25 3.25 0 0 1 0 6.5z" fill="currentColor"/>'),
    'three-quarter':
        glyphSvg(RING + '<path d="M7 7V3.75a3.25 3.25 0 1 1-3.25 3.25z" fill="currentColor"/>'),
    check: glyphSvg(
        '<circle cx="7" cy="7" r="6.75" fill="currentColor"/>' +
        '<path d="M4.4 7.2l1.8 1.8 3.4-3.6" style="stroke:var(--background)" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/>'),
    alert: glyphSvg(
        RING +
        '<path d="M7 3.9v3.7" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/>' +
        '<circle cx="7" cy="9.9" r="0.85" fill="currentColor"/>'),
};

const FILE_GLYPH = {
    queued: ['dotted-ring', 'g-gray'],
    running: ['half', 'g-yellow'],
    verifying: ['three-quarter', 'g-yellow'],
    verified: ['check', 'g-indigo'],
    unchecked: ['ring', 'g-gray'],
    failed: ['alert', 'g-orange'],
};

function glyph(name, tone) { return raw(GLYPH[name], 'glyph' + (tone ? ' ' + tone : '')); }

// ---------------------------------------------------------------- page state

function stored(key) {
    try {
        return window.localStorage.getItem(key);
    } catch (e) {
        return null;
    }
}

function store(key, value) {
    try {
        window.localStorage.setItem(key, value);
    } catch (e) {
        // a convenience only
    }
}

let view = null;

const ui = {
    main: 'projects',
    project: null,
    trail: [],
    layout: stored('tundro.layout') === 'list' ? 'list' : 'grid',
    selected: {},
    anchor: null,
    search: '',
    items: {},
    sidebar: stored('tundro.sidebar') !== 'hidden',
    panelOpen: false,
    liveDialog: null,
    copiedLink: false,
    surface: 'window',
    place: 'transfers',
    push: null,
    linkText: '',
    linkErr: null,
    pendingUrl: null,
    forms: {},
    folders: {},
    fileFilter: {},
    dialog: null,
    busy: {},
    copied: false,
    ws: stored('tundro.workspace'),
    wsQuery: null,
    wsOpen: false,
    wsActive: 0,
    status: {},
    targets: {},
    people: {},
    staged: [],
    sendTo: {target: null, query: '', open: false, active: -1},
    to: {chips: [], query: '', open: false, active: -1, err: null},
    newLinkTitle: '',
    dragOver: false,
    dropRefused: null,  // {key, text}: the refused drop, shown on the folder it was dropped on
    watchAdd: null,
    localNotice: null,
    version: '',
    focus: null,
    reveal: null,
    mock: false,
};

let invoke = null;
let listen = null;
let root = null;

// The transfer whose screen the panel shows, if any.
function shownTransferId() {
    const push = ui.push;
    if (!push || !view) return null;
    if (push.kind === 'transfer') return push.id;
    const l = linkOf(push.id);
    return (l && l.transfer_id) || null;
}

function transferOf(id) { return (view && view.transfers.find((t) => t.id === id)) || null; }

function linkOf(id) { return (view && view.links.find((l) => l.id === id)) || null; }

function workspaces() { return (view && view.account && view.account.workspaces) || []; }

function currentWs() {
    const list = workspaces();
    const id = (view && view.workspace_id) || ui.ws;
    return list.find((w) => w.id === id) || list[0] || null;
}

function projectOf(id) {
    return (view && view.projects && view.projects.find((p) => p.id === id)) || null;
}

function openFolderId() { return ui.trail.length ? ui.trail[ui.trail.length - 1] : null; }

function itemsKey(projectId, folderId) { return projectId + ':' + (folderId || ''); }

// The open folder's loaded rows as the search shows them: folders, then assets.
function currentItems() {
    const entry = ui.items[itemsKey(ui.project, openFolderId())];
    if (!entry || entry === 'loading' || entry.error !== undefined) return [];
    const q = ui.search.trim().toLowerCase();
    const shown = (it) => q === '' || String(it.name).toLowerCase().includes(q);
    return entry.folders.filter(shown).concat(entry.assets.filter(shown));
}

function isView(a) {
    return a !== null && typeof a === 'object' && Array.isArray(a.links) &&
        Array.isArray(a.transfers);
}

function errText(e) {
    if (typeof e === 'string') return e !== '' ? e : FALLBACK;
    if (e && typeof e.message === 'string' && e.message !== '') return e.message;
    return FALLBACK;
}

function setLocalNotice(kind, text) { ui.localNotice = {kind, text}; }

function call(cmd, args) {
    return invoke(cmd, args || {}).then((a) => {
        if (isView(a)) setView(a);
        return a;
    });
}

function act(key, cmd, args, ok, err) {
    if (ui.busy[key]) return Promise.resolve();
    ui.busy[key] = true;
    rerender();
    return call(cmd, args)
        .then(
            (a) => {
                if (ok) ok(a);
            },
            (e) => {
                const text = errText(e);
                if (err)
                    err(text);
                else
                    setLocalNotice('error', text);
            })
        .finally(() => {
            delete ui.busy[key];
            rerender();
        });
}

// The "view" event writes each transfer's file list as what changed since the previous event
// (app/view/events.h); the page keeps that event's lists to apply the next one's changes to.
let eventSeq = 0;
let eventFiles = new Map();
// After a missed event the lists are rebuilt from what the page holds, which can be stale: the
// whole View is asked for and becomes the base. 'asked': the `state` in flight is that View;
// 'wanted': one was in flight already, asked before the gap, so another follows it.
let eventRebase = '';

// The entries an event changed, if they fit `before`; else null.
function fileChanges(files, before) {
    const changed = files !== null && typeof files === 'object' ? files.changed : null;
    if (!Array.isArray(before) || !Array.isArray(changed)) return null;
    for (const c of changed) {
        if (!Array.isArray(c) || !Number.isInteger(c[0]) || c[0] < 0 || c[0] >= before.length)
            return null;
    }
    return changed;
}

function onViewEvent(payload) {
    if (payload === null || typeof payload !== 'object') return;
    const {event_seq: seq, ...v} = payload;
    if (!isView(v)) return;
    const chained = typeof seq === 'number' && seq === eventSeq + 1;
    const baseOf = (t) => {
        const before = chained ? eventFiles.get(t.id) : undefined;
        if (before) return before;
        const held = transferOf(t.id);
        return held ? held.files : undefined;
    };
    // Nothing is changed until every list is known to rebuild: the lists are patched in place.
    // A list the emitter holds back for a later event (it sends so many whole ones at a time)
    // stays as the page has it.
    const later = (t) => t.files !== null && typeof t.files === 'object' && t.files.later === true;
    let whole = true;
    for (const t of v.transfers) {
        if (!Array.isArray(t.files) && !later(t) && !fileChanges(t.files, baseOf(t))) {
            whole = false;
            break;
        }
    }
    eventSeq = typeof seq === 'number' ? seq : 0;
    if (!whole) {
        // Started or reloaded after the event its lists build on: the whole View, once more.
        eventFiles = new Map();
        askWholeView();
        return;
    }
    const shown = shownTransferId();
    const files = new Map();
    for (const t of v.transfers) {
        if (later(t)) {
            const held = transferOf(t.id);
            t.files = held && Array.isArray(held.files) ? held.files : [];
        } else if (!Array.isArray(t.files)) {
            const before = baseOf(t);
            const changed = fileChanges(t.files, before);
            // The open screen's list is a new array, whose entries the View's sharing then
            // compares; any other list is drawn nowhere and is patched where it is, so a tick at
            // 500 jobs copies no lists. An unchanged list stays the same array.
            const list = changed.length && t.id === shown ? before.slice() : before;
            for (const [i, f] of changed)
                list[i] = f;
            t.files = list;
        }
        files.set(t.id, t.files);
    }
    eventFiles = files;
    if (!chained && typeof seq === 'number') askWholeView();
    setView(v);
}

function askWholeView() {
    if (stateAsking) {
        if (eventRebase !== 'asked') eventRebase = 'wanted';
        return;
    }
    eventRebase = 'asked';
    askState();
}

// The whole View asked for after a gap: its lists are what the next event's changes apply to.
function onWholeView() {
    if (eventRebase === 'wanted') {
        askWholeView();
        return;
    }
    if (eventRebase !== 'asked') return;
    eventRebase = '';
    eventFiles = new Map(view.transfers.map((t) => [t.id, t.files]));
}

function setView(v) {
    // The View itself is always the new one; only its unchanged parts are the old ones.
    if (view) {
        filesSharedOf = shownTransferId();
        share(view, v);
    }
    view = v;
    if (ui.push) {
        const there = ui.push.kind === 'link' ? linkOf(ui.push.id) : transferOf(ui.push.id);
        if (!there) ui.push = null;
    }
    if (TRANSFER_UI && ui.pendingUrl) {
        const link = v.links.find((l) => l.url === ui.pendingUrl);
        if (link) {
            ui.pendingUrl = null;
            pushTo('link', link.id);
        }
    }
    if (ui.dialog && !transferOf(ui.dialog)) ui.dialog = null;
    if (v.notice) ui.localNotice = null;
    if (v.account) dropSignInFailure();
    if (TRANSFER_UI) {
        forgetPassphrases();
        syncSend();
    }
    rerender();
}

// ---------------------------------------------------------------- render loop

let scheduled = false;
let prevRecords = [];
let screenKey = 'boot';
let lastScreenKey = null;
let renders = 0;

let cancelScheduled = null;

function rerender() {
    if (scheduled) return;
    scheduled = true;
    let done = false;
    let frame = 0;
    let timer = 0;
    const stop = () => {
        done = true;
        cancelAnimationFrame(frame);
        clearTimeout(timer);
        scheduled = false;
        cancelScheduled = null;
    };
    const run = () => {
        if (done) return;
        stop();
        render();
    };
    cancelScheduled = stop;
    frame = requestAnimationFrame(run);
    timer = setTimeout(run, 50);
}

function render() {
    // A render asked for meanwhile is this one.
    if (cancelScheduled) cancelScheduled();
    renders++;
    rendering = true;
    rowsSight.drawn = false;
    try {
        const records = ui.surface === 'popover' ?
            flatten([view ? popoverSurface() : null], []) :
            flatten([frame(), cancelDialog(), liveDialogs()], []);
        titleMoved = false;
        patchKids(root, prevRecords, records);
        prevRecords = records;
        if (titleMoved) retip();
    } finally {
        rendering = false;
    }
    // A list drawn again later is a new scroll region, at its top.
    if (!rowsSight.drawn) {
        rowsSight.top = 0;
        rowsSight.first = null;
    }
    sweepMemos();
    if (!view) return;
    if (ui.focus) {
        const sel = ui.focus;
        ui.focus = null;
        const el = document.querySelector(sel);
        if (el) el.focus();
    } else if (screenKey !== lastScreenKey) {
        const el = document.querySelector('.panel [data-autofocus]');
        if (el) el.focus();
    }
    lastScreenKey = screenKey;
    maybeLoadMore();
    if (ui.reveal) {
        const sel = ui.reveal;
        ui.reveal = null;
        const el = document.querySelector(sel);
        if (el) revealNearest(el);
    }
}

function revealNearest(el) {
    const region = el.closest('.scroll');
    if (!region) return;
    const r = region.getBoundingClientRect();
    const e = el.getBoundingClientRect();
    if (e.bottom > r.bottom - 8) {
        region.scrollTop += Math.min(e.bottom - (r.bottom - 8), e.top - r.top);
    } else if (e.top < r.top) {
        region.scrollTop -= r.top - e.top;
    }
}

// ---------------------------------------------------------------- navigation, keys, drops

function windowWidth() { return (root && root.clientWidth) || window.innerWidth; }

// Kept from the last resize, so that a render never waits for the layout to ask.
let narrowNow = false;

function narrow() { return narrowNow; }

function sidebarMakesRoom() { return ui.panelOpen && narrow(); }

function sidebarShown() { return ui.sidebar && !sidebarMakesRoom(); }

function go(place) {
    if (place === 'settings') {
        nav('settings');
        return;
    }
    if (!TRANSFER_UI && place === 'send') place = 'transfers';
    if (place === 'transfers') ui.push = null;
    ui.place = place;
    ui.panelOpen = true;
    ui.dialog = null;
    if (place === 'send') syncSend(true);
    rerender();
}

function pushTo(kind, id) {
    if (!TRANSFER_UI && kind === 'link') {
        go('transfers');
        return;
    }
    ui.place = 'transfers';
    ui.push = {kind, id};
    ui.panelOpen = true;
    rerender();
}

function togglePanel() {
    ui.panelOpen = !ui.panelOpen;
    rerender();
}

function toggleSidebar() {
    if (sidebarMakesRoom()) {
        ui.panelOpen = false;
        ui.sidebar = true;
    } else {
        ui.sidebar = !ui.sidebar;
    }
    store('tundro.sidebar', ui.sidebar ? 'shown' : 'hidden');
    rerender();
}

function nav(place, projectId, trail) {
    if (!TRANSFER_UI && place === 'watch') place = 'projects';
    const same = place === 'project' ? ui.project : null;
    ui.main = place;
    ui.project = projectId !== undefined && projectId !== null ? projectId : same;
    ui.trail = trail ? trail.slice() : [];
    ui.selected = {};
    ui.anchor = null;
    ui.search = '';
    ui.watchAdd = null;
    ui.dropRefused = null;
    if (place === 'watch') syncSend(true);
    rerender();
}

function back() {
    if (ui.dialog)
        ui.dialog = null;
    else if (ui.liveDialog)
        ui.liveDialog = null;
    else if (ui.panelOpen && ui.place === 'transfers' && ui.push)
        ui.push = null;
    else if (ui.watchAdd)
        ui.watchAdd = null;
    else if (Object.keys(ui.selected).length) {
        ui.selected = {};
        ui.anchor = null;
    } else if (ui.main === 'project' && ui.trail.length) {
        nav('project', ui.project, ui.trail.slice(0, -1));
        return;
    } else
        return;
    rerender();
}

function inTextField(el) { return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA'); }

function signedIn() { return !!(view && view.account); }

function cycleDialogFocus(backwards) {
    const buttons = Array.from(document.querySelectorAll('.scrim .dialog button'));
    if (!buttons.length) return;
    const i = buttons.indexOf(document.activeElement);
    let next;
    if (i < 0)
        next = 0;
    else
        next = (i + (backwards ? buttons.length - 1 : 1)) % buttons.length;
    buttons[next].focus();
}

function onKey(e) {
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    // Ctrl is the Cmd of this build, so Ctrl+S alone is Cmd+Ctrl+S.
    if (e.ctrlKey && key === 's') {
        e.preventDefault();
        toggleSidebar();
        return;
    }
    if ((e.metaKey || e.ctrlKey) && !e.shiftKey && !e.altKey) {
        const signed = signedIn();
        switch (key) {
            case '1':
                e.preventDefault();
                if (signed) nav('projects');
                return;
            case '2':
                e.preventDefault();
                if (signed) nav('drive');
                return;
            case '3':
                if (!TRANSFER_UI) return;
                e.preventDefault();
                if (signed) nav('watch');
                return;
            case 'j':
                e.preventDefault();
                if (signed) togglePanel();
                return;
            case 'q':
                // As the tray's Quit; the popover's Quit names this key.
                e.preventDefault();
                act('quit', 'quit', {});
                return;
            case ',':
                e.preventDefault();
                if (signed) nav('settings');
                return;
            case 'f': {
                const field = document.getElementById('search');
                if (signed && (ui.main === 'projects' || ui.main === 'project') && field) {
                    e.preventDefault();
                    field.focus();
                }
                return;
            }
            case 'a':
                if (signed && ui.main === 'project' && !inTextField(document.activeElement)) {
                    e.preventDefault();
                    const sel = {};
                    for (const it of currentItems())
                        sel[it.id] = true;
                    ui.selected = sel;
                    rerender();
                }
                return;
            case 'v':
                if (!TRANSFER_UI) return;
                focusLinkFieldForPaste();
                return;
            default:
                return;
        }
    }
    if (key === 'Escape') {
        if (!e.defaultPrevented) back();
        return;
    }
    if (key === 'Tab' && (ui.dialog || ui.liveDialog) && document.querySelector('.scrim')) {
        e.preventDefault();
        cycleDialogFocus(e.shiftKey);
    }
}

function focusLinkFieldForPaste() {
    if (!ui.panelOpen || ui.place !== 'transfers' || ui.push || ui.dialog) return;
    const active = document.activeElement;
    if (inTextField(active) && active.id !== 'link-input') return;
    const field = document.getElementById('link-input');
    if (field && field !== active) field.focus();
}

function onPaste(e) {
    if (!TRANSFER_UI || !view || ui.dialog) return;
    if (signedIn() && !(ui.panelOpen && ui.place === 'transfers' && !ui.push)) return;
    const target = e.target;
    if (inTextField(target) && target.id !== 'link-input') return;
    const text = ((e.clipboardData && e.clipboardData.getData('text/plain')) || '').trim();
    if (text === '') return;
    e.preventDefault();
    ui.linkText = text;
    ui.linkErr = null;
    rerender();
    openLink(text);
}

function onDropped(payload) {
    const paths = payload && payload.paths;
    if (!Array.isArray(paths) || paths.length === 0) return;
    ui.dragOver = false;
    const sending = TRANSFER_UI && ui.panelOpen && ui.place === 'send';
    if (signedIn() && ui.main === 'project' && ui.project && !sending) {
        const key = itemsKey(ui.project, openFolderId());
        if (ui.busy.upload) return;
        ui.dropRefused = null;
        // A refusal shows on the folder it was dropped on: the notice row may be showing the
        // application's own notice, which hides the page's.
        act('upload', 'upload_paths', {project_id: ui.project, folder_id: openFolderId(), paths},
            () => {
                ui.panelOpen = true;
                ui.place = 'transfers';
                ui.push = null;
            },
            (text) => { ui.dropRefused = {key, text}; });
    } else if (!TRANSFER_UI) {
        setLocalNotice('info', 'Open a project to upload into it.');
        rerender();
    } else {
        go('send');
        stage(paths);
    }
}

function setDragOver(on) {
    if (ui.dragOver === on) return;
    ui.dragOver = on;
    rerender();
}

function bindDragHover() {
    const on = () => setDragOver(true);
    const off = () => setDragOver(false);
    const hook = (name, fn) => {
        try {
            Promise.resolve(listen(name, fn)).catch(() => {});
        } catch (e) {
            // drag state is a nicety
        }
    };
    hook(DRAG_EVENTS.enter, on);
    hook(DRAG_EVENTS.over, on);
    hook(DRAG_EVENTS.leave, off);
    hook(DRAG_EVENTS.drop, off);
    let depth = 0;
    document.addEventListener('dragenter', (e) => {
        e.preventDefault();
        depth++;
        setDragOver(true);
    });
    document.addEventListener('dragover', (e) => e.preventDefault());
    document.addEventListener('dragleave', () => {
        depth = Math.max(0, depth - 1);
        if (depth === 0) setDragOver(false);
    });
    document.addEventListener('drop', (e) => {
        e.preventDefault();
        depth = 0;
        setDragOver(false);
    });
}

function onShow(payload) {
    const p = payload || {};
    if (p.transfer_id)
        pushTo('transfer', p.transfer_id);
    else if (p.link_id)
        pushTo('link', p.link_id);
    else if (p.place === 'transfers' || p.place === 'send')
        go(p.place);
    else if (p.place)
        nav(p.place, p.project_id || null, p.folder_id ? [p.folder_id] : []);
}

// ---------------------------------------------------------------- shared components

function btn(variant, label, onclick, opts) {
    const o = opts || EMPTY;
    return h(
        'button.btn', {
            class: [variant, o.cls, o.busy ? 'busy' : ''].filter(Boolean).join(' '),
            type: o.type || 'button',
            form: o.form,
            title: o.title,
            id: o.id,
            disabled: !!o.disabled,
            'aria-busy': o.busy ? 'true' : null,
            onclick: onclick ?
                (e) => {
                    e.stopPropagation();
                    onclick(e);
                } :
                null,
        },
        label);
}

const primary = (label, onclick, opts) => btn('btn-primary', label, onclick, opts);
const outline = (label, onclick, opts) => btn('btn-outline', label, onclick, opts);
const ghost = (label, onclick, opts) => btn('btn-ghost', label, onclick, opts);

function iconBtn(name, title, onclick, cls, busy) {
    return h(
        'button.btn.btn-ghost.btn-icon', {
            class: [cls, busy ? 'busy' : ''].filter(Boolean).join(' '),
            type: 'button',
            title,
            'aria-label': title,
            onclick: (e) => {
                e.stopPropagation();
                if (onclick) onclick(e);
            },
        },
        raw(ICON[name], 'ico'));
}

function switchCtl(id, on, onclick, disabled) {
    return h(
        'button.switch', {
            id,
            type: 'button',
            role: 'switch',
            'aria-checked': on ? 'true' : 'false',
            disabled: !!disabled,
            onclick
        },
        h('span.switch-track', h('span.switch-knob')));
}

const TONES = {
    muted: true,
    orange: true,
    indigo: true
};

function progress(fraction, tone, cls) {
    let f = typeof fraction === 'number' && Number.isFinite(fraction) ? fraction : 0;
    f = Math.min(1, Math.max(0, f));
    return h(
        'div.progress', {
            class: cls,
            role: 'progressbar',
            'aria-valuemin': '0',
            'aria-valuemax': '100',
            'aria-valuenow': String(Math.floor(f * 100)),
        },
        h('div.progress-fill',
          {class: TONES[tone] ? tone : '', style: {transform: 'scaleX(' + f.toFixed(4) + ')'}}));
}

function alertMark() { return glyph('alert', 'g-orange'); }

function footer(left, right) {
    return h('footer.footer', {key: 'footer'}, left, h('div.spacer'), right);
}

function kv(label, value, actions, opts) {
    const o = opts || EMPTY;
    return h(
        'div.kv', {key: o.key}, h(o.inline ? 'span.label-inline' : 'span.label-caps', label),
        h('span.kv-value.tabular', {title: o.title || (typeof value === 'string' ? value : null)},
          value),
        actions ? h('div.kv-actions', actions) : null);
}

function screen(key, body, foot) {
    screenKey = key;
    return h('section.screen', {key}, h('div.body.scroll', body), foot || null);
}

function panelHead() {
    let tabs;
    if (ui.place === 'transfers' && ui.push) {
        tabs =
            h('nav.crumbs', {key: 'crumbs', 'aria-label': 'Back'},
              h('button.crumb-parent',
                {type: 'button', title: 'Back to ' + PANEL_NAME, onclick: () => go('transfers')},
                PANEL_NAME));
    } else if (!TRANSFER_UI) {
        tabs = h('h2.tab.panel-title', {key: 'activity'}, PANEL_NAME);
    } else {
        tabs =
            [
                ['transfers', 'Transfers'],
                ['send', 'Send'],
            ]
                .map(
                    ([place, label]) =>
                        h('button.tab', {
                            key: place,
                            type: 'button',
                            'aria-current': ui.place === place ? 'page' : null,
                            onclick: () => go(place)
                        },
                          label));
    }
    return h(
        'header.panel-head', {key: 'panel-head', [DRAG_REGION]: true}, h('div.panel-tabs', tabs),
        iconBtn('x', 'Hide ' + PANEL_NAME, togglePanel, 'flush-right'));
}

function chooseFolder() {
    return invoke('choose_folder', {})
        .then((path) => (typeof path === 'string' && path !== '' ? path : null), (e) => {
            setLocalNotice('error', errText(e));
            rerender();
            return null;
        });
}

function currentNotice() {
    if (view && view.notice) return view.notice;
    if (ui.localNotice) return ui.localNotice;
    if (ui.main === 'project') {
        const p = projectOf(ui.project);
        if (p && p.live && p.live.state === 'error' && p.live.error) {
            return {kind: 'error', text: p.live.error, action: null, local: true};
        }
    }
    return null;
}

function noticeAction(action) {
    const before = view;
    act('notice-action', action.command, action.args || {}, () => {
        // An older page error must not surface once the application's notice was handled.
        if (view === before || !(view && view.notice)) ui.localNotice = null;
    });
}

function closeNotice() {
    if (view && view.notice) {
        act('dismiss', 'dismiss_notice', {});
    } else {
        ui.localNotice = null;
        rerender();
    }
}

function noticeRow() {
    const n = currentNotice();
    if (!n) return null;
    const action = n.action || null;
    return h(
        'div.notice', {key: 'notice:' + n.text, role: n.kind === 'error' ? 'alert' : 'status'},
        n.kind === 'error' ? alertMark() : null,
        h('span.notice-text', {title: n.text, class: n.selectable ? 'selectable' : ''}, n.text),
        action ? outline(action.label, () => noticeAction(action), {
            busy: !!ui.busy['notice-action'],
        }) :
                 null,
        n.local ? null : iconBtn('x', 'Close', closeNotice));
}

// ---------------------------------------------------------------- frame (screens are drawn by
// their own builders)



function page(name, kids, cls) {
    return h('div.page.scroll', {key: 'page:' + name, class: cls}, kids);
}

function mainPlace() {
    if (!signedIn()) return firstRun();
    switch (ui.main) {
        case 'project':
            return projectPage();
        case 'drive':
            return drivePage();
        case 'settings':
            return settingsPage();
        case 'watch':
            return TRANSFER_UI ? watchPage() : projectsPage();
        default:
            return projectsPage();
    }
}

function frame() {
    if (!view) {
        screenKey = 'boot';
        return h('div.shell', {key: 'shell'}, h('div.work', {key: 'work'}, toolbar(), noticeRow()));
    }
    const signed = signedIn();
    const side = signed && sidebarShown();
    screenKey = ui.main + ':' + (ui.project || '') + ':' + ui.trail.join('/') +
        (ui.panelOpen ? '|' + ui.place + (ui.push ? ui.push.id : '') : '');
    return h(
        'div.shell', {key: 'shell', class: side ? '' : 'no-side'}, side ? sidebar() : null,
        h('div.work', {key: 'work'}, toolbar(), noticeRow(),
          h('main.content', {key: 'content'}, mainPlace())),
        ui.panelOpen ? panel() : null);
}

function panel() {
    return h(
        'aside.panel', {key: 'panel'}, panelHead(), h('div.main', {key: 'main'}, panelScreen()));
}

function panelScreen() {
    if (TRANSFER_UI && ui.place === 'send') return sendScreen();
    const push = ui.place === 'transfers' ? ui.push : null;
    if (push && push.kind === 'link' && linkOf(push.id)) {
        const l = linkOf(push.id);
        const t = l.transfer_id ? transferOf(l.transfer_id) : null;
        return t ? transferScreen(t) : linkScreen(l);
    }
    if (push && push.kind === 'transfer' && transferOf(push.id)) {
        return transferScreen(transferOf(push.id));
    }
    screenKey = 'home';
    return h('section.screen', {key: 'home'}, activityList());
}

// Screens not yet drawn: each keeps its place in the frame.
function firstRun() {
    const busy = ui.busy;
    const block = view.signing_in ?
        h('div.fr-block', {key: 'signing'}, signInBlock(false)) :
        h('div.fr-block', {key: 'ask'}, h('p.lede', 'Sign in to open your projects.'),
          h('div.btn-row', primary('Sign in', signIn, {busy: !!busy.signin}),
            ghost('Use a code instead', signInWithCode, {busy: !!busy['signin-code']})));
    return page(
        'first-run',
        h('div.first-run', {key: 'first-run'}, h('img.lockup.lockup-lg', {
              src: 'brand/orvel-lockup-cream@2x.png',
              srcset: 'brand/orvel-lockup-cream@2x.png 2x, brand/orvel-lockup-cream@3x.png 3x',
              alt: 'ORVEL',
              draggable: 'false',
          }),
          block, TRANSFER_UI ? linkField(true) : null),
        'fill');
}

// A sign-in command's failure is marked, so that an attempt that starts or succeeds later
// takes it away wherever it shows.
function signInAct(key, cmd) {
    act(key, cmd, {}, dropSignInFailure, (text) => {
        ui.localNotice = {kind: 'error', text, signIn: true};
    });
}

function dropSignInFailure() {
    if (ui.localNotice && ui.localNotice.signIn) ui.localNotice = null;
}

function signIn() { signInAct('signin', 'sign_in'); }

function signInWithCode() { signInAct('signin-code', 'sign_in_with_code'); }

function cancelSignIn() { act('cancel-signin', 'cancel_sign_in', {}); }

function signInBlock(withPrompt) {
    const s = view.signing_in;
    if (s && s.flow === 'device') {
        const code = s.user_code || '';
        const copyCodeBtn = outline(
            ui.copied === 'code' ? 'Copied' : 'Copy code', () => copyCode(code), {cls: 'copy-btn'});
        // No browser opened: the page's address is shown to be opened by hand.
        if (s.browser_opened === false) {
            const uri = s.verification_uri || '';
            return [
                h('p.lede', {key: 'line'},
                  'The browser didn\'t open. Open this page in your browser and enter this code:'),
                h('div.verify-uri', {key: 'uri'}, h('span.uri.selectable', {title: uri}, uri),
                  outline(
                      ui.copied === 'address' ? 'Copied' : 'Copy address',
                      () => copyCode(uri, 'address'), {cls: 'copy-btn'})),
                h('div.code.selectable', {key: 'code'}, code),
                h('div.btn-row', {key: 'btns'}, copyCodeBtn, ghost('Cancel', cancelSignIn)),
            ];
        }
        return [
            h('p.lede', {key: 'line'}, 'Enter this code on the page that opened in your browser.'),
            h('div.code.selectable', {key: 'code'}, code),
            h('div.btn-row', {key: 'btns'}, copyCodeBtn, ghost('Cancel', cancelSignIn)),
        ];
    }
    if (s) {
        return [
            h('p.lede', {key: 'line'}, 'Finish signing in in your browser.'),
            h('div.btn-row', {key: 'btns'}, outline('Cancel', cancelSignIn)),
        ];
    }
    if (!withPrompt) return [];
    return [
        h('p.lede', {key: 'line'}, 'Sign in to send files to a review link.'),
        h('div.btn-row', {key: 'btns'}, primary('Sign in', signIn, {busy: !!ui.busy.signin}),
          ghost('Use a code instead', signInWithCode, {busy: !!ui.busy['signin-code']})),
    ];
}

// The application's own clipboard command, for a web view that refuses the page's writes.
const NATIVE_COPY = 'copy_text';

// Copies through the clipboard interface, else through a selected text area, else through the
// application; tells whether any of them worked.
function copyText(text) {
    const fallback = () => {
        const area = document.createElement('textarea');
        area.value = text;
        area.readOnly = true;
        area.style.position = 'fixed';
        area.style.opacity = '0';
        document.body.appendChild(area);
        area.select();
        let ok = false;
        try {
            ok = document.execCommand('copy');
        } catch (e) {
            ok = false;
        }
        area.remove();
        return ok;
    };
    const clip = navigator.clipboard;
    const inPage = clip && typeof clip.writeText === 'function' ?
        clip.writeText(text).then(() => true, () => fallback()) :
        Promise.resolve(fallback());
    return inPage.then((ok) => ok || invoke(NATIVE_COPY, {text}).then(() => true, () => false));
}

let copiedTimer = 0;

// "Copied" shows only when the copy worked; otherwise the text goes where it can be selected.
// `what` is "code" (the default) or "address": the button that reads "Copied".
function copyCode(text, what) {
    const which = what === 'address' ? 'address' : 'code';
    return copyText(text).then((ok) => {
        if (!ok) {
            ui.localNotice = {
                kind: 'info',
                text: 'Couldn\'t copy the ' + which + '. Select it here: ' + text,
                selectable: true,
            };
            rerender();
            return;
        }
        ui.copied = which;
        rerender();
        clearTimeout(copiedTimer);
        copiedTimer = setTimeout(() => {
            ui.copied = false;
            rerender();
        }, 1500);
    });
}



// ---------------------------------------------------------------- transfers, Live data, the
// popover

function shownTransfers() {
    if (!view) return [];
    if (TRANSFER_UI) return view.transfers;
    return view.transfers.filter((t) => t.kind === 'download' || t.kind === 'upload');
}

function isSend(t) { return t.kind !== 'download'; }

function tone(t) {
    switch (t.state) {
        case 'done':
            return 'indigo';
        case 'failed':
            return 'orange';
        case 'paused':
            return 'muted';
        case 'waiting':
            return t.waiting_reason === 'cap' ? 'orange' : 'muted';
        default:
            return 'fg';
    }
}

function fraction(t) {
    if (t.state === 'done' || t.state === 'verifying') return 1;
    if (t.state === 'queued' || !t.bytes_total) return 0;
    return t.bytes_done / t.bytes_total;
}

function percent(done, total) { return total ? Math.floor((done / total) * 100) : 0; }

function liveAnswered(ws) {
    return !!(ws && view && view.live && (!view.workspace_id || view.workspace_id === ws.id));
}

const DRIVE_FAILED = 'The drive didn\'t mount. Restart ORVEL Tundro and try again.';

// The drive's state in words, for the states every surface words alike.
function driveStateText(d) {
    const waiting = d.changes_waiting || 0;
    switch (d.state) {
        case 'mounting':
            return 'Mounting';
        case 'signed_out':
            return 'Signed out · files on this computer still open' +
                (waiting ? ' · ' + plural(waiting, 'change') + ' waiting' : '');
        case 'needs_permission':
            return 'This computer needs your OK before the drive can mount';
        case 'unsupported':
            return 'The Live drive doesn\'t run on this computer';
        case 'error':
            return d.error || DRIVE_FAILED;
        case 'not_installed':
            return 'The Live drive isn\'t in this copy of ORVEL Tundro.';
        default:
            return 'Not mounted';
    }
}

function popDriveText(d) {
    if (d.state === 'mounted') {
        const syncing =
            (view.projects || []).filter((p) => p.live && p.live.state === 'syncing').length;
        return syncing ? 'Mounted · ' + plural(syncing, 'project') + ' syncing' : 'Mounted';
    }
    if (d.state === 'offline') {
        return d.changes_waiting ? 'Offline · ' + d.changes_waiting + ' waiting' : 'Offline';
    }
    return driveStateText(d);
}

const POP_STATE = {
    queued: 'Queued',
    verifying: 'Verifying',
    paused: 'Paused',
    waiting: 'Waiting'
};

function popState(t) {
    if (t.state === 'running') return percent(t.bytes_done, t.bytes_total) + '%';
    return POP_STATE[t.state] || 'Failed';
}

function popTitle(t) {
    return isSend(t) && t.link_title ? t.title + ' → ' + t.link_title : t.title;
}

function popoverSurface() {
    const list = shownTransfers().filter((t) => t.state !== 'done');
    const running = list.some((t) => t.state === 'running' || t.state === 'queued');
    const paused = list.some((t) => t.state === 'paused');
    const drive = view.drive;
    const open = (args) => act('open', 'open_main', args);
    let pause;
    if (running)
        pause = outline('Pause all', () => act('pause-all', 'pause_all', {}));
    else if (paused)
        pause = outline('Resume all', () => act('resume-all', 'resume_all', {}));
    else
        pause = outline('Pause all', null, {disabled: true});
    const more = list.length - 4;
    return h(
        'div.popover', {key: 'popover'},
        signedIn() && liveAnswered(currentWs()) && drive ?
            h('button.pop-drive',
              {key: 'drive', type: 'button', onclick: () => open({place: 'drive'})},
              raw(ICON.drive, 'ico'), h('span.pop-drive-name.truncate', drive.name || 'Live drive'),
              h('span.live-text', h('span.truncate', popDriveText(drive)))) :
            null,
        h('div.pop-list', {key: 'list'},
          list.length ?
              null :
              h('div.pop-empty', TRANSFER_UI ? 'No transfers' : 'No uploads or downloads'),
          list.slice(0, 4).map(
              (t) =>
                  h('button.pop-row',
                    {key: t.id, type: 'button', onclick: () => open({transfer_id: t.id})},
                    h('div.pop-row-top', h('span.truncate', {title: popTitle(t)}, popTitle(t)),
                      h('span.pop-state.tabular', popState(t))),
                    progress(fraction(t), tone(t), 'pop-progress'))),
          more > 0 ? h('div.pop-more.tabular', {key: 'more'},
                       TRANSFER_UI ? plural(more, 'more transfer') : more + ' more') :
                     null),
        h('div.pop-foot', {key: 'foot'}, pause, h('div.spacer'),
          primary('Open ORVEL Tundro', () => open({}))),
        h('button.pop-quit', {key: 'quit', type: 'button', onclick: () => act('quit', 'quit', {})},
          h('span', 'Quit ORVEL Tundro'), h('span.faint', 'Ctrl+Q')));
}


// ---------------------------------------------------------------- review links

const LINK_SIDE = {
    needs_passphrase: 'Needs a passphrase',
    needs_identity: 'Asks who you are',
    needs_code: 'Needs the code',
    ready: 'Ready',
    browser_only: 'Opens in the browser',
    gone: 'Link removed',
    needs_sign_in: 'Needs a sign-in',
    members_only: 'Members only',
};

const BROWSER_ONLY = {
    transfer_off: (studio) =>
        studio + ' turned Tundro off for this link, so it downloads in the browser.',
    watermarked: () =>
        'Downloads on this link are watermarked for each viewer, so they come from the browser.',
    copies_only: () => 'This link shares copies, not originals, so it downloads in the browser.',
    downloads_off: () => 'Downloads are off for this link. You can still watch it in the browser.',
};

const GATE_EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

function formOf(id) {
    if (!ui.forms[id]) {
        ui.forms[id] = {passphrase: '', name: '', email: '', code: '', err: null, errField: null};
    }
    return ui.forms[id];
}

// A passphrase stays in the page only while its link still asks for it.
function forgetPassphrases() {
    for (const id of Object.keys(ui.forms)) {
        const l = linkOf(id);
        if (!l || l.state !== 'needs_passphrase') ui.forms[id].passphrase = '';
    }
}

function openLink() {
    const text = ui.linkText.trim();
    if (text === '' || !view || ui.busy.open) return;
    const before = new Set(view.links.map((l) => l.id));
    ui.pendingUrl = text;
    act('open', 'open_link', {url: text},
        () => {
            ui.linkText = '';
            if (ui.pendingUrl === null) return;
            const link =
                view.links.find((l) => l.url === text) || view.links.find((l) => !before.has(l.id));
            if (link) {
                ui.pendingUrl = null;
                pushTo('link', link.id);
            }
        },
        (err) => {
            ui.pendingUrl = null;
            ui.linkErr = err;
            ui.focus = '#link-input';
        });
}

// The link field: the panel's link bar, or the first-run field (never disabled).
function linkField(firstRun) {
    const err = ui.linkErr;
    return h(
        firstRun ? 'form.fr-link' : 'form.linkbar', {
            key: firstRun ? 'fr-link' : 'linkbar',
            novalidate: true,
            onsubmit: (e) => {
                e.preventDefault();
                openLink();
            },
        },
        h('input.field#link-input', {
            type: 'text',
            value: ui.linkText,
            placeholder: 'Paste a review link',
            'aria-label': 'Review link',
            autocomplete: 'off',
            autocapitalize: 'off',
            spellcheck: 'false',
            disabled: !firstRun && !!ui.busy.open,
            class: err ? 'invalid' : '',
            'aria-invalid': err ? 'true' : null,
            'aria-describedby': err ? 'link-err' : null,
            oninput: (e) => {
                ui.linkText = e.target.value;
                if (ui.linkErr !== null) {
                    ui.linkErr = null;
                    rerender();
                }
            },
        }),
        err ? h('div.field-error#link-err', {role: 'alert'}, err) : null);
}

function linkMeta(l) {
    const parts = [l.studio];
    const f = l.files;
    if (f) {
        const plus = f.truncated ? '+' : '';
        parts.push(
            f.count + plus + (f.count === 1 && !f.truncated ? ' file' : ' files'),
            size(f.bytes) + plus);
    }
    return metaLine(parts);
}

// `at`: the row's place in the activity list and the list's length, for assistive technology.
function linkRow(l, at) {
    const open = () => pushTo('link', l.id);
    const title = l.title || 'Review link';
    const opening = l.state === 'opening';
    const meta = opening ? '' : linkMeta(l);
    const side = opening ? null : LINK_SIDE[l.state] || null;
    return h(
        'div.list-row.link-row', {
            key: 'l:' + l.id,
            role: 'listitem',
            'aria-posinset': String(at.pos),
            'aria-setsize': String(at.size),
            tabindex: '0',
            onclick: open,
            onkeydown: rowKey(open),
        },
        h('div.row-main', h('div.row-title', {title}, title),
          opening ? h('div.skeleton.skel-line', {key: 'skel'}) :
                    h('div.row-meta.tabular', {key: 'meta', title: meta}, meta)),
        side ? h('div.row-side', side) : null);
}

function identityAsk(l) {
    const i = l.identity;
    return i ? {name: !!i.ask_name, email: !!i.ask_email} : {name: true, email: true};
}

function gateField(l, name, label, o, extra) {
    const f = formOf(l.id);
    const bad = f.errField === name && f.err !== null;
    return h(
        'div.form-field', {key: 'ff-' + name},
        h('label.label-caps',
          {for: 'f-' + name
          },
          label),
        h('input.field', {
            id: 'f-' + name,
            type: o.type || 'text',
            value: f[name],
            inputmode: o.inputmode || null,
            autocomplete: o.autocomplete || 'off',
            autocapitalize: 'off',
            spellcheck: 'false',
            'data-autofocus': o.autofocus ? true : null,
            class: bad ? 'invalid' : '',
            'aria-invalid': bad ? 'true' : null,
            'aria-describedby': bad ? 'e-' + name : null,
            oninput: (e) => {
                f[name] = e.target.value;
                if (f.errField === name && f.err !== null) {
                    f.err = null;
                    f.errField = null;
                    rerender();
                }
            },
        }),
        bad ? h('div.field-error', {id: 'e-' + name, role: 'alert'}, f.err) : null, extra || null);
}

function gateForm(l) {
    const f = formOf(l.id);
    const studio = l.studio || 'The studio';
    let lede;
    const fields = [];
    if (l.state === 'needs_passphrase') {
        lede = studio + ' protected this link.';
        fields.push(gateField(l, 'passphrase', 'Passphrase', {type: 'password', autofocus: true}));
    } else if (l.state === 'needs_identity') {
        const ask = identityAsk(l);
        lede = studio + ' asks who\'s downloading.';
        if (ask.name) {
            fields.push(gateField(l, 'name', 'Name', {autocomplete: 'name', autofocus: true}));
        }
        if (ask.email) {
            fields.push(gateField(
                l, 'email', 'Email', {type: 'email', autocomplete: 'email', autofocus: !ask.name}));
        }
    } else {
        const address = l.code_sent_to || f.email.trim();
        lede = address ? 'We sent a code to ' + address + '.' : 'We sent a code to your email.';
        fields.push(gateField(
            l, 'code', 'Code',
            {inputmode: 'numeric', autocomplete: 'one-time-code', autofocus: true},
            ghost('Send a new code', () => resendCode(l), {
                cls: 'flush-left',
                busy: !!ui.busy['resend-' + l.id],
            })));
    }
    return h(
        'form.link-form#link-form', {
            key: 'form',
            novalidate: true,
            onsubmit: (e) => {
                e.preventDefault();
                submitLinkForm(l.id);
            },
        },
        h('p.lede', {key: 'lede'}, lede), fields);
}

function fieldErr(id, field, text, local) {
    const f = formOf(id);
    f.err = text;
    f.errField = field;
    ui.focus = '#f-' + field;
    if (local) rerender();
}

function submitLinkForm(id) {
    const l = linkOf(id);
    if (!l) return;
    const f = formOf(id);
    f.err = null;
    f.errField = null;
    const key = 'form-' + id;
    if (l.state === 'needs_passphrase') {
        if (f.passphrase === '') {
            fieldErr(id, 'passphrase', 'That passphrase didn\'t work.', true);
            return;
        }
        act(key, 'link_passphrase', {link_id: id, passphrase: f.passphrase}, null,
            (t) => fieldErr(id, 'passphrase', t));
    } else if (l.state === 'needs_identity') {
        const ask = identityAsk(l);
        const name = f.name.trim();
        const email = f.email.trim();
        if (ask.name && name === '') {
            fieldErr(id, 'name', 'Enter your name.', true);
            return;
        }
        if (ask.email && !GATE_EMAIL_RE.test(email)) {
            fieldErr(id, 'email', 'Enter a valid email.', true);
            return;
        }
        act(key, 'link_identify',
            {link_id: id, name: ask.name ? name : '', email: ask.email ? email : ''}, null,
            (t) => fieldErr(id, ask.email ? 'email' : 'name', t));
    } else if (l.state === 'needs_code') {
        const code = f.code.trim();
        if (code === '') {
            fieldErr(id, 'code', 'That code didn\'t work.', true);
            return;
        }
        act(key, 'link_verify_code', {link_id: id, code}, null, (t) => {
            f.code = '';
            fieldErr(id, 'code', t);
        });
    } else {
        rerender();
    }
}

function resendCode(l) {
    const f = formOf(l.id);
    f.err = null;
    f.errField = null;
    f.code = '';
    rerender();
    act('resend-' + l.id, 'link_identify',
        {link_id: l.id, name: f.name.trim(), email: (l.code_sent_to || f.email).trim()}, () => {
            ui.focus = '#f-code';
        }, (t) => fieldErr(l.id, 'code', t));
}

function forgetLink(l) {
    act('forget-' + l.id, 'forget_link', {link_id: l.id}, () => {
        delete ui.forms[l.id];
        delete ui.folders[l.id];
        ui.push = null;
    });
}

function linkFolder(l) { return ui.folders[l.id] || view.settings.default_folder || null; }

function changeLinkFolder(l) {
    chooseFolder().then((path) => {
        if (!path) return;
        ui.folders[l.id] = path;
        rerender();
    });
}

function downloadAll(l) {
    const run = (folder) => act('dl-' + l.id, 'download_all', {link_id: l.id, folder});
    const folder = linkFolder(l);
    if (folder) {
        run(folder);
        return;
    }
    chooseFolder().then((path) => {
        if (path) run(path);
    });
}

function linkScreen(l) {
    const id = l.id;
    const busy = ui.busy;
    const title = l.title || 'Review link';
    const key = 'link:' + id + ':' + l.state;
    const head = h('div.head', {key: 'head'}, h('h1.title', {title}, title));
    const lede = (text) => h('p.lede', {key: 'lede'}, text);
    const remove = (filled) => filled ?
        primary('Remove', () => forgetLink(l), {busy: !!busy['forget-' + id]}) :
        ghost('Remove', () => forgetLink(l), {cls: 'flush-left', busy: !!busy['forget-' + id]});
    const studioRow = kv('Studio', l.studio, null, {key: 'studio'});
    switch (l.state) {
        case 'opening':
            return screen(key, [
                h('div.head', {key: 'head'}, h('div.skeleton.sk-title')),
                h('div.kvs', {key: 'kvs', 'aria-busy': 'true'},
                  [0, 1, 2].map(
                      (i) =>
                          h('div.kv', {key: 's' + i}, h('span.skeleton.sk-label'),
                            h('span.skeleton.sk-value')))),
            ]);
        case 'needs_passphrase':
        case 'needs_identity':
        case 'needs_code': {
            const label = l.state === 'needs_passphrase' ? 'Open' :
                l.state === 'needs_identity'             ? 'Continue' :
                                                           'Verify';
            return screen(key, [head, gateForm(l)], footer(remove(false), primary(label, null, {
                                                               type: 'submit',
                                                               form: 'link-form',
                                                               busy: !!busy['form-' + id]
                                                           })));
        }
        case 'ready': {
            const folder = linkFolder(l);
            const f = l.files;
            const plus = f && f.truncated ? '+' : '';
            const filesText = f ? f.count + plus + ' · ' + size(f.bytes) + plus : '';
            return screen(
                key,
                [
                    head,
                    h('div.kvs', {key: 'kvs'}, studioRow,
                      kv('Files', filesText, null, {key: 'files'}),
                      kv('Save to', folder ? basename(folder) : 'Ask each time',
                         outline('Change', () => changeLinkFolder(l)),
                         {key: 'saveto', title: folder || 'Ask each time'})),
                ],
                footer(
                    remove(false),
                    primary('Download all', () => downloadAll(l), {busy: !!busy['dl-' + id]})));
        }
        case 'browser_only': {
            const why = BROWSER_ONLY[l.browser_only_reason];
            const text =
                why ? why(l.studio || 'The studio') : 'This link downloads in the browser.';
            return screen(
                key, [head, h('div.kvs', {key: 'kvs'}, studioRow), lede(text)],
                footer(
                    remove(false),
                    primary(
                        'Open in browser',
                        () => act('browser-' + id, 'open_in_browser', {link_id: id}),
                        {busy: !!busy['browser-' + id]})));
        }
        case 'needs_sign_in':
            if (view.signing_in) {
                return screen(
                    key + ':signing', [head, h('div.pad', {key: 'signing'}, signInBlock(false))],
                    footer(remove(false), null));
            }
            return screen(
                key, [head, lede('Sign in to open this.')],
                footer(remove(false), primary('Sign in', signIn, {busy: !!busy.signin})));
        case 'members_only':
            return screen(
                key,
                [head, lede('Only people in ' + (l.studio || 'the studio') + ' can open this.')],
                footer(null, remove(true)));
        default:
            return screen(
                key, [head, lede('This link was removed or has expired.')],
                footer(null, remove(true)));
    }
}

// ---------------------------------------------------------------- sending

const MAX_TO = 10;
const EMAIL_RE = /^[^\s@,;<>]+@[^\s@,;<>]+\.[^\s@,;<>]+$/;

const REFUSAL = {
    transfer_cap_reached: (name) => name + ' reached this month\'s Tundro limit',
    storage_full: (name) => name + ' is out of storage',
};

function emptyPicker() { return {target: null, query: '', open: false, active: -1}; }

function emptyTo() { return {chips: [], query: '', open: false, active: -1, err: null}; }

function syncSend(force) {
    if (!TRANSFER_UI || ui.surface !== 'window' || !view || !view.account) return;
    if (!((ui.panelOpen && ui.place === 'send') || ui.main === 'watch')) return;
    const ws = currentWs();
    if (!ws) return;
    const id = ws.id;
    for (const [cmd, map] of [
             ['send_status', ui.status], ['send_targets', ui.targets],
             ['send_people', ui.people]]) {
        const key = cmd + '-' + id;
        if ((!force && id in map) || ui.busy[key]) continue;
        ui.busy[key] = true;
        if (!(id in map)) map[id] = null;
        invoke(cmd, {workspace_id: id})
            .then(
                (a) => {
                    const got = a !== null && typeof a === 'object';
                    if (cmd === 'send_targets')
                        map[id] = got && Array.isArray(a.projects) ? a : {projects: []};
                    else
                        map[id] = got ? a : null;
                },
                () => {})
            .then(() => {
                delete ui.busy[key];
                if (cmd === 'send_people') dropPublicTarget();
                rerender();
            });
    }
}

function stage(paths) {
    const have = new Set(ui.staged.map((s) => s.path));
    const fresh = [];
    for (const p of paths || []) {
        if (typeof p !== 'string' || p === '' || have.has(p)) continue;
        have.add(p);
        fresh.push(p);
    }
    if (!fresh.length) return;
    for (const p of fresh)
        ui.staged.push({path: p, name: basename(p), is_dir: null, files: null, bytes: null});
    const t = ui.sendTo.target;
    if (ui.newLinkTitle === '' && t && t.kind === 'project') ui.newLinkTitle = defaultLinkName();
    rerender();
    invoke('describe_paths', {paths: fresh}).then((list) => {
        if (!Array.isArray(list)) return;
        for (const d of list) {
            const it = d && ui.staged.find((s) => s.path === d.path);
            if (!it) continue;
            if (d.name) it.name = d.name;
            it.is_dir = !!d.is_dir;
            it.files = d.files;
            it.bytes = d.bytes;
        }
        rerender();
    }, () => {});
}

function chooseFiles() {
    invoke('choose_files', {})
        .then(
            (list) => {
                if (Array.isArray(list)) stage(list);
            },
            (e) => {
                setLocalNotice('error', errText(e));
                rerender();
            });
}

function defaultLinkName() {
    const it = ui.staged.find((s) => s.is_dir) || ui.staged[0];
    if (!it) return '';
    return it.is_dir ? it.name : stripExt(it.name);
}

function stagedBytes() {
    return ui.staged.reduce((sum, s) => sum + (known(s.bytes) ? s.bytes : 0), 0);
}

function peopleData() {
    const ws = currentWs();
    return (ws && ui.people[ws.id]) || null;
}

function outsideAllowed() {
    const p = peopleData();
    return !p || p.outside_allowed !== false;
}

function orgName() {
    const p = peopleData();
    const ws = currentWs();
    return (p && p.org_name) || (ws && ws.name) || '';
}

function teammateByEmail(address) {
    const p = peopleData();
    if (!p || !Array.isArray(p.people)) return null;
    const a = String(address).toLowerCase();
    return p.people.find((x) => String(x.email).toLowerCase() === a) || null;
}

function resolveChip(c) {
    if (c.kind !== 'email') return c;
    const p = teammateByEmail(c.email);
    return p ? {kind: 'person', id: p.id, name: p.name, email: p.email} : c;
}

function toChips() { return ui.to.chips.map(resolveChip); }

function chipKey(c) { return c.kind === 'person' ? 'p:' + c.id : 'e:' + c.email.toLowerCase(); }

function isSelf(address) {
    const a = view && view.account;
    return !!a && String(address).trim().toLowerCase() === String(a.email).trim().toLowerCase();
}

function isRefused(c) { return c.kind === 'email' && !outsideAllowed() && !isSelf(c.email); }

function addChip(chip) {
    const t = ui.to;
    const key = chipKey(resolveChip(chip));
    if (toChips().some((c) => chipKey(c) === key)) {
        t.query = '';
        t.err = null;
        return true;
    }
    if (t.chips.length >= MAX_TO) {
        t.err = 'Up to 10 people.';
        return false;
    }
    t.chips.push(chip);
    t.query = '';
    t.err = null;
    t.active = -1;
    return true;
}

function chipTyped() {
    const text = ui.to.query.trim().replace(/[,;]+$/, '').trim();
    if (!EMAIL_RE.test(text)) return false;
    addChip({kind: 'email', email: text});
    return true;
}

function removeChip(i) {
    ui.to.chips.splice(i, 1);
    ui.to.err = null;
    ui.focus = '#send-to';
    rerender();
}

function toSuggestions() {
    const p = peopleData();
    const q = ui.to.query.trim().toLowerCase();
    if (!p || !Array.isArray(p.people) || q === '') return [];
    const taken = new Set(toChips().map(chipKey));
    const free = p.people.filter((x) => !taken.has('p:' + x.id));
    const byName = free.filter((x) => {
        const n = String(x.name || '').toLowerCase();
        return n.startsWith(q) || n.split(/\s+/).some((w) => w.startsWith(q));
    });
    const rest =
        free.filter((x) => !byName.includes(x) && String(x.email).toLowerCase().startsWith(q));
    return byName.concat(rest);
}

function firstWord(s) { return String(s || '').trim().split(/\s+/)[0] || ''; }

function sendLabel() {
    const chips = toChips();
    if (!chips.length) return 'Send';
    const c = chips[0];
    const first = c.kind === 'person' ? firstWord(c.name) || firstWord(c.email) : c.email;
    if (chips.length === 1) return 'Send to ' + first;
    if (chips.length === 2) return 'Send to ' + first + ' and 1 other';
    return 'Send to ' + chips.length + ' people';
}

function linkAllowed(link) { return outsideAllowed() || !!link.members_only; }

function dropPublicTarget() {
    const t = ui.sendTo.target;
    if (t && t.kind === 'link' && !t.members_only && !outsideAllowed()) ui.sendTo = emptyPicker();
}

function doSend() {
    const t = ui.sendTo.target;
    const chips = toChips();
    if (!ui.staged.length || !t || chips.some(isRefused)) return;
    const args = {paths: ui.staged.map((s) => s.path)};
    if (t.kind === 'link') {
        args.link_id = t.id;
    } else {
        args.project_id = t.id;
        args.new_link_title = ui.newLinkTitle.trim() || defaultLinkName();
    }
    if (chips.length)
        args.to = chips.map((c) => c.kind === 'person' ? {user_id: c.id} : {email: c.email});
    act('send', 'send', args, () => {
        ui.staged = [];
        ui.sendTo = emptyPicker();
        ui.to = emptyTo();
        ui.newLinkTitle = '';
        go('transfers');
    });
}

function targetOptions(filter, linksOnly) {
    const ws = currentWs();
    const tg = ws && ui.targets[ws.id];
    if (!tg || !Array.isArray(tg.projects)) return [];
    const q = filter.trim().toLowerCase();
    const match = (s) => q === '' || String(s || '').toLowerCase().includes(q);
    const out = [];
    for (const p of tg.projects) {
        for (const l of p.links || []) {
            if (!match(l.title) && !match(p.name)) continue;
            if (!linksOnly && !linkAllowed(l)) continue;
            out.push({
                kind: 'link',
                id: l.id,
                title: l.title,
                project: p.name,
                off: l.transfer_on === false,
                members_only: !!l.members_only,
            });
        }
    }
    if (!linksOnly) {
        for (const p of tg.projects)
            if (match(p.name)) out.push({kind: 'project', id: p.id, name: p.name});
    }
    return out;
}

// An inline type-to-search field over the workspace's links (and, for a send, its projects).
function targetCombo(st, id, linksOnly, onPick, o) {
    const opts = o || EMPTY;
    if (st.target) {
        const text = st.target.kind === 'link' ? st.target.title : 'New link in ' + st.target.name;
        const clear = () => {
            st.target = null;
            st.query = '';
            st.open = true;
            st.active = -1;
            ui.focus = '#' + id;
            rerender();
        };
        return h(
            'div.control.combo', {key: 'combo-' + id}, h('input.field.has-clear', {
                id,
                type: 'text',
                readOnly: true,
                value: text,
                title: text,
                'aria-label': opts.label || null,
                onkeydown: (e) => {
                    if (e.key !== 'Backspace' && e.key !== 'Delete') return;
                    e.preventDefault();
                    clear();
                },
            }),
            iconBtn('x', 'Clear', clear, 'clear'));
    }
    // Worked out again in the key handler: keys may come faster than redraws.
    const current = () => {
        const options = targetOptions(st.query, linksOnly);
        const pickable = options.filter((x) => !x.off);
        const cur = options[st.active];
        return {options, pickable, hi: cur && !cur.off ? cur : pickable[0] || null};
    };
    const {options, hi} = current();
    const pick = (opt) => {
        st.target = opt;
        st.open = false;
        st.query = '';
        st.active = -1;
        if (onPick) onPick(opt);
        rerender();
    };
    if (st.open && opts.revealList && !ui.reveal) ui.reveal = '#' + id + '-list';
    return h(
        'div.control.combo', {key: 'combo-' + id}, h('input.field', {
            id,
            type: 'text',
            readOnly: false,
            value: st.query,
            placeholder: opts.placeholder || 'Search projects and links',
            'aria-label': opts.label || null,
            role: 'combobox',
            'aria-expanded': st.open ? 'true' : 'false',
            'aria-controls': id + '-list',
            'aria-autocomplete': 'list',
            autocomplete: 'off',
            spellcheck: 'false',
            onfocus: () => {
                st.open = true;
                rerender();
            },
            onblur: () => {
                st.open = false;
                rerender();
            },
            oninput: (e) => {
                st.query = e.target.value;
                st.open = true;
                st.active = -1;
                rerender();
            },
            onkeydown: (e) => {
                const {options, pickable, hi} = current();
                if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && pickable.length) {
                    e.preventDefault();
                    const n = pickable.length;
                    const at = hi ? pickable.indexOf(hi) : -1;
                    const next = at < 0 ? (e.key === 'ArrowDown' ? 0 : n - 1) :
                                          (at + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
                    st.open = true;
                    st.active = options.indexOf(pickable[next]);
                    rerender();
                } else if (e.key === 'Enter') {
                    e.preventDefault();
                    if (st.open && hi) pick(hi);
                } else if (e.key === 'Escape' && st.open) {
                    e.preventDefault();
                    e.stopPropagation();
                    st.open = false;
                    rerender();
                }
            },
        }),
        st.open ?
            h('div.suggest', {key: 'list', id: id + '-list', role: 'listbox'},
              options.length ? options.map((opt, i) => {
                  const on = opt === hi;
                  return h(
                      'div.opt', {
                          key: opt.kind + ':' + opt.id,
                          role: 'option',
                          class: on ? 'active' : '',
                          'aria-selected': on ? 'true' : null,
                          'aria-disabled': opt.off ? 'true' : null,
                          title: opt.off ?
                              'Tundro is off on this link. Turn it on in the share sheet in ORVEL.' :
                              null,
                          onmousedown: (e) => {
                              e.preventDefault();
                              if (!opt.off) pick(opt);
                          },
                          onmouseover: () => {
                              if (!opt.off && st.active !== i) {
                                  st.active = i;
                                  rerender();
                              }
                          },
                      },
                      opt.kind === 'link' ?
                          [
                              h('span.opt-title', opt.title),
                              opt.off ? h('span.pill', 'Tundro off') :
                                        h('span.opt-sub', opt.project),
                          ] :
                          h('span.opt-title', 'New link in ' + opt.name));
              }) :
                               h('div.opt-empty', 'No projects or links match.')) :
            null);
}

function toRow() {
    const t = ui.to;
    const chips = toChips();
    // Worked out again in the key handler: keys may come faster than redraws.
    const current = () => {
        const sugg = t.open ? toSuggestions() : [];
        return {sugg, hi: sugg.length ? Math.max(0, Math.min(t.active, sugg.length - 1)) : -1};
    };
    const {sugg, hi} = current();
    const listOpen = t.open && sugg.length > 0;
    const focusInput = () => {
        const el = document.getElementById('send-to');
        if (el) el.focus();
    };
    const addPerson = (p) => {
        addChip({kind: 'person', id: p.id, name: p.name, email: p.email});
        const el = document.getElementById('send-to');
        if (el) el.value = t.query;
        rerender();
    };
    const chipRecs = chips.map((c, i) => {
        const label = c.kind === 'person' ? c.name || c.email : c.email;
        const refused = isRefused(c);
        return h(
            'span.chip', {
                key: chipKey(c),
                class: refused ? 'refused' : '',
                title: refused          ? orgName() + ' doesn\'t send outside the team.' :
                    c.kind === 'person' ? c.email :
                                          null,
            },
            h('span.chip-label', label),
            h('button.chip-x', {
                type: 'button',
                tabindex: '-1',
                title: 'Remove',
                'aria-label': 'Remove ' + label,
                onmousedown: (e) => e.preventDefault(),
                onclick: (e) => {
                    e.stopPropagation();
                    removeChip(i);
                },
            },
              raw(ICON.x, 'ico')));
    });
    const input = h('input.chip-input#send-to', {
        type: 'text',
        value: t.query,
        placeholder: chips.length ? null : 'Name or email',
        role: 'combobox',
        'aria-label': 'To',
        'aria-expanded': listOpen ? 'true' : 'false',
        'aria-controls': 'send-to-list',
        'aria-describedby': t.err ? 'to-err' : null,
        autocomplete: 'off',
        spellcheck: 'false',
        style: {'min-width': chips.length ? 'min(100%, ' + (t.query.length + 3) + 'ch)' : '100%'},
        onfocus: () => {
            t.open = true;
            rerender();
        },
        onblur: (e) => {
            t.open = false;
            if (chipTyped()) e.target.value = t.query;
            rerender();
        },
        oninput: (e) => {
            t.query = e.target.value;
            t.open = true;
            t.active = 0;
            t.err = null;
            rerender();
        },
        onkeydown: (e) => {
            const k = e.key;
            const {sugg, hi} = current();
            const listOpen = t.open && sugg.length > 0;
            // A chip made here empties the field at once, before the next key lands in it.
            const typed = () => {
                if (!chipTyped()) return false;
                e.target.value = t.query;
                rerender();
                return true;
            };
            if ((k === 'ArrowDown' || k === 'ArrowUp') && sugg.length) {
                e.preventDefault();
                const n = sugg.length;
                t.active = (hi + (k === 'ArrowDown' ? 1 : n - 1)) % n;
                rerender();
            } else if (k === 'Enter') {
                e.preventDefault();
                if (!typed() && listOpen) addPerson(sugg[hi]);
            } else if (k === ',' || k === ';') {
                e.preventDefault();
                typed();
            } else if (k === ' ') {
                if (EMAIL_RE.test(t.query.trim())) {
                    e.preventDefault();
                    typed();
                }
            } else if (k === 'Backspace') {
                if (e.target.value === '' && t.chips.length) {
                    e.preventDefault();
                    t.chips.pop();
                    t.err = null;
                    rerender();
                }
            } else if (k === 'Escape' && t.open) {
                e.preventDefault();
                e.stopPropagation();
                t.open = false;
                rerender();
            }
        },
        onpaste: (e) => {
            const text = (e.clipboardData && e.clipboardData.getData('text/plain')) || '';
            const parts = text.split(/[\s,;]+/).filter((x) => x !== '');
            const bare = (x) => x.replace(/^</, '').replace(/>$/, '');
            if (!parts.length || (parts.length === 1 && !EMAIL_RE.test(bare(parts[0])))) return;
            e.preventDefault();
            e.stopPropagation();
            const left = [];
            for (const part of parts) {
                const a = bare(part);
                if (!EMAIL_RE.test(a) || !addChip({kind: 'email', email: a})) left.push(part);
            }
            t.query = left.join(' ');
            e.target.value = t.query;
            t.open = true;
            rerender();
        },
    });
    return h(
        'div.inline-row.to-row', {key: 'to'},
        h('label.label-caps',
          {for: 'send-to'
          },
          'To'),
        h('div.control.combo',
          h('div.field.chip-field', {
              class: t.err ? 'invalid' : '',
              onmousedown: (e) => {
                  if (e.target !== e.currentTarget) return;
                  e.preventDefault();
                  focusInput();
              },
          },
            chipRecs, input),
          listOpen ? h('div.suggest#send-to-list', {key: 'list', role: 'listbox'},
                       sugg.map(
                           (p, i) =>
                               h('div.opt.person-opt', {
                                   key: p.id,
                                   role: 'option',
                                   class: i === hi ? 'active' : '',
                                   'aria-selected': i === hi ? 'true' : null,
                                   onmousedown: (e) => {
                                       e.preventDefault();
                                       addPerson(p);
                                   },
                                   onmouseover: () => {
                                       if (t.active !== i) {
                                           t.active = i;
                                           rerender();
                                       }
                                   },
                               },
                                 h('span.opt-title', p.name || p.email),
                                 p.name ? h('span.opt-email', p.email) : null,
                                 p.role === 'viewer' ? h('span.pill', 'Viewer') : null))) :
                     null,
          t.err ? h('div.field-error#to-err', {key: 'err', role: 'alert'}, t.err) : null,
          outsideAllowed() ? null :
                             h('div.field-note', {key: 'note'},
                               'Only people in ' + orgName() + ' can open this.')));
}

function stagedMeta(it) {
    if (it.is_dir) {
        return metaLine(
            [known(it.files) ? files(it.files) : '', known(it.bytes) ? size(it.bytes) : '']);
    }
    return known(it.bytes) ? size(it.bytes) : '';
}

function unstage(path) {
    ui.staged = ui.staged.filter((s) => s.path !== path);
    rerender();
}

function stagedBlock() {
    if (!ui.staged.length) {
        return h(
            'div.dropzone', {key: 'drop', class: ui.dragOver ? 'over' : ''},
            h('p', ui.dragOver ? 'Drop to add' : 'Drop files or a folder'),
            outline('Choose files', chooseFiles));
    }
    return h(
        'div.staged', {key: 'staged'},
        ui.staged.map(
            (it) =>
                h('div.staged-row', {key: it.path, title: it.path}, h('span.staged-name', it.name),
                  h('span.staged-meta.tabular', stagedMeta(it)),
                  iconBtn('x', 'Remove', () => unstage(it.path)))),
        h('div.staged-actions', {key: 'actions'},
          ghost('Add more', chooseFiles, {cls: 'flush-left'}), h('div.spacer'),
          ghost('Clear', () => {
              ui.staged = [];
              rerender();
          })));
}

function sendFooter(ws) {
    const st = ui.status[ws.id] || null;
    const refusal = st && REFUSAL[st.reason];
    const t = ui.sendTo.target;
    const chips = toChips();
    let fact = null;
    let over = false;
    if (refusal) {
        const text = refusal(ws.name);
        fact = h('div.fact', {key: 'fact'}, alertMark(), h('span.fact-text', {title: text}, text));
    } else if (st && st.cap_bytes > 0) {
        const used = num(st.used_bytes);
        const left = Math.max(0, st.cap_bytes - used);
        if (stagedBytes() > left) {
            over = true;
            fact =
                h('div.fact',
                  {key: 'fact', title: size(used) + ' of ' + size(st.cap_bytes, true) + ' used'},
                  alertMark(),
                  h('span.fact-text.tabular',
                    'Only ' + size(left, true) + ' of Tundro left this month'));
        } else {
            fact =
                h('div.fact', {key: 'fact'},
                  h('span.fact-text.tabular',
                    size(used) + ' of ' + size(st.cap_bytes, true) + ' this month'));
        }
    }
    if (refusal) return footer(fact, null);
    const ready = ui.staged.length > 0 && !!t &&
        (t.kind === 'link' || ui.newLinkTitle.trim() !== '') && !chips.some(isRefused);
    const label = sendLabel();
    return footer(fact, primary(h('span.btn-label', label), doSend, {
                      cls: 'send-btn',
                      title: label,
                      busy: !!ui.busy.send,
                      disabled: over || !ready,
                  }));
}

function sendScreen() {
    if (!signedIn()) return screen('send:out', h('div.pad', {key: 'signin'}, signInBlock(true)));
    const ws = currentWs();
    if (!ws) return screen('send:none', null);
    const t = ui.sendTo.target;
    return screen(
        'send:' + ws.id,
        h('div.send-body', {key: 'send-body'}, stagedBlock(), toRow(),
          h('div.inline-row', {key: 'in'},
            h('label.label-caps',
              {for: 'send-target'
              },
              'In'),
            targetCombo(
                ui.sendTo, 'send-target', false,
                (opt) => {
                    if (opt.kind !== 'project') return;
                    ui.newLinkTitle = defaultLinkName();
                    ui.focus = '#new-link-title';
                })),
          t && t.kind === 'project' ? h('div.inline-row', {key: 'name'},
                                        h('label.label-caps',
                                          {for: 'new-link-title'
                                          },
                                          'Link name'),
                                        h('div.control', h('input.field#new-link-title', {
                                              type: 'text',
                                              value: ui.newLinkTitle,
                                              autocomplete: 'off',
                                              spellcheck: 'false',
                                              oninput: (e) => {
                                                  ui.newLinkTitle = e.target.value;
                                                  rerender();
                                              },
                                              onkeydown: (e) => {
                                                  if (e.key !== 'Enter') return;
                                                  e.preventDefault();
                                                  doSend();
                                              },
                                          }))) :
                                      null),
        sendFooter(ws));
}

// ---------------------------------------------------------------- watch folders

function addWatch() {
    chooseFolder().then((path) => {
        if (!path) return;
        ui.watchAdd = {path, target: null, query: '', open: false, active: -1};
        ui.focus = '#watch-target';
        ui.reveal = '.watch-add';
        rerender();
    });
}

function confirmWatch() {
    const a = ui.watchAdd;
    if (!a || !a.target) return;
    act('watch', 'add_watch_folder', {path: a.path, review_link_id: a.target.id}, () => {
        if (ui.watchAdd === a) ui.watchAdd = null;
    });
}

function watchPill(w) {
    const name = basename(w.path);
    if (w.pending_confirm) return tonePill('Waiting for you', null);
    if (w.state === 'missing') {
        return tonePill(
            'Can\'t find ' + name + '. It was moved or disconnected.', null, {title: w.path});
    }
    if (w.error) {
        return tonePill(
            w.error.startsWith('Can\'t find ') ? 'Can\'t find folder' : 'Paused', 'orange');
    }
    if (w.state === 'cap') return tonePill('Paused at the Tundro limit', 'orange');
    if (w.state === 'paused') return tonePill('Paused · ' + w.sent_count + ' sent', null);
    let text = 'Watching';
    if (w.pending_count > 0)
        text = 'Watching · ' + w.pending_count + ' waiting to finish';
    else if (w.sent_count > 0)
        text = 'Watching · ' + w.sent_count + ' sent';
    return tonePill(text, 'green');
}

function watchRow(w) {
    const busy = (k) => !!ui.busy[k + '-' + w.id];
    const pending = !!w.pending_confirm;
    const second = w.error && !pending && w.state !== 'missing' ?
        h('div.row-meta', {key: 'err', title: w.error}, w.error) :
        h('div.row-meta', {key: 'to', title: w.link_title}, '→ ' + w.link_title);
    let toggle = h('span.icon-spacer', {key: 'spacer'});
    if (!pending && w.state === 'watching') {
        toggle = iconBtn(
            'pause', 'Pause', () => act('wp-' + w.id, 'pause_watch_folder', {id: w.id}), '',
            busy('wp'));
    } else if (!pending && w.state === 'paused') {
        toggle = iconBtn(
            'play', 'Resume', () => act('wr-' + w.id, 'resume_watch_folder', {id: w.id}), '',
            busy('wr'));
    }
    return h(
        'div.watch-row', {key: 'w:' + w.id},
        h('div.watch-main', h('div.row-title', {title: w.path}, basename(w.path)), second),
        h('div.watch-state.tabular', watchPill(w)),
        h('div.watch-buttons', toggle,
          iconBtn(
              'x', 'Stop watching', () => act('wx-' + w.id, 'remove_watch_folder', {id: w.id}), '',
              busy('wx'))));
}

function watchConfirm(w) {
    const listed = w.pending_confirm || [];
    const n = Math.max(listed.length, w.pending_count);
    const lede = basename(w.path) + ' already has ' + files(n) + '. Send ' +
        (n === 1 ? 'it' : 'them') + ' to ' + w.link_title + '?';
    return h(
        'div.watch-confirm', {key: 'wc:' + w.id}, h('p.lede', lede),
        listed.map(
            (f) =>
                h('div.staged-row.static', {key: f.path, title: f.path},
                  h('span.staged-name', f.path), h('span.staged-meta.tabular', size(f.size)))),
        h('div.btn-row',
          ghost('Stop watching', () => act('wx-' + w.id, 'remove_watch_folder', {id: w.id}), {
              busy: !!ui.busy['wx-' + w.id],
          }),
          primary('Send these', () => act('wc-' + w.id, 'confirm_watch_folder', {id: w.id}), {
              busy: !!ui.busy['wc-' + w.id],
          })));
}

function watchAddBlock() {
    const a = ui.watchAdd;
    const name = basename(a.path);
    return h(
        'div.watch-add', {key: 'watch-add'}, h('div.row-title', {title: a.path}, name),
        h('div.inline-row', targetCombo(a, 'watch-target', true, null, {
              placeholder: 'Pick a link for ' + name,
              label: 'Link for ' + name,
              revealList: true,
          })),
        h('div.btn-row', ghost('Cancel', () => {
              ui.watchAdd = null;
              rerender();
          }), outline('Watch', confirmWatch, {disabled: !a.target, busy: !!ui.busy.watch})));
}

function watchPage() {
    const list = view.watch_folders || [];
    if (!list.length && !ui.watchAdd) {
        return h(
            'div.page.scroll.fill', {key: 'watch:empty'},
            empty('Folders you watch send each finished render to a review link.'));
    }
    const ordered =
        list.filter((w) => w.pending_confirm).concat(list.filter((w) => !w.pending_confirm));
    return h(
        'div.page.scroll', {key: 'watch'},
        h('div.page-col.wide', {key: 'col'},
          ordered.map((w) => [watchRow(w), w.pending_confirm ? watchConfirm(w) : null]),
          ui.watchAdd ? watchAddBlock() : null));
}

// ---------------------------------------------------------------- the activity list

const WAITING = TRANSFER_UI ? {
    offline: 'Waiting for a connection',
    grant: 'Reconnecting to the link',
    cap: 'Paused at the Tundro limit',
    sign_in: 'Sign in to keep going',
} :
                              {
                                  offline: 'Waiting for a connection',
                                  grant: 'Reconnecting',
                                  cap: 'Paused at the limit',
                                  sign_in: 'Sign in to keep going',
                              };

function sentWord(t) { return t.kind === 'upload' ? 'Uploaded ' : 'Sent '; }

function bytesText(t) {
    return t.state === 'done' || !t.bytes_done ? size(t.bytes_total) :
                                                 part(t.bytes_done, t.bytes_total);
}

function linkTitleOf(t) { return t.link_title || basename(t.destination) || ''; }

function recipients(t) { return isSend(t) && Array.isArray(t.to) ? t.to : []; }

function toText(t) { return recipients(t).map((r) => r.name || r.email).join(', '); }

function emailError(t) {
    if (!isSend(t) || t.state !== 'done' || recipients(t).length === 0) return null;
    return t.error || null;
}

function rowState(t) {
    const n = t.files_total;
    switch (t.state) {
        case 'queued':
            return 'Queued';
        case 'running':
            return isSend(t) ? sentWord(t) + t.files_done + ' of ' + n :
                               'Verified ' + t.files_verified + ' of ' + n;
        case 'verifying':
            return 'Verifying ' + t.files_verified + ' of ' + n;
        case 'paused':
            return 'Paused';
        case 'waiting':
            return WAITING[t.waiting_reason] || WAITING.offline;
        case 'done':
            if (isSend(t)) return sentWord(t) + t.files_done + ' of ' + n;
            return 'Verified ' + t.files_verified + ' of ' + n +
                (t.files_unchecked ? ' · ' + t.files_unchecked + ' not checked' : '');
        case 'failed':
            if (t.files_failed) return t.files_failed + ' failed';
            return t.error ? fragment(t.error) : 'Failed';
        default:
            return '';
    }
}

function tAct(cmd, t) { return act(cmd + '-' + t.id, cmd, {transfer_id: t.id}); }

function retryEmails(t) { return act('retry_emails-' + t.id, 'retry_emails', {transfer_id: t.id}); }

function reveal(path) { return act('reveal', 'reveal', {path}); }

function rowButton(t) {
    const busy = (k) => !!ui.busy[k + '-' + t.id];
    switch (t.state) {
        case 'queued':
        case 'running':
            return iconBtn('pause', 'Pause', () => tAct('pause', t), '', busy('pause'));
        case 'paused':
            return iconBtn('play', 'Resume', () => tAct('resume', t), '', busy('resume'));
        case 'failed':
            return iconBtn('rotate', 'Try again', () => tAct('resume', t), '', busy('resume'));
        case 'done':
            if (emailError(t)) {
                return iconBtn(
                    'rotate', 'Try again', () => retryEmails(t), '', busy('retry_emails'));
            }
            if (!isSend(t)) return iconBtn('folder', 'Show in Files', () => reveal(t.destination));
            return null;
        default:
            return null;
    }
}

// Enter or Space on the row itself opens it; keys from its button stay the button's.
function rowKey(open) {
    return (e) => {
        if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
        e.preventDefault();
        open();
    };
}

const TRANSFER_ROWS = memoTable();

// Whether any action is in flight; on most renders none is, and the rows then look up no busy keys.
function anyBusy() {
    for (const k in ui.busy)
        if (ui.busy[k]) return true;
    return false;
}

function transferRow(t, idle, pos, setSize) {
    const busy = ui.busy;
    const pause = !idle && !!busy['pause-' + t.id];
    const resume = !idle && !!busy['resume-' + t.id];
    const retry = !idle && !!busy['retry_emails-' + t.id];
    return memo(
        TRANSFER_ROWS, t.id, [t, pause, resume, retry, pos, setSize],
        () => buildTransferRow(t, pos, setSize));
}

// The activity list builds only the rows near its viewport; a blank block of their height stands
// in for the rows above and another for those below, so a tick at 500 transfers builds and patches
// a screenful of rows and the browser styles and lays out no more. A row's height is fixed by
// whether it has a second line, so the blocks are exact and the scroll bar is the whole list's.
const ROW_H = 86;
const ROW_TALL_H = 102;
// Drawn beyond each edge of the viewport, so that a scroll rarely shows a row not yet built.
const ROW_OVERSCAN = 480;

const rowsSight = {
    top: 0,     // the scroll region's scrollTop, as its last scroll event left it
    offset: 0,  // where the first transfer row starts within the region (link bar, link rows)
    from: 0,    // the part of the list built: its top and bottom, in px from the first row
    to: 0,
    total: 0,
    drawn: false,  // whether this render drew the list
    first: null,   // the record of what is drawn first in the rows' place (block or row)
};

function hasSecondLine(t) { return !!(emailError(t) || toText(t)); }

function rowHeight(t) { return hasSecondLine(t) ? ROW_TALL_H : ROW_H; }

// The focused row stays built wherever it is scrolled, and so do its neighbours, so that Tab and
// Shift+Tab reach the next row.
function focusedRowId() {
    const a = document.activeElement;
    if (!a || !a.classList || !a.classList.contains('transfer-row')) return null;
    for (const [id, m] of TRANSFER_ROWS.map)
        if (m.rec.el === a) return id;
    return null;
}

function rowWindow(list) {
    const lo = rowsSight.top - rowsSight.offset - ROW_OVERSCAN;
    const hi = rowsSight.top - rowsSight.offset + window.innerHeight + ROW_OVERSCAN;
    const focus = focusedRowId();
    let first = -1;
    let end = list.length;
    let at = -1;
    let y = 0;
    const tops = new Array(list.length + 1);
    for (let i = 0; i < list.length; i++) {
        tops[i] = y;
        const t = list[i];
        if (focus !== null && t.id === focus) at = i;
        y += rowHeight(t);
        if (first < 0 && y > lo) first = i;
        if (end === list.length && tops[i] >= hi) end = i;
    }
    tops[list.length] = y;
    if (first < 0) first = list.length;
    if (end < first) end = first;
    if (at >= 0) {
        first = Math.min(first, Math.max(0, at - 1));
        end = Math.max(end, Math.min(list.length, at + 2));
    }
    return {
        first,
        end,
        above: tops[first],
        below: y - tops[end],
        from: tops[first],
        to: tops[end],
        total: y
    };
}

// Whether the rows built still cover the viewport with half the margin to spare.
function rowsCovered() {
    const lo = Math.max(0, rowsSight.top - rowsSight.offset - ROW_OVERSCAN / 2);
    const hi = Math.min(
        rowsSight.total, rowsSight.top - rowsSight.offset + window.innerHeight + ROW_OVERSCAN / 2);
    return lo >= rowsSight.from && (hi <= rowsSight.to || hi <= lo);
}

let rendering = false;

function onRowsScroll(e) {
    const el = e.currentTarget;
    rowsSight.top = el.scrollTop;
    const first = rowsSight.first && rowsSight.first.el;
    // The block above, or else the first row, starts where the rows do.
    if (first && first.parentNode) rowsSight.offset = first.offsetTop;
    // Drawn at once: the rows a scroll brings into sight should be there in its frame.
    if (!rowsCovered()) {
        if (rendering)
            rerender();
        else
            render();
    }
}

// A row taking the focus (Tab, a click) has its neighbours built before the next key.
function onRowFocus() {
    if (rendering) return;
    const id = focusedRowId();
    const list = shownTransfers();
    const i = list.findIndex((t) => t.id === id);
    if (i < 0) return;
    let y = 0;
    for (let k = 0; k < i; k++)
        y += rowHeight(list[k]);
    const next = i + 1 < list.length ? y + rowHeight(list[i]) + rowHeight(list[i + 1]) : y;
    const prev = i > 0 ? y - rowHeight(list[i - 1]) : 0;
    if (prev < rowsSight.from || next > rowsSight.to) render();
}

const TRANSFER_PARTS = memoTable();

// A progress tick changes a row's bar and figures only; its other parts keep their records.
function buildTransferRow(t, pos, setSize) {
    const open = () => pushTo('transfer', t.id);
    const mailErr = emailError(t);
    const to = toText(t);
    const part = (name, inputs, build) => memo(TRANSFER_PARTS, name + t.id, inputs, build);
    const second = hasSecondLine(t) ?
        part(
            'to:', [mailErr, to],
            () => mailErr ? h('div.tr-to.err', {title: mailErr}, alertMark(), h('span', mailErr)) :
                            h('div.tr-to', {title: 'To ' + to}, 'To ' + to)) :
        null;
    const busy = ui.busy;
    const top = part(
        'top:',
        [
            t.title, t.state, t.kind, t.destination, mailErr, !!busy['pause-' + t.id],
            !!busy['resume-' + t.id], !!busy['retry_emails-' + t.id]
        ],
        () => h('div.tr-top', h('span.row-title', {title: t.title}, t.title), rowButton(t)));
    const state = rowState(t);
    const leftTitle = isSend(t) ? linkTitleOf(t) : t.destination;
    const left = metaLine([isSend(t) ? linkTitleOf(t) : savedIn(t), bytesText(t)]);
    return h(
        'div.list-row.transfer-row', {
            key: 't:' + t.id,
            class: second ? 'has-to' : '',
            // Only the rows near the viewport are built: each says where it stands in the whole.
            role: 'listitem',
            'aria-posinset': String(pos),
            'aria-setsize': String(setSize),
            tabindex: '0',
            onclick: open,
            onkeydown: rowKey(open),
            onfocus: onRowFocus,
        },
        top, second, h('div.tr-progress', progress(fraction(t), tone(t))),
        part(
            'meta:', [leftTitle, left, state],
            () =>
                h('div.tr-meta', h('span.tr-left.tabular', {title: leftTitle}, left),
                  h('span.tr-right.tabular', {title: state}, state))));
}

function activityList() {
    const bar = TRANSFER_UI ? linkField(false) : null;
    const shownLinks =
        TRANSFER_UI ? view.links.filter((l) => !(l.transfer_id && transferOf(l.transfer_id))) : [];
    const list = shownTransfers();
    const setSize = shownLinks.length + list.length;
    const links = shownLinks.map((l, i) => linkRow(l, {pos: i + 1, size: setSize}));
    if (!links.length && !list.length) {
        return h(
            'div.body.fill', {key: 'empty-body'}, bar,
            h('div.empty', {key: 'empty'},
              TRANSFER_UI ? 'Downloads from a review link land here.' :
                            'Downloads and uploads show up here.'));
    }
    const idle = !anyBusy();
    const w = rowWindow(list);
    const rows = [];
    for (let i = w.first; i < w.end; i++)
        rows.push(transferRow(list[i], idle, shownLinks.length + i + 1, setSize));
    const blockAbove =
        w.above > 0 ? h('div.rows-gap', {key: 'gap-above', style: {height: w.above + 'px'}}) : null;
    const blockBelow =
        w.below > 0 ? h('div.rows-gap', {key: 'gap-below', style: {height: w.below + 'px'}}) : null;
    rowsSight.drawn = true;
    rowsSight.from = w.from;
    rowsSight.to = w.to;
    rowsSight.total = w.total;
    rowsSight.first = blockAbove || rows[0] || blockBelow;
    return h(
        'div.body.scroll', {key: 'list-body', onscroll: onRowsScroll}, bar,
        h('div.list', {key: 'list', role: 'list'}, links, blockAbove, rows, blockBelow));
}

// ---------------------------------------------------------------- the transfer screen

// The panel's width, kept until the window is resized: reading it on every tick made each
// render of a transfer screen wait for a layout.
let panelWidth = 0;

function filePathWidth() {
    if (!panelWidth) {
        const panelEl = document.querySelector('.panel');
        panelWidth = (panelEl && panelEl.clientWidth) || 0;
    }
    return (panelWidth || 380) - 2 * 16 - 16 - 12 - 12 - 104 - 1;
}

function fileSide(t, f) {
    switch (f.state) {
        case 'queued':
            return h('div.file-side.tabular.faint', size(f.size));
        case 'running':
            return h('div.file-side.tabular', part(f.bytes_done, f.size));
        case 'verifying':
            return h('div.file-side', isSend(t) ? 'Finishing' : 'Verifying');
        case 'verified':
            return h('div.file-side.tabular', size(f.size));
        case 'unchecked':
            return h(
                'div.file-side',
                {title: 'ORVEL has no checksum for this file yet. It was saved without a check.'},
                'Not checked');
        case 'failed':
            return h('div.file-side', 'Failed');
        default:
            return h('div.file-side');
    }
}

const FILE_ROWS = memoTable();

// A tick changes the few running files of a job; the others keep their rows.
function fileRow(t, f, width) {
    const send = isSend(t);
    return memo(FILE_ROWS, t.id + '/' + f.path, [f, width, send], () => buildFileRow(t, f, width));
}

function buildFileRow(t, f, width) {
    const [g, toneCls] = FILE_GLYPH[f.state] || FILE_GLYPH.queued;
    const [dir, name] = splitPath(f.path);
    const [d, n] = fitPath(dir, name, width);
    const err = f.state === 'failed' && f.error ? f.error : null;
    return h(
        'div.file-row', {key: f.path, class: err ? 'tall' : ''}, glyph(g, toneCls),
        h('div.file-main',
          h('div.file-path', {title: f.path}, d ? h('span.dir', d) : null, h('span.name', n)),
          err ? h('div.file-err', {title: err}, err) : null),
        fileSide(t, f),
        f.state === 'running' ?
            h('div.file-line', {key: 'line'}, h('div.progress-fill', {
                  style: {
                      transform: 'scaleX(' +
                          (f.size ? Math.min(1, f.bytes_done / f.size) : 0).toFixed(4) + ')',
                  },
              })) :
            null);
}

function statusLine(t) {
    if (t.state === 'waiting') {
        return h(
            'div.status-line', {key: 'status'}, t.waiting_reason === 'cap' ? alertMark() : null,
            h('span', WAITING[t.waiting_reason] || WAITING.offline));
    }
    if (t.state === 'failed') {
        let text = fragment(t.error);
        if (!text && t.files_failed)
            text = t.files_failed + (t.files_failed === 1 ? ' file failed' : ' files failed');
        if (!text) return null;
        return h('div.status-line', {key: 'status'}, alertMark(), h('span', {title: text}, text));
    }
    if (t.state === 'done' && emailError(t)) {
        const text = emailError(t);
        return h('div.status-line', {key: 'status'}, alertMark(), h('span', {title: text}, text));
    }
    if (t.state === 'done' && !isSend(t) && t.files_unchecked) {
        return h(
            'div.status-line.done', {key: 'status'}, h('span', t.files_unchecked + ' not checked'));
    }
    return null;
}

function figures(t) {
    const first = t.kind === 'upload' ? 'Uploaded' : isSend(t) ? 'Sent' : 'Downloaded';
    const third = isSend(t) ? ['Files', t.files_done + ' of ' + t.files_total, null] : [
        'Verified', t.files_verified + ' of ' + t.files_total,
        t.state === 'done' ? glyph('check', 'g-indigo') : null
    ];
    const stat = (label, value, mark) =>
        h('div.stat', h('span.label-caps', label),
          h('div.stat-value.tabular', mark, h('span', value)));
    return h(
        'div.stats', {key: 'stats'}, stat(first, size(t.bytes_done)),
        stat('Size', size(t.bytes_total)), stat(third[0], third[1], third[2]));
}

function facts(t) {
    const rows = [];
    if (isSend(t)) {
        const to = toText(t);
        if (to) rows.push(kv('To', to, null, {key: 'to'}));
        rows.push(kv('In', linkTitleOf(t), null, {key: 'in'}));
        if (t.project_name) rows.push(kv('Project', t.project_name, null, {key: 'project'}));
    } else {
        rows.push(
            kv('Saved to', parentName(t.destination) + ' / ' + basename(t.destination),
               iconBtn('folder', 'Show in Files', () => reveal(t.destination)),
               {key: 'saved', title: t.destination}));
        if (t.state === 'done') {
            rows.push(
                t.mhl_path ?
                    kv('MHL', 'Written',
                       iconBtn('folder', 'Show in Files', () => reveal(t.mhl_path)), {key: 'mhl'}) :
                    kv('MHL', 'Not written', null, {key: 'mhl'}));
        }
    }
    if (t.state === 'done' && t.finished_at)
        rows.push(kv('Finished', when(t.finished_at), null, {key: 'finished'}));
    return h('div.t-rows', {key: 'facts'}, rows);
}

// Removing a failed download deletes the partial files it could resume from: ask first.
function holdsPartialData(t) {
    return t.kind === 'download' && t.state === 'failed' &&
        (t.files ||
         []).some((f) => f.state !== 'verified' && f.state !== 'unchecked' && f.bytes_done > 0);
}

function openCancelDialog(t) {
    ui.dialog = t.id;
    ui.focus = '#dlg-keep';
    rerender();
}

function transferFooter(t) {
    const busy = (k) => !!ui.busy[k + '-' + t.id];
    const cancel = ghost('Cancel', () => openCancelDialog(t), {cls: 'flush-left'});
    const remove = ghost(
        'Remove', () => holdsPartialData(t) ? openCancelDialog(t) : tAct('cancel', t),
        {cls: 'flush-left', busy: busy('cancel')});
    switch (t.state) {
        case 'paused':
            return footer(
                cancel, primary('Resume', () => tAct('resume', t), {busy: busy('resume')}));
        case 'failed':
            return footer(
                remove, primary('Try again', () => tAct('resume', t), {busy: busy('resume')}));
        case 'done':
            if (emailError(t)) {
                return footer(
                    remove,
                    primary('Try again', () => retryEmails(t), {busy: busy('retry_emails')}));
            }
            return footer(
                remove, isSend(t) ? null : primary('Show in Files', () => reveal(t.destination)));
        default:
            return footer(cancel, outline('Pause', () => tAct('pause', t), {busy: busy('pause')}));
    }
}

function transferScreen(t) {
    const failed = (t.files || []).filter((f) => f.state === 'failed');
    const stored = ui.fileFilter[t.id] || 'all';
    const filter = failed.length ? stored : 'all';
    const setFilter = (v) => {
        ui.fileFilter[t.id] = v;
        rerender();
    };
    const head = failed.length ?
        h('div.table-head-row.has-seg', {key: 'thead'}, h('span.table-head', 'File'),
          h('div.seg', {role: 'group', 'aria-label': 'Show'},
            h('button', {
                type: 'button',
                'aria-pressed': filter === 'all' ? 'true' : 'false',
                onclick: () => setFilter('all')
            },
              'All'),
            h('button.tabular', {
                type: 'button',
                'aria-pressed': filter === 'failed' ? 'true' : 'false',
                onclick: () => setFilter('failed')
            },
              'Failed ' + failed.length))) :
        h('div.table-head-row', {key: 'thead'}, h('span.table-head', 'File'),
          h('span.table-head', 'Size'));
    const width = filePathWidth();
    const shown = filter === 'failed' ? failed : t.files || [];
    return screen(
        't:' + t.id,
        [
            h('div.head', {key: 'head'}, h('h1.title', {title: t.title}, t.title)),
            figures(t),
            h('div.t-progress', {key: 'bar'}, progress(fraction(t), tone(t))),
            statusLine(t),
            facts(t),
            head,
            h('div.files', {key: 'files'}, shown.map((f) => fileRow(t, f, width))),
        ],
        transferFooter(t));
}

const CANCEL_TEXT = {
    upload: ['Cancel this upload?', 'Files already uploaded stay in ORVEL.', 'Cancel upload'],
    send: ['Cancel this send?', 'Files already sent stay on the link.', 'Cancel send'],
    watch: ['Cancel this send?', 'Files already sent stay on the link.', 'Cancel send'],
    download:
        ['Cancel this download?', 'Files already saved stay in the folder.', 'Cancel download'],
};

function cancelDialog() {
    const t = ui.dialog && transferOf(ui.dialog);
    if (!t) return null;
    const [title, line, confirm] = CANCEL_TEXT[t.kind] || CANCEL_TEXT.download;
    const close = () => {
        ui.dialog = null;
        rerender();
    };
    return h(
        'div.scrim', {
            key: 'dialog:' + t.id,
            onclick: (e) => {
                if (e.target === e.currentTarget) close();
            },
        },
        h('div.dialog', {
            role: 'alertdialog',
            'aria-modal': 'true',
            'aria-labelledby': 'dlg-title',
            'aria-describedby': 'dlg-line',
        },
          h('h2#dlg-title', title), h('p#dlg-line', line),
          h('div.dialog-actions', outline('Keep going', close, {id: 'dlg-keep'}),
            btn('btn-destructive', confirm,
                () => act('cancel-' + t.id, 'cancel', {transfer_id: t.id}, () => {
                    if (ui.dialog === t.id) ui.dialog = null;
                }), {busy: !!ui.busy['cancel-' + t.id]}))));
}

// ---------------------------------------------------------------- settings

const CACHE_LIMITS = [100e9, 250e9, 500e9, 1e12];
const NOT_MEASURED = 'Not measured yet';

function signOut() {
    act('signout', 'sign_out', {}, () => {
        if (!(view && view.notice)) setLocalNotice('info', 'Signed out. Downloads keep going.');
    });
}

function settingsPage() {
    const a = view.account;
    const st = view.settings;
    const busy = ui.busy;
    const folder = st.default_folder;
    const groupLabel = (key, text) => h('span.label-caps.group-label', {key}, text);
    const switchRow = (key, id, label, on, onclick) =>
        h('div.kv', {key}, h('label.label-inline', {for: id
          }, label), h('span.kv-value'), switchCtl(id, on, onclick));
    const rows = [
        groupLabel('g-acct', 'Account'),
        h('div.kv', {key: 'acct'},
          h('div.acct', h('div.row-title', {title: a.name}, a.name || a.email),
            a.name ? h('div.acct-email', {title: a.email}, a.email) : null),
          outline('Sign out', signOut, {busy: !!busy.signout})),
        groupLabel('g-dl', 'Downloads'),
        kv('Save to', folder ? basename(folder) : 'Ask each time',
           [
               folder ?
                   iconBtn(
                       'x', 'Ask each time',
                       () => act('folder', 'set_default_folder', {path: null}), '', !!busy.folder) :
                   null,
               outline('Change', () => chooseFolder().then((path) => {
                   if (path) act('folder', 'set_default_folder', {path});
               })),
           ],
           {key: 'saveto', inline: true, title: folder || 'Ask each time'}),
        switchRow(
            'login', 'login-switch', 'Open at login', st.launch_at_login,
            () => act('login', 'set_launch_at_login', {on: !st.launch_at_login})),
    ];
    const d = view.drive;
    if (liveAnswered(currentWs()) && d) {
        const cache = d.cache;
        rows.push(
            groupLabel('g-live', 'Live drive'),
            kv('Cache', basename(cache.path),
               outline('Change', () => chooseFolder().then((path) => {
                   if (path) act('cache', 'set_cache', {path});
               })),
               {key: 'cache', inline: true, title: cache.path}),
            h('div.kv', {key: 'limit'}, h('span.label-inline', 'Keep up to'), h('span.kv-value'),
              h('div.seg', {role: 'group', 'aria-label': 'Keep up to'},
                CACHE_LIMITS.map(
                    (bytes) =>
                        h('button.tabular', {
                            key: 'l' + bytes,
                            type: 'button',
                            'aria-pressed': cache.limit_bytes === bytes ? 'true' : 'false',
                            onclick: () => act('cache', 'set_cache', {limit_bytes: bytes}),
                        },
                          size(bytes, true))))),
            // The size is null until the drive helper has measured its cache in this run:
            // Clear stays usable then, as the helper starts for it.
            kv('On this computer', known(cache.used_bytes) ? size(cache.used_bytes) : NOT_MEASURED,
               outline(
                   'Clear', () => openLiveDialog({kind: 'clear-cache'}),
                   {disabled: cache.used_bytes === 0}),
               {key: 'used', inline: true}),
            switchRow(
                'mount', 'mount-switch', 'Mount at login', d.mount_at_login,
                () => act('mount-login', 'set_mount_at_login', {on: !d.mount_at_login})));
    }
    rows.push(
        h('div.version', {key: 'ver'},
          h('span.selectable', 'ORVEL Tundro' + (ui.version ? ' ' + ui.version : ''))));
    return page('settings', h('div.page-col', rows));
}

// ---------------------------------------------------------------- the Live dialogs

// A failed action's text shows in its dialog, which stays open: the notice row may be held by
// the application's own notice.
function liveDialogFrame(key, title, line, keepLabel, confirm, error) {
    const close = () => {
        ui.liveDialog = null;
        rerender();
    };
    return h(
        'div.scrim', {
            key,
            onclick: (e) => {
                if (e.target === e.currentTarget) close();
            },
        },
        h('div.dialog', {
            role: 'alertdialog',
            'aria-modal': 'true',
            'aria-labelledby': 'live-dlg-title',
            'aria-describedby': 'live-dlg-line',
        },
          h('h2#live-dlg-title', title), h('p#live-dlg-line', line),
          error ? h('div.field-error#live-dlg-err', {role: 'alert'}, error) : null,
          h('div.dialog-actions', outline(keepLabel, close, {id: 'live-dlg-keep'}), confirm)));
}

function turnOffLine(p) {
    const n = p.live.pending_changes;
    const b = p.live.cached_bytes;
    if (n > 0) {
        return plural(n, 'change') + ' on this computer ' + (n === 1 ? 'is' : 'are') +
            ' still syncing. Live turns off once ' + (n === 1 ? 'it\'s' : 'they\'re') +
            ' up, then ' + p.name + ' leaves Files.';
    }
    if (b > 0) {
        return p.name + ' leaves Files and the ' + size(b) +
            ' it keeps on this computer is cleared. Everything stays in ORVEL.';
    }
    return p.name + ' leaves Files. Everything stays in ORVEL.';
}

function openLiveDialog(d) {
    ui.liveDialog = d;
    ui.focus = '#live-dlg-keep';
    rerender();
}

function liveDialogs() {
    const d = ui.liveDialog;
    if (!d || !view) return null;
    const done = () => {
        ui.liveDialog = null;
    };
    const failed = (text) => {
        d.error = text;
    };
    if (d.kind === 'turn-off') {
        const p = projectOf(d.projectId);
        if (!p) return null;
        const key = 'live-' + p.id;
        return liveDialogFrame(
            'live-dialog:' + p.id, 'Turn off Live for ' + p.name + '?', turnOffLine(p), 'Keep Live',
            primary(
                'Turn off', () => act(key, 'set_live', {project_id: p.id, on: false}, done, failed),
                {busy: !!ui.busy[key]}),
            d.error);
    }
    if (d.kind === 'clear-cache' && view.drive) {
        return liveDialogFrame(
            'live-dialog:clear',
            known(view.drive.cache.used_bytes) ?
                'Clear ' + size(view.drive.cache.used_bytes) + ' from this computer?' :
                'Clear the drive\'s cache from this computer?',
            'Files you keep offline and changes waiting to sync stay. Everything else downloads again when you open it.',
            'Keep',
            primary('Clear', () => act('clear', 'clear_cache', {}, done, failed), {busy: !!ui.busy.clear}),
            d.error);
    }
    return null;
}

// ---------------------------------------------------------------- the project browser

const NEAR_END_PX = 800;

function projectList() { return (view && view.projects) || []; }

function driveOffline() {
    return !!(view && (view.offline || (view.drive && view.drive.state === 'offline')));
}

function empty(text, key) { return h('div.empty.page-empty', {key: key || 'empty'}, text); }

function img(src, cls) {
    return h(
        'img', {class: cls, src, alt: '', draggable: 'false', loading: 'lazy', decoding: 'async'});
}

function tonePill(text, tone, o) {
    if (!text) return null;
    const opts = o || EMPTY;
    return h(
        'span.tone-pill', {
            key: opts.key || 'pill:' + text.replace(/\d+/g, '#'),
            class: tone ? 't-' + tone : '',
            title: opts.title,
        },
        opts.icon ? raw(ICON[opts.icon], 'ico') : null, h('span.truncate', text));
}

function isLiveProject(p) {
    return !!(p && p.live && (p.live.state === 'live' || p.live.state === 'syncing'));
}

function liveInfo(p) {
    const l = (p && p.live) || {state: 'off'};
    switch (l.state) {
        case 'turning_on': {
            const f = l.progress || 0;
            return {
                text: 'Turning on · ' + Math.floor(f * 100) + '%',
                on: true,
                busy: true,
                live: false,
                progress: f
            };
        }
        case 'turning_off':
            return {text: 'Turning off', on: false, busy: true, live: false};
        case 'error':
            return {
                text: 'Couldn\'t turn on Live',
                on: false,
                busy: false,
                live: false,
                error: l.error
            };
        case 'live':
        case 'syncing': {
            const n = l.pending_changes || 0;
            const waiting = n > 0 ? plural(n, 'change') + ' waiting' : '';
            let text;
            if (l.drive_state === 'ejecting')
                text = waiting ? 'Ejecting · ' + waiting : 'Ejecting';
            else if (l.drive_state === 'signed_out')
                text = waiting ? 'Signed out · ' + waiting : 'Signed out';
            else if (driveOffline() || l.drive_state === 'offline')
                text = waiting || 'Offline';
            else if (n > 0)
                text = 'Syncing ' + plural(n, 'change');
            else if (l.pinned)
                text = 'Kept offline';
            else
                text = 'Live';
            return {text, on: true, busy: false, live: true};
        }
        default:
            return {text: '', on: false, busy: false, live: false};
    }
}

function assetLive(a, p) {
    if (!isLiveProject(p)) return null;
    if (a.live === 'pinned') return {text: 'Kept offline', icon: 'pin'};
    if (a.live === 'locked')
        return {text: (a.locked_by ? a.locked_by.name : '') + ' is editing', icon: 'lock'};
    if (driveOffline()) return {text: 'Not on this computer', dim: true};
    return null;
}

function entryOf(projectId, folderId) { return ui.items[itemsKey(projectId, folderId)]; }

function isListing(e) { return !!e && e !== 'loading' && e.error === undefined; }

function pageOf(a) {
    const assets = a && Array.isArray(a.assets) ? a.assets : null;
    return {
        folders: assets && Array.isArray(a.folders) ? a.folders : [],
        assets: assets || [],
        next: assets && a.next_cursor ? a.next_cursor : null,
        more: false,
        moreError: null,
    };
}

function ensureItems(projectId, folderId, force) {
    const key = itemsKey(projectId, folderId);
    const had = ui.items[key];
    if (!force && had !== undefined) return;
    if (!isListing(had)) ui.items[key] = 'loading';
    invoke('project_items', {project_id: projectId, folder_id: folderId || null, cursor: null})
        .then(
            (a) => {
                ui.items[key] = pageOf(a);
            },
            (e) => {
                ui.items[key] = {error: errText(e)};
            })
        .then(rerender);
}

// An upload into a project ended: the folders read before may miss its assets. The open
// project's listings are read again in place; other projects' are dropped until next opened.
function onUploaded() {
    for (const key of Object.keys(ui.items)) {
        if (!isListing(ui.items[key])) continue;
        const colon = key.indexOf(':');
        const projectId = key.slice(0, colon);
        if (projectId === ui.project) {
            ensureItems(projectId, key.slice(colon + 1) || null, true);
        } else {
            delete ui.items[key];
        }
    }
}

function loadMore(projectId, folderId) {
    const key = itemsKey(projectId, folderId);
    const entry = ui.items[key];
    if (!isListing(entry) || !entry.next || entry.more) return;
    entry.more = true;
    entry.moreError = null;
    rerender();
    invoke(
        'project_items', {project_id: projectId, folder_id: folderId || null, cursor: entry.next})
        .then(
            (a) => {
                // A folder read again meanwhile has a new listing; this page belonged to the old
                // one.
                if (ui.items[key] !== entry) return;
                const page = pageOf(a);
                const seen =
                    new Set(entry.folders.map((f) => f.id).concat(entry.assets.map((x) => x.id)));
                const fresh = (it) => {
                    if (seen.has(it.id)) return false;
                    seen.add(it.id);
                    return true;
                };
                entry.folders = entry.folders.concat(page.folders.filter(fresh));
                entry.assets = entry.assets.concat(page.assets.filter(fresh));
                entry.next = page.next;
                entry.more = false;
            },
            (e) => {
                if (ui.items[key] !== entry) return;
                entry.more = false;
                entry.moreError = errText(e);
            })
        .then(rerender);
}

function maybeLoadMore() {
    if (!view || ui.main !== 'project' || !ui.project) return;
    const entry = entryOf(ui.project, openFolderId());
    // Only a listing that can grow reads the layout.
    if (!isListing(entry) || entry.moreError || !entry.next || entry.more) return;
    const region = document.querySelector('.content > .page');
    if (!region) return;
    if (region.scrollTop + region.clientHeight >= region.scrollHeight - NEAR_END_PX) {
        loadMore(ui.project, openFolderId());
    }
}

function folderName(id) {
    for (const e of Object.values(ui.items)) {
        if (!isListing(e)) continue;
        const f = e.folders.find((x) => x.id === id);
        if (f) return f.name;
    }
    return 'Folder';
}

function selectedIds() { return Object.keys(ui.selected); }

function itemOrder() { return currentItems().map((it) => it.id); }

function selection() {
    const items = currentItems().filter((it) => ui.selected[it.id]);
    const entry = entryOf(ui.project, openFolderId());
    const folderIds = new Set(isListing(entry) ? entry.folders.map((f) => f.id) : []);
    return {
        folders: items.filter((it) => folderIds.has(it.id)),
        assets: items.filter((it) => !folderIds.has(it.id)),
    };
}

function clickItem(e, it) {
    e.stopPropagation();
    if (e.metaKey || e.ctrlKey) {
        if (ui.selected[it.id])
            delete ui.selected[it.id];
        else
            ui.selected[it.id] = true;
    } else if (e.shiftKey && ui.anchor !== null) {
        ui.selected = {};
        const order = itemOrder();
        const a = order.indexOf(ui.anchor);
        const b = order.indexOf(it.id);
        if (a >= 0 && b >= 0) {
            for (const id of order.slice(Math.min(a, b), Math.max(a, b) + 1))
                ui.selected[id] = true;
        }
    } else {
        ui.selected = {[it.id]: true};
    }
    if (!e.shiftKey) ui.anchor = it.id;
    rerender();
}

function toggleItem(it) {
    if (ui.selected[it.id])
        delete ui.selected[it.id];
    else
        ui.selected[it.id] = true;
    ui.anchor = it.id;
    rerender();
}

function openItem(it, isFolder) {
    if (isFolder)
        nav('project', ui.project, ui.trail.concat([it.id]));
    else
        act('open-' + it.id, 'open_in_orvel', {project_id: ui.project, asset_id: it.id});
}

function itemKeys(it, isFolder) {
    return (e) => {
        if (e.target !== e.currentTarget) return;
        if (e.key === 'Enter') {
            e.preventDefault();
            openItem(it, isFolder);
        } else if (e.key === ' ') {
            e.preventDefault();
            toggleItem(it);
        }
    };
}

function checkBox(it) {
    const on = !!ui.selected[it.id];
    return h(
        'button.check', {
            type: 'button',
            tabindex: '-1',
            role: 'checkbox',
            'aria-checked': on ? 'true' : 'false',
            'aria-label': on ? 'Deselect' : 'Select',
            onclick: (e) => {
                e.stopPropagation();
                toggleItem(it);
            },
        },
        raw(ICON.check, 'ico'));
}

function assetKind(a) { return a.format || ext(a.name).toUpperCase() || ''; }

function folderMedia(f) {
    const t = f.thumbs || [];
    if (!t.length) return h('div.media', h('div.media-glyph', raw(ICON.folder, 'media-ico')));
    return h(
        'div.media.mosaic', img(t[0], 'm-main'),
        h('div.m-side', t[1] ? img(t[1]) : h('div.m-blank'), t[2] ? img(t[2]) : h('div.m-blank')));
}

function assetMedia(a) {
    if (!a.thumb) {
        return h(
            'div.media',
            h('div.media-glyph', raw(ICON.file, 'media-ico'), h('span.media-ext', ext(a.name))));
    }
    return h(
        'div.media', img(a.thumb),
        known(a.duration) ? h('span.chip.chip-br.tabular', duration(a.duration)) : null);
}

const PAGE_PARTS = memoTable();
const TILES = memoTable();
const LIST_ROWS = memoTable();

function tile(it, isFolder, p) {
    return memo(
        TILES, (isFolder ? 'f:' : 'a:') + it.id, [it, p, !!ui.selected[it.id], driveOffline()],
        () => buildTile(it, isFolder, p));
}

function listRow(it, isFolder, p) {
    return memo(
        LIST_ROWS, (isFolder ? 'f:' : 'a:') + it.id, [it, p, !!ui.selected[it.id], driveOffline()],
        () => buildListRow(it, isFolder, p));
}

function buildTile(it, isFolder, p) {
    const live = isFolder ? null : assetLive(it, p);
    const on = !!ui.selected[it.id];
    return h(
        'div.tile', {
            key: it.id,
            class: (on ? 'selected' : '') + (live && live.dim ? ' dim' : ''),
            role: 'option',
            tabindex: '0',
            'aria-selected': on ? 'true' : 'false',
            onclick: (e) => clickItem(e, it),
            ondblclick: () => openItem(it, isFolder),
            onkeydown: itemKeys(it, isFolder),
        },
        h('div.tile-frame', isFolder ? folderMedia(it) : assetMedia(it), checkBox(it),
          live && live.icon ?
              h('span.chip.chip-tr.chip-icon', {title: live.text}, raw(ICON[live.icon], 'ico')) :
              null),
        h('div.tile-body',
          h('div.tile-name', {title: it.name}, isFolder ? raw(ICON.folder, 'tile-ico') : null,
            h('span.truncate', it.name)),
          h('div.tile-meta.tabular',
            isFolder ? metaLine([countOf(it.item_count, 'item'), sizeOf(it.bytes)]) :
                       sizeOf(it.bytes)),
          isFolder ? null :
                     h('div.tile-pills', live ? tonePill(live.text, null, {icon: live.icon}) : null,
                       tonePill(assetKind(it), null, {key: 'kind'}))));
}

function buildListRow(it, isFolder, p) {
    const live = isFolder ? null : assetLive(it, p);
    const on = !!ui.selected[it.id];
    const pic = isFolder ? ((it.thumbs || [])[0] || null) : it.thumb;
    return h(
        'div.l-row', {
            key: it.id,
            class: (on ? 'selected' : '') + (live && live.dim ? ' dim' : ''),
            role: 'option',
            tabindex: '0',
            'aria-selected': on ? 'true' : 'false',
            onclick: (e) => clickItem(e, it),
            ondblclick: () => openItem(it, isFolder),
            onkeydown: itemKeys(it, isFolder),
        },
        h('div.c-check', checkBox(it)),
        pic ? h('div.l-thumb', img(pic)) :
              h('div.l-thumb.glyph', raw(ICON[isFolder ? 'folder' : 'file'], 'ico')),
        h('div.c-name', {title: it.name}, isFolder ? raw(ICON.folder, 'tile-ico') : null,
          h('span.truncate', it.name)),
        isLiveProject(p) ? h('div.c-drive',
                             isFolder ? null :
                                 live ? tonePill(live.text, null, {icon: live.icon}) :
                                        h('span.faint', '—')) :
                           null,
        h('div.c-size.tabular', isFolder ? countOf(it.item_count, 'item') : sizeOf(it.bytes)),
        h('div.c-mod.tabular', when(it.modified_at)));
}

// The list's column heads; the select and picture columns have none.
function listHead(live) {
    return h(
        'div.list-head', {key: 'head'}, h('span'), h('span'), h('span.table-head', 'Name'),
        live ? h('span.table-head', 'Drive') : null, h('span.table-head.c-size', 'Size'),
        h('span.table-head.c-mod', 'Modified'));
}

function skeletonGrid(n, project) {
    return h(
        'div.grid.page-skel', {key: 'skel', 'aria-busy': 'true'},
        Array.from(
            {length: n},
            (_, i) =>
                h('div.tile.sk-tile', {key: 's' + i}, h('div.media.skeleton'),
                  h('div.tile-body', h('div.skeleton.sk-name'),
                    h('div.skeleton.sk-meta', {class: project ? 'wide' : ''}),
                    h('div.tile-pills')))));
}

// Placeholder rows hold the picture and the name line; their other cells stay empty.
function skeletonList(n, head) {
    return h(
        'div.listv', {key: head ? 'skel-list' : 'skel-more', 'aria-busy': 'true'},
        head ? listHead(false) : null,
        Array.from(
            {length: n},
            (_, i) => h(
                'div.l-row', {key: 's' + i}, h('div'), h('div.l-thumb.skeleton'),
                h('div.skeleton.sk-line'))));
}

function dropRefusedLine(key) {
    const r = ui.dropRefused;
    if (!r || r.key !== key) return null;
    const close = () => {
        ui.dropRefused = null;
        rerender();
    };
    return h(
        'div.page-msg.drop-refused', {key: 'drop-refused', role: 'alert'}, alertMark(),
        h('span.notice-text', {title: r.text}, r.text), iconBtn('x', 'Close', close));
}

function errorLine(text, retry, busy) {
    return h(
        'div.page-msg', {key: 'msg'}, alertMark(), h('span', text),
        outline('Try again', retry, {busy}));
}

const PROJECT_TILES = memoTable();

function projectTile(p) {
    return memo(PROJECT_TILES, p.id, [p, driveOffline()], () => buildProjectTile(p));
}

function buildProjectTile(p) {
    const info = liveInfo(p);
    const open = () => nav('project', p.id, []);
    return h(
        'div.tile', {
            key: p.id,
            tabindex: '0',
            role: 'link',
            title: p.name,
            onclick: open,
            onkeydown: (e) => {
                if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
                    e.preventDefault();
                    open();
                }
            },
        },
        h('div.tile-frame',
          p.cover ? h('div.media', img(p.cover)) :
                    h('div.media', h('div.media-glyph', raw(ICON.grid, 'media-ico')))),
        h('div.tile-body', h('div.tile-name', h('span.truncate', p.name)),
          h('div.tile-meta.tabular', metaLine([countOf(p.asset_count, 'asset'), sizeOf(p.bytes)])),
          h('div.tile-pills', tonePill(info.text, null, {title: info.error || null}))));
}

function projectsError() {
    return errorLine(
        view.projects_error, () => act('projects', 'refresh_projects', {}), !!ui.busy.projects);
}

function projectsPage() {
    const q = ui.search.trim().toLowerCase();
    if (view.projects === null)
        return page('projects', view.projects_error ? projectsError() : skeletonGrid(8, true));
    if (!view.projects.length)
        return page('projects', empty('Projects you\'re on show up here.'), 'fill');
    const shown = view.projects.filter((p) => q === '' || p.name.toLowerCase().includes(q));
    if (!shown.length) return page('projects', empty('No projects match.'), 'fill');
    const grid = memo(
        PAGE_PARTS, 'projects', [view.projects, q, driveOffline()],
        () => h('div.grid', {key: 'grid'}, shown.map(projectTile)));
    return page('projects', grid);
}

function clearSelectionOnBackground() {
    if (Object.keys(ui.selected).length) {
        ui.selected = {};
        rerender();
    }
}

function projectPage() {
    const p = projectOf(ui.project);
    if (!p) {
        if (view.projects === null)
            return page('project', view.projects_error ? projectsError() : skeletonGrid(8, true));
        return page('project', empty('This project is no longer here.'), 'fill');
    }
    const folderId = openFolderId();
    ensureItems(p.id, folderId, false);
    if (folderId) ensureItems(p.id, null, false);
    const placeName = folderId ? folderName(folderId) : p.name;
    const entry = entryOf(p.id, folderId);
    const list = ui.layout === 'list';
    let body;
    let fill = false;
    if (entry === undefined || entry === 'loading') {
        body = list ? skeletonList(10, true) : skeletonGrid(12, false);
    } else if (entry.error !== undefined) {
        body = errorLine(entry.error, () => {
            ensureItems(p.id, folderId, true);
            rerender();
        }, false);
    } else {
        const q = ui.search.trim().toLowerCase();
        const shown = (it) => q === '' || String(it.name).toLowerCase().includes(q);
        const folders = entry.folders.filter(shown);
        const assets = entry.assets.filter(shown);
        const hasSel = Object.keys(ui.selected).length > 0;
        if (!folders.length && !assets.length && !entry.more && !entry.moreError) {
            fill = true;
            body = empty(
                q ? 'Nothing here matches.' :
                    'Drop files here to upload them to ' + placeName + '.');
        } else {
            const selKey = selectedIds().join('\n');
            const items = () => list ?
                h('div.listv', {
                    key: 'listv',
                    class: (isLiveProject(p) ? 'has-drive' : '') + (hasSel ? ' has-sel' : ''),
                    role: 'listbox',
                    'aria-multiselectable': 'true'
                },
                  listHead(isLiveProject(p)), folders.map((f) => listRow(f, true, p)),
                  assets.map((a) => listRow(a, false, p))) :
                h('div.grid', {
                    key: 'grid',
                    class: hasSel ? 'has-sel' : '',
                    role: 'listbox',
                    'aria-multiselectable': 'true'
                },
                  folders.map((f) => tile(f, true, p)), assets.map((a) => tile(a, false, p)));
            body = [
                memo(
                    PAGE_PARTS, 'items',
                    [entry.folders, entry.assets, q, p, selKey, driveOffline(), list], items),
                entry.more ? (list ? skeletonList(4, false) : skeletonGrid(4, false)) : null,
                entry.moreError ? errorLine(
                                      entry.moreError,
                                      () => {
                                          entry.moreError = null;
                                          loadMore(p.id, folderId);
                                      },
                                      false) :
                                  null,
            ];
        }
    }
    const info = liveInfo(p);
    return h(
        'div.page.scroll', {
            key: 'page:' + itemsKey(p.id, folderId),
            class: fill ? 'fill' : '',
            onclick: clearSelectionOnBackground,
            onscroll: maybeLoadMore,
        },
        info.progress !== undefined ?
            h('div.top-line', {key: 'top-line'}, progress(info.progress)) :
            null,
        dropRefusedLine(itemsKey(p.id, folderId)), body,
        ui.dragOver && signedIn() ? h('div.drop-veil', {key: 'veil'},
                                      h('div.drop-ring', 'Drop to upload to ' + placeName)) :
                                    null);
}

let copiedLinkTimer = 0;

function downloadSelection() {
    const p = projectOf(ui.project);
    const sel = selection();
    const folderId = openFolderId();
    const title = folderId ? folderName(folderId) : p ? p.name : 'Selection';
    act('dl-sel', 'download_assets', {
        project_id: ui.project,
        asset_ids: sel.assets.map((a) => a.id),
        folder_ids: sel.folders.map((f) => f.id),
        title,
    },
        (a) => {
            if (a === null || a === undefined) return;
            ui.selected = {};
            ui.panelOpen = true;
            ui.place = 'transfers';
            ui.push = null;
        });
}

function copyReviewLink() {
    invoke('copy_review_link', {project_id: ui.project, ids: selectedIds()})
        .then(
            (url) => {
                const done = () => {
                    ui.copiedLink = true;
                    rerender();
                    clearTimeout(copiedLinkTimer);
                    copiedLinkTimer = setTimeout(() => {
                        ui.copiedLink = false;
                        rerender();
                    }, 1500);
                };
                // Nothing to copy is no copy.
                if (typeof url !== 'string' || url === '') {
                    setLocalNotice('error', FALLBACK);
                    rerender();
                    return;
                }
                return copyText(url).then((ok) => {
                    if (ok) return done();
                    ui.localNotice = {
                        kind: 'info',
                        text: 'Couldn\'t copy the link. Select it here: ' + url,
                        selectable: true
                    };
                    rerender();
                });
            },
            (e) => {
                setLocalNotice('error', errText(e));
                rerender();
            });
}

function selectionBar() {
    const p = projectOf(ui.project);
    const sel = selection();
    const buttons = [];
    if (isLiveProject(p) && sel.assets.length) {
        const allPinned = sel.assets.every((a) => a.live === 'pinned');
        buttons.push(outline(
            allPinned ? 'Don\'t keep offline' : 'Keep offline',
            () =>
                act('pin-sel', 'keep_offline',
                    {project_id: ui.project, ids: sel.assets.map((a) => a.id), on: !allPinned},
                    () => ensureItems(ui.project, openFolderId(), true)),
            {busy: !!ui.busy['pin-sel']}));
    }
    buttons.push(
        outline(ui.copiedLink ? 'Copied' : 'Copy review link', copyReviewLink, {cls: 'copy-link'}));
    buttons.push(primary('Download', downloadSelection, {busy: !!ui.busy['dl-sel']}));
    return h('div.tb-right', {key: 'r-sel'}, buttons);
}

// ---------------------------------------------------------------- the Live drive

// The drive's status line by state: text, tooltip, and whether it is busy or shown bare.
function driveEntry(d) {
    const n = d.changes_waiting || 0;
    switch (d.state) {
        case 'mounted':
            return {
                text: d.mount_path ? 'Mounted at ' + d.mount_path : 'Mounted',
                title: d.mount_path || null
            };
        case 'mounting':
            return {text: 'Mounting', busy: true};
        case 'offline':
            return {
                text: n ? 'Offline · ' + plural(n, 'change') + ' waiting to sync' :
                          'Offline · files on this computer still open',
            };
        case 'needs_permission':
        case 'unsupported':
        case 'error':
            return {text: driveStateText(d), bare: true};
        default:
            return {text: driveStateText(d)};
    }
}

function driveUsable(d) {
    return !!d && d.state !== 'not_installed' && d.state !== 'unsupported' &&
        d.state !== 'needs_permission';
}

function liveRoom() {
    const l = view && view.live;
    if (l && l.cap_bytes) return {used: l.used_bytes || 0, cap: l.cap_bytes};
    const d = view && view.drive;
    if (d && d.live_limit_bytes) return {used: d.live_used_bytes, cap: d.live_limit_bytes};
    return null;
}

function mountBtn(p, d) {
    const key = 'mount-' + p.id;
    const busy = !!ui.busy[key];
    if (p.live.mounted && p.live.drive_state === 'ejecting') {
        return outline(
            'Eject now', () => act(key, 'unmount_drive', {project_id: p.id, force: true}),
            {busy, title: 'Changes not up yet go up the next time you mount it.'});
    }
    if (p.live.mounted) {
        return outline(
            'Eject', () => act(key, 'unmount_drive', {project_id: p.id}),
            {busy, disabled: !driveUsable(d)});
    }
    return outline(
        'Mount', () => act(key, 'mount_drive', {project_id: p.id}),
        {busy, disabled: !driveUsable(d)});
}

function driveActions(d) {
    const b = ui.busy;
    const reveal = () => primary(
        'Show in Files', () => act('reveal-live', 'reveal_live', {}), {busy: !!b['reveal-live']});
    switch (d.state) {
        case 'mounted':
            return [
                outline('Unmount', () => act('unmount', 'unmount_drive', {}), {busy: !!b.unmount}),
                reveal()
            ];
        case 'offline':
            return [reveal()];
        case 'signed_out':
            return [primary('Sign in', signIn, {busy: !!b.signin})];
        case 'unmounted':
            return [primary('Mount', () => act('mount', 'mount_drive', {}), {busy: !!b.mount})];
        case 'needs_permission':
            return [primary(
                'Open System Settings', () => act('sysprefs', 'open_system_settings', {}),
                {busy: !!b.sysprefs})];
        case 'error':
            return [primary('Try again', () => act('mount', 'mount_drive', {}), {busy: !!b.mount})];
        default:
            return [];
    }
}

// The application reads the Live summary together with the projects: once they answered for the
// current workspace without a summary, the summary failed and waiting shows nothing for ever.
function liveUnread() {
    return signedIn() && !!currentWs() && !view.live &&
        (view.projects !== null || !!view.projects_error);
}

function liveRetry() {
    return primary(
        'Try again', () => act('projects', 'refresh_projects', {}), {busy: !!ui.busy.projects});
}

function drivePage() {
    const d = view.drive;
    if (liveUnread()) {
        return page(
            'drive',
            h('div.drive-status', {key: 'status:unread'},
              h('span.truncate', {title: DRIVE_FAILED}, DRIVE_FAILED)));
    }
    if (!liveAnswered(currentWs()) || !d) return page('drive', null);
    const entry = driveEntry(d);
    const status =
        h('div.drive-status', {key: 'status:' + d.state},
          h('span.truncate', {title: entry.title || entry.text}, entry.text),
          entry.busy ? h('div.drive-line.indeterminate') : null);
    if (entry.bare) return page('drive', status);
    const room = liveRoom();
    const cache = d.cache;
    const stat = (label, value) =>
        h('div.stat', h('span.label-caps', label), h('div.stat-value.tabular', h('span', value)));
    const stats =
        h('div.stats.stats-3', {key: 'stats'},
          stat('Live storage', room ? part(room.used, room.cap) : size(d.live_used_bytes)),
          stat(
              'On this computer',
              (known(cache.used_bytes) ? part(cache.used_bytes, cache.limit_bytes) :
                                         NOT_MEASURED) +
                  (cache.over_cap ? ' · kept offline is over the limit' : '')),
          stat('Waiting to sync', plural(d.changes_waiting || 0, 'change')));
    const projects = projectList().filter((p) => p.live && p.live.state !== 'off');
    if (!projects.length) {
        return page(
            'drive', [status, stats, empty('Turn a project Live to edit it from Files.')], 'fill');
    }
    const rows = projects.map((p) => {
        const open = () => nav('project', p.id, []);
        const pinKey = 'pin-' + p.id;
        return h(
            'div.d-row', {
                key: p.id,
                role: 'link',
                tabindex: '0',
                onclick: open,
                onkeydown: (e) => {
                    if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
                        e.preventDefault();
                        open();
                    }
                },
            },
            p.cover ? h('div.l-thumb', img(p.cover)) :
                      h('div.l-thumb.glyph', raw(ICON.grid, 'ico')),
            h('div.c-name', {title: p.name}, h('span.truncate', p.name)),
            h('div.c-state', tonePill(liveInfo(p).text, null)),
            h('div.c-size.tabular', size(p.live.cached_bytes || 0)),
            h('div.c-acts', mountBtn(p, d),
              iconBtn(
                  'pin', p.live.pinned ? 'Don\'t keep offline' : 'Keep offline',
                  () =>
                      act(pinKey, 'keep_offline', {project_id: p.id, ids: [], on: !p.live.pinned}),
                  p.live.pinned ? 'on' : '', !!ui.busy[pinKey]),
              iconBtn(
                  'finder', 'Show in Files',
                  () => act('reveal-live', 'reveal_live', {project_id: p.id}))));
    });
    const table =
        h('div.dtable', {key: 'projects'},
          h('div.d-head', h('span'), h('span.table-head', 'Project'), h('span.table-head', 'State'),
            h('span.table-head.c-size', 'On this computer'), h('span')),
          rows);
    const notices = d.notices.length ?
        h('div.dtable.open-by', {key: 'notices'},
          h('span.label-caps.group-label', 'Not saved to ORVEL'), d.notices.map((n, i) => {
              const p = projectOf(n.project_id);
              const reason = n.kind === 'removed_locally' ?
                  'Removed from this computer · still in ORVEL' :
                  n.reason;
              return h(
                  'div.o-row', {key: 'n' + i},
                  h('span.c-name', {title: n.path}, h('span.truncate', basename(n.path))),
                  h('span.o-who', {title: reason}, reason), h('span.o-proj', p ? p.name : ''));
          })) :
        null;
    return page('drive', [status, stats, table, notices]);
}

function liveControl(p) {
    if (!liveAnswered(currentWs())) return null;
    const info = liveInfo(p);
    const key = 'live-' + p.id;
    const flip = () => {
        if (info.busy) return;
        if (info.on)
            openLiveDialog({kind: 'turn-off', projectId: p.id});
        else
            act(key, 'set_live', {project_id: p.id, on: true});
    };
    return h(
        'div.live-ctl', {key: 'live-ctl'},
        info.text && info.text !== 'Live' ?
            h('span.live-state', {key: 'pill:' + info.text.replace(/\d+/g, '#')},
              tonePill(info.text, null, {title: info.error || null})) :
            null,
        info.error ? outline(
                         'Try again', () => act(key, 'retry_live', {project_id: p.id}),
                         {busy: !!ui.busy[key]}) :
                     null,
        info.live && p.live.mounted ?
            iconBtn(
                'finder', 'Show in Files',
                () => act('reveal-live', 'reveal_live', {project_id: p.id})) :
            null,
        info.live ? mountBtn(p, view.drive) : null, h('label.live-label', {for: 'live-switch'
        }, 'Live'), switchCtl('live-switch', info.on, flip, info.busy || !!ui.busy[key]));
}

// ---------------------------------------------------------------- the sidebar

// `pressed` is for the panel's entry, which opens and closes the panel beside the page and so
// is never the current place; null for a place.
function navItem(name, icon, label, current, onclick, count, pressed) {
    return h(
        'button.nav-item', {
            key: 'nav-' + name,
            type: 'button',
            'aria-current': current ? 'page' : null,
            'aria-pressed': pressed === undefined || pressed === null ? null : String(pressed),
            onclick,
        },
        raw(ICON[icon]), h('span.truncate', label),
        count ? h('span.nav-count.tabular', {title: count.title || null}, String(count.n)) : null);
}

function activeTransfers() {
    return shownTransfers().filter((t) => t.state !== 'done' && t.state !== 'failed');
}

function driveCount() {
    const d = view.drive;
    if (!liveAnswered(currentWs()) || !d) return null;
    if ((d.state === 'offline' || d.state === 'signed_out') && d.changes_waiting) {
        return {n: d.changes_waiting, title: plural(d.changes_waiting, 'change') + ' waiting'};
    }
    if (d.open_by_others.length) {
        return {
            n: d.open_by_others.length,
            title: plural(d.open_by_others.length, 'file') + ' being edited'
        };
    }
    return null;
}

function meter() {
    const room = liveAnswered(currentWs()) ? liveRoom() : null;
    if (!room) return null;
    const ws = currentWs();
    return h(
        'div.meter',
        {key: 'meter', title: 'Live storage across ' + (ws ? ws.name : 'the workspace')},
        h('div.meter-row', h('span', 'Live storage'), h('span.tabular', part(room.used, room.cap))),
        progress(room.used / room.cap, room.used >= room.cap ? 'orange' : 'fg', 'meter-bar'));
}

function recentProjects() {
    return memo(PAGE_PARTS, 'recent', [view.projects, ui.main, ui.project], buildRecentProjects);
}

function buildRecentProjects() {
    const list = projectList().map((p, i) => [p, i]);
    list.sort((a, b) => b[0].updated_at - a[0].updated_at || a[1] - b[1]);
    return list.slice(0, 6).map(
        ([p]) =>
            h('button.nav-item.proj-item', {
                key: 'p-' + p.id,
                type: 'button',
                title: p.name,
                'aria-current': ui.main === 'project' && ui.project === p.id ? 'page' : null,
                onclick: () => nav('project', p.id, []),
            },
              h('span.proj-cover', p.cover ? img(p.cover) : null), h('span.truncate', p.name)));
}

function sidebar() {
    const active = activeTransfers().length;
    const recent = recentProjects();
    return h(
        'aside.sidebar', {key: 'sidebar'},
        h('div.side-top', {[DRAG_REGION]: true},
          iconBtn('sidebar', 'Hide sidebar', toggleSidebar, 'side-toggle')),
        h('div.side-ws', wsSwitcher()),
        h('nav.side-nav', {'aria-label': 'Places'},
          navItem('projects', 'grid', 'Projects', ui.main === 'projects', () => nav('projects')),
          navItem(
              'drive', 'drive', 'Live drive', ui.main === 'drive', () => nav('drive'),
              driveCount()),
          navItem(
              'panel', 'arrows', PANEL_NAME, false, togglePanel, active ? {n: active} : null,
              ui.panelOpen),
          TRANSFER_UI ?
              navItem('watch', 'watch', 'Watch folders', ui.main === 'watch', () => nav('watch')) :
              null),
        h('div.side-group.scroll',
          recent.length ? [h('span.label-caps.side-label', 'Recent'), recent] : null),
        h('div.side-foot', meter(),
          navItem('settings', 'gear', 'Settings', ui.main === 'settings', () => nav('settings'))));
}

// ---------------------------------------------------------------- the toolbar

function crumbs(list) {
    const kids = [];
    list.forEach((c, i) => {
        if (i > 0) kids.push(h('span.crumb-sep', {key: 'sep' + i, 'aria-hidden': 'true'}, '/'));
        if (i === list.length - 1) {
            kids.push(
                h('span.crumb-current', {key: 'c' + i, 'aria-current': 'page', title: c.label},
                  c.label));
        } else {
            kids.push(
                h('button.crumb-parent',
                  {key: 'c' + i, type: 'button', title: c.label, onclick: c.press}, c.label));
        }
    });
    return h('nav.crumbs', {key: 'crumbs', 'aria-label': 'Breadcrumb'}, kids);
}

function searchField(placeholder) {
    return h('div.tb-search', {key: 'search'}, raw(ICON.search, 'ico'), h('input.field#search', {
                 type: 'search',
                 value: ui.search,
                 placeholder,
                 'aria-label': placeholder,
                 autocomplete: 'off',
                 spellcheck: 'false',
                 oninput: (e) => {
                     ui.search = e.target.value;
                     rerender();
                 },
                 onkeydown: (e) => {
                     if (e.key !== 'Escape' || ui.search === '') return;
                     e.preventDefault();
                     e.stopPropagation();
                     ui.search = '';
                     rerender();
                 },
             }));
}

function layoutSeg() {
    const choose = (layout) => {
        ui.layout = layout;
        store('tundro.layout', layout);
        rerender();
    };
    return h(
        'div.seg.seg-icons', {key: 'layout', role: 'group', 'aria-label': 'View'},
        [['grid', 'Grid'], ['list', 'List']].map(
            ([layout, name]) =>
                h('button', {
                    key: layout,
                    type: 'button',
                    title: name,
                    'aria-label': name,
                    'aria-pressed': ui.layout === layout ? 'true' : 'false',
                    onclick: () => choose(layout),
                },
                  raw(ICON[layout], 'ico'))));
}

function projectCrumbs(p) {
    const list = [{label: 'Projects', press: () => nav('projects')}];
    if (p) list.push({label: p.name, press: () => nav('project', p.id, [])});
    ui.trail.forEach((id, i) => list.push({
        label: folderName(id),
        press: () => nav('project', ui.project, ui.trail.slice(0, i + 1))
    }));
    return crumbs(list);
}

function searchPlaceholder(p) {
    const name = openFolderId() ? folderName(openFolderId()) : p ? p.name : '';
    const n = Array.from(name).length;
    return n >= 1 && n <= 18 ? 'Search in ' + name : 'Search';
}

function toolbar() {
    const signed = !!(view && signedIn());
    const side = signed && sidebarShown();
    const count = Object.keys(ui.selected).length;
    const left = [];
    let right = null;
    if (signed && !side) {
        left.push(
            h('span.lights-room', {key: 'lights'}),
            iconBtn('sidebar', 'Show sidebar', toggleSidebar, 'side-toggle'));
    }
    if (signed) {
        const p = projectOf(ui.project);
        if (ui.main === 'project' && count > 0) {
            left.push(
                iconBtn('x', 'Clear selection', () => {
                    ui.selected = {};
                    rerender();
                }, 'sel-clear'), h('span.sel-count.tabular', {key: 'count'}, count + ' selected'));
            right = selectionBar();
        } else if (ui.main === 'project') {
            left.push(projectCrumbs(p));
            right =
                h('div.tb-right', {key: 'r-project'}, searchField(searchPlaceholder(p)),
                  layoutSeg(), p ? liveControl(p) : null);
        } else if (ui.main === 'drive') {
            left.push(crumbs([{label: 'Live drive'}]));
            right =
                h('div.tb-right', {key: 'r-drive'},
                  liveUnread()                            ? liveRetry() :
                      liveAnswered(currentWs()) && view.drive ? driveActions(view.drive) :
                                                                null);
        } else if (ui.main === 'settings') {
            left.push(crumbs([{label: 'Settings'}]));
        } else if (TRANSFER_UI && ui.main === 'watch') {
            left.push(crumbs([{label: 'Watch folders'}]));
            right =
                h('div.tb-right', {key: 'r-watch'},
                  ui.watchAdd ? null : outline('Add watch folder', addWatch));
        } else {
            left.push(crumbs([{label: 'Projects'}]));
            right = h('div.tb-right', {key: 'r-projects'}, searchField('Search projects'));
        }
    }
    const toggle = view && (signed || shownTransfers().length) ?
        h('button.btn.btn-ghost.btn-icon.panel-toggle', {
            key: 'ptoggle',
            class: ui.panelOpen ? 'on' : '',
            type: 'button',
            title: (ui.panelOpen ? 'Hide ' : 'Show ') + PANEL_NAME,
            'aria-label': PANEL_NAME,
            'aria-pressed': ui.panelOpen ? 'true' : 'false',
            onclick: togglePanel,
        },
          raw(ICON.arrows, 'ico')) :
        null;
    return h(
        'header.toolbar', {key: 'toolbar', [DRAG_REGION]: true}, h('div.tb-left', left), right,
        toggle);
}

// ---------------------------------------------------------------- the workspace switcher

function wsMatches() {
    const q = (ui.wsQuery || '').toLowerCase();
    return workspaces().filter((w) => q === '' || w.name.toLowerCase().includes(q));
}

function pickWorkspace(w) {
    ui.ws = w.id;
    store('tundro.workspace', w.id);
    ui.wsOpen = false;
    ui.wsQuery = null;
    ui.sendTo = emptyPicker();
    ui.to = emptyTo();
    ui.newLinkTitle = '';
    ui.watchAdd = null;
    ui.items = {};
    if (!view || view.workspace_id !== w.id) {
        act('ws', 'set_workspace', {workspace_id: w.id});
        if (ui.main === 'project') nav('projects');
    }
    if (TRANSFER_UI) syncSend(true);
    rerender();
}

function workspaceRow() {
    const ws = currentWs();
    const matches = wsMatches();
    const active = Math.max(0, Math.min(ui.wsActive, matches.length - 1));
    const leave = () => {
        const f = document.getElementById('ws-input');
        if (f) f.blur();
    };
    const open = (q) => {
        ui.wsOpen = true;
        ui.wsActive = 0;
        if (q !== undefined) ui.wsQuery = q;
        rerender();
    };
    return h(
        'div.control.combo.ws-combo', {key: 'ws-combo'}, h('input.field#ws-input', {
            type: 'text',
            value: ui.wsQuery !== null ? ui.wsQuery :
                ws                     ? ws.name :
                                         '',
            placeholder: 'Search workspaces',
            role: 'combobox',
            'aria-expanded': ui.wsOpen ? 'true' : null,
            'aria-controls': 'ws-list',
            autocomplete: 'off',
            spellcheck: 'false',
            onfocus: (e) => {
                e.target.select();
                open();
            },
            oninput: (e) => open(e.target.value),
            onblur: () => {
                ui.wsOpen = false;
                ui.wsQuery = null;
                rerender();
            },
            onkeydown: (e) => {
                // Keys may come faster than redraws: work from the state, not this render's.
                const matches = wsMatches();
                const active = Math.max(0, Math.min(ui.wsActive, matches.length - 1));
                if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
                    e.preventDefault();
                    const n = matches.length || 1;
                    ui.wsOpen = true;
                    ui.wsActive = (active + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
                    rerender();
                } else if (e.key === 'Enter') {
                    e.preventDefault();
                    if (matches[active]) {
                        pickWorkspace(matches[active]);
                        leave();
                    }
                } else if (e.key === 'Escape') {
                    e.preventDefault();
                    e.stopPropagation();
                    leave();
                }
            },
        }),
        ui.wsOpen && matches.length ?
            h('div.suggest#ws-list', {key: 'list', role: 'listbox'},
              matches.map(
                  (w, i) =>
                      h('div.opt', {
                          key: w.id,
                          role: 'option',
                          class: i === active ? 'active' : '',
                          'aria-selected': ws && ws.id === w.id ? 'true' : null,
                          onmousedown: (e) => {
                              e.preventDefault();
                              pickWorkspace(w);
                              leave();
                          },
                          onmouseover: () => {
                              if (ui.wsActive !== i) {
                                  ui.wsActive = i;
                                  rerender();
                              }
                          },
                      },
                        h('span.opt-title', w.name)))) :
            null,
        ui.wsOpen ? null : raw(ICON.chevrons, 'ico combo-chevron'));
}

function wsSwitcher() {
    if (workspaces().length >= 2) return workspaceRow();
    const ws = currentWs();
    return h(
        'div.ws-one', {title: ws ? ws.name : ''},
        h('span.ws-mark', ws ? Array.from(ws.name)[0] || '' : ''),
        h('span.truncate', ws ? ws.name : ''));
}

// ---------------------------------------------------------------- start

function start(bridge) {
    invoke = bridge.invoke;
    listen = bridge.listen;
    root = document.getElementById('app');
    const surface = new URLSearchParams(window.location.search).get('surface');
    ui.surface = surface === 'popover' ? 'popover' : 'window';
    if (ui.surface === 'popover') document.documentElement.classList.add('surface-popover');
    document.addEventListener('keydown', onKey);
    document.addEventListener('paste', onPaste);
    narrowNow = windowWidth() < NARROW;
    window.addEventListener('resize', () => {
        panelWidth = 0;
        const now = windowWidth() < NARROW;
        if (now !== narrowNow) {
            narrowNow = now;
            rerender();
        } else if (rowsSight.drawn && !rowsCovered()) {
            rerender();
        }
    });
    bindDragHover();
    render();
    if (document.fonts && document.fonts.ready) {
        document.fonts.ready.then(() => {
            resetMeasureFont();
            rerender();
        });
    }
    listen('view', (e) => onViewEvent(e.payload));
    listen('dropped', (e) => onDropped(e.payload));
    listen('show', (e) => onShow(e.payload));
    listen('uploaded', () => onUploaded());
    if (typeof bridge.version === 'function') {
        Promise.resolve().then(() => bridge.version()).then((v) => {
            ui.version = typeof v === 'string' ? v : '';
            rerender();
        }, () => {});
    }
    askState();
    // A start that failed is tried again once the window shows.
    const again = () => {
        if (!view && !stateAsking && !document.hidden) askState();
    };
    window.addEventListener('focus', again);
    document.addEventListener('visibilitychange', again);
    if (typeof bridge.startDragging === 'function') {
        document.addEventListener('mousedown', (e) => {
            const t = e.target;
            if (e.button !== 0 || !(t instanceof Element) || !t.closest('[' + DRAG_REGION + ']'))
                return;
            if (t.closest('button, input, textarea, a, [role="button"]')) return;
            Promise.resolve().then(() => bridge.startDragging()).catch(() => {});
        });
    }
}

// The first View. Until one arrives a refused `state` is shown in the notice row and asked
// again after 1, 2, 4 ... at most 30 seconds, so a failed start never leaves a silent window.
const STATE_RETRY_FIRST = 1000;
const STATE_RETRY_MAX = 30000;
let stateAsking = false;
let stateRetry = 0;
let stateDelay = STATE_RETRY_FIRST;
let startNotice = null;

function askState() {
    clearTimeout(stateRetry);
    stateAsking = true;
    invoke('state', {})
        .then(
            (v) => {
                stateAsking = false;
                if (!isView(v)) return;
                if (ui.localNotice && ui.localNotice === startNotice) ui.localNotice = null;
                setView(v);
                onWholeView();
            },
            (e) => {
                stateAsking = false;
                setLocalNotice('error', errText(e));
                startNotice = ui.localNotice;
                rerender();
                if (view) return;
                stateRetry = setTimeout(askState, stateDelay);
                stateDelay = Math.min(stateDelay * 2, STATE_RETRY_MAX);
            });
}

const hooks = window.__TUNDRO_TEST__;
if (hooks && typeof hooks === 'object') {
    // Test builds only: the page tests reach the pieces they check through this record.
    Object.assign(hooks, {
        h,
        raw,
        create,
        patch,
        patchKids,
        size,
        part,
        files,
        plural,
        known,
        countOf,
        sizeOf,
        metaLine,
        clock,
        when,
        duration,
        fragment,
        stripExt,
        ext,
        trimSlash,
        basename,
        parentName,
        splitPath,
        fitPath,
        glyph,
        ICON,
        GLYPH,
        FILE_GLYPH,
        progress,
        btn,
        primary,
        outline,
        ghost,
        iconBtn,
        switchCtl,
        kv,
        footer,
        alertMark,
        ui,
        act,
        call,
        setView,
        onViewEvent,
        rerender,
        errText,
        go,
        nav,
        pushTo,
        back,
        togglePanel,
        toggleSidebar,
        chooseFolder,
        stage,
        currentNotice,
        copyCode,
        openLiveDialog,
        ensureItems,
        loadMore,
        itemsKey,
        view: () => view,
        renders: () => renders,
        render,
        asking: () => stateAsking,
    });
}

if (window.__TUNDRO__) {
    start(window.__TUNDRO__);
} else {
    const s = document.createElement('script');
    s.src = 'mock.js';
    s.onload = () => {
        if (window.__TUNDRO__) start(window.__TUNDRO__);
    };
    document.head.appendChild(s);
}
})();
