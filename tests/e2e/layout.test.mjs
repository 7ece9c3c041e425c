// The window at its smallest size (800 × 600) in both themes: every dialog keeps its buttons in
// view, the sidebar's counts and badges are not cut off, the port field shows a five-digit port,
// the host tooltip can be read, and Chinese labels show text. Screenshots of each state are kept
// under tests/e2e/screenshots/ for a person to look at.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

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

const THEMES = ['dark', 'light'];

// Boxes of the elements a selector finds (visible ones only), with the viewport's size.
function boxes(driver, selector) {
  return driver.executeScript(function (selector) {
    const found = [...document.querySelectorAll(selector)]
      .filter((el) => el.getClientRects().length > 0)
      .map((el) => {
        const r = el.getBoundingClientRect();
        return { text: el.textContent.trim().slice(0, 40), left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      });
    return { found, width: innerWidth, height: innerHeight };
  }, selector);
}

function assertInside(what, { found, width, height }, limits = { left: 0, top: 0, right: width, bottom: height }) {
  assert.ok(found.length > 0, `no ${what} on the page`);
  for (const b of found)
    assert.ok(
      b.left >= limits.left && b.top >= limits.top && b.right <= limits.right && b.bottom <= limits.bottom,
      `${what} "${b.text}" at ${JSON.stringify(b)} is not inside ${JSON.stringify(limits)}`,
    );
}

// WCAG contrast ratio of two CSS rgb() colours.
function contrast(a, b) {
  const lum = (css) => {
    const [r, g, bl] = css.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe('the window at 800 × 600', () => {
  let webdriver;
  let driver;

  const click = (selector) => driver.executeScript((s) => document.querySelector(s).click(), selector);

  before(async () => {
    webdriver = await startDriver();
    driver = await openApp(webdriver.url);
    await assertNoCredentialDialog(driver);
    execFileSync('xdotool', ['windowsize', '--sync', appWindowId(), '800', '600']);
    // A group of servers that go through a bastion: the group's count and the bastion's badge.
    const group = await invoke(driver, 'group_create', { input: { name: 'Production servers of the east' } });
    const bastion = await invoke(driver, 'server_create', {
      input: { name: 'bastion-with-a-long-name', host: '10.0.0.1', port: 22, username: 'ops', authType: 'password', groupId: group.value.id },
    });
    for (const name of ['app-1', 'app-2', 'app-3'])
      await invoke(driver, 'server_create', {
        input: { name, host: '10.0.0.2', port: 65535, username: 'ops', authType: 'password', groupId: group.value.id, proxyId: bastion.value.id },
      });
    await withStore(driver, 'server', 'return store.fetchAll()');
    await sleep(300);
  });
  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
  });

  for (const theme of THEMES) {
    test(`sidebar in the ${theme} theme: counts and badges in view, the host tooltip readable`, async () => {
      await withStore(driver, 'settings', `store.theme = ${JSON.stringify(theme)}`);
      await sleep(300);
      const list = await driver.executeScript(function () {
        const el = document.querySelector('[data-region="sidebar"] .overflow-y-auto');
        const r = el.getBoundingClientRect();
        // The part of the list the user sees: without its border and scrollbar.
        return { left: r.left + el.clientLeft, top: r.top, right: r.left + el.clientLeft + el.clientWidth, bottom: r.bottom };
      });
      assertInside('group count', await boxes(driver, '[data-testid="group-count"]'), list);
      assertInside('bastion badge', await boxes(driver, '[data-testid="bastion-badge"]'), list);

      // The tooltip comes 500 ms after the pointer rests on a server row.
      const row = (await boxes(driver, '[data-server-id]')).found[0];
      await driver.actions().move({ x: Math.round(row.left + 20), y: Math.round(row.top + 6) }).perform();
      await sleep(900);
      const colours = await driver.executeScript(function () {
        const tip = document.querySelector('[data-testid="server-tooltip"]');
        if (!tip) return null;
        const style = getComputedStyle(tip);
        return { color: style.color, background: style.backgroundColor, text: tip.textContent.trim() };
      });
      assert.ok(colours, 'no host tooltip after resting on a server');
      assert.ok(contrast(colours.color, colours.background) >= 4.5, `tooltip ${JSON.stringify(colours)} is hard to read`);
      keepScreenshot(`layout-sidebar-${theme}`);
      await driver.actions().move({ x: 600, y: 300 }).perform();
    });

    test(`connection dialog in the ${theme} theme: its buttons in view, a five-digit port shown whole`, async () => {
      await click('[data-testid="sidebar-new-connection"]');
      await sleep(500);
      // Key authentication makes the form taller than the window.
      await driver.executeScript(function () {
        [...document.querySelectorAll('.pn-connect-modal label')].find((l) => l.textContent.includes('Private Key')).click();
      });
      await driver.executeScript(function () {
        const input = document.querySelector('.pn-connect-modal .el-input-number input');
        input.value = '65535';
        input.dispatchEvent(new Event('input', { bubbles: true }));
        input.dispatchEvent(new Event('change', { bubbles: true }));
      });
      await sleep(400);
      assertInside('dialog button', await boxes(driver, '.pn-connect-modal .el-dialog__footer button, .pn-connect-modal .el-dialog__headerbtn'));
      // The button the user would click is the one under the pointer there, not something above it.
      const hit = await driver.executeScript(function () {
        const save = document.querySelector('[data-testid="connect-save"]');
        const r = save.getBoundingClientRect();
        return save.contains(document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
      });
      assert.ok(hit, 'Save is covered');
      const port = await driver.executeScript(function () {
        const input = document.querySelector('.pn-connect-modal .el-input-number input');
        const style = getComputedStyle(input);
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.font = `${style.fontSize} ${style.fontFamily}`;
        const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return { value: input.value, text: ctx.measureText(input.value).width, room };
      });
      assert.equal(port.value, '65535');
      assert.ok(port.text <= port.room, `the port needs ${port.text}px and has ${port.room}px`);
      keepScreenshot(`layout-connect-${theme}`);
      await click('.pn-connect-modal .el-dialog__headerbtn');
      await sleep(500);
    });

    test(`settings dialog in the ${theme} theme: every tab keeps the dialog and its buttons in view`, async () => {
      await click('[data-testid="tab-settings"]');
      await sleep(500);
      const tabs = await driver.executeScript(
        `return [...document.querySelectorAll('.pn-settings-dialog [data-tab]')].map((b) => b.dataset.tab)`,
      );
      assert.ok(tabs.length > 0);
      for (const tab of tabs) {
        await click(`.pn-settings-dialog [data-tab="${tab}"]`);
        await sleep(300);
        assertInside(`${tab} dialog`, await boxes(driver, '.pn-settings-dialog'));
        const body = await boxes(driver, '.pn-settings-dialog .el-dialog__body');
        const b = body.found[0];
        // The body scrolls: its buttons may lie below, but none is cut off at a side.
        assertInside(`${tab} button`, await boxes(driver, '.pn-settings-dialog button'), { left: b.left, right: b.right, top: -Infinity, bottom: Infinity });
        keepScreenshot(`layout-settings-${tab}-${theme}`);
      }
      await click('[data-testid="settings-close"]');
      await sleep(500);
    });
  }

  test('Chinese labels show text', async () => {
    await withStore(driver, 'settings', `store.language = 'zh-CN'`);
    await sleep(600);
    keepScreenshot('layout-chinese');
    // A face without Chinese draws every character as the same empty box: two characters of
    // different shape, drawn in the label's own font stack, must come out different.
    const { text, differing } = await driver.executeScript(function () {
      const label = document.querySelector('[data-testid="welcome"] p');
      const font = getComputedStyle(label).fontFamily;
      const draw = (ch) => {
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.canvas.width = ctx.canvas.height = 64;
        ctx.font = `48px ${font}`;
        ctx.fillText(ch, 4, 52);
        return ctx.getImageData(0, 0, 64, 64).data;
      };
      const [one, dragon] = [draw('一'), draw('龍')];
      let n = 0;
      for (let i = 3; i < one.length; i += 4) if (Math.abs(one[i] - dragon[i]) > 64) n++;
      return { text: label.textContent, differing: n };
    });
    assert.match(text, /[\u4e00-\u9fff]/);
    assert.ok(differing > 200, `Chinese characters are drawn as empty boxes (${differing} pixels differ)`);
    await withStore(driver, 'settings', `store.language = 'en-US'`);
  });
});
