'use strict';

// Requests a well-behaved client would never send: the server must survive
// them, keep serving, and never echo the internal secret into its output,
// which Tessaro shows in its log window.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const net = require('node:net');
const { after, describe, test } = require('node:test');

const { WAIT_MS, killAll, rawRequest, request, startListening, withTimeout } = require('./harness.cjs');

after(killAll);

// Streams a chunked body that never ends. Resolves with the number of bytes
// written once the server drops the connection; rejects if it reads on and on.
function endlessBody(port, limitBytes) {
  const done = new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunk = Buffer.alloc(16 * 1024, 'x');
    const frame = Buffer.concat([Buffer.from(`${chunk.length.toString(16)}\r\n`), chunk, Buffer.from('\r\n')]);
    let sent = 0;
    let closed = false;
    const pump = () => {
      while (!closed && sent < limitBytes) {
        sent += frame.length;
        if (!socket.write(frame)) return socket.once('drain', pump);
      }
      if (!closed) reject(new Error(`server still reading after ${sent} bytes`));
    };
    socket.on('error', () => {});
    socket.on('close', () => {
      closed = true;
      resolve(sent);
    });
    socket.on('connect', () => {
      socket.write('POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n');
      pump();
    });
  });
  return withTimeout(done, WAIT_MS, 'the server to drop an endless body');
}

describe('hostile requests', () => {
  test('never bring the secret into the output and leave the server serving', async (t) => {
    const secret = crypto.randomBytes(24).toString('hex');
    const server = await startListening({ KVX_INTERNAL_SECRET: secret });
    t.after(() => server.kill());

    const shutdownPath = '/internal/shutdown';
    const viaClient = [
      { method: 'GET', path: '/health', headers: { 'x-kvx-secret': secret }, status: 200 },
      { method: 'GET', path: `/${secret}`, status: 404 },
      { method: 'GET', path: `/health?secret=${secret}`, status: 200 },
      { method: 'POST', path: shutdownPath, headers: { 'x-kvx-secret': `${secret}x` }, status: 403 },
      { method: 'POST', path: shutdownPath, headers: { 'x-kvx-secret': secret.slice(1) }, status: 403 },
      { method: 'POST', path: `${shutdownPath}?x-kvx-secret=${secret}`, status: 403 },
      { method: 'POST', path: shutdownPath, headers: { authorization: `Bearer ${secret}` }, status: 403 },
      { method: 'POST', path: '/nowhere', body: secret, status: 404 },
    ];
    for (const c of viaClient) {
      const res = await request(server.port, c);
      assert.equal(res.status, c.status, `${c.method} ${c.path}`);
    }

    const raw = [
      { bytes: `BOGUS ${secret} HTTP/1.1\r\n\r\n`, status: /^HTTP\/1\.1 400 / },
      { bytes: `GET /health HTTP/1.1\r\nx-kvx-secret ${secret}\r\n\r\n`, status: /^HTTP\/1\.1 400 / },
      {
        bytes: `GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kvx-secret: ${secret.repeat(2000)}\r\n\r\n`,
        status: /^HTTP\/1\.1 431 /,
      },
      { bytes: `POST ${shutdownPath} HTTP/1.1\r\nContent-Length: nine\r\n\r\n${secret}`, status: /^HTTP\/1\.1 400 / },
    ];
    for (const c of raw) assert.match(await rawRequest(server.port, c.bytes), c.status);

    assert.equal((await request(server.port, { path: '/health' })).status, 200);
    assert.equal((await request(server.port, { method: 'POST', path: shutdownPath, headers: { 'x-kvx-secret': secret } })).status, 200);
    assert.equal((await server.waitForExit()).code, 0);

    assert.match(server.stderr, /refused/, 'refusals are reported');
    assert.ok(!server.output.includes(secret), `the secret appeared in the output:\n${server.output}`);
  });

  test('an endless request body is cut off instead of being read forever', async (t) => {
    const server = await startListening({});
    t.after(() => server.kill());
    await endlessBody(server.port, 256 * 1024 * 1024);
    assert.equal((await request(server.port, { path: '/health' })).status, 200);
  });
});
