// What assistive technology gets from the page: roles, names and states in
// the accessibility tree (Chromium's, the engine family of WebView2), and the
// elements inserted into live regions, which are what a reader announces.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, info, entry, nextTask } from './harness.mjs';

let env;
before(async () => {
  env = await setup();
});
after(async () => {
  await env?.close();
});

// Records every element inserted into the three live regions, by region.
function watchLiveRegions(page) {
  return page.evaluate(() => {
    window.__inserted = [];
    for (const id of ['statusPill', 'serverNoteRegion', 'logSummary']) {
      new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) {
            if (node.nodeType !== Node.ELEMENT_NODE) continue;
            window.__inserted.push([id, node.getAttribute('aria-label') ?? node.textContent, node.hidden]);
          }
        }
      }).observe(document.getElementById(id), { childList: true });
    }
  });
}

async function takeInserted(page) {
  // Observers report at the end of the task that made the change.
  await nextTask(page);
  return page.evaluate(() => window.__inserted.splice(0));
}

const RUNNING = { running: true, port: 3847, last_exit: null };
const STOPPED = { running: false, port: 3847, last_exit: 'Server stopped.' };
const CRASHED = { running: false, port: 3847, last_exit: 'Server exited unexpectedly (code 7).' };

test('the pill is a polite status named by its word, in the load state and in each state after it', async () => {
  const p = await env.open({ table: { get_info: { hold: true } } });
  assert.equal(
    await p.page.locator('#statusPill').ariaSnapshot(),
    '- status "Starting…":\n  - img "Starting…"',
  );
  assert.equal(await p.page.$eval('#statusPill', (n) => n.getAttribute('aria-live')), 'polite');
  await p.release('get_info', { resolve: info() });
  await p.settle();
  for (const [status, word] of [
    [RUNNING, 'Running'],
    [STOPPED, 'Stopped'],
    [CRASHED, 'Stopped'],
  ]) {
    await p.emit('server-status', status);
    assert.equal(await p.page.locator('#statusPill').ariaSnapshot(), `- status "${word}":\n  - img "${word}"`, word);
    // The visible word is the same, and is read once, through the label.
    assert.equal(await p.text('#statusText'), word);
  }
  await p.close();
});

test('each change of status inserts one element into its live region; repeats and polls insert none', async () => {
  const p = await env.open({
    clock: true,
    table: { get_health: { resolve: { browser: { found: true, path: '/usr/bin/chromium' }, usage: { used: 1 } } } },
  });
  await watchLiveRegions(p.page);
  for (const [what, status, inserted] of [
    ['the same status again', RUNNING, []],
    ['a stop', STOPPED, [['statusPill', 'Stopped', null], ['serverNoteRegion', 'Server stopped.', false]]],
    ['the same stop again', STOPPED, []],
    ['another exit text while stopped', CRASHED, [['serverNoteRegion', 'Server exited unexpectedly (code 7).', false]]],
    ['a start', RUNNING, [['statusPill', 'Running', null]]],
  ]) {
    await p.emit('server-status', status);
    await p.settle();
    const got = (await takeInserted(p.page)).map(([id, label, hidden]) => [id, label, id === 'statusPill' ? null : hidden]);
    assert.deepEqual(got, inserted, what);
  }
  const polls = await p.count('get_health');
  await p.page.clock.runFor(15000);
  await p.settle();
  assert.ok((await p.count('get_health')) >= polls + 3);
  assert.deepEqual(await takeInserted(p.page), [], 'health polls that change nothing');
  // A hidden banner has no paragraph in the tree; the shown one reads its text.
  assert.doesNotMatch(await p.page.locator('#serverNoteRegion').ariaSnapshot(), /paragraph/);
  await p.emit('server-status', CRASHED);
  assert.equal(
    await p.page.locator('#serverNoteRegion').ariaSnapshot(),
    '- status:\n  - paragraph: Server exited unexpectedly (code 7).',
  );
  await p.close();
});

test('the view tabs and the filter chips say which one is on', async () => {
  const p = await env.open();
  const tabs = () =>
    p.page.$$eval('[role="tab"]', (nodes) => nodes.map((n) => [n.dataset.view, n.getAttribute('aria-selected')]));
  const chips = () => p.page.$$eval('#filters .chip', (nodes) => nodes.map((n) => [n.dataset.level, n.getAttribute('aria-pressed')]));
  assert.equal(
    await p.page.locator('#viewTabs').ariaSnapshot(),
    [
      '- tablist "Views":',
      '  - tab "Dashboard" [selected]',
      '  - tab "Figma plugin"',
      '  - tab "Chrome extension"',
      '  - tab "Preferences"',
    ].join('\n'),
  );
  for (const view of ['plugin', 'extension', 'prefs', 'dashboard']) {
    await p.page.click(`.tab-btn[data-view="${view}"]`);
    assert.deepEqual(
      await tabs(),
      ['dashboard', 'plugin', 'extension', 'prefs'].map((v) => [v, String(v === view)]),
      view,
    );
    // The one view shown is a panel named by its tab.
    const shown = await p.page.locator('main [role="tabpanel"]:visible');
    assert.equal(await shown.count(), 1);
    assert.equal(await shown.getAttribute('id'), 'view-' + view);
    const tabName = await p.page.locator(`.tab-btn[data-view="${view}"]`).evaluate((n) => n.getAttribute('aria-label') || n.textContent);
    assert.match(await shown.ariaSnapshot(), new RegExp(`^- tabpanel "${tabName}"`));
  }
  // The Documentation button is no tab.
  assert.equal(await p.page.$eval('#openDocs', (n) => n.getAttribute('role')), null);

  for (const level of ['warn', 'error', 'info', 'all']) {
    await p.page.click(`.chip[data-level="${level}"]`);
    assert.deepEqual(await chips(), ['all', 'info', 'warn', 'error'].map((l) => [l, String(l === level)]), level);
  }
  assert.match(await p.page.locator('#filters').ariaSnapshot(), /- button "All" \[pressed\]/);
  await p.close();
});

test('the path field is named by its caption alone and described by its hint; the boxes keep their state', async () => {
  const p = await env.open({ table: { get_info: { resolve: info({ settings: { browserPath: null } }) } } });
  await p.page.click('.tab-btn[data-view="prefs"]');
  const field = p.page.getByRole('textbox', { name: 'Chrome or Edge path', exact: true });
  assert.equal(await field.getAttribute('id'), 'browserOverride');
  assert.equal(await field.getAttribute('placeholder'), 'auto');
  assert.equal(
    await p.page.$eval('#browserOverride', (n) => document.getElementById(n.getAttribute('aria-describedby')).textContent),
    '— leave empty to detect it automatically',
  );
  assert.equal(await p.page.getByRole('checkbox', { name: 'Start the rendering server when this app opens' }).isChecked(), true);
  await p.page.click('.tab-btn[data-view="dashboard"]');
  const follow = p.page.getByRole('checkbox', { name: 'Follow' });
  assert.equal(await follow.isChecked(), true);
  await follow.click();
  assert.equal(await follow.isChecked(), false);
  await p.close();
});

test('the log is a quiet log region whose lines read as items', async () => {
  const p = await env.open({
    table: { get_logs: { resolve: [entry('[Server] Started by the Figma plugin.', { ts: '09:00:01', tag: 'Server' })] } },
  });
  await p.emit('server-log', entry('[Render] Converted 412 nodes', { ts: '09:00:02', tag: 'Render', level: 'warn' }));
  await p.settle();
  assert.equal(await p.page.$eval('#log', (n) => n.getAttribute('aria-live')), 'off');
  assert.equal(
    await p.page.locator('#log').ariaSnapshot(),
    [
      '- log "Activity":',
      '  - listitem: 09:00:01 Server Started by the Figma plugin.',
      '  - listitem: 09:00:02 Render Converted 412 nodes',
    ].join('\n'),
  );
  await p.close();
});

test('lines get one short summary a second while the page has focus, none without it, and it draws nothing', async () => {
  const p = await env.open({ clock: true });
  assert.equal(await p.page.evaluate(() => document.hasFocus()), true, 'the test page has focus');
  await watchLiveRegions(p.page);
  // The panel's parts but the summary and the placeholder, which hides once lines come in.
  const panelBoxes = () =>
    p.page.$$eval('.panel.grow > *, .panel-bar *', (nodes) =>
      nodes.filter((n) => n.id !== 'logSummary' && n.id !== 'logEmpty').map((n) => [n.id || n.className, JSON.stringify(n.getBoundingClientRect())]),
    );
  const before = await panelBoxes();
  const emitLines = (levels) =>
    p.page.evaluate((ls) => {
      for (const [i, level] of ls.entries()) window.__fake.emit('server-log', { ts: '12:00:00', level, tag: '', text: 'line ' + i });
    }, levels);
  const summaries = async () => (await takeInserted(p.page)).filter(([id]) => id === 'logSummary').map(([, label]) => label);

  await emitLines(['info', 'warn', 'error', 'info']);
  await p.page.clock.runFor(20);
  assert.deepEqual(await summaries(), ['4 new log lines, 1 error, 1 warning']);
  // Within the second after a summary, lines wait for the next one.
  await emitLines(['info']);
  await p.page.clock.runFor(500);
  await emitLines(['error', 'error']);
  await p.page.clock.runFor(400);
  assert.deepEqual(await summaries(), []);
  await p.page.clock.runFor(200);
  assert.deepEqual(await summaries(), ['3 new log lines, 2 errors']);
  await p.page.clock.runFor(5000);
  assert.deepEqual(await summaries(), [], 'no lines, no summary');
  // The summary element takes no room: the panel lays out as before.
  assert.deepEqual(await panelBoxes(), before);
  assert.equal(await p.page.$eval('#logSummary > *', (n) => n.getBoundingClientRect().height), 0);

  // Without focus (the window in the background or hidden) nothing is counted
  // or said, not even once focus returns. The page cannot lose focus here, so
  // the test takes it away the way the engine reports it.
  await p.page.evaluate(() => {
    document.hasFocus = () => false;
    window.dispatchEvent(new Event('blur'));
  });
  await emitLines(['info', 'info']);
  await p.page.clock.runFor(3000);
  await p.page.evaluate(() => {
    delete document.hasFocus;
    window.dispatchEvent(new Event('focus'));
  });
  await p.page.clock.runFor(3000);
  assert.deepEqual(await summaries(), []);
  await emitLines(['warn']);
  await p.page.clock.runFor(1000);
  assert.deepEqual(await summaries(), ['1 new log line, 1 warning']);
  await p.close();
});
