// A start that cannot go on, started as the desktop's application list starts it (no terminal to
// read): it says why in a dialog as well as on standard error, and ends with its code once the
// dialog is closed. The text in the dialog is the one standard error has, copied out of it with the
// keyboard as a user copies the command it names. And a window whose data folder lies on a disk
// that keeps no sockets (exFAT, mounted owner-only) says that a later start cannot reach it.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { keepScreenshot, openApp, quitApp, startDriver, stopDriver, waitForMessage } from './lib.mjs';

const WAIT_MS = 20_000;
const binary = process.env.PELORN_BINARY;
const exfatDisk = new URL('../fixtures/exfat-disk.sh', import.meta.url).pathname;
const closeWindow = new URL('./tools/close_window.py', import.meta.url).pathname;

const xdo = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8', timeout: WAIT_MS }).trim();

// The start, with its standard error and how it ended.
function start(env) {
  const child = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const run = { child, said: '', ended: null };
  child.stderr.on('data', (chunk) => (run.said += chunk));
  run.exited = new Promise((resolve) =>
    child.once('exit', (code, signal) => resolve((run.ended = { code, signal }))),
  );
  return run;
}

async function until(what, check, timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await sleep(100);
  }
}

// The dialog's text as the keyboard copies it: the focus goes back from the Close button to the
// text, which takes it selected, and Ctrl+C copies it. With no window manager under Xvfb the
// keyboard follows the pointer.
async function copyDialogText(dialog) {
  const geometry = Object.fromEntries(
    xdo('getwindowgeometry', '--shell', dialog)
      .split('\n')
      .map((line) => line.split('=')),
  );
  xdo('mousemove', Number(geometry.X) + 40, Number(geometry.Y) + 50);
  await sleep(300);
  xdo('key', '--delay', 100, 'shift+Tab', 'ctrl+c');
  await sleep(300);
  return spawnSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8', timeout: 5000 }).stdout;
}

describe('a start that cannot go on', () => {
  const cases = [
    {
      label: 'a data folder others can write',
      code: 101,
      setUp(folder) {
        fs.mkdirSync(folder);
        fs.chmodSync(folder, 0o777);
      },
      says: (folder) =>
        `Pelorn will not start: the data folder ${folder} can be written by other users (mode 0777), so what is in it may not be yours: look through it, then make it yours alone with chmod go-rwx ${folder}`,
      // The Close button has the focus: Tab goes back to it from the text, Return presses it.
      close: () => xdo('key', '--delay', 100, 'Tab', 'Return'),
    },
    {
      label: 'a running Pelorn that does not answer',
      code: 75,
      // What holds the folder's lock but never listens: a shell that locks the lock file and sleeps.
      setUp(folder) {
        fs.mkdirSync(folder, { mode: 0o700 });
        const lock = path.join(folder, 'pelorn.lock');
        return spawn('sh', ['-c', `echo $$ > '${lock}' && exec 9<'${lock}' && flock 9 && exec sleep 60`], {
          stdio: 'ignore',
        });
      },
      says: (folder, holder) =>
        `Pelorn already runs for ${folder} (process ${holder.pid}), but could not be reached: nothing answers on pelorn.sock: No such file or directory (os error 2)`,
      // As the window manager asks when its close button is pressed.
      close: (dialog) => execFileSync('python3', [closeWindow, dialog]),
    },
  ];
  for (const c of cases) {
    test(`${c.label} is said in a dialog, and the start ends with ${c.code} once it is closed`, async () => {
      const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'pelorn-start-failure-'));
      const folder = path.join(scratch, 'pelorn');
      const holder = c.setUp(folder);
      try {
        // It sleeps once it holds the lock.
        if (holder) await until('the holder to lock the folder', () => fs.readFileSync(`/proc/${holder.pid}/comm`, 'utf8').trim() === 'sleep');
        const run = start({ ...process.env, XDG_DATA_HOME: scratch });
        const dialog = xdo('search', '--sync', '--onlyvisible', '--pid', run.child.pid).split('\n')[0];
        const says = c.says(folder, holder);
        await until('standard error to say why', () => run.said.includes('\n'));
        assert.equal(run.said, `${says}\n`);
        assert.equal(xdo('getwindowname', dialog), 'Pelorn');
        // It waits for the dialog to be closed.
        await sleep(1000);
        assert.equal(run.ended, null, 'the start ended with its dialog still up');
        keepScreenshot(`start-failure-${c.code}`, dialog);

        assert.equal(await copyDialogText(dialog), says);
        c.close(dialog);
        assert.deepEqual(await Promise.race([run.exited, sleep(5000).then(() => 'still running')]), { code: c.code, signal: null });
      } finally {
        if (holder) holder.kill('SIGKILL');
        fs.rmSync(scratch, { recursive: true, force: true });
      }
    });
  }

  test('without a display it only says why, and ends at once', async () => {
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'pelorn-start-failure-'));
    try {
      cases[0].setUp(path.join(scratch, 'pelorn'));
      const { DISPLAY, ...noDisplay } = process.env;
      const started = Date.now();
      const run = start({ ...noDisplay, XDG_DATA_HOME: scratch });
      assert.deepEqual(await run.exited, { code: 101, signal: null });
      assert.equal(run.said, `${cases[0].says(path.join(scratch, 'pelorn'))}\n`);
      assert.ok(Date.now() - started < 5000, `it took ${Date.now() - started} ms`);
    } finally {
      fs.rmSync(scratch, { recursive: true, force: true });
    }
  });
});

describe('a data folder on an exFAT disk mounted for the user alone', () => {
  test('the window says that a later start cannot reach it, and a later start ends with 75', async (t) => {
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'pelorn-exfat-'));
    let webdriver;
    let driver;
    try {
      const mounted = spawnSync(exfatDisk, ['mount', scratch, `uid=${process.getuid()},gid=${process.getgid()},umask=077`], {
        encoding: 'utf8',
      });
      if (mounted.status === 77) {
        t.skip(mounted.stderr.trim());
        return;
      }
      assert.equal(mounted.status, 0, mounted.stderr);
      const disk = path.join(scratch, 'disk');
      const folder = path.join(disk, 'pelorn');
      const env = { ...process.env, XDG_DATA_HOME: disk };
      webdriver = await startDriver(env);
      driver = await openApp(webdriver.url);
      const text = await waitForMessage(driver, 'cannot make its socket', 'exfat-socket');
      assert.equal(
        text,
        `Pelorn cannot make its socket in ${folder} (cannot bind pelorn.sock: Input/output error (os error 5)), so a later start for that folder cannot bring this window to the front and ends saying that nothing answers. Where the folder's file system keeps no sockets (vfat, exFAT, a network share), set XDG_DATA_HOME to a folder on one that does.`,
      );
      keepScreenshot('exfat-socket');

      // As the window says: a later start (without a display, so without its own dialog) ends 75.
      const { DISPLAY, ...noDisplay } = env;
      const later = start(noDisplay);
      assert.deepEqual(await later.exited, { code: 75, signal: null });
      assert.match(later.said, /, but could not be reached: nothing answers on pelorn\.sock: /);
    } finally {
      await quitApp(driver);
      await stopDriver(webdriver);
      spawnSync(exfatDisk, ['unmount', scratch]);
      fs.rmSync(scratch, { recursive: true, force: true });
    }
  });
});
