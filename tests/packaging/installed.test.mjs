// The installed program (deb_package_test.sh runs this through e2e/run.sh with the installed binary):
// started from its desktop entry as a launcher does, its window carries the entry's class, so the
// desktop shows the entry's name and icon for it; driven through WebDriver, it answers the page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { basename } from 'node:path';
import { describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { invoke, openApp, quitApp, startDriver, stopDriver } from '../e2e/lib.mjs';

const entryPath = process.env.PELORN_DESKTOP_ENTRY;
const packageVersion = process.env.PELORN_PACKAGE_VERSION;
const WINDOW_TIMEOUT_MS = 20_000;

// The keys of the entry's [Desktop Entry] group.
function desktopEntry() {
  const keys = {};
  let inGroup = false;
  for (const line of readFileSync(entryPath, 'utf8').split('\n')) {
    if (line.startsWith('[')) inGroup = line === '[Desktop Entry]';
    else if (inGroup && line.includes('=')) {
      const at = line.indexOf('=');
      keys[line.slice(0, at)] = line.slice(at + 1);
    }
  }
  return keys;
}

// WM_CLASS as [instance, class].
function wmClass(window) {
  const text = execFileSync('xprop', ['-id', window, 'WM_CLASS'], { encoding: 'utf8' });
  return [...text.matchAll(/"([^"]*)"/g)].map((m) => m[1]);
}

function escapeRegex(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

describe('the installed program', () => {
  assert.ok(entryPath && packageVersion, 'run through deb_package_test.sh');
  const entry = desktopEntry();
  const identifier = basename(entryPath, '.desktop');

  test('started from its desktop entry, its window is the one the entry names', async () => {
    // gio launches the entry's Exec line as the desktop's launchers do, and returns once it is started.
    execFileSync('gio', ['launch', entryPath], { stdio: 'ignore', timeout: WINDOW_TIMEOUT_MS });
    const window = execFileSync(
      'xdotool',
      ['search', '--sync', '--onlyvisible', '--class', `^${escapeRegex(entry.StartupWMClass)}$`],
      { encoding: 'utf8', timeout: WINDOW_TIMEOUT_MS },
    )
      .trim()
      .split('\n')[0];
    const pid = Number(execFileSync('xdotool', ['getwindowpid', window], { encoding: 'utf8' }).trim());
    try {
      // The desktop matches the window to the entry by its class, or by the entry's file name.
      assert.deepEqual(wmClass(window), [identifier, identifier]);
      assert.equal(entry.StartupWMClass, identifier);
      assert.equal(execFileSync('xdotool', ['getwindowname', window], { encoding: 'utf8' }).trim(), entry.Name);
      await sleep(1000);
      execFileSync('python3', [new URL('../e2e/tools/close_window.py', import.meta.url).pathname, window]);
      for (let i = 0; i < 100 && existsSync(`/proc/${pid}`); i++) await sleep(100);
      assert.equal(existsSync(`/proc/${pid}`), false, 'closing the window did not end the program');
    } finally {
      if (existsSync(`/proc/${pid}`)) process.kill(pid, 'SIGKILL');
    }
  });

  test('its page answers with the name, identifier and version that the package carries', async () => {
    const webdriver = await startDriver();
    let driver;
    try {
      driver = await openApp(webdriver.url);
      const answers = {};
      for (const command of ['plugin:app|name', 'plugin:app|identifier', 'plugin:app|version']) {
        const r = await invoke(driver, command);
        assert.equal(r.ok, true, `${command}: ${r.error}`);
        answers[command] = r.value;
      }
      assert.deepEqual(answers, {
        'plugin:app|name': entry.Name,
        'plugin:app|identifier': identifier,
        'plugin:app|version': packageVersion,
      });
    } finally {
      await quitApp(driver);
      await stopDriver(webdriver);
    }
  });
});
