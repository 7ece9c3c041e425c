// Secrets without a credential store, in the real window against the private sshd (the CTest
// fixture `sshd`). With no session bus there is no store: no credential dialog opens at start-up,
// the security card says that passwords and keys last only until Pelorn quits, in both languages,
// and saving a server with a password says so once. After a restart that password is gone: opening
// the server names what is missing, and nothing reaches the server (its log shows no connection at
// all). A start with the private keyring of run.sh finds the store: the card says so and counts
// only what it holds. Once that keyring is locked, a start asks to verify in its dialog, which no
// shortcut stacks another dialog on and Escape closes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { By, Key } from 'selenium-webdriver';

import {
  appWindowId,
  assertNoCredentialDialog,
  clickWhenReady,
  invoke,
  keepScreenshot,
  openApp,
  quitApp,
  sshdFixture,
  startDriver,
  stopDriver,
  waitOrCapture,
  withStore,
} from './lib.mjs';

process.env.NO_AT_BRIDGE = '1';
// run.sh's private bus with its unlocked keyring; the first part of the test goes without it.
const withKeyring = { ...process.env };
const withoutStore = { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent' };

const SERVER = 'pw-server';
const WAIT_MS = 20_000;
const UNAVAILABLE_EN =
  'No credential store (Secret Service) is available: passwords and keys are kept only until Pelorn quits. ' +
  'A running, unlocked Secret Service (GNOME Keyring, KWallet, KeePassXC) keeps them.';
const UNAVAILABLE_ZH =
  '没有可用的凭据存储（Secret Service）：密码和密钥只保留到 Pelorn 退出为止。运行中且已解锁的 Secret Service' +
  '（GNOME Keyring、KWallet、KeePassXC）可以长期保存它们。';
const SAVED_FOR_THIS_RUN =
  'Saved, but no credential store (Secret Service) is available: this password or key is kept only until ' +
  'Pelorn quits. To keep it, start and unlock a Secret Service (GNOME Keyring, KWallet, KeePassXC), restart ' +
  'Pelorn and save it again.';
const GONE =
  `The saved password of ${SERVER} is not available: no credential store (Secret Service) can be reached now. ` +
  'If it was saved while none could be reached, it was kept only until Pelorn quit: enter it again. If a Secret ' +
  'Service (GNOME Keyring, KWallet, KeePassXC) holds it, start or unlock that and restart Pelorn.';

describe('secrets without a credential store', () => {
  const fixture = sshdFixture();
  const sshdLog = () => fs.readFileSync(path.join(fixture.dir, 'sshd.log'), 'utf8');
  let webdriver;
  let driver;
  let serverId;

  const capture = (name) => keepScreenshot(name);
  const waitFor = (what, check, timeout = WAIT_MS) => waitOrCapture(driver, what, check, timeout, capture);
  const click = (css) => clickWhenReady(driver, css, capture);
  const text = (css) => driver.executeScript((s) => document.querySelector(s)?.textContent.trim() ?? null, css);
  const toasts = (kind) =>
    driver.executeScript(
      (k) => [...document.querySelectorAll(`.el-message--${k} .el-message__content`)].map((e) => e.textContent.trim()),
      kind,
    );

  async function start(env) {
    await quitApp(driver);
    await stopDriver(webdriver);
    webdriver = await startDriver(env);
    driver = await openApp(webdriver.url);
    if (env === withoutStore) await assertNoCredentialDialog(driver);
  }

  // The security card as shown: its text and the count.
  async function securityCard() {
    await click('[data-testid="tab-settings"]');
    await click('.pn-settings-dialog [data-tab="security"]');
    const card = await waitFor('the security card', async () => {
      const mode = await text('[data-testid="keychain-mode"]');
      return mode && { mode, count: await text('[data-testid="credential-count"]') };
    });
    return card;
  }
  async function closeSettings() {
    await click('[data-testid="settings-close"]');
    await sleep(400);
  }

  before(async () => {
    await start(withoutStore);
  });
  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
  });

  test('the security card says that secrets last only until Pelorn quits, in English and Chinese', async () => {
    assert.deepEqual(await securityCard(), { mode: UNAVAILABLE_EN, count: '0' });
    keepScreenshot('credentials-card-unavailable-en');
    await withStore(driver, 'settings', `store.language = 'zh-CN'`);
    await waitFor('the Chinese card', async () => (await text('[data-testid="keychain-mode"]')) === UNAVAILABLE_ZH);
    keepScreenshot('credentials-card-unavailable-zh');
    await withStore(driver, 'settings', `store.language = 'en-US'`);
    await closeSettings();
  });

  test('a server saved with a password says once that the password lasts only this run, and connects', async () => {
    await click('[data-testid="sidebar-new-connection"]');
    await sleep(400);
    const field = (id) => driver.findElement(By.css(`[data-testid="${id}"]`));
    await (await field('connect-name')).sendKeys(SERVER);
    await (await field('connect-host')).sendKeys('127.0.0.1');
    const port = await driver.findElement(By.css('.pn-connect-modal .el-input-number input'));
    await port.sendKeys(...Array(5).fill(Key.BACK_SPACE), fixture.port, Key.TAB);
    await (await field('connect-username')).sendKeys(...Array(8).fill(Key.BACK_SPACE), fixture.pwUser);
    await driver.findElement(By.css('[data-testid="connect-password"] input, input[data-testid="connect-password"]')).sendKeys(fixture.pwPass);
    await click('[data-testid="connect-save"]');
    const warnings = await waitFor('the warning at the save', async () => {
      const shown = await toasts('warning');
      return shown.length > 0 && shown;
    });
    assert.deepEqual(warnings, [SAVED_FOR_THIS_RUN]);
    keepScreenshot('credentials-saved-for-this-run');
    await sleep(500);
    assert.deepEqual(await toasts('warning'), [SAVED_FOR_THIS_RUN], 'the warning is said once');
    const servers = await invoke(driver, 'server_list');
    assert.equal(servers.value.length, 1);
    serverId = servers.value[0].id;

    // This run still holds the password: the server logs in.
    const row = await driver.findElement(By.css(`[data-server-id="${serverId}"]`));
    await driver.actions().doubleClick(row).perform();
    await waitFor('the session to connect', async () =>
      driver.executeScript(
        `return document.querySelector('[data-tab-key].pn-tab-active [data-testid="tab-dot"]')?.dataset.status === 'connected'`,
      ),
    );

  });

  test('after a restart the lost password is named and nothing reaches the server', async () => {
    await start(withoutStore);
    const logStart = sshdLog().length;
    const row = await waitFor('the server in the tree', async () => {
      const found = await driver.findElements(By.css(`[data-server-id="${serverId}"]`));
      return found[0];
    });
    await sleep(300);
    await driver.actions().doubleClick(row).perform();
    const errors = await waitFor('the failure toast', async () => {
      const shown = await toasts('error');
      return shown.length > 0 && shown;
    });
    assert.deepEqual(errors, [`${SERVER}: ${GONE}`]);
    assert.equal(await text('[data-testid="terminal-error"]'), GONE);
    keepScreenshot('credentials-password-gone');
    await sleep(500);
    const logged = sshdLog().slice(logStart);
    assert.equal(logged.includes('Connection from'), false, logged);
    assert.equal(/password|Failed|Accepted/.test(logged), false, logged);
  });

  test('with the keyring the card names it and counts only the secrets it holds', async () => {
    await start(withKeyring);
    // The row still names the password of the run without a store; the store does not hold it.
    let card = await securityCard();
    assert.deepEqual(card, {
      mode: 'Using Secret Service (GNOME/KDE). All passwords and keys are securely stored in the OS credential manager.',
      count: '0',
    });
    keepScreenshot('credentials-card-available');
    await closeSettings();

    // Entered again in the server's edit form, the password is kept by the store: the save says
    // nothing, and the card counts it.
    await driver.actions().contextClick(await driver.findElement(By.css(`[data-server-id="${serverId}"]`))).perform();
    await waitFor('the context menu', () => driver.executeScript(`return !!document.querySelector('[data-testid="context-menu"]')`));
    await driver.executeScript(function () {
      const menu = document.querySelector('[data-testid="context-menu"]');
      [...menu.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Edit').click();
    });
    const password = await waitFor('the edit form', async () => {
      const found = await driver.findElements(By.css('input[data-testid="connect-password"], [data-testid="connect-password"] input'));
      return found[0] && (await found[0].isDisplayed()) && found[0];
    });
    await sleep(400);
    assert.equal(await password.getAttribute('value'), '', 'the lost password is not shown');
    // Key by key with Shift pressed and released around each capital: in a window on a session bus,
    // an element's sendKeys here types capitals in lower case.
    await password.click();
    for (const c of fixture.pwPass) {
      if (/[A-Z]/.test(c)) await driver.actions().keyDown(Key.SHIFT).sendKeys(c.toLowerCase()).keyUp(Key.SHIFT).perform();
      else await driver.actions().sendKeys(c).perform();
    }
    await click('[data-testid="connect-save"]');
    await sleep(1000);
    assert.deepEqual(await toasts('warning'), []);
    card = await securityCard();
    assert.equal(card.count, '1');
    await closeSettings();

    // And the server logs in with it.
    await driver.actions().doubleClick(await driver.findElement(By.css(`[data-server-id="${serverId}"]`))).perform();
    await waitFor('the session to connect', async () =>
      driver.executeScript(
        `return document.querySelector('[data-tab-key].pn-tab-active [data-testid="tab-dot"]')?.dataset.status === 'connected'`,
      ),
    );
  });

  test('a keyring that is there but locked asks to verify; no shortcut opens a dialog over it, and Escape closes it', async () => {
    // As a desktop locks it: on a timer, or when the login password no longer opens it.
    const lock = ['org.freedesktop.Secret.Service.Lock', 'array:objpath:/org/freedesktop/secrets/collection/login'];
    execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.secrets', '/org/freedesktop/secrets', ...lock], {
      env: withKeyring,
    });
    await start(withKeyring);
    const message = await waitFor('the credential dialog', () => text('[data-testid="keychain-message"]'));
    // The keyring's own refusal, whether it refused at once or let the check wait out its time.
    assert.match(message, /^Keychain access failed: Keychain verification failed: keychain operation failed: \S/);
    const dialog = await driver.executeScript(() => {
      const box = document.querySelector('[data-testid="keychain-message"]').closest('.el-dialog');
      const texts = (s) => [...box.querySelectorAll(s)].map((el) => el.textContent.trim());
      return [...texts('.el-dialog__title'), ...texts('.el-dialog__body p'), ...texts('.el-dialog__footer button')];
    });
    assert.deepEqual(dialog, [
      'Verify Credentials',
      'Your system password may have changed. Please verify to access your saved credentials.',
      message,
      'Verify',
    ]);
    keepScreenshot('credentials-locked-dialog');

    // Verify checks the keyring again: still locked, so it says so and the dialog stays.
    await click('[data-testid="keychain-verify"]');
    const errors = await waitFor('the failed verification', async () => {
      const shown = await toasts('error');
      return shown.length > 0 && shown;
    });
    assert.deepEqual(errors, [
      'Verification failed. Some credentials may be temporarily inaccessible. You can still use Pelorn, but you may need to re-enter passwords.',
    ]);
    assert.equal(await text('[data-testid="keychain-message"]'), message);

    // Real presses into the window: the page's shortcuts for New Connection and Settings, and the
    // menu's accelerators behind them, open nothing over it.
    const win = appWindowId();
    const press = (...keys) => execFileSync('xdotool', ['key', '--window', win, '--clearmodifiers', '--delay', '60', ...keys]);
    execFileSync('xdotool', ['windowfocus', '--sync', win]);
    press('ctrl+n', 'ctrl+comma');
    await sleep(800);
    const shown = (selector) =>
      driver.executeScript((s) => [...document.querySelectorAll(s)].some((el) => el.getClientRects().length > 0), selector);
    assert.deepEqual([await shown('.pn-connect-modal'), await shown('.pn-settings-dialog')], [false, false]);
    press('Escape');
    await waitFor('the dialog to close', async () => !(await shown('[data-testid="keychain-message"]')), 5000);
  });
});
