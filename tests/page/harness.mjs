// Shared fixture for the control window page tests: serves the real ui/ files
// under the product's Content-Security-Policy, drives Debian's chromium through
// playwright-core, and installs a fake `window.tessaro` bridge before app.js runs.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

// TESSARO_UI_DIR serves another copy of the page (say, an older commit's) to
// the scripts that compare two of them; the tests always use this tree's.
export const UI_DIR = path.resolve(
  process.env.TESSARO_UI_DIR || path.join(path.dirname(fileURLToPath(import.meta.url)), '../../ui'),
);
export const CSP =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc:";

const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

// Serves ui/ read fresh from disk on every request, always with the CSP header.
export function startServer() {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const rel = name === '/' ? 'index.html' : name.slice(1);
    const file = path.join(UI_DIR, rel);
    const headers = { 'content-security-policy': CSP, 'cache-control': 'no-store' };
    if (!file.startsWith(UI_DIR + path.sep) || !fs.existsSync(file)) {
      res.writeHead(404, headers);
      res.end('not found');
      return;
    }
    res.writeHead(200, { ...headers, 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/index.html`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

// Runs in the page before app.js. `table` maps a command name to
// {resolve: value} | {reject: value} | {hold: true}; unknown commands resolve null.
function installFakeBridge({ table, withBridge }) {
  const fake = {
    calls: [],
    table,
    listeners: {},
    held: [],
    violations: [],
    clipboard: null,
    answer(name, spec) {
      this.table[name] = spec;
    },
    emit(event, payload) {
      for (const handler of this.listeners[event] || []) handler(payload);
    },
    count(name) {
      return this.calls.filter((c) => c.name === name).length;
    },
    release(name, spec) {
      const i = this.held.findIndex((h) => h.name === name);
      const [h] = this.held.splice(i, 1);
      if ('reject' in spec) h.reject(spec.reject);
      else h.resolve(spec.resolve);
    },
  };
  window.__fake = fake;
  document.addEventListener('securitypolicyviolation', (e) => {
    fake.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  if (!withBridge) return;
  window.tessaro = {
    invoke(name, args) {
      fake.calls.push({ name, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      const spec = fake.table[name] || { resolve: null };
      if (spec.hold) return new Promise((resolve, reject) => fake.held.push({ name, resolve, reject }));
      if ('reject' in spec) return Promise.reject(spec.reject);
      return Promise.resolve(structuredClone(spec.resolve));
    },
    listen(event, handler) {
      (fake.listeners[event] ||= []).push(handler);
      return () => {
        fake.listeners[event] = fake.listeners[event].filter((h) => h !== handler);
      };
    },
  };
}

export const INFO = Object.freeze({
  version: '1.0.0',
  port: 3847,
  server: { running: true, port: 3847, last_exit: null },
  settings: { browserPath: 'C:\\Chrome\\chrome.exe', autostartServer: false },
  pluginDir: 'C:\\Users\\ada\\Documents\\Tessaro\\Figma plugin',
  manifestPath: 'C:\\Users\\ada\\Documents\\Tessaro\\Figma plugin\\manifest.json',
  extensionDir: 'C:\\Users\\ada\\Documents\\Tessaro\\Chrome extension',
  userRoot: 'C:\\Users\\ada\\Documents\\Tessaro',
  dataDir: 'C:\\Users\\ada\\AppData\\Roaming\\com.vormant.tessaro',
});

export function info(overrides = {}) {
  return { ...structuredClone(INFO), ...overrides };
}

export function entry(text, { ts = '12:00:00', level = 'info', tag = '' } = {}) {
  return { ts, level, tag, text };
}

/**
 * One browser and one page server per test file.
 *   const env = await setup();           // in before()
 *   const p = await env.open({table, clock, bridge, viewport});
 *   ... p.page, p.calls(), p.emit(), p.text('#id')
 *   await p.close();                     // fails on CSP violations and page errors
 */
export async function setup() {
  const browser = await launchBrowser();
  const server = await startServer();
  return {
    browser,
    url: server.url,
    async open({ table = {}, clock = false, bridge = true, viewport = { width: 1040, height: 760 }, wait = true } = {}) {
      const context = await browser.newContext({ viewport });
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(server.url).origin });
      // Nothing but the local page server may be reached.
      await context.route((url) => !url.href.startsWith(new URL(server.url).origin), (route) => route.abort());
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (err) => errors.push(`pageerror: ${err.message}`));
      page.on('console', (msg) => {
        if (msg.type() === 'error') errors.push(`console: ${msg.text()}`);
      });
      const defaults = {
        get_info: { resolve: info() },
        get_logs: { resolve: [] },
        get_health: { resolve: null },
      };
      await page.addInitScript(installFakeBridge, { table: { ...defaults, ...table }, withBridge: bridge });
      if (clock) {
        // Paused: timers fire only when a test advances the clock.
        await page.clock.install({ time: new Date('2025-01-01T12:00:00Z') });
        await page.clock.pauseAt(new Date('2025-01-01T12:00:01Z'));
      }
      await page.goto(server.url);
      const p = makeHandle(page, context, errors, clock);
      if (wait && bridge) await p.settle();
      return p;
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// Log lines reach the list at animation frames, a large batch over several
// frames. Without a fake clock, settle() waits until the list has stopped
// changing for two frames; under the fake clock a test advances time itself.
function waitForQuietLog() {
  return new Promise((resolve) => {
    const log = document.getElementById('log');
    const snapshot = () => `${log.childElementCount}:${log.lastElementChild?.textContent ?? ''}:${log.scrollTop}`;
    let last = snapshot();
    let quiet = 0;
    const tick = () => {
      const now = snapshot();
      quiet = now === last ? quiet + 1 : 0;
      last = now;
      if (quiet >= 2) resolve();
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

// Resolves once the page has run one more task: a message-channel round trip
// is a real task even under the fake clock.
export function nextTask(page) {
  return page.evaluate(
    () =>
      new Promise((r) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => r();
        channel.port2.postMessage(0);
      }),
  );
}

function makeHandle(page, context, errors, clock) {
  return {
    page,
    context,
    errors,
    calls: (name) => page.evaluate((n) => window.__fake.calls.filter((c) => !n || c.name === n), name),
    count: (name) => page.evaluate((n) => window.__fake.count(n), name),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
    answer: (name, spec) => page.evaluate(([n, s]) => window.__fake.answer(n, s), [name, spec]),
    release: (name, spec) => page.evaluate(([n, s]) => window.__fake.release(n, s), [name, spec]),
    text: (selector) => page.locator(selector).textContent(),
    hidden: (selector) => page.$eval(selector, (node) => node.hidden),
    // Lets pending promise callbacks (bridge answers) run.
    async settle() {
      await nextTask(page);
      if (!clock) await page.evaluate(waitForQuietLog);
    },
    frame: () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r()))),
    lines: async () =>
      (clock ? Promise.resolve() : page.evaluate(waitForQuietLog)).then(() => page.$$eval('#log > *', (nodes) =>
        nodes.map((n) => ({
          cls: n.className,
          level: n.dataset.level,
          hidden: n.hidden,
          t: n.children[0]?.textContent,
          tag: n.children[1]?.textContent,
          msg: n.children[2]?.textContent,
          html: n.innerHTML,
        })),
      )),
    clipboard: () => page.evaluate(() => navigator.clipboard.readText()),
    async close() {
      const violations = await page.evaluate(() => window.__fake.violations).catch(() => []);
      await context.close();
      const problems = [...violations.map((v) => `csp: ${v}`), ...errors];
      if (problems.length) throw new Error('page reported problems:\n' + problems.join('\n'));
    },
  };
}
