// The injected bridge script (src/core/bridge.js) in a real browser, over
// WebView2's transport: numbered web messages both ways. WebView2 itself
// cannot run here, so `window.chrome.webview` is a stand-in that keeps what
// the page posts and lets the test post answers back, in any order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startServer } from './harness.mjs';

const BRIDGE = fs.readFileSync(
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/core/bridge.js'),
  'utf8',
);
// The GTK shell's relay, which WebKit runs in a script world of its own; here
// it shares the page's world, so the stand-in handler is the only stand-in.
const RELAY = fs.readFileSync(
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/app/gtk/bridge_relay.js'),
  'utf8',
);

function installWebView() {
  const target = new EventTarget();
  const posted = [];
  window.chrome = {
    webview: {
      postMessage: (text) => posted.push(text),
      addEventListener: (...args) => target.addEventListener(...args),
    },
  };
  window.__webview = {
    posted,
    answer: (data) => target.dispatchEvent(Object.assign(new Event('message'), { data })),
  };
}

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  server = await startServer();
});
after(async () => {
  await server?.close();
  await browser?.close();
});

async function openPage() {
  const page = await browser.newPage();
  await page.addInitScript(installWebView);
  await page.addInitScript(BRIDGE);
  // A document of the page's origin and policy without app.js, whose own
  // calls would mix with the test's.
  await page.goto(server.url.replace('index.html', 'blank'));
  return page;
}

test('calls are numbered, and each answer settles its own call whatever the order', async () => {
  const page = await openPage();
  try {
    const outcome = await page.evaluate(async () => {
      const results = [];
      const first = window.tessaro.invoke('get_info').then((v) => results.push(['info', v]));
      const second = window.tessaro
        .invoke('open_url', { url: 'http://x' })
        .catch((e) => results.push(['refused', e]));
      const third = window.tessaro.invoke('get_logs', undefined).then((v) => results.push(['logs', v]));
      const sent = window.__webview.posted.map((t) => JSON.parse(t));
      // Unknown numbers and things that are not answers change nothing.
      window.__webview.answer({ id: 99, ok: true, value: 'stray' });
      window.__webview.answer('{"id":0}');
      window.__webview.answer(null);
      window.__webview.answer({ id: sent[2].id, ok: true, value: [] });
      window.__webview.answer({ id: sent[1].id, ok: false, value: 'refused' });
      window.__webview.answer({ id: sent[0].id, ok: true, value: { version: '1.0.0' } });
      // A second answer with a settled number is ignored too.
      window.__webview.answer({ id: sent[0].id, ok: true, value: 'again' });
      await Promise.all([first, second, third]);
      return { sent, results };
    });
    assert.deepEqual(
      outcome.sent.map((m) => [m.name, m.args]),
      [
        ['get_info', {}],
        ['open_url', { url: 'http://x' }],
        ['get_logs', {}],
      ],
    );
    assert.equal(new Set(outcome.sent.map((m) => m.id)).size, 3);
    assert.deepEqual(outcome.results, [
      ['logs', []],
      ['refused', 'refused'],
      ['info', { version: '1.0.0' }],
    ]);
  } finally {
    await page.close();
  }
});

test('arguments that cannot travel are rejected at once, and batches reach listeners in order', async () => {
  const page = await openPage();
  try {
    const outcome = await page.evaluate(async () => {
      const cyclic = {};
      cyclic.self = cyclic;
      let rejection;
      await window.tessaro.invoke('save_settings', cyclic).catch((e) => {
        rejection = e;
      });
      const seen = [];
      window.tessaro.listen('server-log', (p) => seen.push(p.text));
      window.tessaro.listen('server-status', (p) => seen.push(p.running));
      await window.__tessaroEmitBatch(
        JSON.stringify([
          ['server-log', { text: 'a' }],
          ['server-status', { running: true }],
          ['hidden-to-tray', null],
          ['server-log', { text: 'b' }],
        ]),
      );
      return { rejection, posted: window.__webview.posted.length, seen };
    });
    assert.match(outcome.rejection, /^invalid args: /);
    assert.equal(outcome.posted, 0);
    assert.deepEqual(outcome.seen, ['a', true, 'b']);
  } finally {
    await page.close();
  }
});

// WebKit's transport: the bridge writes each call on the document, the relay
// passes it to the message handler, whose answer, JSON text, comes back on
// the document and is read by the bridge in the page.
test('over WebKit, calls go through the relay and answers are read in the page', async () => {
  const page = await browser.newPage();
  try {
    await page.addInitScript(() => {
      const answers = {
        get_info: JSON.stringify({ ok: true, value: { version: '1.0.0' } }),
        open_url: JSON.stringify({ ok: false, value: 'refused' }),
        broken: '{not json',
        as_value: { ok: true, value: 'not text' },
      };
      window.webkit = {
        messageHandlers: {
          tessaro: {
            postMessage: (text) => {
              const name = JSON.parse(text).name;
              return name === 'fails' ? Promise.reject(new Error('not ready')) : Promise.resolve(answers[name]);
            },
          },
        },
      };
    });
    await page.addInitScript(RELAY);
    await page.addInitScript(BRIDGE);
    await page.goto(server.url.replace('index.html', 'blank'));
    const outcome = await page.evaluate(async () => {
      // A stray answer, for no call made, settles nothing.
      document.dispatchEvent(new CustomEvent('tessaro-answer', { detail: '0\n{"ok":true,"value":"stray"}' }));
      const settle = (name) => window.tessaro.invoke(name).then((v) => ['ok', v], (e) => ['no', e]);
      return Promise.all(['get_info', 'open_url', 'broken', 'as_value', 'fails'].map(settle));
    });
    assert.deepEqual(outcome, [
      ['ok', { version: '1.0.0' }],
      ['no', 'refused'],
      ['no', 'no answer'],
      ['no', 'no answer'],
      ['no', 'not ready'],
    ]);
  } finally {
    await page.close();
  }
});
