// Injected into the control page at document start, before its own script,
// by both shells. Defines window.tessaro = { invoke, listen } and the event
// entry point; only the transport of calls differs between the engines.
(() => {
  'use strict';
  const listeners = new Map();

  // WebKit: the message handler is out of the page's reach, in a script
  // world of its own; a relay there takes calls from this document and
  // answers on it, as events carrying "id\ntext". The answer is JSON text,
  // read here, in the page's own process, rather than turned into a value
  // by the program's main thread.
  function relayedTransport(page) {
    const pending = new Map();
    let next = 0;
    page.addEventListener('tessaro-answer', (event) => {
      const detail = event.detail;
      if (typeof detail !== 'string') return;
      const cut = detail.indexOf('\n');
      const id = detail.slice(0, cut);
      if (cut < 1 || !pending.has(id)) return;
      const settle = pending.get(id);
      pending.delete(id);
      try {
        settle(JSON.parse(detail.slice(cut + 1)));
      } catch {
        settle(null);
      }
    });
    return (call) => {
      const id = String(next++);
      const text = id + '\n' + JSON.stringify(call);
      return new Promise((resolve) => {
        pending.set(id, resolve);
        page.dispatchEvent(new CustomEvent('tessaro-call', { detail: text }));
      });
    };
  }

  // WebView2 only posts messages both ways: calls are numbered and each
  // answer, {id, ok, value}, settles the call with its number.
  function numberedTransport(webview) {
    const pending = new Map();
    let next = 0;
    webview.addEventListener('message', (event) => {
      const answer = event.data;
      if (!answer || typeof answer !== 'object' || !pending.has(answer.id)) return;
      const settle = pending.get(answer.id);
      pending.delete(answer.id);
      settle(answer);
    });
    return (call) => {
      const id = next++;
      const text = JSON.stringify({ id, name: call.name, args: call.args });
      return new Promise((resolve) => {
        pending.set(id, resolve);
        webview.postMessage(text);
      });
    };
  }

  const send =
    window.chrome && window.chrome.webview
      ? numberedTransport(window.chrome.webview)
      : relayedTransport(document);

  // Calls travel as a JSON string: a value the engine cannot copy would
  // otherwise leave the promise pending forever. The answer is {ok, value};
  // a rejection carries the command's own value (a string), not an Error.
  function invoke(name, args) {
    let answered;
    try {
      answered = send({ name: String(name), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject('invalid args: ' + String(error && error.message ? error.message : error));
    }
    return answered.then((answer) => {
      if (answer && answer.ok === true) return answer.value;
      throw answer && 'value' in answer ? answer.value : 'no answer';
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen needs a handler function');
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    // A wrapper per subscription, so listening twice with one handler gives
    // two independent subscriptions.
    const entry = (payload) => handler(payload);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  // Settles once the page has drawn a frame after a batch, so the program
  // sends the next one at the page's own pace. A page that draws no frames (a
  // hidden window) still takes the next batch a little later.
  const READY_AGAIN_MS = 100;
  function readyAgain() {
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, READY_AGAIN_MS);
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve();
      });
    });
  }

  // A batch: [[name, payload], ...] in the order the program sent them, as
  // that array or as its JSON text. Each handler sees one call per event.
  function deliver(batch) {
    const events = typeof batch === 'string' ? JSON.parse(batch) : batch;
    for (const [name, payload] of events) {
      const set = listeners.get(name);
      if (!set) continue;
      for (const handler of Array.from(set)) {
        try {
          handler(payload);
        } catch (error) {
          console.error(error);
        }
      }
    }
    return readyAgain();
  }

  Object.defineProperty(window, 'tessaro', { value: Object.freeze({ invoke, listen }), enumerable: true });
  Object.defineProperty(window, '__tessaroEmitBatch', { value: deliver });
})();
