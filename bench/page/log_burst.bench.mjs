// Burst benchmark for the control window's Activity log: 10,000 `server-log`
// events arriving at once. Prints total time, the longest task and the longest
// gap between frames, how many lines are left, and whether any kept line was
// ever rebuilt. Run: node bench/page/log_burst.bench.mjs
import os from 'node:os';
import { launchBrowser, startServer } from '../../tests/page/harness.mjs';

const EVENTS = 10000;
const RUNS = Number(process.env.RUNS) || 3;

// The shell's bridge, reduced to what the page needs for this measurement.
function fakeBridge() {
  const listeners = {};
  window.__emit = (event, payload) => {
    for (const h of listeners[event] || []) h(payload);
  };
  const info = {
    version: '1.0.0',
    port: 3847,
    server: { running: false, port: 3847, last_exit: null },
    settings: { browserPath: null, autostartServer: true },
    pluginDir: 'C:\\p',
    manifestPath: 'C:\\p\\manifest.json',
    extensionDir: 'C:\\e',
    userRoot: 'C:\\',
    dataDir: 'C:\\d',
  };
  window.tessaro = {
    invoke: (name) => Promise.resolve(name === 'get_info' ? info : name === 'get_logs' ? [] : null),
    listen(event, handler) {
      (listeners[event] ||= []).push(handler);
      return () => {};
    },
  };
  window.__longFrames = [];
  window.__longTasks = [];
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        const app = e.scripts.filter((s) => s.sourceURL.endsWith('/app.js'));
        window.__longFrames.push({
          duration: e.duration,
          appScript: Math.max(0, ...app.map((s) => s.duration)),
          otherScript: e.scripts.filter((s) => !s.sourceURL.endsWith('/app.js')).reduce((a, s) => a + s.duration, 0),
          styleLayout: e.styleAndLayoutStart ? e.startTime + e.duration - e.styleAndLayoutStart : 0,
        });
      }
    }).observe({ type: 'long-animation-frame' });
  } catch {}
  new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask' });
}

// Runs inside the page. `mode` is "one-task" (every event delivered in one task)
// or "task-per-event" (each event its own task, as separate script evaluations would be).
function runBurst({ events, mode, prefill }) {
  return new Promise((resolve) => {
    const log = document.getElementById('log');
    const line = (i, level) => ({ ts: '12:00:00', level, tag: 'Render', text: `[Render] converted element ${i} of the page in ${i % 97} ms` });
    const levels = ['info', 'info', 'info', 'warn', 'error'];

    for (let i = 0; i < prefill; i++) window.__emit('server-log', line(-prefill + i, 'info'));

    // Start once the prefill is drawn and the page has been idle for a moment.
    const whenReady = (start) => {
      if (log.childElementCount >= prefill) setTimeout(start, 300);
      else requestAnimationFrame(() => whenReady(start));
    };
    whenReady(() => {
      const seenRemoved = new Set();
      let added = 0;
      let removed = 0;
      let readded = 0;
      const count = (records) => {
        for (const r of records) {
          for (const n of r.addedNodes) {
            added++;
            if (seenRemoved.has(n)) readded++;
          }
          for (const n of r.removedNodes) {
            removed++;
            seenRemoved.add(n);
          }
        }
      };
      const observer = new MutationObserver(count);
      observer.observe(log, { childList: true });
      window.__longFrames.length = 0;
      window.__longTasks.length = 0;

      let maxGap = 0;
      let lastFrame = performance.now();
      let framing = true;
      const onFrame = (now) => {
        maxGap = Math.max(maxGap, now - lastFrame);
        lastFrame = now;
        if (framing) requestAnimationFrame(onFrame);
      };
      requestAnimationFrame(onFrame);

      let longestScript = 0;
      const t0 = performance.now();
      const newest = `converted element ${events - 1} `;
      const settled = (then) => {
        // The newest line is in the list and two more frames went by: laid out and painted.
        const last = log.lastElementChild;
        if (last && last.textContent.includes(newest)) requestAnimationFrame(() => requestAnimationFrame(then));
        else requestAnimationFrame(() => settled(then));
      };
      const finish = () => {
        settled(() => {
          {
            const total = performance.now() - t0;
            framing = false;
            count(observer.takeRecords());
            observer.disconnect();
            setTimeout(() => {
              resolve({
                total,
                longestScript,
                longFrames: [...window.__longFrames],
                longTasks: [...window.__longTasks],
                maxGap,
                lines: log.childElementCount,
                first: log.firstElementChild.querySelector('.msg').textContent,
                last: log.lastElementChild.querySelector('.msg').textContent,
                added,
                removed,
                readded,
                atBottom: log.scrollHeight - log.clientHeight - log.scrollTop < 2,
              });
            }, 200);
          }
        });
      };

      if (mode === 'one-task') {
        for (let i = 0; i < events; i++) window.__emit('server-log', line(i, levels[i % 5]));
        queueMicrotask(() => {
          longestScript = performance.now() - t0;
          finish();
        });
      } else {
        // All deliveries are queued at once, as a flood from the program would be.
        let i = 0;
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          const s = performance.now();
          window.__emit('server-log', line(i, levels[i % 5]));
          i++;
          queueMicrotask(() => {
            longestScript = Math.max(longestScript, performance.now() - s);
            if (i === events) finish();
          });
        };
        for (let k = 0; k < events; k++) channel.port2.postMessage(0);
      }
    });
  });
}

const fmt = (ms) => (ms === null ? '<50' : ms.toFixed(1));
const max = (values) => (values.length ? Math.max(...values) : null);

const browser = await launchBrowser();
const server = await startServer();
try {
  console.log(`Activity log burst: ${EVENTS} server-log events, ${RUNS} runs per scenario, 1040×760, headless chromium`);
  console.log(`machine: ${os.cpus().length} cores, load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  console.log('long task: any task of 50 ms or more (Long Tasks API; "<50" = none);');
  console.log('app.js in frame / style+layout: the longest app.js callback and style+layout inside a frame of 50 ms or more.\n');
  const header = ['scenario', 'run', 'total ms', 'long task', 'emit script', 'app.js in frame', 'style+layout', 'max frame gap', 'lines', 'oldest..newest', 'removed', 're-added', 'at bottom'];
  const widths = [32, 4, 9, 10, 12, 16, 13, 14, 6, 15, 8, 9, 10];
  const row = (cells) => cells.map((c, i) => (i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join(' ');
  console.log(row(header));
  for (const [name, mode, prefill] of [
    ['one task, empty list', 'one-task', 0],
    ['one task, full list (1000)', 'one-task', 1000],
    ['task per event, empty list', 'task-per-event', 0],
    ['task per event, full list (1000)', 'task-per-event', 1000],
  ]) {
    for (let run = 1; run <= RUNS; run++) {
      const context = await browser.newContext({ viewport: { width: 1040, height: 760 } });
      const page = await context.newPage();
      await page.addInitScript(fakeBridge);
      await page.goto(server.url);
      const r = await page.evaluate(runBurst, { events: EVENTS, mode, prefill });
      console.log(
        row([
          name,
          run,
          fmt(r.total),
          fmt(max(r.longTasks)),
          fmt(r.longestScript),
          fmt(max(r.longFrames.map((f) => f.appScript))),
          fmt(max(r.longFrames.map((f) => f.styleLayout))),
          fmt(r.maxGap),
          r.lines,
          `${r.first.split(' ')[2]}..${r.last.split(' ')[2]}`,
          r.removed,
          r.readded,
          r.atBottom,
        ]),
      );
      if (r.lines !== 1000 || r.readded !== 0 || r.last.split(' ')[2] !== String(EVENTS - 1)) process.exitCode = 1;
      await context.close();
    }
  }
  console.log('\n"emit script" is the longest task that delivered events (the burst itself in one-task mode).');
  console.log('"removed" counts lines taken out of the list (only ever the oldest); "re-added" counts removed lines put back, i.e. a rebuild.');
} finally {
  await browser.close();
  await server.close();
}
