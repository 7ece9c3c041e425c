// What an import of a configuration file costs the window's process in memory, measured on the
// process itself: its peak resident size over one import through the page's bridge, for files up
// to the limits, refused or accepted. Besides the key derivation's 64 MiB the import may hold at
// most 128 MiB, however large the file is or however far it inflates. An export of a catalogue as
// large as an import leaves holds no more.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { attachApp, invoke, quitApp, startAttachableApp, stopDriver } from './lib.mjs';

const MiB = 1 << 20;
const KEY_DERIVATION_KIB = 64 * 1024;
const IMPORT_BOUND_KIB = 128 * 1024;
const FILE_LIMIT = 320 * MiB;
const INFLATE_LIMIT = 256 * MiB;

// A sealed file of the payload `pieces` yields, deflated as it comes by a tool of ours.
function writeConfig(file, password, pieces) {
  return new Promise((resolve, reject) => {
    const writer = spawn(process.env.PELORN_CONFIG_FILE_WRITER, [file, password], {
      stdio: ['pipe', 'ignore', 'inherit'],
    });
    writer.on('error', reject);
    writer.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`the writer ended with ${code}`))));
    (async () => {
      for (const piece of pieces) {
        if (!writer.stdin.write(piece)) await new Promise((r) => writer.stdin.once('drain', r));
      }
      writer.stdin.end();
    })().catch(reject);
  });
}

function* repeated(head, piece, bytes, tail) {
  yield head;
  for (let written = 0; written < bytes; written += piece.length) yield piece;
  yield tail;
}

// 100,000 servers whose long names hardly compress, as near the inflated limit as they go.
function* longNamedServers() {
  const nameBytes = 2400;
  yield '{"servers":[';
  for (let i = 0; i < 100_000; i++) {
    const name = crypto.randomBytes((nameBytes * 3) / 4).toString('base64');
    const host = `10.0.${(i >> 8) & 255}.${i & 255}`;
    yield `${i ? ',' : ''}{"id":"server-${i}","name":"${name}","host":"${host}","username":"deploy"}`;
  }
  yield '],"groups":[],"portForwards":[],"settings":[]}';
}

// 100,000 servers whose names of 1,000 characters hardly compress: as many as an import takes, and
// all they are written out with as an export fits in what an import inflates.
function* exportableServers() {
  yield '{"servers":[';
  for (let i = 0; i < 100_000; i++) {
    const name = crypto.randomBytes(750).toString('base64');
    const host = `10.0.${(i >> 8) & 255}.${i & 255}`;
    yield `${i ? ',' : ''}{"id":"backup-${i}","name":"${name}","host":"${host}","username":"deploy"}`;
  }
  yield '],"groups":[],"portForwards":[],"settings":[]}';
}

// The file limit's worth of bytes behind the right magic, under no seal that holds.
function writeBrokenSeal(file, size) {
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, Buffer.from('PLRN\x01\x00', 'latin1'));
  const block = Buffer.alloc(8 * MiB);
  for (let left = size - 6; left > 0; left -= block.length) {
    crypto.randomFillSync(block);
    fs.writeSync(fd, block, 0, Math.min(left, block.length));
  }
  fs.closeSync(fd);
}

const statusKib = (pid, field) =>
  Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))[1]);

describe('an import and an export in the window', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelorn-import-'));
  let app;
  let webdriver;
  let driver;

  before(async () => {
    ({ app, webdriver } = await startAttachableApp());
    driver = await attachApp(webdriver.url);
    // A large import takes a while on a loaded machine; the page waits for its answer.
    await driver.manage().setTimeouts({ script: 240_000 });
  });

  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
    app?.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // The import's peak growth of the process, in KiB, and its answer.
  async function importMeasured(file) {
    // Resets the peak to what the process holds now (the kernel's "5" of clear_refs).
    fs.writeFileSync(`/proc/${app.pid}/clear_refs`, '5');
    const before = statusKib(app.pid, 'VmHWM');
    const answer = await invoke(driver, 'config_import', { filePath: file, password: 'pw', onConflict: 'skip' });
    return { growth: statusKib(app.pid, 'VmHWM') - before, answer };
  }

  // First, while the catalogue is empty: the cases below add theirs.
  test('an export of 100,000 servers with long names, and the file it writes imported back', async (t) => {
    const source = path.join(dir, 'source.pelorn');
    await writeConfig(source, 'pw', exportableServers());
    const answered = ({ ok, text, error }) => (ok ? { ok, text } : { ok, error });
    const imported = await invoke(driver, 'config_import', { filePath: source, password: 'pw', onConflict: 'skip' });
    assert.deepEqual(answered(imported), { ok: true, text: '{"imported":100000,"skipped":0}' });

    const backup = path.join(dir, 'backup.pelorn');
    fs.writeFileSync(`/proc/${app.pid}/clear_refs`, '5');
    const before = statusKib(app.pid, 'VmHWM');
    const started = Date.now();
    const exported = await invoke(driver, 'config_export', { filePath: backup, password: 'pw' });
    const growth = statusKib(app.pid, 'VmHWM') - before;
    t.diagnostic(`export: peak growth ${(growth / 1024).toFixed(1)} MiB, ${((Date.now() - started) / 1000).toFixed(1)} s`);
    assert.deepEqual(answered(exported), { ok: true, text: 'null' });
    // Every row of the export is one the import takes.
    const again = await invoke(driver, 'config_import', { filePath: backup, password: 'pw', onConflict: 'skip' });
    fs.rmSync(source);
    fs.rmSync(backup);
    assert.deepEqual(answered(again), { ok: true, text: '{"imported":0,"skipped":100000}' });
    if (process.env.PELORN_SANITIZED === '1') return;
    assert.ok(
      growth <= KEY_DERIVATION_KIB + IMPORT_BOUND_KIB,
      `the export raised the window's peak by ${(growth / 1024).toFixed(1)} MiB`,
    );
  });

  const cases = [
    {
      label: 'a member that inflates past the limit as one endless text',
      write: (file) => writeConfig(file, 'pw', repeated('{"servers":["', 'a'.repeat(MiB), INFLATE_LIMIT + MiB, '"]}')),
      expect: { ok: false, error: `decompressed data exceeds the limit of ${INFLATE_LIMIT} bytes` },
    },
    {
      label: 'a member that inflates past the limit as spaces',
      write: (file) => writeConfig(file, 'pw', repeated('{"servers":', ' '.repeat(MiB), INFLATE_LIMIT + MiB, '[]}')),
      expect: { ok: false, error: `decompressed data exceeds the limit of ${INFLATE_LIMIT} bytes` },
    },
    {
      label: '100,000 servers with long names',
      write: (file) => writeConfig(file, 'pw', longNamedServers()),
      expect: { ok: true, text: '{"imported":100000,"skipped":0}' },
    },
    {
      label: 'a file at the size limit whose seal does not hold',
      write: (file) => writeBrokenSeal(file, FILE_LIMIT),
      expect: { ok: false, error: 'wrong password or corrupted file' },
    },
  ];
  for (const c of cases) {
    test(c.label, async (t) => {
      const file = path.join(dir, 'import.pelorn');
      await c.write(file);
      const { growth, answer } = await importMeasured(file);
      fs.rmSync(file);
      t.diagnostic(`peak growth ${(growth / 1024).toFixed(1)} MiB`);
      const { ok, error, text } = answer;
      assert.deepEqual(c.expect.ok ? { ok, text } : { ok, error }, c.expect);
      // AddressSanitizer keeps freed memory in quarantine: the process's size says nothing then.
      if (process.env.PELORN_SANITIZED === '1') return;
      assert.ok(
        growth <= KEY_DERIVATION_KIB + IMPORT_BOUND_KIB,
        `the import raised the window's peak by ${(growth / 1024).toFixed(1)} MiB`,
      );
    });
  }
});
