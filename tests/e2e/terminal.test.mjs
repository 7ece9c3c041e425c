// The catalogue and the terminal in the real window against the private sshd (the CTest fixture
// `sshd`, whose folder arrives in PELORN_SSHD_DIR): a group and a server made through the page
// survive a restart; a double-click on the server opens a live shell whose screen we read from the
// terminal widget's own buffer; window resizes reach the remote pseudo-terminal; a closed tab
// leaves no session on the backend; the end of the shell shows its notice.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { By, Key } from 'selenium-webdriver';

import { assertNoCredentialDialog, invoke, openApp, quitApp, sshdFixture, startDriver, stopDriver } from './lib.mjs';

// No session bus: the credential store is simply unavailable, and no keyring prompt can take the
// keyboard. The server below logs in with a key file and keeps no secret. Each start checks that no
// credential dialog opens: there is nothing to verify.
process.env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent';
process.env.NO_AT_BRIDGE = '1';

const GROUP = 'E2E Group';
const SERVER = 'fixture-shell';
const WAIT_MS = 20_000;

function appWindow() {
  const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Pelorn$'], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean);
  assert.ok(ids.length > 0, 'the application window is not on the display');
  return ids[0];
}

// Screenshots of the whole display: WebDriver's own capture hangs with compositing off.
async function screenshot(name) {
  const dir = process.env.PELORN_E2E_SCREENSHOT_DIR;
  if (!dir) return;
  await sleep(1000);
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('import', ['-window', 'root', path.join(dir, `${name}.png`)]);
}

// The terminal widget of a pane, read in the page. Its buffer is the screen's truth whichever
// renderer draws it.
function readTerminal(driver, sessionId) {
  return driver.executeScript(function (id) {
    const el = document.querySelector(`.pn-terminal-pane[data-session="${id}"] [data-testid="terminal-container"]`);
    const term = el && el.pelornTerminal;
    if (!term) return null;
    const buffer = term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
    return {
      lines,
      cols: term.cols,
      rows: term.rows,
      renderer: el.dataset.renderer,
      background: term.options.theme.background,
      fontSize: term.options.fontSize,
    };
  }, sessionId);
}

describe('terminal sessions', () => {
  const fixture = sshdFixture();
  let webdriver;
  let driver;

  const byTestId = (id) => driver.findElement(By.css(`[data-testid="${id}"]`));
  const activeTab = () => driver.findElement(By.css('[data-tab-key].pn-tab-active'));
  const activeSessionId = async () => (await activeTab()).getAttribute('data-session');
  const tabStatus = async (sessionId) =>
    driver.executeScript(
      (id) => document.querySelector(`[data-tab-key][data-session="${id}"] [data-testid="tab-dot"]`)?.dataset.status ?? null,
      sessionId,
    );
  const statusText = () => driver.executeScript(`return document.querySelector('[data-testid="status-text"]').textContent`);
  const sidebarText = () => driver.executeScript(`return document.querySelector('[data-region="sidebar"]').textContent`);

  async function waitFor(what, check, timeout = WAIT_MS) {
    let last;
    try {
      await driver.wait(
        async () => {
          last = await check();
          return !!last;
        },
        timeout,
        what,
      );
    } catch (err) {
      await screenshot(`failed-${what.replace(/\W+/g, '-')}`);
      throw err;
    }
    return last;
  }

  // A click that waits out the kit's fading overlays (a dialog that is closing still covers the page).
  async function click(target) {
    const deadline = Date.now() + 5_000;
    for (;;) {
      try {
        const el = typeof target.click === 'function' ? target : await driver.findElement(target);
        await el.click();
        return;
      } catch (err) {
        if (!['ElementClickInterceptedError', 'ElementNotInteractableError'].includes(err.name) || Date.now() > deadline)
          throw err;
        await sleep(150);
      }
    }
  }

  async function type(sessionId, ...keys) {
    const input = await driver.findElement(By.css(`.pn-terminal-pane[data-session="${sessionId}"] .xterm-helper-textarea`));
    await input.sendKeys(...keys);
  }

  // Runs a command and waits for an output line after it that satisfies `match`.
  // The command's own echo is the line to read after: the newest one, once it is there.
  async function run(sessionId, command, match) {
    const echoes = (screen) => screen.lines.flatMap((l, i) => (l.includes(command) ? [i] : []))
    const before = echoes(await readTerminal(driver, sessionId)).length;
    await type(sessionId, command, Key.ENTER);
    return waitFor(`output of ${command}`, async () => {
      const screen = await readTerminal(driver, sessionId);
      const seen = echoes(screen);
      if (seen.length <= before) return null;
      const line = screen.lines.slice(seen.at(-1) + 1).find((l) => match(l.trim(), screen));
      return line ? { line: line.trim(), screen } : null;
    });
  }

  async function connectFromTree() {
    const count = (await driver.findElements(By.css('[data-tab-key]'))).length;
    const item = await driver.findElement(By.css('[data-server-id]'));
    await driver.actions().doubleClick(item).perform();
    await waitFor('a new tab', async () => (await driver.findElements(By.css('[data-tab-key]'))).length === count + 1);
    const id = await waitFor('the session to connect', async () => {
      const sessionId = await activeSessionId();
      return (await tabStatus(sessionId)) === 'connected' ? sessionId : null;
    });
    await waitFor('the shell prompt', async () => {
      const screen = await readTerminal(driver, id);
      return screen && screen.lines.some((l) => l.includes('$'));
    });
    return id;
  }

  async function start() {
    driver = await openApp(webdriver.url);
    await assertNoCredentialDialog(driver);
  }

  async function openSettings(tab) {
    await click(By.css('[data-testid="tab-settings"]'));
    await sleep(300);
    await click(By.css(`.pn-settings-dialog [data-tab="${tab}"]`));
    await sleep(300);
  }
  async function closeSettings() {
    await click(By.css('[data-testid="settings-close"]'));
    await sleep(400);
  }

  before(async () => {
    webdriver = await startDriver();
    await start();
  });
  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
  });

  test('a group and a server made in the window are there after a restart', async () => {
    // The sidebar's own menu: the product name opens it.
    await click(By.xpath(`//aside[@data-region="sidebar"]//button[contains(., "Pelorn")]`));
    await sleep(300);
    await click(By.xpath(`//li[contains(@class,"el-dropdown-menu__item")][normalize-space()="New Group"]`));
    const nameInput = await waitFor('the group name prompt', async () => {
      const inputs = await driver.findElements(By.css('.el-message-box input'));
      return inputs[0] && (await inputs[0].isDisplayed()) ? inputs[0] : null;
    });
    await sleep(300); // the prompt's opening animation
    await nameInput.sendKeys(GROUP);
    await click(By.css('.el-message-box__btns .el-button--primary'));
    await waitFor('the group in the tree', async () =>
      (await sidebarText()).includes(GROUP),
    );

    await click(By.css('[data-testid="sidebar-new-connection"]'));
    await sleep(400);
    await byTestId('connect-name').sendKeys(SERVER);
    await byTestId('connect-host').sendKeys('127.0.0.1');
    const port = await driver.findElement(By.css('.pn-connect-modal .el-input-number input'));
    await port.sendKeys(...Array(5).fill(Key.BACK_SPACE), fixture.port, Key.TAB);
    const user = await byTestId('connect-username');
    await user.sendKeys(...Array(8).fill(Key.BACK_SPACE), fixture.user);
    await click(By.xpath('//*[contains(@class,"pn-connect-modal")]//label[contains(., "Private Key")]'));
    await sleep(200);
    await byTestId('connect-key').sendKeys(fixture.keyPath);
    await click(By.css('.pn-connect-modal .el-select'));
    await sleep(300);
    await click(By.xpath(`//li[contains(@class,"el-select-dropdown__item")][normalize-space()="${GROUP}"]`));
    await click(By.css('[data-testid="connect-save"]'));
    await waitFor('the server in the tree', async () =>
      (await sidebarText()).includes(SERVER),
    );

    await quitApp(driver);
    await start();
    await waitFor('the catalogue after the restart', async () => {
      const text = await sidebarText();
      return text.includes(GROUP) && text.includes(SERVER);
    });
    const [servers, groups] = await Promise.all([invoke(driver, 'server_list'), invoke(driver, 'group_list')]);
    assert.equal(servers.value.length, 1);
    assert.equal(groups.value.length, 1);
    assert.equal(servers.value[0].groupId, groups.value[0].id);
    assert.deepEqual(
      [servers.value[0].port, servers.value[0].username, servers.value[0].authType, servers.value[0].keyPath],
      [Number(fixture.port), fixture.user, 'key', fixture.keyPath],
    );
  });

  let first;

  test('a double-click opens a live shell that runs what is typed', async () => {
    first = await connectFromTree();
    assert.equal(await statusText(), `Connected | ${SERVER}`);
    const { line, screen } = await run(first, 'echo $((6*7))', (l) => l === '42');
    assert.equal(line, '42');
    console.log(`# first terminal draws with the ${screen.renderer} renderer`);
    assert.match(screen.renderer, /^(webgl|dom)$/);
  });

  test('theme and font size apply to the open terminal at once and are saved', async () => {
    const chooseTheme = (label) =>
      click(By.xpath(`//*[@data-testid="theme-choice"]//span[normalize-space()="${label}"]`));
    const look = (background, fontSize) =>
      waitFor(`the terminal in ${background} at ${fontSize}px`, async () => {
        const s = await readTerminal(driver, first);
        return s.background === background && s.fontSize === fontSize ? s : null;
      });

    await openSettings('appearance');
    await chooseTheme('Dark');
    await closeSettings();
    await look('#0d1117', 14);
    // Without compositing (as under Xvfb here) WebKit shows a GPU canvas's new frame only with the
    // next repaint of the page around it; output on the screen brings one, as it does for a user.
    await run(first, 'echo dark', (l) => l === 'dark');
    await screenshot('terminal-dark');

    await openSettings('appearance');
    await chooseTheme('Light');
    await click(By.css('.pn-settings-dialog [data-tab="terminal"]'));
    await sleep(300);
    for (let step = 0; step < 2; step++) await click(By.css('[data-testid="font-size"] .el-input-number__increase'));
    await closeSettings();
    await look('#f5f5f5', 16);
    assert.equal((await invoke(driver, 'settings_get', { key: 'theme' })).value, 'light');
    assert.equal((await invoke(driver, 'settings_get', { key: 'fontSize' })).value, '16');
    // The size the new font gives is the remote side's size too.
    const { line, screen } = await run(first, 'stty size', (l) => /^\d+ \d+$/.test(l));
    assert.equal(line, `${screen.rows} ${screen.cols}`);
    await screenshot('terminal-light');
  });

  test('a window resize reaches the remote pseudo-terminal', async () => {
    const win = appWindow();
    const before = await readTerminal(driver, first);
    execFileSync('xdotool', ['windowsize', '--sync', win, '900', '600']);
    const resized = await waitFor('the terminal to take the new size', async () => {
      const s = await readTerminal(driver, first);
      return s.cols !== before.cols && s.rows !== before.rows ? s : null;
    });
    await sleep(300); // the size change travels to the server ahead of the next keystrokes
    const { line } = await run(first, 'stty size', (l) => /^\d+ \d+$/.test(l));
    assert.equal(line, `${resized.rows} ${resized.cols}`);
    execFileSync('xdotool', ['windowsize', '--sync', win, '1280', '860']);
  });

  test('without WebGL a terminal draws with the widget\'s own renderer', async () => {
    await driver.executeScript(function () {
      const original = HTMLCanvasElement.prototype.getContext;
      window.__realGetContext = original;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        return String(kind).startsWith('webgl') ? null : original.call(this, kind, ...rest);
      };
    });
    try {
      const second = await connectFromTree();
      assert.equal((await readTerminal(driver, second)).renderer, 'dom');
      const { line } = await run(second, 'echo $((6*7))', (l) => l === '42');
      assert.equal(line, '42');

      // Closing the tab ends its session on the backend.
      const tab = await driver.findElement(By.css(`[data-tab-key][data-session="${second}"]`));
      const close = await tab.findElement(By.css('[data-testid="tab-close"]'));
      await driver.actions().move({ origin: tab }).pause(200).move({ origin: close }).click().perform();
      // Counted in the page: elements found just as they go would come back stale.
      await waitFor('the tab to go', async () =>
        driver.executeScript((id) => document.querySelectorAll(`[data-session="${id}"]`).length === 0, second),
      );
      const write = await invoke(driver, 'ssh_write', { sessionId: second, data: [10] });
      assert.deepEqual(write, { ok: false, error: `session not found: ${second}`, errorType: 'string' });
      assert.equal(await activeSessionId(), first);
    } finally {
      await driver.executeScript('HTMLCanvasElement.prototype.getContext = window.__realGetContext');
    }
  });

  test('the end of the shell shows its notice, and the dot and status bar follow', async () => {
    await type(first, 'exit', Key.ENTER);
    const status = await waitFor('the shell to end', async () => {
      const s = await tabStatus(first);
      return s === 'exited' || s === 'disconnected' ? s : null;
    });
    const screen = await readTerminal(driver, first);
    const notice = status === 'exited' ? '[exit code: 0]' : '[connection closed]';
    assert.ok(screen.lines.some((l) => l.trim() === notice), `no ${notice} in:\n${screen.lines.join('\n')}`);
    assert.equal(await statusText(), status === 'exited' ? 'Ready' : 'Disconnected');
    const dotColour = await driver.executeScript(
      (id) => getComputedStyle(document.querySelector(`[data-session="${id}"] [data-testid="tab-dot"]`)).backgroundColor,
      first,
    );
    assert.equal(dotColour, status === 'exited' ? 'rgba(0, 0, 0, 0)' : 'rgb(107, 114, 128)');
  });
});
