'use strict';

// Drives the real server.cjs as a child process, the way Tessaro does: node
// with the script path as its only argument, all three streams piped, and the
// KVX_* variables in the environment. Every wait is bounded so that a broken
// server fails a test instead of hanging the run.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const SERVER_SCRIPT = path.resolve(__dirname, '../../resources/server/server.cjs');
const WAIT_MS = 10_000;

const children = new Set();
const tempDirs = new Set();

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Asks the OS for a port that is free right now; the window until the server
// binds it is tiny and only a test run of our own would race for it.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function tempDir(prefix = 'tessaro-server-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  tempDirs.add(dir);
  return dir;
}

class ServerProcess {
  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.stdout = '';
    this.stderr = '';
    this.exitInfo = null;
    this.waiters = new Set();
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      this.stdout += text;
      this.wake();
    });
    child.stderr.on('data', (text) => {
      this.stderr += text;
      this.wake();
    });
    this.exited = new Promise((resolve) => {
      // 'close' rather than 'exit': by then every line the child printed has arrived.
      child.on('close', (code, signal) => {
        this.exitInfo = { code, signal };
        children.delete(child);
        this.wake();
        resolve(this.exitInfo);
      });
    });
  }

  get output() {
    return this.stdout + this.stderr;
  }

  get running() {
    return this.exitInfo === null;
  }

  wake() {
    for (const check of this.waiters) check();
  }

  // Resolves once `pattern` matches the chosen stream; rejects when the
  // process ends first or the wait runs out.
  waitFor(pattern, stream = 'stdout', ms = WAIT_MS) {
    let check;
    const found = new Promise((resolve, reject) => {
      check = () => {
        const match = this[stream].match(pattern);
        if (match) resolve(match);
        else if (this.exitInfo) {
          reject(new Error(`server exited (${JSON.stringify(this.exitInfo)}) before ${pattern}; output:\n${this.output}`));
        }
      };
      this.waiters.add(check);
      check();
    });
    return withTimeout(found, ms, `${pattern} on ${stream}; output so far:\n${this.output}`).finally(() =>
      this.waiters.delete(check),
    );
  }

  waitForExit(ms = WAIT_MS) {
    return withTimeout(this.exited, ms, 'the server to exit');
  }

  kill() {
    if (this.running) this.child.kill('SIGKILL');
  }
}

// env: extra variables; a value of undefined removes the variable. Inherited
// KVX_* variables are dropped so the developer's shell cannot change a test.
function startServer({ port, env = {} } = {}) {
  const fullEnv = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (!key.startsWith('KVX_') && key !== 'NODE_ENV') fullEnv[key] = value;
  }
  Object.assign(fullEnv, { KVX_PACKAGED: '1', NODE_ENV: 'production', KVX_PORT: String(port) }, env);
  for (const key of Object.keys(fullEnv)) if (fullEnv[key] === undefined) delete fullEnv[key];

  const child = spawn(process.execPath, [SERVER_SCRIPT], { env: fullEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  children.add(child);
  return new ServerProcess(child, port);
}

// Starts a server on a free port and waits for its listening line.
async function startListening(env = {}) {
  const port = await freePort();
  const server = startServer({ port, env });
  await server.waitFor(new RegExp(`\\[Server\\] listening on http://127\\.0\\.0\\.1:${port}\\b`));
  return server;
}

function request(port, { method = 'GET', path: urlPath = '/', headers = {}, body } = {}) {
  const done = new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method, path: urlPath, headers, agent: false },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => (text += chunk));
        res.on('end', () => {
          let json;
          try {
            json = JSON.parse(text);
          } catch {
            json = undefined;
          }
          resolve({ status: res.statusCode, headers: res.headers, text, json });
        });
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    req.end(body);
  });
  return withTimeout(done, WAIT_MS, `${method} ${urlPath}`);
}

// Sends bytes that an HTTP client library would refuse to produce and returns
// whatever comes back before the server closes the connection.
function rawRequest(port, bytes) {
  const done = new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let reply = '';
    socket.setEncoding('latin1');
    socket.on('data', (text) => (reply += text));
    socket.on('error', (err) => (err.code === 'ECONNRESET' ? resolve(reply) : reject(err)));
    socket.on('close', () => resolve(reply));
    socket.end(bytes);
  });
  return withTimeout(done, WAIT_MS, 'a raw request to be answered');
}

function killAll() {
  for (const child of children) child.kill('SIGKILL');
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
  tempDirs.clear();
}

module.exports = {
  SERVER_SCRIPT,
  WAIT_MS,
  freePort,
  killAll,
  rawRequest,
  request,
  startListening,
  startServer,
  tempDir,
  withTimeout,
};
