'use strict';

const assert = require('node:assert/strict');
const net = require('node:net');
const { after, describe, test } = require('node:test');

const { freePort, killAll, request, startListening, startServer } = require('./harness.cjs');

after(killAll);

const SECRET = '0123456789abcdef0123456789abcdef0123456789abcdef';

function shutdownRequest(port, secret) {
  const headers = secret === undefined ? {} : { 'x-kvx-secret': secret };
  return request(port, { method: 'POST', path: '/internal/shutdown', headers });
}

describe('shutdown request', () => {
  test('with the secret: answers ok, says so and exits with code 0', async (t) => {
    const server = await startListening({ KVX_INTERNAL_SECRET: SECRET });
    t.after(() => server.kill());

    const res = await shutdownRequest(server.port, SECRET);
    assert.equal(res.status, 200);
    assert.deepEqual(res.json, { ok: true });
    assert.deepEqual(await server.waitForExit(), { code: 0, signal: null });
    assert.match(server.stdout, /^\[Server\] shutting down$/m);
  });

  test('a client holding a connection open does not keep the server alive', async (t) => {
    const server = await startListening({ KVX_INTERNAL_SECRET: SECRET });
    t.after(() => server.kill());
    // Half a request: the server can neither answer nor call it idle.
    const lingering = net.connect(server.port, '127.0.0.1');
    t.after(() => lingering.destroy());
    lingering.on('error', () => {});
    await new Promise((resolve) => lingering.once('connect', resolve));
    lingering.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n');

    assert.equal((await shutdownRequest(server.port, SECRET)).status, 200);
    // The server's own request timeouts are far longer than this wait.
    assert.equal((await server.waitForExit(5_000)).code, 0);
  });

  const refusals = [
    { name: 'a wrong secret of the same length', server: SECRET, sent: SECRET.slice(0, -1) + '0' },
    { name: 'a shorter secret', server: SECRET, sent: SECRET.slice(0, -1) },
    { name: 'a longer secret', server: SECRET, sent: SECRET + '0' },
    { name: 'the secret in upper case', server: SECRET, sent: SECRET.toUpperCase() },
    { name: 'an empty header', server: SECRET, sent: '' },
    { name: 'no header', server: SECRET, sent: undefined },
    { name: 'no secret configured, empty header', server: undefined, sent: '' },
    { name: 'no secret configured, some header', server: undefined, sent: 'anything' },
    { name: 'an empty secret configured, empty header', server: '', sent: '' },
  ];

  for (const c of refusals) {
    test(`is refused with ${c.name}`, async (t) => {
      const server = await startListening({ KVX_INTERNAL_SECRET: c.server });
      t.after(() => server.kill());

      const res = await shutdownRequest(server.port, c.sent);
      assert.equal(res.status, 403);
      assert.equal(res.json.ok, false);
      // Still serving after the refusal.
      assert.equal((await request(server.port, { path: '/health' })).status, 200);
      assert.ok(server.running);
      assert.doesNotMatch(server.stdout, /shutting down/);
    });
  }

  test('the secret sent twice in one request is refused', async (t) => {
    const server = await startListening({ KVX_INTERNAL_SECRET: SECRET });
    t.after(() => server.kill());
    const res = await request(server.port, {
      method: 'POST',
      path: '/internal/shutdown',
      headers: { 'x-kvx-secret': [SECRET, SECRET] },
    });
    assert.equal(res.status, 403);
    assert.ok(server.running);
  });
});

describe('signals', () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    test(`${signal} ends the server in order with code 0`, async (t) => {
      const server = await startListening({ KVX_INTERNAL_SECRET: SECRET });
      t.after(() => server.kill());
      server.child.kill(signal);
      assert.deepEqual(await server.waitForExit(), { code: 0, signal: null });
      assert.match(server.stdout, /^\[Server\] shutting down$/m);
    });
  }
});

describe('start-up failures', () => {
  test('a taken port ends the server with code 3 and a line naming the port', async (t) => {
    const port = await freePort();
    const occupant = net.createServer();
    t.after(() => occupant.close());
    await new Promise((resolve, reject) => {
      occupant.once('error', reject);
      occupant.listen(port, '127.0.0.1', resolve);
    });

    const server = startServer({ port, env: { KVX_INTERNAL_SECRET: SECRET } });
    t.after(() => server.kill());
    assert.equal((await server.waitForExit()).code, 3);
    assert.match(server.stderr, new RegExp(`^\\[Server\\] .*\\b${port}\\b.*in use`, 'm'));
    assert.doesNotMatch(server.stdout, /listening/);
  });

  for (const value of ['abc', '0', '65536', '-1', '38 47']) {
    test(`KVX_PORT="${value}" ends the server with code 1 and a tagged error`, async (t) => {
      const server = startServer({ port: value });
      t.after(() => server.kill());
      assert.equal((await server.waitForExit()).code, 1);
      assert.match(server.stderr, /^\[Server\] invalid KVX_PORT/m);
    });
  }
});
