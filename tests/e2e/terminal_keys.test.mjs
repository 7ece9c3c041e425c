// The keyboard and the size of a terminal in the real window, against the private sshd
// (PELORN_SSHD_DIR, the CTest fixture `sshd`). Keys are real presses through the X server
// (xdotool), and what they did is read where it lands: the bytes the remote program received, the
// tabs and dialogs of the page, the size of each session's pseudo-terminal on the server.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, beforeEach, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  TERMINAL_OF,
  appWindowId,
  assertNoCredentialDialog,
  invoke,
  keepScreenshot,
  openApp,
  openServerTab,
  quitApp,
  sshdFixture,
  startDriver,
  stopDriver,
  withStore,
} from './lib.mjs';

process.env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent';
process.env.NO_AT_BRIDGE = '1';

const WAIT_MS = 20_000;
// Long enough for a second delivery of one press (page and menu both acting) to have shown.
const SETTLE_MS = 500;
// Window-relative point inside the first title ("Pelorn") of the native menu bar.
const FIRST_TITLE = ['30', '12'];

const fixture = sshdFixture();
let webdriver;
let driver;
let win;
let serverId;

const xdo = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8', timeout: 10_000 }).trim();
// Real presses, as a keyboard makes them, into the window that has the focus.
const press = (...keys) => xdo('key', '--clearmodifiers', '--delay', '40', ...keys);
const typeText = (text) => xdo('type', '--delay', '20', text);

async function waitFor(what, check, timeout = WAIT_MS) {
  let last;
  await driver.wait(async () => (last = await check()), timeout, what).catch((err) => {
    keepScreenshot(`keys-failed-${what.replace(/\W+/g, '-')}`);
    throw err;
  });
  return last;
}

const tabs = () => withStore(driver, 'session', 'return store.tabs.map((t) => t.sessionId)');
const activeId = () => withStore(driver, 'session', 'return store.activeSessionId');
const visible = (selector) =>
  driver.executeScript((s) => [...document.querySelectorAll(s)].some((el) => el.getClientRects().length > 0), selector);
const activeElement = () =>
  driver.executeScript(function () {
    const el = document.activeElement;
    return {
      testid: el?.closest('[data-testid]')?.dataset.testid ?? null,
      terminal: !!el?.classList.contains('xterm-helper-textarea'),
      session: el?.closest('.pn-terminal-pane')?.dataset.session ?? null,
      inDialog: !!el?.closest('.el-dialog, [role="dialog"]'),
    };
  });

// Every line of a session's terminal (scrollback included), its size, and the sizes it took
// since `countResizes` was called.
const readTerminal = (id) =>
  driver.executeScript(
    `const term = (${TERMINAL_OF})(arguments[0]);
     if (!term) return { lines: [], gone: true };
     const b = term.buffer.active;
     const lines = [];
     for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
     return { lines, cols: term.cols, rows: term.rows, resizes: term.__resizes ?? null };`,
    id,
  );
const countResizes = (id) =>
  driver.executeScript(
    `const term = (${TERMINAL_OF})(arguments[0]);
     term.__resizes = [];
     term.__resizeCount?.dispose();
     term.__resizeCount = term.onResize(({ cols, rows }) => term.__resizes.push(cols + 'x' + rows));`,
    id,
  );

// Gives the active terminal the keyboard with a click on it, as a person does.
async function clickTerminal() {
  const box = await driver.executeScript(function () {
    const pane = [...document.querySelectorAll('.pn-terminal-pane')].find((p) => p.offsetParent !== null);
    const r = pane.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  // The page starts below the native menu bar.
  const windowHeight = Number(xdo('getwindowgeometry', win).match(/Geometry: \d+x(\d+)/)[1]);
  const viewport = await driver.executeScript('return innerHeight');
  xdo('mousemove', '--window', win, Math.round(box.x), Math.round(box.y + windowHeight - viewport), 'click', '1');
  await waitFor('the terminal to have the focus', async () => (await activeElement()).terminal, 5000);
}

// Runs a command line in the active terminal by typing it and waits for a line after it that is
// `match` (a text) or matches it (a pattern); answers that line.
async function run(command, match) {
  typeText(command);
  press('Return');
  const id = await activeId();
  const fits = (line) => (typeof match === 'string' ? line === match : match.test(line));
  return waitFor(`output of ${command}`, async () => {
    const { lines } = await readTerminal(id);
    const at = lines.findLastIndex((l) => l.includes(command.slice(0, 30)));
    return (at >= 0 && lines.slice(at + 1).find(fits)) || null;
  });
}

// Reads one line of input as the remote program gets it: no echo, no signal keys, no line
// editing, so every byte arrives as typed; cat -v shows control bytes as ^X. Answers that line.
async function receiveLine(sendKeys) {
  const id = await activeId();
  const tag = `r${Date.now() % 100000}`;
  await run(`stty -echo -isig -iexten werase undef kill undef; echo ready-${tag}; head -n 1 | cat -v; echo done-${tag}; stty sane`, `ready-${tag}`);
  await sendKeys();
  press('Return');
  const lines = await waitFor('the line the server received', async () => {
    const { lines, gone } = await readTerminal(id);
    if (gone) throw new Error('the terminal tab was closed');
    const at = lines.lastIndexOf(`ready-${tag}`);
    const end = lines.lastIndexOf(`done-${tag}`);
    return at >= 0 && end > at ? lines.slice(at + 1, end) : null;
  });
  return lines.join('\n');
}

// Opens an item of the native menu with the pointer (submenu and item index, separators not
// counted); the page's focus stays where it was.
async function chooseMenu(submenu, item) {
  xdo('mousemove', '--window', win, ...FIRST_TITLE, 'click', '1');
  await sleep(300);
  xdo('key', '--delay', '60', ...Array(submenu).fill('Right'), ...Array(item + 1).fill('Down'), 'Return');
  await sleep(300);
}

// Each test starts from two live tabs and no dialog, whatever the one before it left.
async function settle() {
  await driver.executeScript(`document.querySelectorAll('.el-dialog__headerbtn, .el-overlay [data-testid$="-close"], [data-testid$="-overlay"] [data-testid$="-close"]').forEach((b) => b.getClientRects().length && b.click())`);
  await waitFor('no dialog', async () => !(await visible('.el-overlay, [data-testid$="-overlay"]')), 5000);
  if (!(await visible('[data-region="sidebar"]'))) {
    await driver.executeScript('document.activeElement?.blur()');
    press('ctrl+backslash');
    await waitFor('the sidebar', () => visible('[data-region="sidebar"]'), 5000);
  }
  while ((await tabs()).length < 2) await openServerTab(driver, serverId);
}

beforeEach(() => settle());

before(async () => {
  webdriver = await startDriver();
  driver = await openApp(webdriver.url);
  await assertNoCredentialDialog(driver);
  win = appWindowId();
  xdo('windowsize', '--sync', win, 1100, 760);
  const created = await invoke(driver, 'server_create', {
    input: { name: 'fixture', host: '127.0.0.1', port: Number(fixture.port), username: fixture.user, authType: 'key', keyPath: fixture.keyPath },
  });
  serverId = created.value.id;
  await withStore(driver, 'server', 'return store.fetchAll()');
  await driver.wait(() => driver.executeScript(`return !!document.querySelector('[data-server-id="${serverId}"]')`), WAIT_MS);
  xdo('windowfocus', '--sync', win);
});

after(async () => {
  await quitApp(driver);
  await stopDriver(webdriver);
});

describe('keys typed in a terminal', () => {
  test('the Ctrl combinations a shell reads reach the server unchanged, and no tab closes or dialog opens', async () => {
    await clickTerminal();
    const before = await tabs();
    // Ctrl+comma has no code of its own in a terminal: nothing is sent, and nothing opens. Ctrl+/
    // sends what Ctrl+_ does, as xterm and VTE have it (readline's and Emacs's undo).
    const line = await receiveLine(async () => {
      press('ctrl+w', 'ctrl+n', 'ctrl+backslash', 'ctrl+comma', 'ctrl+slash', 'ctrl+underscore', 'ctrl+a', 'ctrl+e', 'alt+x');
      typeText('end');
    });
    assert.equal(line, '^W^N^\\^_^_^A^E^[xend');
    await sleep(SETTLE_MS);
    assert.deepEqual(await tabs(), before, 'the tabs');
    assert.equal(await activeId(), before.at(-1));
    assert.equal(await visible('.pn-connect-modal'), false, 'New Connection opened');
    assert.equal(await visible('.pn-settings-dialog'), false, 'Settings opened');
    assert.equal(await visible('[data-region="sidebar"]'), true, 'the sidebar was hidden');
    assert.equal((await activeElement()).terminal, true, 'the terminal lost the keyboard');
  });

  test("the menu's panel keys act once from the terminal", async () => {
    const cases = [
      ['ctrl+shift+i', '[data-region="ai-panel"]'],
      ['ctrl+shift+s', '[data-region="sftp-panel"]'],
    ];
    for (const [keys, panel] of cases) {
      await clickTerminal();
      press(keys);
      await waitFor(`${keys} from the terminal`, () => visible(panel), 5000);
      // A second delivery of the same press (page and menu both acting) would close it again.
      await sleep(SETTLE_MS);
      assert.equal(await visible(panel), true, `one ${keys} opened and closed ${panel}`);
      await clickTerminal();
      press(keys);
      await waitFor(`${keys} again`, async () => !(await visible(panel)), 5000);
    }
  });
});

describe('shortcuts outside the terminal', () => {
  test('in the sidebar Ctrl+\\ toggles it once, and Ctrl+N opens New Connection once with its first field focused', async () => {
    // The menu's events as they reach the page: one press may act through the page or the menu, not both.
    const callback = await driver.executeScript(function () {
      window.__menuSeen = [];
      return window.__PELORN_IPC__.transformCallback((e) => window.__menuSeen.push(e.event));
    });
    for (const event of ['menu://new-connection', 'menu://toggle-sidebar']) {
      const r = await invoke(driver, 'plugin:event|listen', { event, target: { kind: 'Any' }, handler: callback });
      assert.equal(r.ok, true, r.error);
    }
    const openings = await driver.executeScript(function () {
      window.__connectOpened = 0;
      new MutationObserver(() => {
        const shown = [...document.querySelectorAll('.pn-connect-modal')].some((el) => el.getClientRects().length > 0);
        if (shown && !window.__connectWasShown) window.__connectOpened++;
        window.__connectWasShown = shown;
      }).observe(document.body, { subtree: true, childList: true, attributes: true });
      return window.__connectOpened;
    });
    assert.equal(openings, 0);

    const openSearch = async () => {
      await driver.executeScript(`document.querySelector('[data-testid="sidebar-search-open"]').click()`);
      await waitFor('the sidebar search', async () => (await activeElement()).testid === 'sidebar-search', 5000);
    };
    await openSearch();
    press('ctrl+backslash');
    await waitFor('the sidebar to hide', async () => !(await visible('[data-region="sidebar"]')), 5000);
    await sleep(SETTLE_MS);
    assert.equal(await visible('[data-region="sidebar"]'), false, 'one Ctrl+\\ toggled the sidebar twice');
    press('ctrl+backslash');
    await waitFor('the sidebar to show', () => visible('[data-region="sidebar"]'), 5000);
    await sleep(SETTLE_MS);
    assert.equal(await visible('[data-region="sidebar"]'), true);

    await openSearch();
    press('ctrl+n');
    await waitFor('New Connection', () => visible('.pn-connect-modal'), 5000);
    await waitFor('its first field to have the focus', async () => (await activeElement()).testid === 'connect-name', 5000);
    await sleep(SETTLE_MS);
    assert.equal(await driver.executeScript('return window.__connectOpened'), 1);
    assert.deepEqual(await driver.executeScript('return window.__menuSeen'), []);
    keepScreenshot('keys-new-connection-focused');
    press('Escape');
    await waitFor('New Connection to close', async () => !(await visible('.pn-connect-modal')), 5000);
    assert.deepEqual(await driver.executeScript('return window.__menuSeen'), []);
  });
});

describe('dialogs opened over a terminal', () => {
  test('the dialog takes the keyboard while open and gives it back; nothing typed there, Escape included, reaches the shell', async () => {
    await clickTerminal();
    const terminal = await activeId();
    const cases = [
      // File > New Connection: its first field has the focus.
      { name: 'New Connection', open: () => chooseMenu(1, 0), shown: '.pn-connect-modal', focus: 'connect-name' },
      // Pelorn > Settings...
      { name: 'Settings', open: () => chooseMenu(0, 1), shown: '.pn-settings-dialog' },
      // Help > Privacy Policy, a dialog of the page's own.
      { name: 'Privacy', open: () => chooseMenu(5, 1), shown: '[data-testid="privacy-dialog"]', close: () => driver.executeScript(`document.querySelector('[data-testid="privacy-close"]').click()`) },
    ];
    for (const c of cases) {
      const line = await receiveLine(async () => {
        await c.open();
        await waitFor(`${c.name} to open`, () => visible(c.shown), 5000);
        const focused = await waitFor(`${c.name} to take the keyboard`, async () => {
          const now = await activeElement();
          return now.inDialog || now.testid?.startsWith('privacy') ? now : null;
        }, 5000);
        if (c.focus) assert.equal(focused.testid, c.focus, `${c.name}: the focused element`);
        typeText('abc');
        if (c.close) {
          press('Escape');
          await c.close();
        } else press('Escape');
        await waitFor(`${c.name} to close`, async () => !(await visible(c.shown)), 5000);
        await waitFor(`the keyboard back in the terminal after ${c.name}`, async () => {
          const now = await activeElement();
          return now.terminal && now.session === terminal;
        }, 5000);
        typeText('after');
      });
      assert.equal(line, 'after', `what reached the shell around ${c.name}`);
    }
  });
});

describe('tabs in the background', () => {
  test('a hidden tab keeps its size on the server and its lines unwrapped, and fits once when shown again', async () => {
    await openServerTab(driver, serverId);
    const ids = await tabs();
    assert.equal(ids.length, 3);
    const ttys = {};
    const sizes = {};
    const longLine = 'L'.repeat(150) + 'E';
    for (const id of ids) {
      await withStore(driver, 'session', 'store.setActive(arguments[0])', id);
      await clickTerminal();
      const tag = `t${ids.indexOf(id)}`;
      const pattern = new RegExp(`^${tag} (/dev/pts/\\d+) (\\d+) (\\d+)$`);
      const found = (await run(`echo ${tag} $(tty) $(stty size)`, pattern)).match(pattern);
      const { cols, rows } = await readTerminal(id);
      ttys[id] = found[1];
      sizes[id] = `${found[2]} ${found[3]}`;
      assert.equal(sizes[id], `${rows} ${cols}`, 'the server has the size the terminal shows');
    }
    // The panes are the same size, and so are the terminals: the first of the page too.
    assert.deepEqual(Object.values(sizes), Array(3).fill(sizes[ids[0]]), 'the terminal sizes of the three tabs');
    // A line longer than the terminal is wide, in the first tab; then it goes to the background.
    const [first, second, third] = ids;
    await withStore(driver, 'session', 'store.setActive(arguments[0])', first);
    await clickTerminal();
    await run(`printf '%s\\n' ${longLine}`, /^L+$/);
    const shown = await readTerminal(first);
    await countResizes(first);
    await countResizes(second);

    await withStore(driver, 'session', 'store.setActive(arguments[0])', third);
    await clickTerminal();
    await sleep(SETTLE_MS);
    // Read on the server from the front tab: the background ptys keep their rows and columns.
    const probe = `size-probe-${Date.now() % 100000}`;
    const report = await run(`echo ${probe} $(stty -F ${ttys[first]} size) / $(stty -F ${ttys[second]} size)`, new RegExp(`^${probe} `));
    assert.equal(report, `${probe} ${sizes[first]} / ${sizes[second]}`, 'the sizes of the background ptys on the server');
    assert.deepEqual(
      [(await readTerminal(first)).resizes, (await readTerminal(second)).resizes],
      [[], []],
      'a background terminal was resized',
    );

    // Back in front at the same window size: the same size, the same rows, the long line where it was.
    await withStore(driver, 'session', 'store.setActive(arguments[0])', first);
    await sleep(SETTLE_MS);
    const back = await readTerminal(first);
    assert.deepEqual(back.resizes, [], 'the first tab was resized on its way back');
    assert.deepEqual(back.lines, shown.lines, 'the first tab was re-wrapped');

    // The window changes size while the first tab is in the background: it keeps its old size
    // there, and fits once when it is shown again.
    await withStore(driver, 'session', 'store.setActive(arguments[0])', third);
    await countResizes(first);
    xdo('windowsize', '--sync', win, 900, 620);
    // The page and the front tab have the new size, and keep it over three looks: the web view can
    // take its width and its height in separate steps.
    let looks = [];
    await waitFor('the front tab to fit', async () => {
      const { cols, rows } = await readTerminal(third);
      const viewport = await driver.executeScript('return [innerWidth, innerHeight]');
      looks = [...looks, `${viewport} ${cols}x${rows}`].slice(-3);
      await sleep(200);
      return viewport[0] === 900 && looks.length === 3 && new Set(looks).size === 1;
    }, 10_000);
    assert.deepEqual((await readTerminal(first)).resizes, [], 'a background terminal followed the window');
    await withStore(driver, 'session', 'store.setActive(arguments[0])', first);
    const refit = await waitFor('the first tab to fit', async () => {
      const now = await readTerminal(first);
      return now.cols === (await readTerminal(third)).cols && now.rows === (await readTerminal(third)).rows ? now : null;
    }, 5000);
    await sleep(SETTLE_MS);
    assert.deepEqual((await readTerminal(first)).resizes, [`${refit.cols}x${refit.rows}`], 'the first tab fits once when shown again');
    await clickTerminal();
    const again = `size-again-${Date.now() % 100000}`;
    await run(`echo ${again} $(stty size)`, `${again} ${refit.rows} ${refit.cols}`);
    keepScreenshot('keys-background-tab-back');
    xdo('windowsize', '--sync', win, 1100, 760);
  });
});
