// Start-up sequence, applying a server status, and the health poll.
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

const names = (calls) => calls.map((c) => c.name);

test('start-up fills the page, adds the backlog, polls once and then every 5000 ms', async () => {
  const backlog = [entry('first', { ts: '09:00:01' }), entry('second', { ts: '09:00:02', level: 'warn' })];
  const p = await env.open({
    clock: true,
    table: {
      get_logs: { resolve: backlog },
      get_health: { resolve: { browser: { found: true, path: 'C:\\Chrome\\chrome.exe' }, usage: { used: 2 } } },
    },
  });
  assert.deepEqual(names(await p.calls()), ['get_info', 'get_logs', 'get_health']);
  assert.deepEqual(
    await p.page.evaluate(() => Object.keys(window.__fake.listeners).sort()),
    ['server-log', 'server-status'],
    'the page listens to these two events only',
  );
  assert.deepEqual(
    (await p.calls()).map((c) => c.args),
    [{}, {}, {}],
    'commands without arguments get an empty object',
  );
  assert.equal(await p.text('#version'), 'v1.0.0');
  assert.equal(await p.text('#manifestPath'), INFO_PATHS.manifestPath);
  assert.equal(await p.text('#extensionPath'), INFO_PATHS.extensionDir);
  assert.equal(await p.text('#statusText'), 'Running');
  assert.deepEqual(
    (await p.lines()).map((l) => [l.t, l.msg, l.level]),
    [
      ['09:00:01', 'first', 'info'],
      ['09:00:02', 'second', 'warn'],
    ],
  );
  assert.equal(await p.hidden('#logEmpty'), true);
  assert.equal(await p.text('#usageLine'), '2 — unlimited');

  await p.page.clock.runFor(4999);
  assert.equal(await p.count('get_health'), 1);
  await p.page.clock.runFor(1);
  assert.equal(await p.count('get_health'), 2);
  await p.page.clock.runFor(10000);
  assert.equal(await p.count('get_health'), 4);
  await p.close();
});

const INFO_PATHS = info();

for (const [name, settings, expected] of [
  ['a saved path, autostart off', { browserPath: 'D:\\Edge\\msedge.exe', autostartServer: false }, ['D:\\Edge\\msedge.exe', false]],
  ['a null path, autostart missing', { browserPath: null }, ['', true]],
  ['no settings record at all', undefined, ['', true]],
  ['autostart on', { browserPath: null, autostartServer: true }, ['', true]],
]) {
  test(`preferences form at start-up: ${name}`, async () => {
    const report = info({ settings });
    if (settings === undefined) delete report.settings;
    const p = await env.open({ table: { get_info: { resolve: report } } });
    const form = await p.page.evaluate(() => [document.getElementById('browserOverride').value, document.getElementById('autostart').checked]);
    assert.deepEqual(form, expected);
    await p.close();
  });
}

test('a failed get_info keeps the load state, fetches no backlog, starts no poll, but events still work', async () => {
  const p = await env.open({ clock: true, table: { get_info: { reject: 'boom' } } });
  await p.page.clock.runFor(20000);
  assert.deepEqual(names(await p.calls()), ['get_info']);
  assert.equal(await p.text('#statusText'), 'Starting…');
  assert.equal(await p.text('#toast'), '', 'a failed start-up shows nothing');

  await p.emit('server-log', entry('[Server] hello', { tag: 'Server' }));
  await p.emit('server-status', { running: true, port: 3847, last_exit: null });
  await p.settle();
  await p.page.clock.runFor(20); // one frame: lines are drawn at animation frames
  assert.deepEqual((await p.lines()).map((l) => l.msg), ['hello']);
  assert.equal(await p.text('#statusText'), 'Running');
  assert.equal(await p.count('get_health'), 1, 'the status event polls at once');
  await p.page.clock.runFor(20000);
  assert.equal(await p.count('get_health'), 1, 'still no periodic poll');
  await p.close();
});

test('lines pushed while start-up waits are shown at once and not repeated by the backlog', async () => {
  const a = entry('a', { ts: '10:00:00' });
  const b = entry('b', { ts: '10:00:01' });
  const c = entry('c', { ts: '10:00:02' });
  const p = await env.open({ table: { get_logs: { hold: true } } });
  await p.emit('server-log', b);
  await p.emit('server-log', c);
  await p.settle();
  assert.deepEqual((await p.lines()).map((l) => l.msg), ['b', 'c'], 'shown before the backlog');
  // b was stored before the snapshot, c after it.
  await p.release('get_logs', { resolve: [a, b] });
  await p.settle();
  assert.deepEqual((await p.lines()).map((l) => l.msg), ['a', 'b', 'c']);
  // Later pushes are never matched against the backlog.
  await p.emit('server-log', a);
  await p.settle();
  assert.deepEqual((await p.lines()).map((l) => l.msg), ['a', 'b', 'c', 'a']);
  await p.close();
});

test('numbered lines are shown once each at start-up, identical ones included', async () => {
  // Two identical lines in the same second differ only in their number.
  const x = (seq) => ({ ...entry('x', { ts: '10:00:00' }), seq });
  const cases = [
    // [what the page had pushed before the backlog, the backlog, pushed after it]
    { name: 'backlog taken before the pushed twin was stored', early: [x(2)], backlog: [x(1)], late: [] },
    { name: 'backlog taken after it', early: [x(2)], backlog: [x(1), x(2)], late: [] },
    { name: 'backlog newer than what was pushed', early: [x(2)], backlog: [x(1), x(2), x(3)], late: [x(3)] },
    { name: 'the backlog\'s newest still on their way', early: [], backlog: [x(1), x(2)], late: [x(2), x(3)] },
  ];
  for (const c of cases) {
    const p = await env.open({ table: { get_logs: { hold: true } } });
    for (const e of c.early) await p.emit('server-log', e);
    await p.settle();
    await p.release('get_logs', { resolve: c.backlog });
    await p.settle();
    for (const e of c.late) await p.emit('server-log', e);
    await p.settle();
    const expected = [...new Set([...c.early, ...c.backlog, ...c.late].map((e) => e.seq))].sort();
    assert.equal((await p.lines()).length, expected.length, c.name);
    await p.close();
  }
});

test('a status pushed while get_info is on its way is not overwritten by the older answer', async () => {
  const p = await env.open({ table: { get_info: { hold: true } } });
  await p.emit('server-status', { running: false, port: 3847, last_exit: 'Server stopped.' });
  await p.release('get_info', { resolve: info({ server: { running: true, port: 3847, last_exit: null } }) });
  await p.settle();
  assert.equal(await p.text('#statusText'), 'Stopped');
  assert.equal(await p.hidden('#serverNote'), false);
  assert.equal(await p.text('#serverNote'), 'Server stopped.');
  // The rest of the report still applies.
  assert.equal(await p.text('#version'), 'v1.0.0');
  await p.close();
});

const STOPPED = 'The server is stopped — the Figma plugin cannot convert anything right now.';
const PORT_MSG = 'Port 3847 is already in use — is another copy running?';

test('applying a status sets pill, toggle, address and banner', async () => {
  const p = await env.open({ table: { get_info: { resolve: info({ server: { running: false, port: 3847, last_exit: null } }) } } });
  const read = () =>
    p.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        pill: $('statusPill').className,
        text: $('statusText').textContent,
        toggle: [$('toggleServer').textContent, $('toggleServer').className],
        url: $('serverUrl').textContent,
        banner: $('serverNote').hidden ? null : $('serverNote').textContent,
        bannerShown: getComputedStyle($('serverNote')).display !== 'none',
      };
    });
  const stopped = (banner, url = 'http://localhost:3847') => ({
    pill: 'status stopped',
    text: 'Stopped',
    toggle: ['Start', 'btn primary'],
    url,
    banner,
    bannerShown: true,
  });
  const runningState = { pill: 'status running', text: 'Running', toggle: ['Stop', 'btn'], url: 'http://localhost:3847', banner: null, bannerShown: false };

  assert.deepEqual(await read(), stopped(STOPPED), 'from the info report');
  for (const [status, expected] of [
    [{ running: true, port: 3847, last_exit: null }, runningState],
    [{ running: false, port: 3847, last_exit: PORT_MSG }, stopped(PORT_MSG)],
    [{ running: false, port: 3847, last_exit: '' }, stopped(STOPPED)],
    [{ running: false, port: 4000 }, stopped(STOPPED, 'http://localhost:4000')],
    [{ running: true, port: 3847, last_exit: 'Server stopped.' }, runningState],
    [{ running: false, port: 3847, last_exit: 'Server exited unexpectedly (code 1).' }, stopped('Server exited unexpectedly (code 1).')],
  ]) {
    await p.emit('server-status', status);
    assert.deepEqual(await read(), expected, JSON.stringify(status));
  }
  await p.close();
});

const RED = 'rgb(239, 68, 68)';
const DEFAULT = 'rgb(26, 26, 26)';
const NOT_FOUND = 'not found — install Chrome or Edge';

test('health reports fill the Browser and Imports tiles; the empty case keeps the colour', async () => {
  const p = await env.open();
  const read = () =>
    p.page.evaluate(() => {
      const b = document.getElementById('browserPath');
      return [b.textContent, getComputedStyle(b).color, document.getElementById('usageLine').textContent];
    });
  assert.deepEqual(await read(), ['checking…', DEFAULT, '—'], 'running with no answer yet');

  for (const [report, expected] of [
    [{ browser: { found: true, path: 'C:\\Chrome\\chrome.exe' }, usage: { used: 4, today: 9 } }, ['C:\\Chrome\\chrome.exe', DEFAULT, '4 — unlimited']],
    [{ browser: { found: false, error: 'Chrome is too old' }, usage: { used: null, today: 7 } }, ['Chrome is too old', RED, '7 — unlimited']],
    [{ browser: { found: false, error: '' }, usage: { used: 0, today: 5 } }, [NOT_FOUND, RED, '0 — unlimited']],
    [{ browser: { found: 'yes', path: 'C:\\x.exe' }, usage: {} }, [NOT_FOUND, RED, '0 — unlimited']],
    [{ browser: { found: true, path: 'C:\\Edge\\msedge.exe' }, usage: { today: 11 } }, ['C:\\Edge\\msedge.exe', DEFAULT, '11 — unlimited']],
    [{}, [NOT_FOUND, RED, '0 — unlimited']],
    // No answer: the text changes, the error colour stays.
    [null, ['checking…', RED, '—']],
  ]) {
    await p.answer('get_health', { resolve: report });
    await p.emit('server-status', { running: true, port: 3847, last_exit: null });
    await p.settle();
    assert.deepEqual(await read(), expected, JSON.stringify(report));
  }

  const before = await p.count('get_health');
  await p.emit('server-status', { running: false, port: 3847, last_exit: null });
  assert.deepEqual(await read(), ['server stopped', RED, '—']);
  assert.equal(await p.count('get_health'), before, 'no request while stopped');
  await p.close();
});

test('while stopped the periodic poll calls nothing; a start polls at once', async () => {
  const p = await env.open({
    clock: true,
    table: { get_info: { resolve: info({ server: { running: false, port: 3847, last_exit: null } }) } },
  });
  await p.page.clock.runFor(15000);
  assert.equal(await p.count('get_health'), 0);
  assert.equal(await p.text('#browserPath'), 'server stopped');
  assert.equal(await p.text('#usageLine'), '—');

  await p.answer('get_health', { resolve: { browser: { found: true, path: 'C:\\c.exe' } } });
  await p.emit('server-status', { running: true, port: 3847, last_exit: null });
  await p.settle();
  assert.equal(await p.count('get_health'), 1);
  assert.equal(await p.text('#browserPath'), 'C:\\c.exe');
  await p.page.clock.runFor(5000);
  assert.equal(await p.count('get_health'), 2);
  await p.close();
});

test('the documentation address comes only from an https address in a report given under the current status', async () => {
  const p = await env.open();
  const opened = async (button) => {
    await p.page.click(button);
    await p.settle();
    const calls = await p.calls('open_url');
    return calls.at(-1).args;
  };
  assert.deepEqual(await opened('#openDocs'), { url: 'https://vormant.com/tessaro/docs' });

  // Each report is answered under a status of its own: a status resets the
  // address, so nothing of an earlier report is kept.
  for (const [report, url] of [
    [{ contact: { docs: '' } }, 'https://vormant.com/tessaro/docs'],
    [{ contact: { docs: 'https://help.example/tessaro' } }, 'https://help.example/tessaro'],
    [{ contact: {} }, 'https://vormant.com/tessaro/docs'],
    [{ contact: { docs: 'https://help.example/tessaro' } }, 'https://help.example/tessaro'],
    [null, 'https://vormant.com/tessaro/docs'],
    [{ contact: { docs: 'http://plain.example/' } }, 'https://vormant.com/tessaro/docs'],
    [{ contact: { docs: 'javascript:alert(1)' } }, 'https://vormant.com/tessaro/docs'],
    [{ contact: { docs: ' https://padded.example/' } }, 'https://vormant.com/tessaro/docs'],
  ]) {
    await p.answer('get_health', { resolve: report });
    await p.emit('server-status', { running: true, port: 3847, last_exit: null });
    await p.settle();
    await p.page.click('.tab-btn[data-view="prefs"]');
    assert.deepEqual(await opened('#openDocsBtn'), { url }, JSON.stringify(report));
    assert.deepEqual(await opened('#openDocs'), { url });
  }
  // Stopped: whatever the last server said is gone.
  await p.answer('get_health', { resolve: { contact: { docs: 'https://help.example/tessaro' } } });
  await p.emit('server-status', { running: true, port: 3847, last_exit: null });
  await p.settle();
  assert.deepEqual(await opened('#openDocs'), { url: 'https://help.example/tessaro' });
  await p.emit('server-status', { running: false, port: 3847, last_exit: 'Server stopped.' });
  await p.settle();
  assert.deepEqual(await opened('#openDocs'), { url: 'https://vormant.com/tessaro/docs' });
  await p.page.click('.tab-btn[data-view="prefs"]');
  // The Documentation button switches no view and never becomes active.
  assert.deepEqual(
    await p.page.$$eval('.active', (nodes) => nodes.map((n) => n.dataset.view || n.id || n.dataset.level)),
    ['prefs', 'all', 'view-prefs'],
  );
  // A refused address shows nothing.
  await p.answer('open_url', { reject: 'refused' });
  await opened('#openDocs');
  assert.equal(await p.hidden('#toast'), true);
  await p.close();
});

test('a health answer is shown only while the status it was asked under is still the current one', async () => {
  const p = await env.open({ table: { get_health: { hold: true } } });
  const read = () => Promise.all([p.text('#browserPath'), p.text('#usageLine')]);
  const openedDocs = async () => {
    await p.page.click('#openDocs');
    await p.settle();
    return (await p.calls('open_url')).at(-1).args.url;
  };
  const stale = { browser: { found: true, path: '/opt/old/chrome' }, usage: { used: 7 }, contact: { docs: 'https://stale.example/' } };
  assert.equal(await p.count('get_health'), 1, 'the start-up poll waits for its answer');

  // The server stops while the poll is on its way: the late answer is not painted.
  await p.emit('server-status', { running: false, port: 3847, last_exit: 'Server stopped.' });
  await p.settle();
  await p.release('get_health', { resolve: stale });
  await p.settle();
  assert.deepEqual(await read(), ['server stopped', '—']);
  assert.equal(await openedDocs(), 'https://vormant.com/tessaro/docs');

  // A restart: the answer asked of the old server arrives after the new one
  // is reported and is dropped; the new server's own answer is shown.
  await p.emit('server-status', { running: true, port: 3847, last_exit: null });
  await p.settle();
  assert.equal(await p.count('get_health'), 2);
  await p.emit('server-status', { running: false, port: 3847, last_exit: null });
  await p.emit('server-status', { running: true, port: 3847, last_exit: null });
  await p.settle();
  assert.equal(await p.count('get_health'), 3);
  await p.release('get_health', { resolve: stale });
  await p.settle();
  assert.deepEqual(await read(), ['server stopped', '—'], 'the old server\'s answer is dropped');
  await p.release('get_health', { resolve: { browser: { found: true, path: '/usr/bin/chromium' }, usage: { used: 2 } } });
  await p.settle();
  assert.deepEqual(await read(), ['/usr/bin/chromium', '2 — unlimited']);
  assert.equal(await openedDocs(), 'https://vormant.com/tessaro/docs');
  await p.close();
});
