// The terminal as a user meets it, judged by what the window shows (the X server's pixels and the
// page's element boxes), against the private sshd (PELORN_SSHD_DIR, the CTest fixture `sshd`):
// output reaches the screen without a key press and a full-screen program leaves no picture
// behind; Linux copy and paste; moving between tabs and the AI panel act while the terminal has
// the focus and other keys reach the shell unchanged; no editing menu on a right-click; the terminal fits its
// pane after every size change.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { By, Key } from 'selenium-webdriver';

import {
  appWindowId,
  capturePage,
  captureWindow,
  assertNoCredentialDialog,
  inkCount,
  invoke,
  keepPageScreenshot,
  keepScreenshot,
  openApp,
  pageArea,
  quitApp,
  sshdFixture,
  startDriver,
  stopDriver,
  withStore,
} from './lib.mjs';

process.env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent';
process.env.NO_AT_BRIDGE = '1';

const WAIT_MS = 20_000;
// Output is on the screen within a frame or two; this leaves room for a loaded machine.
const PAINT_MS = 500;


const clipboard = (...args) =>
  spawnSync('xclip', ['-selection', 'clipboard', ...args], { encoding: 'utf8', timeout: 5000 }).stdout;
const setClipboard = (text) =>
  spawnSync('xclip', ['-selection', 'clipboard', '-i'], { input: text, timeout: 5000 });
// Real key presses through the X server, as a keyboard makes them (the window has the focus).
const press = (...keys) => execFileSync('xdotool', ['key', '--clearmodifiers', ...keys]);

const fixture = sshdFixture();
// The window under test: one without compositing, then one with it.
let webdriver;
let driver;
let serverId;

// The active pane's widget: its screen text, size, cursor and where its rows are drawn.
const screen = () =>
  driver.executeScript(function () {
    const pane = [...document.querySelectorAll('.pn-terminal-pane')].find((p) => p.offsetParent !== null);
    const container = pane.querySelector('[data-testid="terminal-container"]');
    const term = container.pelornTerminal;
    const buffer = term.buffer.active;
    const lines = [];
    for (let i = 0; i < term.rows; i++) lines.push(buffer.getLine(buffer.viewportY + i)?.translateToString(true) ?? '');
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.left, y: r.top, width: r.width, height: r.height };
    };
    const style = getComputedStyle(container);
    return {
      session: pane.dataset.session,
      lines,
      rows: term.rows,
      cols: term.cols,
      cursorY: buffer.cursorY,
      alternate: buffer.type === 'alternate',
      renderer: container.dataset.renderer,
      background: term.options.theme.background,
      rowsBox: box(container.querySelector('.xterm-screen')),
      room: { height: container.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom) },
      viewport: { width: innerWidth, height: innerHeight },
    };
  });

async function waitFor(what, check, timeout = WAIT_MS) {
  let last;
  await driver.wait(async () => (last = await check()), timeout, what).catch((err) => {
    keepScreenshot(`terminal-failed-${what.replace(/\W+/g, '-')}`);
    throw err;
  });
  return last;
}

const type = async (...keys) => (await driver.findElement(By.css('.pn-terminal-pane:not([style*="none"]) .xterm-helper-textarea'))).sendKeys(...keys);
const focusTerminal = () =>
  driver.executeScript(`[...document.querySelectorAll('.pn-terminal-pane')].find((p) => p.offsetParent).querySelector('[data-testid="terminal-container"]').pelornTerminal.focus()`);

// One row of the terminal (or its first columns) as the screen shows it: how many of its pixels
// are not background.
function rowInk(shot, s, row, cols = s.cols) {
  const height = s.rowsBox.height / s.rows;
  const width = (s.rowsBox.width / s.cols) * cols;
  const area = pageArea(shot, s.viewport, { x: s.rowsBox.x, y: s.rowsBox.y + row * height, width, height });
  const bg = s.background.match(/[0-9a-f]{2}/gi).map((h) => parseInt(h, 16));
  return inkCount(area, bg);
}

async function openSession() {
  const before = await withStore(driver, 'session', 'return store.tabs.length');
  await withStore(driver, 'session', 'store.connect(arguments[0], "fixture", 80, 24)', serverId);
  return waitFor('a live shell', async () => {
    const tabs = await withStore(driver, 'session', 'return store.tabs.map((t) => t.sessionId)');
    const id = tabs.at(-1);
    if (tabs.length <= before || id.startsWith('connecting-')) return null;
    const s = await screen().catch(() => null);
    return s && s.session === id && s.lines.some((l) => l.includes('$')) ? id : null;
  });
}

// Runs a command line and waits until the shell has printed a line that matches after it.
async function run(command, match) {
  await type(command, Key.ENTER);
  return waitFor(`output of ${command}`, async () => {
    const s = await screen();
    const at = s.lines.findLastIndex((l) => l.includes(command));
    return at >= 0 && s.lines.slice(at + 1).some((l) => match.test(l)) ? s : null;
  });
}

// Clears the screen and waits until only the prompt is left on it.
async function clear() {
  await type('clear', Key.ENTER);
  await waitFor('a clear screen', async () => {
    const s = await screen();
    return s.cursorY === 0 && s.lines[0].includes('$') && s.lines.slice(1).every((l) => l === '');
  });
}

function selectLine(text) {
  return driver.executeScript(function (text) {
    const term = [...document.querySelectorAll('.pn-terminal-pane')].find((p) => p.offsetParent).querySelector('[data-testid="terminal-container"]').pelornTerminal;
    const buffer = term.buffer.active;
    for (let i = buffer.viewportY + term.rows - 1; i >= 0; i--)
      if (buffer.getLine(i).translateToString(true) === text) return term.select(0, i, text.length);
  }, text);
}

// Starts the window (with `env`), a catalogued server for the fixture and a live shell on it.
async function start(env = process.env) {
  webdriver = await startDriver(env);
  driver = await openApp(webdriver.url);
  await assertNoCredentialDialog(driver);
  execFileSync('xdotool', ['windowsize', '--sync', appWindowId(), '1100', '760']);
  const created = await invoke(driver, 'server_create', {
    input: { name: 'fixture', host: '127.0.0.1', port: Number(fixture.port), username: fixture.user, authType: 'key', keyPath: fixture.keyPath },
  });
  serverId = created.value.id;
  await withStore(driver, 'server', 'return store.fetchAll()');
  await openSession();
  // Nothing else on the page may repaint while the screen is judged (a tooltip, a hover).
  await driver.actions().move({ x: 700, y: 500 }).perform();
}

async function stop() {
  await quitApp(driver);
  await stopDriver(webdriver);
}

// What reaches the screen: output that came without a key press, and the end of a full-screen
// program; `picture` takes the picture to judge and keeps one for a person.
function paintTests(picture) {
  test('output that comes without a key press is on the screen at once', async () => {
    await clear();
    await type('sleep 1; echo done-$((6*7))', Key.ENTER);
    const s = await waitFor('the late output', async () => {
      const now = await screen();
      return now.lines.some((l) => l === 'done-42') && now.lines.at(now.cursorY).includes('$') ? now : null;
    });
    await sleep(PAINT_MS);
    const shot = await picture.take();
    // The output and, after it, the prompt's first columns: the last things that arrived.
    assert.ok(rowInk(shot, s, s.lines.indexOf('done-42')) > 20, `"done-42" is in the terminal (${s.renderer} renderer) but not on the screen`);
    assert.ok(rowInk(shot, s, s.cursorY, 8) > 0, `the prompt after "done-42" is not on the screen`);
  });

  test('a full-screen program leaves no picture behind when it ends', async () => {
    await clear();
    await type('vim', Key.ENTER);
    const open = await waitFor('vim', async () => {
      const s = await screen();
      return s.alternate && s.lines.filter((l) => l.startsWith('~')).length > 5 ? s : null;
    });
    await sleep(PAINT_MS);
    assert.ok(rowInk(await picture.take(), open, open.rows - 3) > 0, 'vim is not on the screen');
    await type(':q', Key.ENTER);
    const closed = await waitFor('the shell again', async () => {
      const s = await screen();
      return !s.alternate && s.lines[s.cursorY].includes('$') ? s : null;
    });
    await sleep(PAINT_MS);
    const shot = await picture.take();
    await picture.keep('terminal-after-vim');
    // The new prompt is drawn (its first columns, away from the cursor), and vim's rows are gone.
    assert.ok(rowInk(shot, closed, closed.cursorY, 8) > 0, 'the prompt after vim is not on the screen');
    for (let row = closed.cursorY + 1; row < closed.rows; row++)
      assert.equal(rowInk(shot, closed, row), 0, `row ${row} still shows vim's picture`);
  });
}

describe('the terminal as the user sees it, without compositing', () => {
  before(() => start());
  after(stop);

  paintTests({ take: async () => captureWindow(), keep: async (name) => keepScreenshot(name) });

  test('Ctrl+C interrupts and leaves the clipboard; Ctrl+Shift+C copies text; Ctrl+Shift+V pastes as typed', async () => {
    setClipboard('kept');
    await type('sleep 30', Key.ENTER);
    await sleep(300);
    press('ctrl+c');
    await waitFor('the interrupted sleep', async () => {
      const s = await screen();
      const at = s.lines.findLastIndex((l) => l.includes('sleep 30'));
      return at >= 0 && s.lines[at + 1] === '^C' && s.lines[s.cursorY].includes('$');
    });
    assert.equal(clipboard('-o'), 'kept');

    await run('echo copy-$((40+2))', /^copy-42$/);
    await selectLine('copy-42');
    press('ctrl+shift+c');
    await waitFor('the copied selection', async () => clipboard('-o') === 'copy-42', 5000);
    assert.deepEqual(
      clipboard('-o', '-t', 'TARGETS').split('\n').filter((t) => /image|html|uri/i.test(t)),
      [],
      'only text goes to the clipboard',
    );
    setClipboard('kept');
    await selectLine('copy-42');
    press('ctrl+c');
    await waitFor('^C at the prompt', async () => {
      const now = await screen();
      return now.lines[now.cursorY - 1].endsWith('$ ^C') && now.lines[now.cursorY].includes('$');
    });
    assert.equal(clipboard('-o'), 'kept', 'Ctrl+C with a selection still belongs to the shell');

    // Bracketed paste, as the shell asks for it: cat -v shows the markers around the pasted text.
    await run(`printf '\\e[?2004h'; cat -v`, /^$/);
    setClipboard('pasted text');
    press('ctrl+shift+v');
    await type(Key.ENTER);
    await waitFor('the pasted text', async () => (await screen()).lines.some((l) => l === '^[[200~pasted text^[[201~'));
    press('ctrl+d');
  });

  test('a right-click shows no editing menu of the web view', async () => {
    const s = await screen();
    const win = appWindowId();
    // Where the menu would open: at the pointer, in an empty part of the terminal.
    const x = Math.round(s.rowsBox.x + s.rowsBox.width / 2);
    const y = Math.round(s.rowsBox.y + s.rowsBox.height / 2) + (captureWindow(win).height - s.viewport.height);
    const region = () =>
      execFileSync('import', ['-window', 'root', '-crop', `220x200+${x + 5}+${y + 5}`, '-depth', '8', 'rgb:-'], { maxBuffer: 1 << 24 });
    const before = region();
    execFileSync('xdotool', ['mousemove', '--window', win, String(x), String(y), 'click', '3']);
    await sleep(800);
    const shown = region();
    execFileSync('import', ['-window', 'root', path.join(new URL('./screenshots/', import.meta.url).pathname, 'terminal-right-click.png')]);
    let changed = 0;
    for (let i = 0; i < before.length; i += 3) if (Math.abs(before[i] - shown[i]) > 24) changed++;
    assert.equal(changed, 0, 'something opened at the pointer on a right-click');
  });

  test('the terminal fits its pane after every size change, with vim open', async () => {
    await clear();
    await type('vim', Key.ENTER);
    await waitFor('vim', async () => (await screen()).alternate);
    const win = appWindowId();
    const sizes = [
      [900, 560],
      [1180, 800],
    ];
    for (let round = 0; round < 10; round++) {
      const [w, h] = sizes[round % 2];
      execFileSync('xdotool', ['windowsize', '--sync', win, String(w), String(h)]);
      // The page has the new size, and the terminal as many rows as the pane holds, twice running.
      let last = '';
      const fitted = await waitFor(`the fit at ${w}x${h}`, async () => {
        const s = await screen();
        const fits = Math.floor(s.room.height / (s.rowsBox.height / s.rows));
        const state = `${s.viewport.width} ${s.viewport.height} ${s.rows} ${s.cols}`;
        const settled = s.viewport.width === w && s.rows === fits && state === last;
        last = state;
        return settled ? s : null;
      }, 5000);
      // The pseudo-terminal on the server has the same size.
      await type(':echo trim(system("stty size </dev/tty"))', Key.ENTER);
      let seen;
      const shown = await waitFor(`stty size at ${w}x${h}`, async () => {
        const s = (seen = await screen());
        // vim's command line: the answer, then its ruler further right.
        return s.lines.at(-1).split(/\s{2,}/)[0] === `${fitted.rows} ${fitted.cols}` ? s : null;
      }, 5000).catch((err) => {
        throw new Error(`${err.message}: the terminal is ${fitted.rows} ${fitted.cols}, vim says "${seen.lines.at(-1).trim()}"`);
      });
      // Every row lies inside the pane, and the last one (vim's command line) is on the screen.
      assert.ok(shown.rowsBox.height <= shown.room.height, `rows run past the pane at ${w}x${h}`);
      await sleep(PAINT_MS);
      assert.ok(rowInk(captureWindow(), shown, shown.rows - 1) > 0, `the last row is not on the screen at ${w}x${h}`);
    }
    keepScreenshot('terminal-fitted');
    await type(':q', Key.ENTER);
  });

  test('tab switching and the AI panel act while the terminal has the focus; other keys reach the shell unchanged', async () => {
    const second = await openSession();
    const tabs = await withStore(driver, 'session', 'return store.tabs.map((t) => t.sessionId)');
    const active = () => withStore(driver, 'session', 'return store.activeSessionId');
    const visible = (selector) =>
      driver.executeScript((s) => [...document.querySelectorAll(s)].some((el) => el.offsetParent !== null), selector);
    const cases = [
      { keys: 'ctrl+Tab', check: async () => (await active()) === tabs[0] },
      { keys: 'ctrl+shift+Tab', check: async () => (await active()) === second },
      { keys: 'ctrl+1', check: async () => (await active()) === tabs[0] },
      { keys: 'ctrl+2', check: async () => (await active()) === second },
      { keys: 'ctrl+shift+i', check: () => visible('[data-region="ai-panel"]') },
      { keys: 'ctrl+shift+i', check: async () => !(await visible('[data-region="ai-panel"]')) },
    ];
    for (const c of cases) {
      await focusTerminal();
      press(c.keys);
      await waitFor(`${c.keys} with the terminal focused`, c.check, 5000);
    }

    await focusTerminal();
    await run('cat -v', /^$/);
    press('ctrl+a', 'ctrl+b', 'ctrl+f', 'alt+x', 'Return');
    await waitFor('the keys as the shell got them', async () => (await screen()).lines.includes('^A^B^F^[x'));
    press('ctrl+d');
  });
});

// With compositing on (the mode of most desktops) the terminal draws with the GPU renderer.
describe('the terminal as the user sees it, with compositing', () => {
  before(async () => {
    await start({ ...process.env, PELORN_COMPOSITING: 'on' });
  });
  after(stop);

  test('the GPU renderer draws the terminal', async () => {
    assert.equal((await screen()).renderer, 'webgl');
  });

  paintTests({ take: () => capturePage(driver), keep: (name) => keepPageScreenshot(driver, `${name}-composited`) });
});
