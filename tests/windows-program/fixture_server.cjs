'use strict';
// Stands in for the rendering server in the Windows program tests (node.exe
// under wine). It honours the server contract (listens on KVX_PORT, answers
// /health, ends with code 0 on a shutdown request carrying the secret) and
// reports what it was given over a loopback connection to the port named by
// FIXTURE_REPORT_PORT, which it inherits through Tessaro's environment. The
// harness sees the connection close when this process ends.
const http = require('node:http');
const net = require('node:net');

const secret = process.env.KVX_INTERNAL_SECRET || '';
const report = net.connect(Number(process.env.FIXTURE_REPORT_PORT), '127.0.0.1');
report.on('error', () => {});

function send(record) {
  report.write(JSON.stringify({ pid: process.pid, ...record }) + '\n');
}

const env = {};
for (const [key, value] of Object.entries(process.env)) {
  if (key.startsWith('KVX_') || key === 'NODE_ENV') env[key] = value;
}

// FIXTURE_FLOOD_LINES: once listening, that many numbered lines, one line per
// write as a chatty server does, as fast as the pipe takes them; the end is
// reported with the time the writes took. FIXTURE_BARE: flood without
// listening and end (the baseline of the benchmark: a bare pipe).
function flood(lines, done) {
  const began = process.hrtime.bigint();
  let next = 0;
  const tick = () => {
    while (next < lines) {
      const line = `[Flood] line ${next} of the flood, padded to look like a real render log entry\n`;
      next += 1;
      if (!process.stdout.write(line)) {
        process.stdout.once('drain', tick);
        return;
      }
    }
    process.stdout.write('', () => {
      send({ event: 'flood-done', lines, seconds: Number(process.hrtime.bigint() - began) / 1e9 });
      if (done) done();
    });
  };
  tick();
}
const floodLines = Number(process.env.FIXTURE_FLOOD_LINES || 0);
if (process.env.FIXTURE_BARE) {
  flood(floodLines, () => report.end(() => process.exit(0)));
  return;
}

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/health') {
    // FIXTURE_HEALTH_DELAY_MS: answers that come late, for tests of late answers.
    setTimeout(() => {
      send({ event: 'health' });
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ ok: true, fixture: true }));
    }, Number(process.env.FIXTURE_HEALTH_DELAY_MS || 0));
    return;
  }
  // GET /exit?code=N: answers, then ends with code N, as a crash would.
  if (req.method === 'GET' && req.url.startsWith('/exit?code=')) {
    const code = Number(req.url.slice('/exit?code='.length));
    res.end('bye', () => report.end(() => process.exit(code)));
    return;
  }
  if (req.method === 'POST' && req.url === '/internal/shutdown') {
    const matched = req.headers['x-kvx-secret'] === secret && secret.length > 0;
    send({ event: 'shutdown', secretMatched: matched });
    res.writeHead(matched ? 200 : 403);
    res.end();
    if (matched) setTimeout(() => report.end(() => process.exit(0)), 20);
    return;
  }
  res.writeHead(404);
  res.end();
});
server.on('error', (error) => {
  send({ event: 'listen-error', code: error.code });
  report.end(() => process.exit(error.code === 'EADDRINUSE' ? 3 : 1));
});
server.listen(Number(process.env.KVX_PORT), '127.0.0.1', () => {
  send({ event: 'start', argv: process.argv, cwd: process.cwd(), env });
  if (floodLines > 0) setImmediate(() => flood(floodLines));
});
