// Renders the control window in its main states at the default, minimum and a
// wide window size, for a person to look at. Not part of the test run.
// Run: node tests/page/screenshots.mjs   (writes tests/page/screenshots/*.png)
// With --layout OUT it writes, instead, each state's elements (box, the
// computed properties that make what is seen, scroll position) as OUT/*.json,
// which compare_layout.mjs compares between two versions of the page: pixels
// of two renderings of the same page already differ in anti-aliasing.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setup, info, entry } from './harness.mjs';

const layoutAt = process.argv.indexOf('--layout');
const OUT = layoutAt > 0 ? path.resolve(process.argv[layoutAt + 1]) : path.join(path.dirname(fileURLToPath(import.meta.url)), 'screenshots');
fs.mkdirSync(OUT, { recursive: true });

const SIZES = [
  [1040, 760],
  [760, 560],
  [1600, 900],
];

const FOUND = {
  browser: { found: true, path: 'C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe' },
  usage: { used: 27 },
  contact: { docs: 'https://vormant.com/tessaro/docs' },
};
const STOPPED = info({ server: { running: false, port: 3847, last_exit: null } });
const PORT_TAKEN = info({ server: { running: false, port: 3847, last_exit: 'Port 3847 is already in use — is another copy running?' } });

function fullLog() {
  const samples = [
    ['info', 'Server', '[Server] Started by the Figma plugin.'],
    ['info', 'Render', '[Render] Opened https://example.com/pricing at 1440×900'],
    ['info', 'Render', '[Render] Converted 412 nodes in 1.8 s'],
    ['warn', 'Fonts', '[Fonts] Inter Variable not installed, falling back to Arial'],
    ['error', 'Render', '[Render] Navigation failed: net::ERR_NAME_NOT_RESOLVED at https://does-not-exist.example/'],
    ['info', '', 'Listening on http://127.0.0.1:3847'],
    ['warn', 'Capture', '[Capture] Screenshot timeout after 15000 ms; retrying with a smaller viewport'],
    ['info', 'Render', '[Render] Image https://cdn.example.com/assets/hero-banner-2x-compressed-final-version-v3.webp inlined (284 KB)'],
  ];
  return Array.from({ length: 1000 }, (_, i) => {
    const [level, tag, text] = samples[i % samples.length];
    const s = 10 * 3600 + i * 7;
    const ts = [Math.floor(s / 3600) % 24, Math.floor(s / 60) % 60, s % 60].map((n) => String(n).padStart(2, '0')).join(':');
    return entry(text, { ts, level, tag });
  });
}

const STATES = [
  ['load', { get_info: { hold: true } }, async () => {}],
  ['running-full-log', { get_logs: { resolve: fullLog() }, get_health: { resolve: FOUND } }, async () => {}],
  [
    'stopped-no-exit',
    { get_info: { resolve: STOPPED }, get_logs: { resolve: fullLog().slice(0, 6) } },
    async () => {},
  ],
  [
    'stopped-last-exit',
    {
      get_info: { resolve: PORT_TAKEN },
      get_logs: {
        resolve: [
          entry('[Server] Starting the rendering server…', { ts: '10:00:00', tag: 'Server' }),
          entry('[Server] Port 3847 is already in use — is another copy running?', { ts: '10:00:01', tag: 'Server', level: 'error' }),
        ],
      },
    },
    async () => {},
  ],
  ['browser-not-found', { get_logs: { resolve: fullLog().slice(0, 12) }, get_health: { resolve: { usage: { today: 0 } } } }, async () => {}],
  [
    'toast',
    { get_logs: { resolve: fullLog().slice(0, 40) }, get_health: { resolve: FOUND } },
    async (p) => {
      await p.page.click('#copyLogs');
    },
  ],
  [
    'toast-error',
    { get_info: { resolve: STOPPED }, start_server: { reject: 'Server bundle not found at C:\\Program Files\\Tessaro\\resources\\server\\server.cjs. Reinstall the app.' } },
    async (p) => {
      await p.page.click('#toggleServer');
    },
  ],
  [
    'filter-warnings',
    { get_logs: { resolve: fullLog() }, get_health: { resolve: FOUND } },
    async (p) => {
      await p.page.click('.chip[data-level="warn"]');
    },
  ],
  ['plugin', { get_health: { resolve: FOUND } }, (p) => p.page.click('.tab-btn[data-view="plugin"]')],
  ['extension', { get_health: { resolve: FOUND } }, (p) => p.page.click('.tab-btn[data-view="extension"]')],
  ['prefs', { get_health: { resolve: FOUND } }, (p) => p.page.click('.tab-btn[data-view="prefs"]')],
  [
    'prefs-scrolled-focus',
    { get_health: { resolve: FOUND } },
    async (p) => {
      await p.page.click('.tab-btn[data-view="prefs"]');
      await p.page.focus('#browserOverride');
      await p.page.$eval('#view-prefs', (n) => (n.scrollTop = n.scrollHeight));
    },
  ],
];

// Every element that draws a box, in document order. Boxes of their own are
// what is compared: an element with display: contents draws none.
function layout() {
  const props = ['display', 'position', 'color', 'backgroundColor', 'fontSize', 'fontWeight', 'fontFamily', 'lineHeight',
    'borderTopColor', 'borderTopWidth', 'borderRadius', 'boxShadow', 'opacity', 'paddingTop', 'paddingLeft', 'marginTop',
    'marginLeft', 'visibility', 'overflowY', 'whiteSpace', 'userSelect', 'cursor', 'outlineStyle', 'flexGrow', 'flexShrink'];
  const out = [];
  for (const n of document.body.querySelectorAll('*')) {
    const style = getComputedStyle(n);
    if (style.display === 'contents') continue;
    const r = n.getBoundingClientRect();
    out.push({
      tag: n.tagName,
      id: n.id,
      class: typeof n.className === 'string' ? n.className : '',
      text: [...n.childNodes].filter((c) => c.nodeType === Node.TEXT_NODE).map((c) => c.textContent).join('').trim(),
      box: [r.x, r.y, r.width, r.height].map((v) => Math.round(v * 100) / 100),
      style: Object.fromEntries(props.map((k) => [k, style[k]])),
      scrollTop: n.scrollTop,
    });
  }
  return out;
}

const env = await setup();
try {
  for (const [width, height] of SIZES) {
    for (const [name, table, act] of STATES) {
      const p = await env.open({ viewport: { width, height }, table });
      await act(p);
      await p.settle();
      await p.frame();
      const file = path.join(OUT, `${name}-${width}x${height}.${layoutAt > 0 ? 'json' : 'png'}`);
      if (layoutAt > 0) fs.writeFileSync(file, JSON.stringify(await p.page.evaluate(layout)));
      else await p.page.screenshot({ path: file });
      await p.close();
      console.log(file);
    }
  }
} finally {
  await env.close();
}
