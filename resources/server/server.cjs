'use strict';

// Reference rendering server shipped with Tessaro.
//
// The real renderer is a separate product. This script implements the same
// contract towards Tessaro (environment, exit codes, /health and
// /internal/shutdown, tagged output lines) so that the desktop program runs end
// to end without it. It performs no conversions itself.
//
// Only Node's built-in modules are used: the script ships as a single file
// and runs on the bundled Node.js runtime with no node_modules beside it.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const OWN_VERSION = '0.1.0';
const DEFAULT_PORT = 3847;
const HOST = '127.0.0.1';
const DOCS_URL = 'https://vormant.com/tessaro/docs';
const USAGE_FILE = 'usage.json';
const NO_BROWSER_ERROR = 'No Chromium-based browser found';

// Request bodies are never needed; anything beyond this is a misbehaving
// client and its connection is dropped instead of being read forever.
const MAX_BODY_BYTES = 64 * 1024;
// A lingering keep-alive or slow client must not keep a stopped server alive:
// Tessaro kills it about 2 s after the shutdown answer, we prefer to exit first.
const FORCE_EXIT_MS = 1000;

// Set once in main(); every line we print passes through redact() so that the
// secret cannot leak into Tessaro's log even through an error message.
let secretForRedaction = '';

function redact(text) {
  const s = String(text);
  return secretForRedaction ? s.split(secretForRedaction).join('[redacted]') : s;
}

function say(line) {
  process.stdout.write(redact(line) + '\n');
}

function complain(line) {
  process.stderr.write(redact(line) + '\n');
}

// ---------------------------------------------------------------------------
// Configuration

function parsePort(raw) {
  if (raw === undefined || raw.trim() === '') return { port: DEFAULT_PORT };
  const text = raw.trim();
  const port = /^\d{1,5}$/.test(text) ? Number(text) : NaN;
  if (!(port >= 1 && port <= 65535)) return { error: `invalid KVX_PORT "${raw}"` };
  return { port };
}

function readConfig(env) {
  const version = (env.KVX_VERSION || '').trim();
  return {
    ...parsePort(env.KVX_PORT),
    secret: env.KVX_INTERNAL_SECRET || '',
    dataDir: (env.KVX_DATA_DIR || '').trim() ? env.KVX_DATA_DIR : '',
    version: version || OWN_VERSION,
    browserPath: env.KVX_BROWSER_PATH,
    packaged: env.KVX_PACKAGED === '1',
    production: env.NODE_ENV === 'production',
  };
}

// ---------------------------------------------------------------------------
// Browser detection. Plain stat calls, repeated on every /health request so
// that a browser installed while the server runs is picked up.

function browserCandidates(platform = process.platform, env = process.env) {
  const out = [];
  const add = (p) => {
    if (!out.includes(p)) out.push(p);
  };
  if (platform === 'win32') {
    const roots = [
      env.ProgramFiles || 'C:\\Program Files',
      env['ProgramFiles(x86)'] || 'C:\\Program Files (x86)',
      env.ProgramW6432,
      env.LOCALAPPDATA,
    ].filter(Boolean);
    const exes = [
      'Google\\Chrome\\Application\\chrome.exe',
      'Microsoft\\Edge\\Application\\msedge.exe',
      'Chromium\\Application\\chrome.exe',
    ];
    for (const exe of exes) for (const root of roots) add(path.win32.join(root, exe));
  } else if (platform === 'darwin') {
    const roots = ['/Applications', path.posix.join(os.homedir(), 'Applications')];
    const apps = [
      'Google Chrome.app/Contents/MacOS/Google Chrome',
      'Microsoft Edge.app/Contents/MacOS/Microsoft Edge',
      'Chromium.app/Contents/MacOS/Chromium',
    ];
    for (const app of apps) for (const root of roots) add(path.posix.join(root, app));
  } else {
    [
      '/usr/bin/google-chrome',
      '/usr/bin/google-chrome-stable',
      '/usr/bin/chromium',
      '/usr/bin/chromium-browser',
      '/usr/bin/microsoft-edge',
      '/usr/bin/microsoft-edge-stable',
      '/usr/local/bin/google-chrome',
      '/usr/local/bin/chromium',
      '/snap/bin/chromium',
      '/opt/google/chrome/chrome',
      '/opt/microsoft/msedge/msedge',
    ].forEach(add);
  }
  return out;
}

function isFile(p) {
  try {
    return fs.statSync(p).isFile();
  } catch {
    return false;
  }
}

function detectBrowser(configured, candidates = browserCandidates()) {
  if (typeof configured === 'string' && configured.trim() !== '') {
    // Tessaro passes the setting untouched; a pasted path with stray spaces
    // around it still means the trimmed file.
    for (const p of [configured, configured.trim()]) {
      if (isFile(p)) return { found: true, path: p };
    }
    return { found: false, path: null, error: `Browser not found at ${configured}` };
  }
  const hit = candidates.find(isFile);
  if (hit) return { found: true, path: hit };
  return { found: false, path: null, error: NO_BROWSER_ERROR };
}

function describeBrowser(browser, configured) {
  if (browser.found) return `[Browser] using ${browser.path}`;
  if (browser.error === NO_BROWSER_ERROR) return '[Browser] no Chromium-based browser found';
  return `[Browser] the browser set in the settings was not found at ${configured}`;
}

// Reports the browser on every call but prints a line only when the answer
// changes, so the page's health poll every few seconds does not flood the log.
function browserReporter(configured) {
  let lastLine = null;
  return () => {
    const browser = detectBrowser(configured);
    const line = describeBrowser(browser, configured);
    if (line !== lastLine) {
      lastLine = line;
      say(line);
    }
    return browser;
  };
}

// ---------------------------------------------------------------------------
// Usage counter: { "date": "YYYY-MM-DD", "used": N } in the data folder. A
// count from another day reads as 0, so the file never needs a reset job.

function localDate(d = new Date()) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function readUsage(dataDir, today = localDate()) {
  if (!dataDir) return 0;
  try {
    const data = JSON.parse(fs.readFileSync(path.join(dataDir, USAGE_FILE), 'utf8'));
    if (data && data.date === today && Number.isSafeInteger(data.used) && data.used >= 0) {
      return data.used;
    }
  } catch {
    // Missing or damaged: nothing counted today.
  }
  return 0;
}

// Called by the conversion endpoints of a real renderer; never throws.
function recordImport(dataDir, now = new Date()) {
  if (!dataDir) return false;
  const today = localDate(now);
  const target = path.join(dataDir, USAGE_FILE);
  const temp = `${target}.${process.pid}.tmp`;
  try {
    fs.mkdirSync(dataDir, { recursive: true });
    const used = readUsage(dataDir, today) + 1;
    // Written beside the target and renamed over it, so a crash mid-write
    // leaves the previous count rather than a torn file.
    fs.writeFileSync(temp, JSON.stringify({ date: today, used }) + '\n');
    fs.renameSync(temp, target);
    return true;
  } catch (err) {
    try {
      fs.unlinkSync(temp);
    } catch {
      // Nothing was written.
    }
    complain(`[Server] could not update the usage counter: ${err.code || err.message}`);
    return false;
  }
}

// ---------------------------------------------------------------------------
// Internal secret

function digest(buf) {
  return crypto.createHash('sha256').update(buf).digest();
}

// Both sides are hashed first so that timingSafeEqual always compares two
// 32-byte buffers: a wrong length costs the same as a wrong content.
function secretMatches(given, secret) {
  if (!secret || typeof given !== 'string') return false;
  // Header values arrive as latin1 text; this turns them back into the bytes sent.
  return crypto.timingSafeEqual(digest(Buffer.from(given, 'latin1')), digest(Buffer.from(secret, 'utf8')));
}

// ---------------------------------------------------------------------------
// HTTP

function sendJson(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    ...headers,
  });
  res.end(text);
}

function discardBody(req) {
  let seen = 0;
  req.on('data', (chunk) => {
    seen += chunk.length;
    if (seen > MAX_BODY_BYTES) req.destroy();
  });
  req.on('error', () => {});
}

function createServer(cfg, currentBrowser, onShutdown) {
  function healthReport() {
    const today = localDate();
    return {
      ok: true,
      version: cfg.version,
      browser: currentBrowser(),
      usage: { used: readUsage(cfg.dataDir, today), today },
      contact: { docs: DOCS_URL },
    };
  }

  function route(req, res) {
    discardBody(req);
    const pathname = (req.url || '/').split('?')[0];
    if (pathname === '/health') {
      if (req.method !== 'GET' && req.method !== 'HEAD') {
        return sendJson(res, 405, { ok: false, error: 'method not allowed' }, { Allow: 'GET, HEAD' });
      }
      return sendJson(res, 200, healthReport());
    }
    if (pathname === '/internal/shutdown') {
      if (req.method !== 'POST') {
        return sendJson(res, 405, { ok: false, error: 'method not allowed' }, { Allow: 'POST' });
      }
      if (!secretMatches(req.headers['x-kvx-secret'], cfg.secret)) {
        complain('[Server] refused a shutdown request: wrong or missing internal secret');
        return sendJson(res, 403, { ok: false, error: 'forbidden' });
      }
      res.once('finish', onShutdown);
      return sendJson(res, 200, { ok: true }, { Connection: 'close' });
    }
    return sendJson(res, 404, { ok: false, error: 'not found' });
  }

  const server = http.createServer((req, res) => {
    try {
      route(req, res);
    } catch (err) {
      complain(`[Server] request failed: ${err.message}`);
      if (!res.headersSent) sendJson(res, 500, { ok: false, error: 'internal error' });
      else res.destroy();
    }
  });
  server.headersTimeout = 10_000;
  server.requestTimeout = 30_000;
  // Malformed requests get a bare answer and are not logged: the raw bytes
  // could carry a header with the secret.
  server.on('clientError', (err, socket) => {
    if (!socket.writable || err.code === 'ECONNRESET') {
      socket.destroy();
      return;
    }
    const status = err.code === 'HPE_HEADER_OVERFLOW' ? '431 Request Header Fields Too Large' : '400 Bad Request';
    socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
  });
  return server;
}

// ---------------------------------------------------------------------------
// Process life

let exiting = false;

// Lets the last lines reach Tessaro before the process ends; a stalled pipe
// must not hold the exit back, hence the backstop.
function exitSoon(code) {
  if (exiting) return;
  exiting = true;
  process.exitCode = code;
  const done = () => process.exit(code);
  setTimeout(done, 300).unref();
  process.stdout.write('', () => process.stderr.write('', done));
}

function main() {
  const cfg = readConfig(process.env);
  secretForRedaction = cfg.secret;
  // A real renderer launches the browser as a child; it must not inherit the secret.
  delete process.env.KVX_INTERNAL_SECRET;

  // Tessaro may close our pipes when it goes away; a failed log write is no reason to crash.
  process.stdout.on('error', () => {});
  process.stderr.on('error', () => {});
  process.on('uncaughtException', (err) => {
    complain(`[UNCAUGHT] ${cfg.production ? err.message : err.stack}`);
    exitSoon(1);
  });
  process.on('unhandledRejection', (reason) => {
    complain(`[UNHANDLED] ${reason instanceof Error ? reason.message : String(reason)}`);
    exitSoon(1);
  });

  if (cfg.error) {
    complain(`[Server] ${cfg.error}; expected a port number from 1 to 65535`);
    exitSoon(1);
    return;
  }

  say(`[Server] reference rendering server v${cfg.version}${cfg.packaged ? ' started by Tessaro' : ''}`);
  if (!cfg.secret) complain('[Server] no internal secret given; shutdown requests will be refused');
  if (!cfg.dataDir) complain('[Server] no data folder given; usage is not recorded');

  let stopping = false;
  let server = null;
  const shutdown = () => {
    if (stopping) return;
    stopping = true;
    say('[Server] shutting down');
    setTimeout(() => exitSoon(0), FORCE_EXIT_MS).unref();
    server.close(() => exitSoon(0));
    server.closeIdleConnections();
  };

  const currentBrowser = browserReporter(cfg.browserPath);
  currentBrowser();
  server = createServer(cfg, currentBrowser, shutdown);
  server.on('error', (err) => {
    if (err.code === 'EADDRINUSE') {
      complain(`[Server] port ${cfg.port} on ${HOST} is already in use; is another copy running?`);
      exitSoon(3);
    } else {
      complain(`[Server] could not listen on ${HOST}:${cfg.port}: ${err.code || err.message}`);
      exitSoon(1);
    }
  });
  server.listen({ host: HOST, port: cfg.port, exclusive: true }, () => {
    say(`[Server] listening on http://${HOST}:${cfg.port}`);
  });

  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);
}

module.exports = {
  browserCandidates,
  detectBrowser,
  localDate,
  readUsage,
  recordImport,
  secretMatches,
};

if (require.main === module) main();
