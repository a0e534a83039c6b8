// Injected by the GTK shell into the control page's top frame only, in the
// script world that alone holds the message handler: passes the calls the
// bridge (src/core/bridge.js) makes on this document to the program, and
// answers on the same document.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.tessaro;
  const page = document;
  const answer = (id, text) =>
    page.dispatchEvent(new CustomEvent('tessaro-answer', { detail: id + '\n' + text }));
  page.addEventListener('tessaro-call', (event) => {
    const call = event.detail;
    if (typeof call !== 'string') return;
    const cut = call.indexOf('\n');
    if (cut < 1) return;
    const id = call.slice(0, cut);
    handler.postMessage(call.slice(cut + 1)).then(
      (text) => answer(id, typeof text === 'string' ? text : 'null'),
      (error) => answer(id, JSON.stringify({ ok: false, value: String(error && error.message ? error.message : error) })));
  });
})();
