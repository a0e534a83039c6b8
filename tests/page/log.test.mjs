// The Activity log: how lines are made, the 1000-line bound, filters, Follow,
// Copy and Clear.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, entry } from './harness.mjs';

let env;
before(async () => {
  env = await setup();
});
after(async () => {
  await env?.close();
});

// Pushes many entries from inside the page in one task, like a burst from the program.
function burst(p, from, count, options = {}) {
  return p.page.evaluate(
    ([from, count, options]) => {
      for (let i = from; i < from + count; i++) {
        window.__fake.emit('server-log', { ts: '12:00:00', level: options.level || 'info', tag: '', text: 'e' + i });
      }
    },
    [from, count, options],
  );
}

const BLUE = 'rgb(59, 130, 246)';
const RED = 'rgb(239, 68, 68)';
const AMBER = 'rgb(245, 158, 11)';
const DARK = 'rgb(26, 26, 26)';
const MUTED = 'rgb(136, 136, 136)';

test('a line shows time, tag and message, with the bracketed tag taken out of the message', async () => {
  const p = await env.open();
  const cases = [
    [{ tag: 'Render', text: '[Render] converted in 120 ms' }, 'converted in 120 ms'],
    [{ tag: '', text: '  plain [text] stays as it is  ' }, '  plain [text] stays as it is  '],
    [{ tag: 'Server', text: '[Server] a [Server] b' }, 'a [Server] b'],
    [{ tag: 'x', text: '  before [x] after  ' }, 'before  after'],
    [{ tag: 'UNCAUGHT_ERROR', text: '[UNCAUGHT_ERROR]' }, ''],
    [{ tag: 'Net', text: 'no bracketed tag here' }, 'no bracketed tag here'],
    // Tags are plain text, not patterns.
    [{ tag: '(.*)', text: '[(.*)] literal [y]' }, 'literal [y]'],
    [{ tag: '$&', text: '[$&] dollars' }, 'dollars'],
  ];
  for (const [fields] of cases) await p.emit('server-log', { ts: '08:30:05', level: 'info', ...fields });
  await p.settle();
  const lines = await p.lines();
  assert.deepEqual(
    lines.map((l) => [l.t, l.tag, l.msg]),
    cases.map(([fields, msg]) => ['08:30:05', fields.tag, msg]),
  );
  await p.close();
});

test('levels set the line classes and colours', async () => {
  const p = await env.open();
  for (const level of ['info', 'warn', 'error']) await p.emit('server-log', entry(`[Srv] ${level} line`, { tag: 'Srv', level }));
  await p.settle();
  const styled = await p.page.$$eval('#log > .line', (nodes) =>
    nodes.map((n) => [n.className, n.dataset.level, ...[...n.children].map((c) => getComputedStyle(c).color)]),
  );
  assert.deepEqual(styled, [
    ['line info', 'info', MUTED, BLUE, DARK],
    ['line warn', 'warn', MUTED, BLUE, AMBER],
    ['line error', 'error', MUTED, RED, RED],
  ]);
  await p.close();
});

test('markup and injection strings are shown as plain text', async () => {
  const p = await env.open();
  const nasty = [
    { ts: '<b>12</b>', level: 'info', tag: '<i>tag</i>', text: '[<i>tag</i>] <img src="data:," onerror="window.__pwned=1">' },
    { ts: '12:00:00', level: 'error', tag: '', text: '</span></div><div class="line error"><span>forged</span></div>' },
    { ts: '12:00:00', level: 'warn', tag: '', text: "'); window.__pwned = 2; //" },
    { ts: '12:00:00', level: 'info', tag: '', text: '${window.__pwned = 3}\u2028\u2029 "quotes" & &amp; <script>window.__pwned=4</script>' },
    { ts: '12:00:00', level: 'info', tag: 'a"b', text: '[a"b] x' },
  ];
  for (const e of nasty) await p.emit('server-log', e);
  // A level with spaces must not smuggle classes (or a hidden state) onto the line.
  await p.emit('server-log', { ts: '1', level: 'warn hidden active', tag: '', text: 'odd level' });
  await p.settle();
  await p.frame();
  const result = await p.page.evaluate(() => ({
    pwned: window.__pwned,
    elements: [...document.querySelectorAll('#log *')].map((n) => n.tagName + '.' + n.className),
    msgs: [...document.querySelectorAll('#log .msg')].map((n) => n.textContent),
    ts: document.querySelector('#log .t').textContent,
    tag: document.querySelector('#log .tag').textContent,
    oddLine: document.querySelector('#log > :last-child').className,
    oddHidden: document.querySelector('#log > :last-child').hidden,
  }));
  assert.equal(result.pwned, undefined);
  assert.deepEqual(result.elements, [
    ...Array.from({ length: 5 }, (_, i) => ['DIV.line ' + nasty[i].level, 'SPAN.t', 'SPAN.tag', 'SPAN.msg']).flat(),
    'DIV.line',
    'SPAN.t',
    'SPAN.tag',
    'SPAN.msg',
  ]);
  assert.deepEqual(result.msgs, [
    '<img src="data:," onerror="window.__pwned=1">',
    nasty[1].text,
    nasty[2].text,
    nasty[3].text,
    'x',
    'odd level',
  ]);
  assert.equal(result.ts, '<b>12</b>');
  assert.equal(result.tag, '<i>tag</i>');
  assert.equal(result.oddHidden, false);
  await p.close();
});

test('the list keeps the newest 1000 lines and never rebuilds the ones it keeps', async () => {
  const p = await env.open();
  await burst(p, 0, 1000);
  await p.settle();
  await p.page.evaluate(() => {
    window.__kept = document.querySelector('#log > :nth-child(500)');
    window.__mutations = { added: 0, removed: [] };
    new MutationObserver((records) => {
      for (const r of records) {
        window.__mutations.added += r.addedNodes.length;
        for (const n of r.removedNodes) window.__mutations.removed.push(n.querySelector('.msg').textContent);
      }
    }).observe(document.getElementById('log'), { childList: true });
  });

  await p.emit('server-log', entry('e1000'));
  await p.settle();
  const one = await p.page.evaluate(() => ({
    count: document.getElementById('log').childElementCount,
    first: document.querySelector('#log .msg').textContent,
    last: document.querySelector('#log > :last-child .msg').textContent,
    kept: window.__kept.isConnected && window.__kept.querySelector('.msg').textContent,
    mutations: window.__mutations,
  }));
  assert.deepEqual(one, { count: 1000, first: 'e1', last: 'e1000', kept: 'e499', mutations: { added: 1, removed: ['e0'] } });

  // A burst far larger than the bound, then filtering: still only the newest
  // 1000, shown by the lines that were there, none of them removed or added.
  await burst(p, 1001, 2500);
  await p.page.click('.chip[data-level="warn"]');
  await p.page.click('.chip[data-level="all"]');
  const many = await p.page.evaluate(() => ({
    count: document.getElementById('log').childElementCount,
    first: document.querySelector('#log .msg').textContent,
    last: document.querySelector('#log > :last-child .msg').textContent,
    kept: window.__kept.isConnected && window.__kept.querySelector('.msg').textContent,
    mutations: window.__mutations,
  }));
  assert.deepEqual(many, {
    count: 1000,
    first: 'e2501',
    last: 'e3500',
    kept: 'e2999',
    mutations: { added: 1, removed: ['e0'] },
  });
  await p.close();
});

test('a full batch shows exactly the newest 1000 lines in order, whatever the list held and whatever follows', async () => {
  const LEVELS = ['info', 'warn', 'error', 'debug'];
  // Line i: its level, tag and message vary, so a line that shows another's
  // entry differs in every cell.
  const line = (i) => {
    const tag = i % 3 === 0 ? 'api' : '';
    return { ts: 't' + i, level: LEVELS[i % LEVELS.length], tag, text: tag ? `[api] e${i}` : `e${i}` };
  };
  // Each step is a number of lines pushed in one task; `frame` waits for the
  // list to be drawn before the next step, otherwise the next batch lands
  // before the page has drawn the one before.
  const cases = [
    { name: 'a full batch over a full list, then a small one', steps: [[1000, 'frame'], [1000, 'frame'], [3, 'frame']] },
    { name: 'a full batch over a part-filled list', steps: [[300, 'frame'], [1000, 'frame']] },
    { name: 'a full batch over an empty one, then one line', steps: [[1000, 'frame'], [1, 'frame']] },
    { name: 'a small batch and a full one before a frame', steps: [[700, 'frame'], [5], [1000, 'frame']] },
    { name: 'a full batch and a small one before a frame', steps: [[1000, 'frame'], [1000], [7, 'frame']] },
    { name: 'full batches under a filter', filter: 'warn', steps: [[400, 'frame'], [1000, 'frame'], [1001, 'frame'], [2, 'frame']] },
  ];
  for (const { name, steps, filter = 'all' } of cases) {
    const p = await env.open();
    if (filter !== 'all') await p.page.click(`.chip[data-level="${filter}"]`);
    let sent = 0;
    for (const [count, wait] of steps) {
      await p.page.evaluate(
        ([from, lines]) => {
          for (const l of lines) window.__fake.emit('server-log', l);
        },
        [sent, Array.from({ length: count }, (_, k) => line(sent + k))],
      );
      sent += count;
      if (wait) await p.settle();
    }
    const expected = Array.from({ length: Math.min(sent, 1000) }, (_, k) => {
      const l = line(sent - Math.min(sent, 1000) + k);
      return { cls: 'line ' + l.level, level: l.level, hidden: filter !== 'all' && l.level !== filter, t: l.ts, tag: l.tag, msg: 'e' + (sent - Math.min(sent, 1000) + k) };
    });
    const lines = (await p.lines()).map(({ html, ...rest }) => rest);
    assert.deepEqual(lines, expected, name);
    await p.close();
  }
});

test('of a batch larger than the bound only the newest 1000 lines are ever built', async () => {
  const p = await env.open();
  await p.page.evaluate(() => {
    window.__built = 0;
    new MutationObserver((records) => {
      for (const r of records) window.__built += r.addedNodes.length;
    }).observe(document.getElementById('log'), { childList: true });
  });
  // One batch, then another before a frame could be drawn.
  await p.page.evaluate(() => {
    for (let i = 0; i < 5000; i++) window.__fake.emit('server-log', { ts: '12:00:00', level: 'info', tag: '', text: 'e' + i });
    for (let i = 5000; i < 6500; i++) window.__fake.emit('server-log', { ts: '12:00:00', level: 'info', tag: '', text: 'e' + i });
  });
  const lines = await p.lines();
  assert.deepEqual([lines.length, lines[0].msg, lines.at(-1).msg], [1000, 'e5500', 'e6499']);
  assert.equal(await p.page.evaluate(() => window.__built), 1000);
  await p.close();
});

test('a backlog larger than the bound shows only its newest 1000 entries', async () => {
  const backlog = Array.from({ length: 1200 }, (_, i) => entry('b' + i));
  const p = await env.open({ table: { get_logs: { resolve: backlog } } });
  const lines = await p.lines();
  assert.equal(lines.length, 1000);
  assert.deepEqual([lines[0].msg, lines.at(-1).msg], ['b200', 'b1199']);
  await p.close();
});

test('filters hide lines whose level differs, including lines added later', async () => {
  const p = await env.open();
  for (const [level, text] of [
    ['info', 'i1'],
    ['warn', 'w1'],
    ['error', 'x1'],
    ['info', 'i2'],
  ]) {
    await p.emit('server-log', entry(text, { level }));
  }
  const visible = async () => (await p.lines()).filter((l) => !l.hidden).map((l) => l.msg);
  const activeChip = () => p.page.$$eval('#filters .chip.active', (n) => n.map((c) => c.dataset.level));

  await p.page.click('.chip[data-level="warn"]');
  assert.deepEqual(await visible(), ['w1']);
  await p.emit('server-log', entry('i3'));
  await p.emit('server-log', entry('w2', { level: 'warn' }));
  await p.settle();
  assert.deepEqual(await visible(), ['w1', 'w2'], 'a new info line is added hidden');

  for (const [level, expected] of [
    ['info', ['i1', 'i2', 'i3']],
    ['error', ['x1']],
    ['all', ['i1', 'w1', 'x1', 'i2', 'i3', 'w2']],
  ]) {
    await p.page.click(`.chip[data-level="${level}"]`);
    assert.deepEqual(await visible(), expected, level);
    assert.deepEqual(await activeChip(), [level]);
  }

  // A click in the group but outside any chip changes nothing.
  await p.page.click('.chip[data-level="error"]');
  await p.page.$eval('#filters', (n) => n.dispatchEvent(new MouseEvent('click', { bubbles: true })));
  assert.deepEqual(await activeChip(), ['error']);
  assert.deepEqual(await visible(), ['x1']);
  await p.close();
});

test('Follow keeps the newest line in view; showing the Dashboard catches up', async () => {
  const p = await env.open({ viewport: { width: 1040, height: 600 } });
  const scroll = () =>
    p.page.$eval('#log', (n) => ({ top: Math.round(n.scrollTop), atBottom: n.scrollHeight - n.clientHeight - n.scrollTop < 2 }));

  await burst(p, 0, 200);
  await p.settle();
  await p.frame();
  assert.equal((await scroll()).atBottom, true, 'follows while ticked');

  await p.page.click('#follow');
  await p.page.$eval('#log', (n) => {
    n.scrollTop = 100;
  });
  await burst(p, 200, 50);
  await p.settle();
  await p.frame();
  await p.frame();
  assert.deepEqual(await scroll(), { top: 100, atBottom: false }, 'left alone while clear');

  await p.page.click('#follow');
  await p.page.click('.tab-btn[data-view="plugin"]');
  await burst(p, 250, 50);
  await p.settle();
  await p.frame();
  await p.page.click('.tab-btn[data-view="dashboard"]');
  assert.equal((await scroll()).atBottom, true, 'jumps to the newest line on showing the Dashboard');
  assert.equal(await p.page.$eval('#log > :last-child .msg', (n) => n.textContent), 'e299');
  await p.close();
});

test('Copy puts every line on the clipboard, hidden ones included', async () => {
  const p = await env.open();
  await p.page.click('#copyLogs');
  await p.settle();
  assert.equal(await p.clipboard(), '', 'an empty list copies an empty text');
  assert.equal(await p.text('#toast'), 'Log copied');

  await p.emit('server-log', entry('[Render] done  ', { ts: '10:00:01', tag: 'Render' }));
  await p.emit('server-log', entry('  untagged', { ts: '10:00:02', level: 'warn' }));
  await p.emit('server-log', entry('[Server] Server stopped.', { ts: '10:00:03', tag: 'Server', level: 'error' }));
  await p.page.click('.chip[data-level="error"]');
  await p.page.click('#copyLogs');
  await p.settle();
  assert.equal(await p.clipboard(), '10:00:01 Render done\n10:00:02    untagged\n10:00:03 Server Server stopped.');
  assert.equal(await p.text('#toast'), 'Log copied');
  await p.close();
});

test('Clear empties the list only when clear_logs succeeds', async () => {
  const p = await env.open({ table: { clear_logs: { reject: 'nope' } } });
  await p.emit('server-log', entry('kept'));
  await p.page.click('#clearLogs');
  await p.settle();
  assert.deepEqual((await p.lines()).map((l) => l.msg), ['kept']);
  assert.equal(await p.hidden('#logEmpty'), true);
  assert.equal(await p.hidden('#toast'), true, 'a failed clear shows nothing');

  await p.answer('clear_logs', { resolve: null });
  await p.page.click('#clearLogs');
  await p.settle();
  assert.deepEqual(await p.lines(), []);
  assert.equal(await p.hidden('#logEmpty'), false);
  assert.equal(await p.text('#logEmpty'), 'Waiting for the server…');
  assert.equal(await p.count('clear_logs'), 2);

  await p.emit('server-log', entry('after'));
  await p.settle();
  assert.deepEqual((await p.lines()).map((l) => l.msg), ['after']);
  assert.equal(await p.hidden('#logEmpty'), true);
  await p.close();
});
