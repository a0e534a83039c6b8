'use strict';
// Stands in for the rendering server in the desktop tests. It honours the
// server contract (listens on KVX_PORT, answers /health, ends with code 0 on a
// shutdown request carrying the secret) and reports what it was given to the
// test over the unix socket named by FIXTURE_REPORT_SOCKET, which it inherits
// through Tessaro's environment. Reports travel over the socket, never through
// a file: the tests check that the secret lands in no file at all.
const http = require('node:http');
const net = require('node:net');

const reportPath = process.env.FIXTURE_REPORT_SOCKET;
const secret = process.env.KVX_INTERNAL_SECRET || '';
const report = reportPath ? net.connect(reportPath) : null;
if (report) report.on('error', () => {});

function send(record) {
  if (report) report.write(JSON.stringify({ pid: process.pid, ...record }) + '\n');
}

const env = {};
for (const [key, value] of Object.entries(process.env)) {
  if (key.startsWith('KVX_') || key === 'NODE_ENV') env[key] = value;
}
send({ event: 'start', argv: process.argv, cwd: process.cwd(), env });

// FIXTURE_HELPER: a process of its own in our process group, as the real
// server's browser is, named by this script's path on its command line so
// that a test finds it among the server's processes.
if (process.env.FIXTURE_HELPER) {
  const helper = require('node:child_process').spawn(process.execPath, ['-e', 'setInterval(() => {}, 1 << 30)', __filename],
    { stdio: 'ignore' });
  helper.on('spawn', () => send({ event: 'helper', helper: helper.pid }));
}

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/health') {
    // The page asks for it once it has shown the status and the log.
    send({ event: 'health' });
    res.writeHead(200, { 'content-type': 'application/json' });
    // FIXTURE_HEALTH_BYTES pads the report to at most that size with an
    // array of empty objects, as a faulty server's might be.
    const count = Math.max(0, Math.floor((Number(process.env.FIXTURE_HEALTH_BYTES || 0) - 40) / 3));
    res.end(JSON.stringify(count ? { ok: true, fixture: true, pad: Array.from({ length: count }, () => ({})) } : { ok: true, fixture: true }));
    return;
  }
  if (req.method === 'POST' && req.url === '/internal/shutdown') {
    const ok = secret !== '' && req.headers['x-kvx-secret'] === secret;
    send({ event: 'shutdown', secret_ok: ok });
    res.writeHead(ok ? 200 : 403, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ ok }));
    // FIXTURE_SHUTDOWN: "ignore" keeps running (Tessaro kills it after its
    // wait); a number of milliseconds ends only after that long.
    const mode = process.env.FIXTURE_SHUTDOWN || '';
    if (ok && mode !== 'ignore') {
      const finish = () => process.exit(0);
      setTimeout(() => {
        if (report) report.end(finish); else finish();
        setTimeout(finish, 300);
      }, Number(mode) || 0);
    }
    return;
  }
  if (req.method === 'POST' && req.url.startsWith('/exit?')) {
    // Ends as a crashing server would, with the exit code asked for.
    const code = Number(new URL(req.url, 'http://fixture').searchParams.get('code') || 1);
    res.writeHead(202);
    res.end(() => process.exit(code));
    return;
  }
  if (req.method === 'POST' && req.url.startsWith('/flood?')) {
    const query = new URL(req.url, 'http://fixture').searchParams;
    res.writeHead(202);
    res.end();
    flood(Number(query.get('lines') || 0), Number(query.get('rate') || 0), Number(query.get('perWrite') || 500),
      Number(query.get('bursts') || 1), Number(query.get('burstGap') || 0));
    return;
  }
  res.writeHead(404);
  res.end();
});
server.on('error', (error) => {
  send({ event: 'listen-error', code: error.code });
  process.exit(error.code === 'EADDRINUSE' ? 3 : 1);
});
// A line built to break out of a script if the shell ever spliced event
// payloads into code instead of encoding them.
const HOSTILE_LINE = 'hostile ");window.__pwned=1;//</script>\u2028\u2029 \'`${1}` \\" \u00e9';
// Further lines a test asks for: FIXTURE_LINES is a JSON list of
// {"stream": "stdout" | "stderr", "text": ...}, printed once listening.
const extraLines = JSON.parse(process.env.FIXTURE_LINES || '[]');
// Raw bytes a test wants printed once the server listens (base64 in the
// environment, which reaches us through Tessaro's): output that is not text.
const EXTRA_STDOUT = Buffer.from(process.env.FIXTURE_EXTRA_STDOUT_BASE64 || '', 'base64');
server.listen(Number(process.env.KVX_PORT || 3847), '127.0.0.1', () => {
  console.log('[Server] fixture listening');
  console.log(HOSTILE_LINE);
  for (const { stream, text } of extraLines) (stream === 'stderr' ? process.stderr : process.stdout).write(text + '\n');
  if (EXTRA_STDOUT.length) process.stdout.write(EXTRA_STDOUT);
});

// Floods: `lines` lines numbered from 0, at `rate` lines per second (0: as
// fast as the pipe takes them), `perWrite` lines per write (500 unless said),
// in `bursts` equal bursts `burstGap` ms apart (one unless said), asked for
// with POST /flood?lines=&rate=&perWrite=&bursts=&burstGap= or
// FIXTURE_FLOOD_LINES, FIXTURE_FLOOD_RATE and FIXTURE_FLOOD_PER_WRITE at start.
// Every fifth line is a warning and every seventh an error, so the levels mix.
// The end is announced over the report socket with the count written and the
// wall-clock time (ms) of the last write.
function floodLine(n) {
  const level = n % 7 === 0 ? 'ERROR ' : n % 5 === 0 ? 'WARN ' : '';
  return `[Flood] ${level}line ${n} of the flood, padded to look like a real render log entry\n`;
}
function flood(lines, rate, perWrite, bursts = 1, burstGap = 0) {
  const began = Date.now();
  const perBurst = Math.ceil(lines / Math.max(1, bursts));
  let next = 0;
  let burstBegan = began;
  let burstStart = 0;
  let burstEnd = Math.min(lines, perBurst);
  const tick = () => {
    // Catch up with the schedule, in chunks the pipe can take in one write.
    const due =
      rate > 0 ? Math.min(burstEnd, burstStart + Math.floor(((Date.now() - burstBegan) * rate) / 1000)) : burstEnd;
    while (next < due) {
      const end = Math.min(due, next + Math.max(1, perWrite));
      let chunk = '';
      for (; next < end; next++) chunk += floodLine(next);
      if (!process.stdout.write(chunk)) {
        process.stdout.once('drain', tick);
        return;
      }
    }
    if (next < burstEnd) {
      setTimeout(tick, 5);
      return;
    }
    if (next < lines) {
      burstStart = next;
      burstEnd = Math.min(lines, next + perBurst);
      setTimeout(() => {
        burstBegan = Date.now();
        tick();
      }, burstGap);
      return;
    }
    // Once the last line has left for the pipe.
    process.stdout.write('', () =>
      send({ event: 'flood-done', lines: next, seconds: (Date.now() - began) / 1000, endedAt: Date.now() }),
    );
  };
  tick();
}
const startFlood = Number(process.env.FIXTURE_FLOOD_LINES || 0);
if (startFlood > 0) {
  server.once('listening', () =>
    setImmediate(() =>
      flood(startFlood, Number(process.env.FIXTURE_FLOOD_RATE || 0), Number(process.env.FIXTURE_FLOOD_PER_WRITE || 500)),
    ),
  );
}
