// How the application ends: closing its window, or the exit_app command, ends the process with 0.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { openApp, startDriver, stopDriver } from './lib.mjs';

const binary = process.env.PELORN_BINARY;

function waitForExit(child) {
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
}

test('closing the window ends the process with exit code 0', async () => {
  const child = spawn(binary, [], { stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = waitForExit(child);
  const window = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(child.pid)], {
    timeout: 20_000,
  })
    .toString()
    .trim()
    .split('\n')[0];
  await sleep(1000);
  execFileSync('python3', [new URL('./tools/close_window.py', import.meta.url).pathname, window]);
  assert.deepEqual(await exited, { code: 0, signal: null });
});

test('exit_app ends the process with exit code 0', async () => {
  // The driver starts the binary itself; a wrapper between them records how it ended.
  const scratch = mkdtempSync(join(tmpdir(), 'pelorn-exit-'));
  const wrapper = join(scratch, 'pelorn');
  const status = join(scratch, 'status');
  writeFileSync(wrapper, `#!/bin/sh\n"${binary}" "$@"\necho $? > "${status}"\n`);
  chmodSync(wrapper, 0o755);
  process.env.PELORN_BINARY = wrapper;
  const webdriver = await startDriver();
  try {
    const driver = await openApp(webdriver.url);
    // The process may be gone before its reply reaches the page: don't wait for the answer.
    // (the driver may even lose the browser while the script returns).
    await driver.executeScript('window.__PELORN_IPC__.invoke("exit_app", {}).catch(() => {})').catch(() => {});
    for (let i = 0; i < 100; i++) {
      try {
        if (readFileSync(status, 'utf8').trim() !== '') break;
      } catch {
        // not ended yet
      }
      await sleep(100);
    }
    assert.equal(readFileSync(status, 'utf8').trim(), '0');
    await driver.quit().catch(() => {});
  } finally {
    process.env.PELORN_BINARY = binary;
    await stopDriver(webdriver);
    rmSync(scratch, { recursive: true, force: true });
  }
});
