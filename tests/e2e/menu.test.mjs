// The native menu bar of the real window, driven the way a user does: key presses and pointer
// clicks through the X server (xdotool), never by calling into the application. The page
// records what reaches it: menu events from the backend and the key presses the web view saw.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { assertNoCredentialDialog, invoke, openApp, quitApp, startDriver, stopDriver } from './lib.mjs';

// No session bus: a keyring daemon started on demand would put its password prompt over the
// window and take the keyboard. The credential store is simply unavailable here.
process.env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent';
process.env.NO_AT_BRIDGE = '1';

const MENU_EVENTS = [
  'menu://settings',
  'menu://new-connection',
  'menu://new-group',
  'menu://toggle-sidebar',
  'menu://toggle-ai',
  'menu://toggle-sftp',
  'menu://check-update',
  'menu://privacy-policy',
];
// Position of each item: submenu index, then item index within it, separators not counted.
const MENU_PLACES = {
  about: [0, 0],
  settings: [0, 1],
  quit: [0, 2],
  newConnection: [1, 0],
  newGroup: [1, 1],
  undo: [2, 0],
  cut: [2, 2],
  copy: [2, 3],
  paste: [2, 4],
  selectAll: [2, 5],
  sidebar: [3, 0],
  aiPanel: [3, 1],
  sftpPanel: [3, 2],
  maximize: [4, 1],
  checkUpdate: [5, 0],
  privacyPolicy: [5, 1],
};
// Window-relative point inside the first title ("Pelorn") of the menu bar.
const FIRST_TITLE = ['30', '12'];
// Long enough for a second, unwanted delivery of the same press to have arrived.
const SETTLE_MS = 400;

function xdo(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
}

function visibleWindows(name) {
  try {
    return xdo('search', '--onlyvisible', '--name', name).split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

describe('the native menu', () => {
  let webdriver;
  let driver;
  let appWindow;

  const seen = () => driver.executeScript('return window.__menuSeen.slice()');
  // Presses with Control, and function keys, that reached the page.
  const ctrlKeys = () => driver.executeScript('return window.__ctrlKeys.slice()');
  const clearRecords = () => driver.executeScript('window.__menuSeen.length = 0; window.__ctrlKeys.length = 0');

  // Waits for `count` menu events, then a little longer so a duplicate would show.
  async function eventsAfter(action, count) {
    await clearRecords();
    await action();
    if (count > 0)
      await driver.wait(async () => (await seen()).length >= count, 5_000, `expected ${count} menu event(s)`);
    await sleep(SETTLE_MS);
    return seen();
  }

  async function press(...keys) {
    xdo('windowfocus', '--sync', appWindow);
    xdo('key', '--clearmodifiers', ...keys);
  }

  // Opens the bar at its first title with the pointer, then walks to the item with the keyboard.
  async function choose([submenu, item]) {
    xdo('mousemove', '--window', appWindow, ...FIRST_TITLE, 'click', '1');
    await sleep(300);
    const keys = [...Array(submenu).fill('Right'), ...Array(item + 1).fill('Down'), 'Return'];
    xdo('key', '--delay', '60', ...keys);
    await sleep(200);
  }

  // Closes the dialogs that some presses and events open: one left open would keep the next press
  // from opening another over it.
  async function closeDialogs() {
    await driver.executeScript(
      `document.querySelectorAll('.el-dialog__headerbtn, .el-message-box__headerbtn, .el-overlay [data-testid$="-close"], [data-testid$="-overlay"] [data-testid$="-close"]').forEach((b) => b.getClientRects().length && b.click())`,
    );
    await driver.wait(
      () =>
        driver.executeScript(
          `return ![...document.querySelectorAll('.el-overlay, [data-testid$="-overlay"]')].some((el) => el.getClientRects().length > 0)`,
        ),
      5_000,
      'the dialogs to close',
    );
  }

  const sidebarShown = () =>
    driver.executeScript(
      `const el = document.querySelector('[data-region="sidebar"]'); return !!el && getComputedStyle(el).display !== 'none'`,
    );

  before(async () => {
    webdriver = await startDriver();
    driver = await openApp(webdriver.url);
    await assertNoCredentialDialog(driver);
    [appWindow] = visibleWindows('^Pelorn$');
    assert.ok(appWindow, 'the application window is not on the display');

    const callbacks = await driver.executeScript(function (events) {
      const ipc = window.__PELORN_IPC__;
      window.__menuSeen = [];
      window.__ctrlKeys = [];
      // Capture phase on the window: sees every press the web view delivers, before the page's own
      // handlers can cancel it.
      const modifiers = ['Control', 'Shift', 'Alt', 'Meta'];
      const record = (e) => (e.ctrlKey || /^F\d+$/.test(e.key)) && !modifiers.includes(e.key) && window.__ctrlKeys.push(e.key);
      window.addEventListener('keydown', record, true);
      return events.map(() => ipc.transformCallback((e) => window.__menuSeen.push([e.event, e.payload])));
    }, MENU_EVENTS);
    for (const [i, event] of MENU_EVENTS.entries()) {
      const r = await invoke(driver, 'plugin:event|listen', { event, target: { kind: 'Any' }, handler: callbacks[i] });
      assert.equal(r.ok, true, r.error);
    }
  });

  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
  });

  test('editing, window and function keys typed in the page reach the page and no menu item', async () => {
    await driver.executeScript(function () {
      const area = document.createElement('textarea');
      area.id = 'e2e-typing';
      document.body.append(area);
      area.focus();
    });
    const keys = ['c', 'v', 'x', 'a', 'z', 'y', 'h', 'm'];
    // F10 would open a GTK menu bar's first menu; full-screen terminal programs use it.
    const events = await eventsAfter(() => press(...keys.map((k) => `ctrl+${k}`), 'F10'), 0);
    assert.deepEqual(events, []);
    assert.deepEqual(await ctrlKeys(), [...keys, 'F10']);
  });

  test('edit items act on the page through the web view and send no event', async () => {
    await driver.executeScript(function () {
      for (const id of ['e2e-source', 'e2e-target']) {
        const input = document.createElement('input');
        input.id = id;
        document.body.append(input);
      }
      const source = document.getElementById('e2e-source');
      source.value = 'copied through the menu';
      source.focus();
    });
    const menuOnly = async (item) => assert.deepEqual(await eventsAfter(() => choose(MENU_PLACES[item]), 0), [], item);

    await menuOnly('selectAll');
    assert.deepEqual(
      await driver.executeScript(`const s = document.getElementById('e2e-source'); return [s.selectionStart, s.selectionEnd]`),
      [0, 'copied through the menu'.length],
    );
    await menuOnly('copy');
    await driver.executeScript(`document.getElementById('e2e-target').focus()`);
    await menuOnly('paste');
    assert.equal(await driver.executeScript(`return document.getElementById('e2e-target').value`), 'copied through the menu');
    await menuOnly('undo');
    assert.equal(await driver.executeScript(`return document.getElementById('e2e-target').value`), '');
    await driver.executeScript(`document.getElementById('e2e-source').focus()`);
    await menuOnly('selectAll');
    await menuOnly('cut');
    assert.equal(await driver.executeScript(`return document.getElementById('e2e-source').value`), '');
  });

  test('one press of an accelerator acts once: through the page when it binds the key, else through the menu', async () => {
    const shown = (selector) =>
      driver.executeScript((s) => [...document.querySelectorAll(s)].some((el) => el.getClientRects().length > 0), selector);
    const cases = [
      // The page's own shortcuts: the page sees the press and cancels it, so the menu leaves it.
      { keys: 'ctrl+comma', key: ',', event: null, opened: '.pn-settings-dialog' },
      { keys: 'ctrl+n', key: 'n', event: null, opened: '.pn-connect-modal' },
      // Keys the page leaves alone come back to the window, whose menu acts on them.
      { keys: 'ctrl+shift+i', key: 'I', event: 'menu://toggle-ai' },
      { keys: 'ctrl+shift+s', key: 'S', event: 'menu://toggle-sftp' },
    ];
    for (const c of cases) {
      const events = await eventsAfter(() => press(c.keys), c.event ? 1 : 0);
      assert.deepEqual(events, c.event ? [[c.event, null]] : [], c.keys);
      // The web view saw the press first, once.
      assert.deepEqual(await ctrlKeys(), [c.key], c.keys);
      if (c.opened) assert.equal(await shown(c.opened), true, `${c.keys} opened nothing`);
      await closeDialogs();
    }
  });

  test('one Ctrl+\\ press toggles the sidebar exactly once', async () => {
    const before = await sidebarShown();
    assert.deepEqual(await eventsAfter(() => press('ctrl+backslash'), 0), []);
    assert.equal(await sidebarShown(), !before);
    assert.deepEqual(await eventsAfter(() => press('ctrl+backslash'), 0), []);
    assert.equal(await sidebarShown(), before);
  });

  test('each of the eight items sends its event once with a null payload when chosen', async () => {
    const cases = [
      ['settings', 'menu://settings'],
      ['newConnection', 'menu://new-connection'],
      ['newGroup', 'menu://new-group'],
      ['sidebar', 'menu://toggle-sidebar'],
      ['aiPanel', 'menu://toggle-ai'],
      ['sftpPanel', 'menu://toggle-sftp'],
      ['checkUpdate', 'menu://check-update'],
      ['privacyPolicy', 'menu://privacy-policy'],
    ];
    for (const [item, event] of cases) {
      const events = await eventsAfter(() => choose(MENU_PLACES[item]), 1);
      assert.deepEqual(events, [[event, null]], item);
      await closeDialogs();
    }
  });

  test('window items and About send no event', async () => {
    assert.deepEqual(await eventsAfter(() => choose(MENU_PLACES.maximize), 0), []);
    assert.deepEqual(await eventsAfter(() => choose(MENU_PLACES.about), 0), []);
    await sleep(500);
    const [about] = visibleWindows('About Pelorn');
    assert.ok(about, 'About did not open its dialog');
    xdo('windowfocus', '--sync', about);
    xdo('key', 'Escape');
    await sleep(300);
    assert.deepEqual(visibleWindows('About Pelorn'), []);
  });

  test('Quit ends the application', async () => {
    await choose(MENU_PLACES.quit);
    const deadline = Date.now() + 5_000;
    while (visibleWindows('^Pelorn$').length > 0 && Date.now() < deadline) await sleep(100);
    assert.deepEqual(visibleWindows('^Pelorn$'), []);
  });
});
