// What a new user meets first, in the real window at 800 × 600 in both themes: no credential dialog
// without a store, the settings dialog holds still with its tab list in view while a long tab
// scrolls, the keybindings tab says which of its keys a terminal leaves to the window, a failed
// assistant request reads as an error, a destructive confirmation opens on Cancel (so Enter keeps
// the server), and the terminal keeps a usable width beside the sidebar and the assistant.
// Screenshots of each state are kept under tests/e2e/screenshots/ for a person to look at.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { Key } from 'selenium-webdriver';

import {
  appWindowId,
  assertNoCredentialDialog,
  invoke,
  keepScreenshot,
  openApp,
  quitApp,
  startDriver,
  stopDriver,
  withStore,
} from './lib.mjs';

process.env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent';
process.env.NO_AT_BRIDGE = '1';

const TERMINAL_NOTE = {
  'en-US':
    'While a terminal has the keyboard, it takes these keys for the shell, except Ctrl+Shift+I, Ctrl+Tab, ' +
    'Ctrl+Shift+Tab and Ctrl+1~9, which the window keeps.',
  'zh-CN':
    '终端拥有键盘焦点时，这些按键交给终端里的 shell；Ctrl+Shift+I、Ctrl+Tab、Ctrl+Shift+Tab 和 Ctrl+1~9 除外，' +
    '它们仍由窗口处理。',
};

function box(driver, selector) {
  return driver.executeScript(function (selector) {
    const el = document.querySelector(selector);
    if (!el || el.getClientRects().length === 0) return null;
    const r = el.getBoundingClientRect();
    return { left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right), bottom: Math.round(r.bottom) };
  }, selector);
}

describe('first use at 800 × 600', () => {
  let webdriver;
  let driver;
  let serverId;

  const click = (selector) => driver.executeScript((s) => document.querySelector(s).click(), selector);

  before(async () => {
    webdriver = await startDriver();
    driver = await openApp(webdriver.url);
    await assertNoCredentialDialog(driver);
    execFileSync('xdotool', ['windowsize', '--sync', appWindowId(), '800', '600']);
    const server = await invoke(driver, 'server_create', {
      input: { name: 'web-1', host: '10.0.0.2', port: 22, username: 'ops', authType: 'password' },
    });
    serverId = server.value.id;
    // A provider whose address nothing answers on: every request fails.
    const provider = await invoke(driver, 'ai_provider_add', {
      input: {
        name: 'Nowhere',
        providerType: 'openai',
        apiKey: 'sk-test',
        apiBaseUrl: 'http://127.0.0.1:9/v1',
        model: 'gpt-test',
        maxTokens: 256,
        temperature: 0.2,
        isDefault: true,
      },
    });
    assert.equal(provider.ok, true, provider.error);
    await withStore(driver, 'server', 'return store.fetchAll()');
    await sleep(300);
  });
  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
  });

  for (const theme of ['dark', 'light']) {
    test(`${theme}: the settings dialog holds still and keeps its tabs in view while AI Config scrolls`, async () => {
      await withStore(driver, 'settings', `store.theme = ${JSON.stringify(theme)}`);
      await click('[data-testid="tab-settings"]');
      await sleep(600);
      await click('.pn-settings-dialog [data-tab="ai"]');
      await sleep(300);
      // The add form makes the tab taller than the dialog.
      await click('[data-testid="provider-add"]');
      await sleep(400);
      const dialog = await box(driver, '.pn-settings-dialog');
      const nav = await box(driver, '[data-testid="settings-nav"]');
      const scrolled = await driver.executeScript(function () {
        const content = document.querySelector('[data-testid="settings-content"]');
        const room = content.scrollHeight - content.clientHeight;
        content.scrollTop = content.scrollHeight;
        return room;
      });
      assert.ok(scrolled > 0, 'the AI Config tab fits without scrolling; the check needs a longer tab');
      await sleep(200);
      keepScreenshot(`first-use-settings-scrolled-${theme}`);
      assert.deepEqual(await box(driver, '.pn-settings-dialog'), dialog, 'the dialog moved');
      assert.deepEqual(await box(driver, '[data-testid="settings-nav"]'), nav, 'the tab list moved');
      assert.ok(dialog.top >= 0 && dialog.bottom <= 600, `the dialog ${JSON.stringify(dialog)} leaves the window`);
      assert.ok(nav.top >= dialog.top && nav.bottom <= dialog.bottom, 'the tab list is cut off');
      // Switching to a short tab keeps the dialog where it was.
      await click('.pn-settings-dialog [data-tab="appearance"]');
      await sleep(200);
      assert.deepEqual(await box(driver, '.pn-settings-dialog'), dialog, 'the dialog moved with the tab');
      await click('[data-testid="settings-close"]');
      await sleep(500);
    });

    test(`${theme}: the keybindings tab says under its rows, in both languages, which keys a terminal leaves to the window`, async () => {
      await withStore(driver, 'settings', `store.theme = ${JSON.stringify(theme)}`);
      await click('[data-testid="tab-settings"]');
      await sleep(600);
      await click('.pn-settings-dialog [data-tab="keybindings"]');
      await sleep(300);
      for (const [language, note] of Object.entries(TERMINAL_NOTE)) {
        await withStore(driver, 'settings', `store.language = ${JSON.stringify(language)}`);
        await sleep(300);
        const shown = await driver.executeScript(function () {
          const text = document.querySelector('[data-testid="keybindings-terminal-note"]');
          const rows = [...document.querySelectorAll('[data-testid="keybinding-row"]')];
          // At this size the tab scrolls to its last line.
          const scroller = document.querySelector('[data-testid="settings-content"]');
          scroller.scrollTop = scroller.scrollHeight;
          const content = scroller.getBoundingClientRect();
          const r = text.getBoundingClientRect();
          return {
            text: text.textContent.trim(),
            rows: rows.length,
            under: r.top >= rows.at(-1).getBoundingClientRect().bottom,
            // Scrolled to the end, its last line may stand a fraction of a pixel past the edge.
            inView: r.left >= content.left && r.right <= content.right && r.bottom <= content.bottom + 1,
          };
        });
        await sleep(100);
        keepScreenshot(`first-use-keybindings-${theme}-${language}`);
        assert.deepEqual(shown, { text: note, rows: 8, under: true, inView: true }, language);
      }
      await withStore(driver, 'settings', `store.language = 'en-US'`);
      await click('[data-testid="settings-close"]');
      await sleep(500);
    });

    test(`${theme}: a failed request is an error bubble, and the terminal keeps its width beside both panels`, async () => {
      await withStore(driver, 'settings', `store.theme = ${JSON.stringify(theme)}`);
      await click('[data-testid="tab-ai"]');
      await sleep(500);
      await withStore(driver, 'ai', 'store.clearMessages(); return store.askForCommand("list files")');
      await driver.wait(
        () => driver.executeScript(`return !!document.querySelector('[data-role="assistant"] [data-error]')`),
        15_000,
        'no error bubble',
      );
      const bubble = await driver.executeScript(function () {
        const b = document.querySelector('[data-role="assistant"] [data-error]');
        const text = b.querySelector('[data-testid="ai-message-text"]');
        return {
          colour: getComputedStyle(text).color,
          error: getComputedStyle(document.documentElement).getPropertyValue('--pn-error').trim(),
          text: text.textContent,
          insert: !!b.querySelector('[data-testid="ai-insert"]'),
          copy: !!b.querySelector('[data-testid="ai-copy"]'),
        };
      });
      const hex = bubble.colour.match(/\d+/g).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, '0')).join('');
      assert.equal(`#${hex}`, bubble.error, `the failure text is ${bubble.colour}`);
      assert.ok(bubble.text.length > 0);
      assert.deepEqual([bubble.insert, bubble.copy], [false, true]);

      const terminal = await box(driver, '[data-region="terminal-area"]');
      const sidebar = await box(driver, '[data-region="sidebar"]');
      const assistant = await box(driver, '[data-region="ai-panel"]');
      assert.ok(sidebar && assistant, 'both panels are shown');
      // About 45 columns of a 14 px monospace face.
      assert.ok(terminal.right - terminal.left >= 350, `the terminal is ${terminal.right - terminal.left}px wide`);
      keepScreenshot(`first-use-assistant-error-${theme}`);
      await click('[data-testid="tab-ai"]');
      await sleep(300);
    });

    test(`${theme}: deleting a server opens on Cancel, and Enter keeps the server`, async () => {
      await withStore(driver, 'settings', `store.theme = ${JSON.stringify(theme)}`);
      const row = await box(driver, `[data-server-id="${serverId}"]`);
      await driver.actions().contextClick({ x: row.left + 20, y: row.top + 6 }).perform().catch(async () => {
        await driver.executeScript(function (id) {
          const el = document.querySelector(`[data-server-id="${id}"]`);
          const r = el.getBoundingClientRect();
          el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: r.left + 20, clientY: r.top + 6 }));
        }, serverId);
      });
      await sleep(300);
      await driver.executeScript(function () {
        const menu = document.querySelector('[data-testid="context-menu"]');
        [...menu.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Delete').click();
      });
      await sleep(700);
      const focused = await driver.executeScript(function () {
        const el = document.activeElement;
        return { text: el.textContent.trim(), inBox: !!el.closest('.el-message-box'), cancel: el.classList.contains('pn-confirm-cancel') };
      });
      keepScreenshot(`first-use-delete-confirm-${theme}`);
      assert.deepEqual(focused, { text: 'Cancel', inBox: true, cancel: true });
      await driver.actions().sendKeys(Key.ENTER).perform();
      await sleep(600);
      assert.equal(await driver.executeScript(`return !!document.querySelector('.el-message-box')?.offsetParent`), false);
      const listed = await invoke(driver, 'server_list');
      assert.ok(listed.value.some((s) => s.id === serverId), 'the server was deleted');
    });
  }
});
