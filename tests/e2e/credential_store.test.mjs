// Every state of the credential store in the real window: a working keyring (run.sh's), none at
// all, a Secret Service that never answers and one that answers with failures (our stand-in on a
// bus of its own), and the keyring once it is locked. Each start shows the window at once, whatever
// the store does; then the start's dialog, the security card and the warning of a save that gives a
// password all say the same state, and only a locked keyring is said to hint at a changed system
// password. While Verify waits on a store that does not answer, the window's other calls answer at
// their usual speed. A keyring of the test's own that works at the start and then locks or stops
// answering: a password saved then is kept for the run, the save, the dialog and the card say so,
// and Verify writes it once the keyring answers; a server deleted meanwhile has its password taken
// out of the keyring at the next start that reaches it.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { By, Key } from 'selenium-webdriver';

import {
  assertNoCredentialDialog,
  clickWhenReady,
  firstLine,
  invoke,
  keepScreenshot,
  openApp,
  privateSessionBus,
  quitApp,
  startDriver,
  stopDriver,
  waitOrCapture,
} from './lib.mjs';

process.env.NO_AT_BRIDGE = '1';

const WAIT_MS = 20_000;
// The credential store's call limit (platform/credential_store.hpp): a store that never answers
// costs this much, in the background.
const CALL_LIMIT_MS = 5_000;
const STANDIN = process.env.PELORN_SECRET_SERVICE_STANDIN;

const CARD = {
  working: 'Using Secret Service (GNOME/KDE). All passwords and keys are securely stored in the OS credential manager.',
  none:
    'No credential store (Secret Service) is available: passwords and keys are kept only until Pelorn quits. ' +
    'A running, unlocked Secret Service (GNOME Keyring, KWallet, KeePassXC) keeps them.',
  locked:
    'The credential store (Secret Service) is locked: saved passwords and keys cannot be read, and new ones are ' +
    'kept only until Pelorn quits. Your system password may have changed: unlock the keyring, then restart Pelorn.',
  notAnswering:
    'The credential store (Secret Service) does not answer: saved passwords and keys cannot be read, and new ones ' +
    'are kept only until Pelorn quits. It may be waiting on a prompt that is not shown (to make or unlock a ' +
    'keyring), or be busy: restart Pelorn once it answers.',
  failing:
    'The credential store (Secret Service) fails: saved passwords and keys cannot be read, and new ones are kept ' +
    'only until Pelorn quits.',
};
const DIALOG = {
  locked: 'Your system password may have changed. Please verify to access your saved credentials.',
  notAnswering: 'The credential store does not answer, so your saved credentials cannot be read. Verify asks it again.',
  failing: 'The credential store fails, so your saved credentials cannot be read. Verify asks it again.',
};
const SILENT_WORDS =
  'the credential store did not answer within 5 s (it may be waiting on a prompt that is not shown, or be busy)';
const REFUSED_WORDS =
  'reading the credential failed: the secrets of this session are not available to other programs';
const LOCKED_WORDS = 'reading the credential failed: the keyring that holds it is locked';
const SAVED = {
  working: null,
  none:
    'Saved, but no credential store (Secret Service) is available: this password or key is kept only until ' +
    'Pelorn quits. To keep it, start and unlock a Secret Service (GNOME Keyring, KWallet, KeePassXC), restart ' +
    'Pelorn and save it again.',
  locked:
    'Saved, but the credential store (Secret Service) is locked: this password or key is kept only until Pelorn ' +
    'quits. To keep it, unlock the keyring, restart Pelorn and save it again.',
  notAnswering:
    'Saved, but the credential store (Secret Service) does not answer: this password or key is kept only until ' +
    'Pelorn quits. To keep it, restart Pelorn once the store answers and save it again.',
  failing: `Saved, but the credential store (Secret Service) fails (${REFUSED_WORDS}): this password or key is kept only until Pelorn quits.`,
};

// What the sessions below started, ended after the tests whatever happened.
const started = [];

// A session bus of our own with nothing on it but the stand-in Secret Service in `mode`.
async function standInSession(mode) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelorn-e2e-bus-'));
  const { bus, env } = await privateSessionBus(dir);
  started.push(bus);
  // Its standard input stays open for as long as it is to run.
  const service = spawn(STANDIN, [mode], { stdio: ['pipe', 'pipe', 'inherit'], env });
  started.push(service);
  assert.equal(await firstLine(service.stdout), 'ready', `the ${mode} stand-in did not start`);
  return { env, dir };
}

// A GNOME Keyring of our own, unlocked, on a bus of its own, with its keyrings in a folder of its
// own: this test may lock it, stop it (a daemon that answers nothing) and go on with it.
async function keyringSession() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelorn-e2e-keyring-'));
  const { bus, env } = await privateSessionBus(dir);
  started.push(bus);
  const home = {};
  for (const [name, folder] of [['HOME', 'home'], ['XDG_DATA_HOME', 'data'], ['XDG_RUNTIME_DIR', 'runtime']]) {
    home[name] = path.join(dir, folder);
    fs.mkdirSync(home[name], { mode: 0o700 });
  }
  const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    stdio: ['pipe', 'ignore', 'ignore'],
    env: { ...env, ...home },
  });
  started.push(daemon);
  daemon.stdin.end('pelorn-e2e');
  const owned = () =>
    execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8' }).includes('true');
  for (let i = 0; i < 50 && !owned(); i++) await sleep(100);
  assert.ok(owned(), 'the keyring did not start');
  return {
    env,
    dir,
    lock: () =>
      execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.secrets',
        '/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.Lock',
        'array:objpath:/org/freedesktop/secrets/collection/login'], { env }),
    // Stopped, the daemon takes every call and answers none until it goes on.
    stop: () => daemon.kill('SIGSTOP'),
    resume: () => daemon.kill('SIGCONT'),
    // What the application's entry holds, read past the application.
    entry: () =>
      JSON.parse(
        execFileSync('secret-tool', ['lookup', 'service', 'app.pelorn.desktop', 'account', '__pelorn_store__'], {
          env,
          encoding: 'utf8',
        }),
      ),
  };
}

describe('the credential store in each of its states', () => {
  let webdriver;
  let driver;
  let silent;
  let failing;
  const keyrings = [];
  const readyTimes = {};

  const capture = (name) => keepScreenshot(name);
  const waitFor = (what, check, timeout = WAIT_MS) => waitOrCapture(driver, what, check, timeout, capture);
  const click = (css) => clickWhenReady(driver, css, capture);
  const text = (css) => driver.executeScript((s) => document.querySelector(s)?.textContent.trim() ?? null, css);
  const shown = (css) =>
    driver.executeScript((s) => [...document.querySelectorAll(s)].some((el) => el.getClientRects().length > 0), css);
  const toasts = (kind) =>
    driver.executeScript(
      (k) => [...document.querySelectorAll(`.el-message--${k} .el-message__content`)].map((e) => e.textContent.trim()),
      kind,
    );

  // A start of the application in `env`: how long until its page was ready.
  async function start(env) {
    await quitApp(driver);
    await stopDriver(webdriver);
    webdriver = await startDriver(env);
    const asked = Date.now();
    driver = await openApp(webdriver.url);
    return Date.now() - asked;
  }

  async function dialog() {
    await waitFor('the credential dialog', () => shown('[data-testid="keychain-message"]'));
    return {
      state: await text('[data-testid="keychain-state"]'),
      message: await text('[data-testid="keychain-message"]'),
    };
  }
  async function closeDialog() {
    await driver.findElement(By.css('body')).sendKeys(Key.ESCAPE);
    await waitFor('the dialog to close', async () => !(await shown('[data-testid="keychain-message"]')), 5000);
  }

  async function securityCard(state) {
    await click('[data-testid="tab-settings"]');
    await click('.pn-settings-dialog [data-tab="security"]');
    const mode = await waitFor('the security card', () => text('[data-testid="keychain-mode"]'));
    const detail = await text('[data-testid="keychain-detail"]');
    await sleep(300);
    keepScreenshot(`credential-store-${state}-card`);
    await click('[data-testid="settings-close"]');
    await sleep(400);
    return { mode, detail };
  }

  // Saves a new server with a password: the warnings the save shows.
  async function saveWithPassword(name) {
    await click('[data-testid="sidebar-new-connection"]');
    await sleep(400);
    const field = (id) => driver.findElement(By.css(`[data-testid="${id}"]`));
    await (await field('connect-name')).sendKeys(name);
    await (await field('connect-host')).sendKeys('127.0.0.1');
    await driver
      .findElement(By.css('[data-testid="connect-password"] input, input[data-testid="connect-password"]'))
      .sendKeys('secret');
    await click('[data-testid="connect-save"]');
    // A store that stopped answering takes its call limit to say so; then the form closes.
    await waitFor('the save to answer', async () => !(await shown('[data-testid="connect-save"]')), CALL_LIMIT_MS * 3);
    // A warning comes at once or not at all: the status it asks for is known by now.
    await sleep(1500);
    const warnings = await toasts('warning');
    if (warnings.length > 0) keepScreenshot(`credential-store-${name}-saved`);
    await driver.executeScript(() => document.querySelectorAll('.el-message__closeBtn').forEach((b) => b.click()));
    await sleep(300);
    return warnings;
  }

  async function checkState(state, words) {
    if (DIALOG[state]) {
      assert.deepEqual(await dialog(), {
        state: DIALOG[state],
        message: `Keychain access failed: Keychain verification failed: keychain operation failed: ${words}`,
      });
      keepScreenshot(`credential-store-${state}-dialog`);
      await closeDialog();
    } else {
      await assertNoCredentialDialog(driver);
    }
    assert.deepEqual(await securityCard(state), {
      mode: CARD[state],
      detail: words ? `The store said: ${words}` : null,
    });
    assert.deepEqual(await saveWithPassword(`pw-${state}`), SAVED[state] ? [SAVED[state]] : []);
    if (state !== 'locked') {
      const everything = await driver.executeScript(() => document.body.textContent);
      assert.equal(everything.includes('system password'), false, 'only a locked keyring hints at a changed password');
    }
  }

  before(async () => {
    assert.ok(STANDIN, 'PELORN_SECRET_SERVICE_STANDIN is not set (run the test through ctest)');
    silent = await standInSession('silent');
    failing = await standInSession('failing');
  });
  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
    // A keyring a failed test left stopped takes its SIGTERM only once it goes on.
    for (const child of started) {
      child.kill('SIGCONT');
      child.kill('SIGTERM');
    }
    for (const session of [silent, failing, ...keyrings]) if (session) fs.rmSync(session.dir, { recursive: true, force: true });
  });

  test('a working keyring: no dialog, the card names it, a save says nothing', async () => {
    readyTimes.working = await start(process.env);
    await checkState('working', null);
  });

  test('no store at all: no dialog; the card and the save say secrets last for this run', async () => {
    await start({ ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent' });
    await checkState('none', null);
  });

  test('a store that never answers: the window at once, the dialog once it gave up, and Verify holds nothing', async () => {
    readyTimes.silent = await start(silent.env);
    // The window does not wait for the store: it is ready about as soon as with a working one.
    assert.ok(
      readyTimes.silent < readyTimes.working + CALL_LIMIT_MS / 2,
      `ready after ${readyTimes.silent} ms against ${readyTimes.working} ms with a working store`,
    );
    const info = await invoke(driver, 'get_platform_info');
    assert.equal(info.ok, true, info.error);
    assert.deepEqual(await dialog(), {
      state: DIALOG.notAnswering,
      message: `Keychain access failed: Keychain verification failed: keychain operation failed: ${SILENT_WORDS}`,
    });
    keepScreenshot('credential-store-notAnswering-dialog');

    // Verify asks the store again and waits for it, off the window's thread: the click, and a call
    // right after it, answer while the store is still being asked.
    const asked = Date.now();
    await click('[data-testid="keychain-verify"]');
    const during = await invoke(driver, 'get_platform_info');
    const took = Date.now() - asked;
    assert.equal(during.ok, true, during.error);
    assert.ok(took < CALL_LIMIT_MS / 2, `the click on Verify and get_platform_info after it took ${took} ms`);
    const errors = await waitFor('the failed verification', async () => {
      const seen = await toasts('error');
      return seen.length > 0 && seen;
    });
    assert.deepEqual(errors, [
      'Verification failed. Some credentials may be temporarily inaccessible. You can still use Pelorn, but you may need to re-enter passwords.',
    ]);
    await closeDialog();
    assert.deepEqual(await securityCard('notAnswering'), {
      mode: CARD.notAnswering,
      detail: `The store said: ${SILENT_WORDS}`,
    });
    assert.deepEqual(await saveWithPassword('pw-notAnswering'), [SAVED.notAnswering]);
  });

  test('a store that answers with failures: its own words everywhere', async () => {
    await start(failing.env);
    await checkState('failing', REFUSED_WORDS);
  });

  test('the keyring once locked: the dialog says the system password may have changed, and so does the card', async () => {
    execFileSync('dbus-send', [
      '--session',
      '--print-reply',
      '--dest=org.freedesktop.secrets',
      '/org/freedesktop/secrets',
      'org.freedesktop.Secret.Service.Lock',
      'array:objpath:/org/freedesktop/secrets/collection/login',
    ]);
    await start(process.env);
    await checkState('locked', LOCKED_WORDS);
  });

  // A start on a keyring of the test's own, working until the test says otherwise.
  async function startOnOwnKeyring() {
    const keyring = await keyringSession();
    keyrings.push(keyring);
    await start(keyring.env);
    return keyring;
  }

  const serverId = async (name) => (await invoke(driver, 'server_list')).value.find((s) => s.name === name)?.id;
  const passwordOf = async (id) => (await invoke(driver, 'server_get_credentials', { id })).value?.password;
  const storeState = async () => (await invoke(driver, 'security_status')).value.keychainState;

  // The keyring working at the start and failing later: a password saved then is kept for the run,
  // and the save, the dialog and the card all say what the keyring is now.
  async function saveAfterTheStoreFailed(state, words) {
    assert.deepEqual(await saveWithPassword(`pw-${state}-mid-run`), [SAVED[state]]);
    assert.deepEqual(await dialog(), {
      state: DIALOG[state],
      message: `Keychain access failed: keychain operation failed: ${words}`,
    });
    keepScreenshot(`credential-store-${state}-mid-run-dialog`);
    const id = await serverId(`pw-${state}-mid-run`);
    assert.equal(await passwordOf(id), 'secret', 'the password is kept for the run');
    assert.equal(await storeState(), state);
    return id;
  }

  test('a keyring locked during the run: a password saved then comes back, and everything says locked', async () => {
    const keyring = await startOnOwnKeyring();
    await assertNoCredentialDialog(driver);
    keyring.lock();
    await saveAfterTheStoreFailed('locked', LOCKED_WORDS);
    await closeDialog();
    assert.deepEqual(await securityCard('locked-mid-run'), { mode: CARD.locked, detail: `The store said: ${LOCKED_WORDS}` });
  });

  test('a keyring that stops answering during the run: the save waits its call limit, and Verify writes the password once it answers', async () => {
    const keyring = await startOnOwnKeyring();
    await assertNoCredentialDialog(driver);
    keyring.stop();
    const id = await saveAfterTheStoreFailed('notAnswering', SILENT_WORDS);
    keyring.resume();
    await click('[data-testid="keychain-verify"]');
    await waitFor('the dialog to close', async () => !(await shown('[data-testid="keychain-message"]')));
    assert.equal(keyring.entry()[`pelorn:ssh:password:${id}`], 'secret');
    assert.equal(await storeState(), 'working');
    assert.deepEqual(await securityCard('working-after-verify'), { mode: CARD.working, detail: null });
  });

  test('a server deleted while the keyring does not answer: its password leaves the keyring at the next start that reaches it', async () => {
    const keyring = await startOnOwnKeyring();
    assert.deepEqual(await saveWithPassword('doomed'), []);
    const id = await serverId('doomed');
    const key = `pelorn:ssh:password:${id}`;
    assert.equal(keyring.entry()[key], 'secret');

    keyring.stop();
    await start(keyring.env);
    await dialog();
    await closeDialog();
    const row = await driver.findElement(By.css(`[data-server-id="${id}"]`));
    await driver.actions().contextClick(row).perform();
    await waitFor('the context menu', () => shown('[data-testid="context-menu"]'));
    await driver.executeScript(() =>
      [...document.querySelectorAll('[data-testid="context-menu"] button')].find((b) => b.textContent.trim() === 'Delete').click(),
    );
    await click('.el-message-box .el-button--primary');
    await waitFor('the server to go', async () => (await serverId('doomed')) === undefined);
    assert.deepEqual(await toasts('warning'), [], 'a removal the store takes later needs no warning');
    await quitApp(driver);
    driver = null;

    keyring.resume();
    assert.equal(keyring.entry()[key], 'secret', 'the keyring was not reached before');
    await start(keyring.env);
    await waitFor('the start\'s check', async () => (await storeState()) === 'working');
    assert.equal(keyring.entry()[key], undefined);
  });
});
