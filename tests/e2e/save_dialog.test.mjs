// The desktop's save dialog as the page opens it with `save_file_dialog`: its title and suggested
// name, a path typed into it, and a cancel. The dialog is driven as a user drives it, with key
// presses through the X server (xdotool).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { invoke, openApp, quitApp, startDriver, stopDriver } from './lib.mjs';

process.env.NO_AT_BRIDGE = '1';

const DIALOG_TIMEOUT_MS = 10_000;
// PELORN_E2E_SCREENSHOTS=1 keeps a picture of the dialog over the window (ImageMagick's import).
const SCREENSHOTS = path.join(path.dirname(new URL(import.meta.url).pathname), 'screenshots');

function xdo(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8', timeout: DIALOG_TIMEOUT_MS }).trim();
}

// The visible windows titled exactly `title`.
function windowsTitled(title) {
  try {
    return xdo('search', '--onlyvisible', '--name', `^${title}$`).split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

describe('the save dialog', () => {
  let webdriver;
  let driver;

  // Opens the dialog from the page; the answer lands in window.__saveAnswer.
  async function openDialog(title, defaultName) {
    await driver.executeScript(
      function (title, defaultName) {
        window.__saveAnswer = undefined;
        window.__PELORN_IPC__.invoke('save_file_dialog', { title, defaultName }).then(
          (value) => (window.__saveAnswer = { ok: true, value }),
          (error) => (window.__saveAnswer = { ok: false, error }),
        );
      },
      title,
      defaultName,
    );
    let found = [];
    await driver.wait(async () => (found = windowsTitled(title)).length > 0, DIALOG_TIMEOUT_MS, `no dialog "${title}"`);
    assert.equal(found.length, 1, 'one dialog');
    xdo('windowfocus', '--sync', found[0]);
    await sleep(300); // the chooser sets its name field's selection once it is shown
    return found[0];
  }

  async function answer() {
    await driver.wait(() => driver.executeScript('return window.__saveAnswer !== undefined'), DIALOG_TIMEOUT_MS);
    return driver.executeScript('return window.__saveAnswer');
  }

  before(async () => {
    webdriver = await startDriver();
    driver = await openApp(webdriver.url);
  });

  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
  });

  test('shows the title and proposes the name; accepting it answers that file', async () => {
    await openDialog('Save the report', 'report 2024.txt');
    if (process.env.PELORN_E2E_SCREENSHOTS) {
      fs.mkdirSync(SCREENSHOTS, { recursive: true });
      execFileSync('import', ['-window', 'root', path.join(SCREENSHOTS, 'save-dialog.png')]);
    }
    // The window stays usable: the main thread answers other calls while the dialog is open.
    const info = await invoke(driver, 'get_platform_info', {});
    assert.equal(info.ok, true, info.error);
    xdo('key', '--clearmodifiers', 'Return');
    const r = await answer();
    assert.equal(r.ok, true, r.error);
    assert.equal(path.basename(r.value), 'report 2024.txt');
    assert.ok(path.isAbsolute(r.value), r.value);
    assert.equal(fs.existsSync(r.value), false, 'the dialog creates nothing');
    assert.deepEqual(windowsTitled('Save the report'), []);
  });

  test('answers a path typed into it', async () => {
    const typed = path.join(process.env.HOME, 'typed-name.bin');
    await openDialog('Save as', 'other.bin');
    xdo('key', '--clearmodifiers', 'ctrl+a');
    xdo('type', '--delay', '20', typed);
    await sleep(200);
    xdo('key', '--clearmodifiers', 'Return');
    const r = await answer();
    assert.deepEqual(r, { ok: true, value: typed });
  });

  test('Escape cancels and answers null', async () => {
    await openDialog('Save a copy', 'copy.txt');
    xdo('key', '--clearmodifiers', 'Escape');
    const r = await answer();
    assert.deepEqual(r, { ok: true, value: null });
    assert.deepEqual(windowsTitled('Save a copy'), []);
  });
});
