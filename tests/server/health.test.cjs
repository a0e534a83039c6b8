'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, describe, test } = require('node:test');

const { killAll, request, startListening, tempDir } = require('./harness.cjs');

after(killAll);

const LOCAL_DATE = /^\d{4}-\d{2}-\d{2}$/;

function assertBrowserShape(browser) {
  assert.equal(typeof browser.found, 'boolean');
  if (browser.found) {
    assert.equal(typeof browser.path, 'string');
    assert.ok(fs.statSync(browser.path).isFile(), `${browser.path} should be a file`);
    assert.equal(browser.error, undefined);
  } else {
    assert.equal(browser.path, null);
    assert.equal(typeof browser.error, 'string');
    assert.notEqual(browser.error, '');
  }
}

describe('health report', () => {
  test('announces itself and answers GET /health with the full report', async (t) => {
    const dataDir = tempDir();
    const server = await startListening({ KVX_VERSION: '4.5.6-test', KVX_DATA_DIR: dataDir });
    t.after(() => server.kill());

    assert.match(server.stdout, /^\[Server\] /m);
    assert.match(server.stdout, /^\[Browser\] (using .+|no Chromium-based browser found)$/m);

    const res = await request(server.port, { path: '/health' });
    assert.equal(res.status, 200);
    assert.match(res.headers['content-type'], /^application\/json\b/);
    const report = res.json;
    assert.deepEqual(Object.keys(report).sort(), ['browser', 'contact', 'ok', 'usage', 'version']);
    assert.equal(report.ok, true);
    assert.equal(report.version, '4.5.6-test');
    assertBrowserShape(report.browser);
    assert.deepEqual(report.usage, { used: 0, today: report.usage.today });
    assert.match(report.usage.today, LOCAL_DATE);
    assert.equal(report.contact.docs, 'https://vormant.com/tessaro/docs');
  });

  test('reports a version of its own when KVX_VERSION is not given', async (t) => {
    const server = await startListening({ KVX_VERSION: undefined });
    t.after(() => server.kill());
    const { json } = await request(server.port, { path: '/health' });
    assert.equal(typeof json.version, 'string');
    assert.notEqual(json.version.trim(), '');
  });

  test('routes by path and method, ignoring the query string', async (t) => {
    const server = await startListening({ KVX_INTERNAL_SECRET: 'route-secret' });
    t.after(() => server.kill());
    const cases = [
      { method: 'GET', path: '/health?cache=1', status: 200 },
      { method: 'HEAD', path: '/health', status: 200 },
      { method: 'POST', path: '/health', status: 405 },
      { method: 'GET', path: '/internal/shutdown', status: 405 },
      { method: 'PUT', path: '/internal/shutdown', status: 405 },
      { method: 'GET', path: '/', status: 404 },
      { method: 'GET', path: '/health/', status: 404 },
      { method: 'POST', path: '/internal/shutdown/', status: 404 },
    ];
    for (const c of cases) {
      const res = await request(server.port, { method: c.method, path: c.path });
      assert.equal(res.status, c.status, `${c.method} ${c.path}`);
      if (c.method !== 'HEAD') assert.match(res.headers['content-type'], /^application\/json\b/, `${c.method} ${c.path}`);
    }
    assert.ok(server.running);
  });
});

describe('browser in the health report', () => {
  const dir = tempDir();
  const installed = path.join(dir, 'my chrome');
  fs.writeFileSync(installed, '');
  const missing = path.join(dir, 'not-installed', 'chrome');

  const cases = [
    { name: 'an existing file is used as given', value: installed, expect: { found: true, path: installed } },
    {
      name: 'surrounding spaces do not hide an existing file',
      value: `  ${installed} `,
      expect: { found: true, path: installed },
    },
    {
      name: 'a missing file is reported with its path',
      value: missing,
      expect: { found: false, path: null, error: `Browser not found at ${missing}` },
    },
    { name: 'a folder is not a browser', value: dir, expect: { found: false, path: null, error: `Browser not found at ${dir}` } },
    { name: 'a blank value falls back to detection', value: '   ', expect: 'detected' },
    { name: 'no value falls back to detection', value: undefined, expect: 'detected' },
  ];

  for (const c of cases) {
    test(c.name, async (t) => {
      const server = await startListening({ KVX_BROWSER_PATH: c.value });
      t.after(() => server.kill());
      const { json } = await request(server.port, { path: '/health' });
      if (c.expect === 'detected') {
        // What is found depends on the machine; the answer must be a real
        // file, or the fixed text when there is none.
        assertBrowserShape(json.browser);
        if (!json.browser.found) assert.equal(json.browser.error, 'No Chromium-based browser found');
        assert.notEqual(json.browser.path, c.value);
      } else {
        assert.deepEqual(json.browser, c.expect);
      }
    });
  }

  test('a browser installed while the server runs is seen by the next request', async (t) => {
    const later = path.join(tempDir(), 'chromium');
    const server = await startListening({ KVX_BROWSER_PATH: later });
    t.after(() => server.kill());

    assert.equal((await request(server.port, { path: '/health' })).json.browser.found, false);
    fs.writeFileSync(later, '');
    assert.deepEqual((await request(server.port, { path: '/health' })).json.browser, { found: true, path: later });
    await server.waitFor(new RegExp(`^\\[Browser\\] using ${later.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`, 'm'));
  });
});
