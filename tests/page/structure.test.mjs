// The page as it stands before any data arrives, its fixed texts, and the
// layout rules that keep it a fixed-size tool window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, info, entry } from './harness.mjs';

let env;
before(async () => {
  env = await setup();
});
after(async () => {
  await env?.close();
});

const LOAD_STATE = {
  '#statusText': 'Starting…',
  '#toggleServer': 'Stop',
  '#serverUrl': 'http://localhost:3847',
  '#browserPath': 'checking…',
  '#usageLine': '—',
  '#version': '',
  '#manifestPath': '',
  '#extensionPath': '',
  '#serverNote': '',
  '#toast': '',
  '#log': '',
  '#logEmpty': 'Waiting for the server…',
};

async function loadState(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const active = (sel) => [...document.querySelectorAll(sel)].filter((n) => n.classList.contains('active')).map((n) => n.dataset.view || n.id || n.dataset.level);
    return {
      title: document.title,
      lang: document.documentElement.lang,
      tabs: active('.tab-btn'),
      views: active('.view'),
      chips: active('.chip'),
      pillClass: $('statusPill').className,
      dot: getComputedStyle($('statusPill').querySelector('i')).backgroundColor,
      toggleClass: $('toggleServer').className,
      toggleDisabled: $('toggleServer').disabled,
      input: $('browserOverride').value,
      autostart: $('autostart').checked,
      follow: $('follow').checked,
      hidden: ['serverNote', 'toast', 'logEmpty'].map((id) => $(id).hidden),
    };
  });
}

for (const [name, options] of [
  ['while get_info is still pending', { table: { get_info: { hold: true } } }],
  ['without a bridge at all', { bridge: false }],
  ['after get_info failed', { table: { get_info: { reject: 'no state' } } }],
]) {
  test(`the load state is exact ${name}`, async () => {
    const p = await env.open(options);
    await p.settle();
    for (const [selector, text] of Object.entries(LOAD_STATE)) {
      assert.equal(await p.text(selector), text, selector);
    }
    assert.deepEqual(await loadState(p.page), {
      title: 'Tessaro — Server',
      lang: 'en',
      tabs: ['dashboard'],
      views: ['view-dashboard'],
      chips: ['all'],
      pillClass: 'status',
      dot: 'rgb(136, 136, 136)',
      toggleClass: 'btn primary',
      toggleDisabled: false,
      input: '',
      autostart: false,
      follow: true,
      hidden: [true, true, false],
    });
    await p.close();
  });
}

test('fixed texts of every view are exact', async () => {
  const p = await env.open({ table: { get_info: { hold: true } } });
  const texts = await p.page.evaluate(() => {
    const t = (sel) => [...document.querySelectorAll(sel)].map((n) => n.textContent.replace(/\s+/g, ' ').trim());
    const attr = (sel, a) => [...document.querySelectorAll(sel)].map((n) => n.getAttribute(a));
    return {
      brand: t('.brand-name, .brand-sub'),
      tabs: t('#tabs .tab-btn'),
      iconTitles: attr('#tabs .icon-only', 'title'),
      iconLabels: attr('#tabs .icon-only', 'aria-label'),
      stats: t('.stat-label'),
      activity: t('.panel-bar h2, .panel-bar .chip, .panel-bar label, .panel-bar .btn'),
      h2: t('main h2'),
      steps: t('.steps li'),
      notes: t('.note'),
      field: t('.field-caption'),
      placeholder: document.getElementById('browserOverride').placeholder,
      spellcheck: document.getElementById('browserOverride').spellcheck,
      checks: t('#view-prefs .check'),
      faq: t('.faq dt, .faq dd'),
      buttons: t('#view-plugin .btn, #view-extension .btn, #view-prefs .btn'),
    };
  });
  assert.deepEqual(texts, {
    brand: ['Tessaro', 'Rendering server'],
    tabs: ['Dashboard', 'Figma plugin', 'Chrome extension', '', ''],
    iconTitles: ['Preferences', 'Documentation'],
    iconLabels: ['Preferences', 'Documentation'],
    stats: ['Address', 'Browser', 'Imports today'],
    activity: ['Activity', 'All', 'Info', 'Warnings', 'Errors', 'Follow', 'Copy', 'Clear'],
    h2: ['Activity', 'Install into Figma', 'Capture from your own browser', 'Browser', 'Startup', 'If something goes wrong'],
    steps: [
      "Open the Figma desktop app — browser Figma can't load local plugins.",
      'Menu → Plugins → Development → Import plugin from manifest…',
      'Pick manifest.json in the folder below.',
      'Run Tessaro from Plugins → Development whenever this app is open.',
      'Chrome → chrome://extensions',
      'Turn on Developer mode (top right).',
      'Load unpacked → pick the folder below.',
      'Click the extension icon on any page, then click the element you want.',
      'In Figma: Tessaro → URL tab → Import from Chrome extension.',
    ],
    notes: [
      'You only import once. Updates land in the same folder, so the path Figma remembers keeps working.',
      'The extension picks an element straight out of your real browser — logged-in pages, finished animations, exact fonts — which gives the highest-fidelity import of any route.',
      'The server drives an installed Chromium browser rather than downloading its own. Set this only if detection fails.',
      "Closing the window keeps the server running in the system tray, so Figma doesn't lose its connection mid-import. Quit for real from the tray icon.",
    ],
    field: ['Chrome or Edge path — leave empty to detect it automatically'],
    placeholder: 'auto',
    spellcheck: false,
    checks: ['Start the rendering server when this app opens'],
    faq: [
      'Figma says "Server not running"',
      "This app isn't open, or the server is stopped — check the Dashboard.",
      '"No Chromium-based browser found"',
      'Install Google Chrome or Microsoft Edge, or set the path above.',
      '"Port 3847 is already in use"',
      'A second copy is running. Quit it from the tray, then press Start.',
      'Something imported wrong',
      'Copy the Activity log from the Dashboard and send it with the page address.',
    ],
    buttons: [
      'Open plugin folder',
      'Copy path',
      'Open extension folder',
      'Save & restart server',
      'Documentation',
      'Restart server',
      'App data folder',
    ],
  });
  await p.close();
});

test('the hidden attribute beats every class that sets a display mode', async () => {
  const p = await env.open({ table: { get_info: { hold: true } } });
  const displays = await p.page.evaluate(() => {
    const ids = ['toast', 'serverNote', 'logEmpty', 'view-dashboard'];
    const shown = {};
    const hidden = {};
    for (const id of ids) {
      const node = document.getElementById(id);
      node.hidden = false;
      shown[id] = getComputedStyle(node).display;
      node.hidden = true;
      hidden[id] = getComputedStyle(node).display;
    }
    return { shown, hidden };
  });
  for (const [id, display] of Object.entries(displays.shown)) assert.notEqual(display, 'none', `${id} shown`);
  for (const [id, display] of Object.entries(displays.hidden)) assert.equal(display, 'none', `${id} hidden`);
  await p.close();
});

test('text can be selected only in monospace values, path boxes and the log', async () => {
  const p = await env.open();
  await p.emit('server-log', entry('[Render] hello', { tag: 'Render' }));
  await p.settle();
  const selectable = await p.page.evaluate(() => {
    const us = (sel) => getComputedStyle(document.querySelector(sel)).userSelect;
    return ['#serverUrl', '#browserPath', '#manifestPath', '#log .msg', '.stat-label', '#usageLine', '.note', '.tab-btn', 'h2'].map(
      (sel) => [sel, us(sel)],
    );
  });
  assert.deepEqual(Object.fromEntries(selectable), {
    '#serverUrl': 'text',
    '#browserPath': 'text',
    '#manifestPath': 'text',
    '#log .msg': 'text',
    '.stat-label': 'none',
    '#usageLine': 'none',
    '.note': 'none',
    '.tab-btn': 'none',
    h2: 'none',
  });
  await p.close();
});

// Long unbroken paths and messages, a full log, at the smallest and a wide window.
const LONG = 'C:\\' + 'VeryLongFolderNameWithoutAnyBreak'.repeat(8) + '\\chrome.exe';
for (const viewport of [
  { width: 760, height: 560 },
  { width: 1600, height: 900 },
]) {
  test(`only the view and the log scroll, long texts wrap (${viewport.width}×${viewport.height})`, async () => {
    const p = await env.open({
      viewport,
      table: {
        get_info: { resolve: info({ manifestPath: LONG, extensionDir: LONG }) },
        get_logs: { resolve: Array.from({ length: 300 }, (_, i) => entry(`line ${i} ${'x'.repeat(400)}`)) },
        get_health: { resolve: { browser: { found: true, path: LONG }, usage: { used: 3 } } },
      },
    });
    await p.settle();
    const tabs = ['dashboard', 'plugin', 'extension', 'prefs'];
    for (const tab of tabs) {
      await p.page.click(`.tab-btn[data-view="${tab}"]`);
      // Scroll everything that can scroll as far as it goes.
      await p.page.mouse.move(viewport.width / 2, viewport.height - 40);
      await p.page.mouse.wheel(0, 5000);
      const m = await p.page.evaluate(() => {
        const doc = document.scrollingElement;
        const view = document.querySelector('.view.active');
        const wide = [...view.querySelectorAll('*')].filter((n) => n.getBoundingClientRect().right > innerWidth + 0.5);
        return {
          docScroll: doc.scrollHeight - doc.clientHeight,
          windowY: scrollY,
          bodyOverflowX: document.body.scrollWidth - document.body.clientWidth,
          viewOverflowX: view.scrollWidth - view.clientWidth,
          wide: wide.map((n) => n.id || n.className),
          topbarTop: document.querySelector('.topbar').getBoundingClientRect().top,
          tabsScroll: document.getElementById('tabs').scrollWidth - document.getElementById('tabs').clientWidth,
        };
      });
      assert.deepEqual(m, { docScroll: 0, windowY: 0, bodyOverflowX: 0, viewOverflowX: 0, wide: [], topbarTop: 0, tabsScroll: 0 }, tab);
    }
    // On the Dashboard the list is what scrolls, not the view.
    await p.page.click('.tab-btn[data-view="dashboard"]');
    const dash = await p.page.evaluate(() => {
      const log = document.getElementById('log');
      const view = document.getElementById('view-dashboard');
      return { logScrolls: log.scrollHeight > log.clientHeight, viewOverflow: view.scrollHeight - view.clientHeight };
    });
    assert.deepEqual(dash, { logScrolls: true, viewOverflow: 0 });
    await p.close();
  });
}

test('tiles wrap onto more rows in a narrow window and sit side by side in a wide one', async () => {
  for (const [width, rows] of [
    [400, 3],
    [560, 2],
    [760, 1],
    [1600, 1],
  ]) {
    const p = await env.open({ viewport: { width, height: 700 } });
    const tops = await p.page.$$eval('.stat', (nodes) => new Set(nodes.map((n) => Math.round(n.getBoundingClientRect().top))).size);
    assert.equal(tops, rows, `${width}px`);
    await p.close();
  }
});

test('the Preferences grid fills a wide view; only one-column grids stop at 720 px', async () => {
  const p = await env.open({ viewport: { width: 1600, height: 900 } });
  await p.page.click('.tab-btn[data-view="prefs"]');
  const widths = await p.page.evaluate(() => {
    const width = (sel) => document.querySelector(sel).getBoundingClientRect().width;
    const view = document.getElementById('view-prefs');
    const style = getComputedStyle(view);
    return {
      content: view.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
      grid: width('#view-prefs .cols'),
    };
  });
  assert.equal(Math.round(widths.grid), Math.round(widths.content));
  await p.page.click('.tab-btn[data-view="plugin"]');
  assert.equal(await p.page.$eval('#view-plugin .cols.single', (n) => n.getBoundingClientRect().width), 720);
  await p.close();
});

test('the brand shows its whole subtitle and version while the top bar has room', async () => {
  // A longer version stands in for a wider system font.
  for (const [width, whole] of [
    [1040, true],
    [1600, true],
    [560, false],
  ]) {
    const p = await env.open({
      viewport: { width, height: 700 },
      table: { get_info: { resolve: info({ version: '1.0.0-beta.12+build.3456' }) } },
    });
    const cut = await p.page.$eval('.brand-sub', (n) => n.scrollWidth > n.clientWidth);
    assert.equal(!cut, whole, `${width}px`);
    await p.close();
  }
});
