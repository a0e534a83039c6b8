// User actions: views, the server toggle, folder and clipboard buttons,
// restart, save, the toast, and which failures are shown.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, info, INFO } from './harness.mjs';

let env;
before(async () => {
  env = await setup();
});
after(async () => {
  await env?.close();
});

const STOPPED_INFO = info({ server: { running: false, port: 3847, last_exit: null } });

test('tabs switch views; exactly one view and its tab are active', async () => {
  const p = await env.open();
  const active = () =>
    p.page.evaluate(() => ({
      tabs: [...document.querySelectorAll('.tab-btn.active')].map((n) => n.dataset.view),
      views: [...document.querySelectorAll('.view')].filter((n) => getComputedStyle(n).display !== 'none').map((n) => n.id),
    }));
  for (const view of ['plugin', 'extension', 'prefs', 'dashboard']) {
    await p.page.click(`.tab-btn[data-view="${view}"]`);
    assert.deepEqual(await active(), { tabs: [view], views: [`view-${view}`] });
  }
  // A click on the gear icon itself (inside the button) switches too.
  await p.page.click('.tab-btn[data-view="prefs"] svg', { force: true });
  assert.deepEqual(await active(), { tabs: ['prefs'], views: ['view-prefs'] });
  await p.close();
});

test('the toggle starts or stops, stays disabled while its call runs, and polls 800 ms later', async () => {
  const p = await env.open({ clock: true, table: { get_info: { resolve: STOPPED_INFO }, start_server: { hold: true }, stop_server: { hold: true } } });
  const toggle = () => p.page.$eval('#toggleServer', (b) => [b.textContent, b.className, b.disabled]);
  assert.deepEqual(await toggle(), ['Start', 'btn primary', false]);

  await p.page.click('#toggleServer');
  assert.equal((await toggle())[2], true);
  await p.page.$eval('#toggleServer', (b) => b.click());
  assert.equal(await p.count('start_server'), 1, 'a second click while the call runs does nothing');

  // The program announces the start; the page does not change the status itself.
  await p.emit('server-status', { running: true, port: 3847, last_exit: null });
  await p.settle();
  assert.equal(await p.count('get_health'), 1);
  await p.release('start_server', { resolve: null });
  await p.settle();
  assert.deepEqual(await toggle(), ['Stop', 'btn', false]);
  assert.equal(await p.hidden('#toast'), true);
  await p.page.clock.runFor(799);
  assert.equal(await p.count('get_health'), 1);
  await p.page.clock.runFor(1);
  assert.equal(await p.count('get_health'), 2, 'the delayed poll');

  await p.page.click('#toggleServer');
  assert.equal(await p.count('stop_server'), 1);
  assert.equal(await p.count('start_server'), 1);
  await p.release('stop_server', { resolve: null });
  await p.settle();
  assert.deepEqual(await toggle(), ['Stop', 'btn', false], 'the label waits for the status event');
  await p.close();
});

test('folder buttons open the report\'s folders; nothing happens before the report', async () => {
  const p = await env.open({ table: { get_info: { hold: true } }, wait: false });
  for (const id of ['openPlugin', 'openExtension', 'openLogsFolder', 'copyManifest']) {
    await p.page.$eval(`#${id}`, (b) => b.click());
  }
  await p.settle();
  assert.deepEqual(await p.calls('open_path'), []);
  assert.equal(await p.hidden('#toast'), true);

  await p.release('get_info', { resolve: info() });
  await p.settle();
  for (const [id, path] of [
    ['openPlugin', INFO.pluginDir],
    ['openExtension', INFO.extensionDir],
    ['openLogsFolder', INFO.dataDir],
  ]) {
    const view = id === 'openLogsFolder' ? 'prefs' : id === 'openPlugin' ? 'plugin' : 'extension';
    await p.page.click(`.tab-btn[data-view="${view}"]`);
    await p.page.click(`#${id}`);
    await p.settle();
    assert.deepEqual((await p.calls('open_path')).at(-1).args, { path }, id);
  }

  await p.page.click('.tab-btn[data-view="plugin"]');
  await p.page.click('#copyManifest');
  await p.settle();
  assert.equal(await p.clipboard(), INFO.manifestPath);
  assert.equal(await p.text('#toast'), 'Manifest path copied');
  await p.close();
});

test('Restart server toasts and polls 1200 ms later', async () => {
  const p = await env.open({ clock: true });
  await p.page.click('.tab-btn[data-view="prefs"]');
  await p.page.click('#restartServer');
  await p.settle();
  assert.equal(await p.count('restart_server'), 1);
  assert.equal(await p.text('#toast'), 'Server restarting');
  const polls = await p.count('get_health');
  await p.page.clock.runFor(1199);
  assert.equal(await p.count('get_health'), polls);
  await p.page.clock.runFor(1);
  assert.equal(await p.count('get_health'), polls + 1);
  await p.close();
});

for (const [typed, browserPath] of [
  ['', null],
  ['   \t ', null],
  ['  C:\\Chrome\\chrome.exe  ', 'C:\\Chrome\\chrome.exe'],
]) {
  test(`Save sends ${JSON.stringify(browserPath)} for ${JSON.stringify(typed)}, then restarts`, async () => {
    const p = await env.open({ clock: true, table: { save_settings: { resolve: { browserPath, autostartServer: true } } } });
    await p.page.click('.tab-btn[data-view="prefs"]');
    await p.page.fill('#browserOverride', typed);
    await p.page.check('#autostart');
    const polls = await p.count('get_health');
    await p.page.click('#saveSettings');
    await p.settle();
    const calls = (await p.calls()).filter((c) => ['save_settings', 'restart_server'].includes(c.name));
    assert.deepEqual(calls, [
      { name: 'save_settings', args: { settings: { browserPath, autostartServer: true } } },
      { name: 'restart_server', args: {} },
    ]);
    assert.equal(await p.text('#toast'), 'Saved — server restarting');
    await p.page.clock.runFor(1199);
    assert.equal(await p.count('get_health'), polls);
    await p.page.clock.runFor(1);
    assert.equal(await p.count('get_health'), polls + 1);
    await p.close();
  });
}

test('Save sends autostart as ticked: cleared gives false', async () => {
  const p = await env.open({ table: { get_info: { resolve: info({ settings: { browserPath: null, autostartServer: true } }) } } });
  await p.page.click('.tab-btn[data-view="prefs"]');
  await p.page.uncheck('#autostart');
  await p.page.click('#saveSettings');
  await p.settle();
  assert.deepEqual((await p.calls('save_settings'))[0].args, { settings: { browserPath: null, autostartServer: false } });
  await p.close();
});

test('a new toast replaces the old one and stays 2200 ms from its own start', async () => {
  const p = await env.open({ clock: true });
  await p.page.click('.tab-btn[data-view="prefs"]');
  await p.page.click('#restartServer');
  await p.settle();
  assert.equal(await p.text('#toast'), 'Server restarting');
  await p.page.clock.runFor(1500);
  await p.page.click('#saveSettings');
  await p.settle();
  assert.equal(await p.text('#toast'), 'Saved — server restarting');
  await p.page.clock.runFor(2199);
  assert.equal(await p.hidden('#toast'), false);
  await p.page.clock.runFor(1);
  assert.equal(await p.hidden('#toast'), true);
  await p.close();
});

// Only the toggle, the folder buttons and saving the settings report failures,
// with the error text as it comes.
const FAILURES = [
  ['start fails', { start_server: { reject: 'Server bundle not found at C:\\app\\server.cjs. Reinstall the app.' } }, 'dashboard', '#toggleServer', 'Server bundle not found at C:\\app\\server.cjs. Reinstall the app.'],
  ['open_path fails', { open_path: { reject: 'The system cannot find the path specified. (os error 3)' } }, 'plugin', '#openPlugin', 'The system cannot find the path specified. (os error 3)'],
  ['open_path fails from the data folder button', { open_path: { reject: 'Access is denied. (os error 5)' } }, 'prefs', '#openLogsFolder', 'Access is denied. (os error 5)'],
  ['restart fails', { restart_server: { reject: 'sidecar missing: node' } }, 'prefs', '#restartServer', null],
  ['save fails', { save_settings: { reject: 'could not save the settings: Permission denied (os error 13)' } }, 'prefs', '#saveSettings', 'could not save the settings: Permission denied (os error 13)'],
  ['restart after save fails', { restart_server: { reject: 'could not start the server: denied' } }, 'prefs', '#saveSettings', null],
  ['open_url fails', { open_url: { reject: 'refused' } }, 'prefs', '#openDocsBtn', null],
  ['clear fails', { clear_logs: { reject: 'x' } }, 'dashboard', '#clearLogs', null],
];

test('which failures are toasted', async () => {
  for (const [name, table, view, button, shown] of FAILURES) {
    const p = await env.open({ clock: true, table: { get_info: { resolve: STOPPED_INFO }, ...table } });
    await p.page.click(`.tab-btn[data-view="${view}"]`);
    await p.page.click(button);
    await p.settle();
    const toast = await p.page.$eval('#toast', (n) => (n.hidden ? null : n.textContent));
    assert.equal(toast, shown, name);
    if (name === 'save fails') assert.equal(await p.count('restart_server'), 0, 'no restart after a failed save');
    if (button === '#restartServer' || name === 'restart after save fails') {
      // No delayed poll either: the server is stopped, so a poll would set the tile.
      await p.page.$eval('#browserPath', (n) => (n.textContent = 'marker'));
      await p.page.clock.runFor(3000);
      assert.equal(await p.text('#browserPath'), 'marker', `${name}: no poll scheduled`);
    }
    if (button === '#toggleServer') assert.equal(await p.page.$eval(button, (b) => b.disabled), false);
    await p.close();
  }
});

test('a failed clipboard write shows nothing', async () => {
  const p = await env.open();
  await p.page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
    document.execCommand = () => false;
  });
  await p.page.click('#copyLogs');
  await p.page.click('.tab-btn[data-view="plugin"]');
  await p.page.click('#copyManifest');
  await p.settle();
  assert.equal(await p.hidden('#toast'), true);
  await p.close();
});
