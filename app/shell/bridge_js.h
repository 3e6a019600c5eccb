// The page side of the bridge. The first script runs in the bridge's own world and is the only
// code that can reach the message handler; the second gives the page its global, which talks
// to the first through DOM events whose detail is JSON text.
#pragma once

namespace tundro::shell {

inline constexpr const char* bridge_world_js = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.tundro;
  const answer = (id, ok, value) => document.dispatchEvent(
    new CustomEvent('tundro:answer', {detail: JSON.stringify({id, ok, value})}));
  document.addEventListener('tundro:call', (e) => {
    let call;
    try { call = JSON.parse(e.detail); } catch (_) { return; }
    if (!call || typeof call.id !== 'number') return;
    handler.postMessage(JSON.stringify({cmd: call.cmd, args: call.args,
      origin: location.origin, top: window === window.top})).then(
      (text) => answer(call.id, true, JSON.parse(text)),
      (err) => answer(call.id, false, typeof err === 'string' ? err : String(err && err.message || err)));
  });
})();)js";

inline constexpr const char* bridge_page_js = R"js((() => {
  'use strict';
  if (window.__TUNDRO__) return;
  let nextCall = 1;
  let nextListener = 1;
  const pending = new Map();
  const listeners = new Map();
  document.addEventListener('tundro:answer', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.value);
  });
  document.addEventListener('tundro:event', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    for (const l of listeners.values()) {
      if (l.event !== m.event) continue;
      try { l.handler({event: m.event, payload: m.payload}); } catch (err) { console.error(err); }
    }
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextCall++;
    pending.set(id, {resolve, reject});
    document.dispatchEvent(new CustomEvent('tundro:call',
      {detail: JSON.stringify({id, cmd: String(cmd), args: args === undefined ? {} : args})}));
  });
  const listen = (event, handler) => invoke('shell:listen', {event}).then(() => {
    const id = nextListener++;
    listeners.set(id, {event, handler});
    return () => {
      listeners.delete(id);
      return invoke('shell:unlisten', {event}).catch(() => {});
    };
  });
  Object.defineProperty(window, '__TUNDRO__', {
    value: Object.freeze({
      invoke,
      listen,
      version: () => invoke('shell:version', {}),
      startDragging: () => invoke('shell:start_dragging', {}),
    }),
  });
})();)js";

// The popover's window follows its card: this runs in the bridge's world of the popover's page
// and reports the card's bottom edge (layout, not the arrival motion) whenever it changes.
inline constexpr const char* popover_size_js = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.tundroSize;
  let card = null;
  let last = -1;
  const report = () => {
    if (!card || !card.isConnected) return;
    let top = 0;
    for (let e = card; e; e = e.offsetParent) top += e.offsetTop;
    const bottom = Math.ceil(top + card.offsetHeight);
    if (bottom > 0 && bottom !== last) {
      last = bottom;
      handler.postMessage(bottom);
    }
  };
  const sizes = new ResizeObserver(report);
  new MutationObserver(() => {
    const now = document.querySelector('.popover');
    if (now === card) return;
    if (card) sizes.unobserve(card);
    card = now;
    if (card) sizes.observe(card);
    report();
  }).observe(document, {childList: true, subtree: true});
})();)js";

}  // namespace tundro::shell
