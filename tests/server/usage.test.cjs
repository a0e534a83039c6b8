'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, describe, test } = require('node:test');

const { SERVER_SCRIPT, killAll, request, startListening, tempDir } = require('./harness.cjs');
// Loading the script as a module does not start a server.
const { localDate, readUsage, recordImport } = require(SERVER_SCRIPT);

after(killAll);

function today() {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

describe('usage in the health report', () => {
  const cases = [
    { name: "today's count", file: () => JSON.stringify({ date: today(), used: 7 }), used: 7 },
    { name: 'a count from another day', file: () => JSON.stringify({ date: '2001-02-03', used: 7 }), used: 0 },
    { name: 'no counter file', file: null, used: 0 },
    { name: 'a damaged counter file', file: () => '{"date": "', used: 0 },
    { name: 'a count that is not a whole number', file: () => JSON.stringify({ date: today(), used: '7' }), used: 0 },
    { name: 'a negative count', file: () => JSON.stringify({ date: today(), used: -2 }), used: 0 },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const dataDir = tempDir();
      if (c.file) fs.writeFileSync(path.join(dataDir, 'usage.json'), c.file());
      const server = await startListening({ KVX_DATA_DIR: dataDir });
      t.after(() => server.kill());
      const { json } = await request(server.port, { path: '/health' });
      assert.deepEqual(json.usage, { used: c.used, today: today() });
    });
  }

  for (const [name, dataDir] of [
    ['a data folder that does not exist', () => path.join(tempDir(), 'missing', 'deeper')],
    ['no data folder at all', () => undefined],
  ]) {
    test(`${name} reads as nothing used`, async (t) => {
      const server = await startListening({ KVX_DATA_DIR: dataDir() });
      t.after(() => server.kill());
      const { status, json } = await request(server.port, { path: '/health' });
      assert.equal(status, 200);
      assert.deepEqual(json.usage, { used: 0, today: today() });
    });
  }
});

describe('recording an import', () => {
  test('counts up within a day and starts again on the next', () => {
    const dataDir = tempDir();
    const monday = new Date(2030, 0, 7, 23, 59);
    const tuesday = new Date(2030, 0, 8, 0, 1);

    assert.equal(recordImport(dataDir, monday), true);
    assert.equal(recordImport(dataDir, monday), true);
    assert.equal(readUsage(dataDir, localDate(monday)), 2);

    assert.equal(recordImport(dataDir, tuesday), true);
    assert.equal(readUsage(dataDir, localDate(tuesday)), 1);
    assert.equal(readUsage(dataDir, localDate(monday)), 0);
    // Replaced by rename: no temporary file is left behind.
    assert.deepEqual(fs.readdirSync(dataDir), ['usage.json']);
  });

  test('creates a missing data folder', () => {
    const dataDir = path.join(tempDir(), 'not', 'yet');
    assert.equal(recordImport(dataDir), true);
    assert.equal(readUsage(dataDir), 1);
  });

  test('fails quietly when the data folder cannot be written', (t) => {
    // A file where the folder should be makes every write fail, even as root.
    const blocker = path.join(tempDir(), 'blocker');
    fs.writeFileSync(blocker, '');
    t.mock.method(process.stderr, 'write', () => true);
    assert.equal(recordImport(path.join(blocker, 'data')), false);
    assert.equal(recordImport(''), false);
  });
});
