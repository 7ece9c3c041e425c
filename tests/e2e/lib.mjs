// Shared pieces of the end-to-end tests: a WebKitWebDriver of our own on a free port, a session
// whose "browser" is the Pelorn binary (run.sh names it in PELORN_BINARY), and a call helper that
// goes through the page's own bridge client exactly as the page does.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { Builder, By, Capabilities } from 'selenium-webdriver';

const DRIVER_START_TIMEOUT_MS = 10_000;
const PAGE_READY_TIMEOUT_MS = 20_000;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForDriver(url, child) {
  const deadline = Date.now() + DRIVER_START_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    try {
      const res = await fetch(`${url}/status`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  throw new Error('WebKitWebDriver did not start listening');
}

// The application inherits the driver's environment: `env` replaces it (to start the window with
// WebKit's compositing on, for example). `args` go to the driver as well.
export async function startDriver(env = process.env, args = []) {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1', ...args], {
    stdio: ['ignore', 'ignore', 'inherit'],
    env,
  });
  const url = `http://127.0.0.1:${port}`;
  await waitForDriver(url, child);
  return { url, child };
}

// Starts the application under automation and waits until its page has the bridge client and
// has finished loading.
export async function openApp(driverUrl) {
  const binary = process.env.PELORN_BINARY;
  if (!binary) throw new Error('PELORN_BINARY is not set (run the tests through run.sh)');
  const caps = new Capabilities();
  // WebKitWebDriver only accepts a session when this equals the name the application reports.
  caps.set('browserName', 'pelorn');
  // With args given, the driver adds nothing of its own to the command line.
  caps.set('webkitgtk:browserOptions', { binary, args: ['--automation'] });
  const driver = await new Builder().usingServer(driverUrl).withCapabilities(caps).build();
  await driver.wait(
    () => driver.executeScript('return document.readyState === "complete" && !!window.__PELORN_IPC__'),
    PAGE_READY_TIMEOUT_MS,
    'the page did not finish loading',
  );
  return driver;
}

// The application started by the test itself, under automation, with WebKit's remote inspector
// on a free loopback port, and a driver that attaches to it (--target) instead of starting one:
// such an application outlives a session the driver drops (as it does when the page's web process
// ends). {app, webdriver}; attachApp opens a session on it. `ownGroup` starts it in a process group
// of its own, as a terminal starts a command, so that a signal can reach it and its children alone.
export async function startAttachableApp({ ownGroup = false } = {}) {
  const inspectorPort = await freePort();
  const app = spawn(process.env.PELORN_BINARY, ['--automation'], {
    stdio: ['ignore', 'ignore', 'inherit'],
    env: { ...process.env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` },
    detached: ownGroup,
  });
  const webdriver = await startDriver(process.env, [`--target=127.0.0.1:${inspectorPort}`]);
  return { app, webdriver };
}

export async function attachApp(driverUrl, timeout = PAGE_READY_TIMEOUT_MS) {
  const caps = new Capabilities();
  caps.set('browserName', 'pelorn');
  const deadline = Date.now() + timeout;
  let driver;
  for (;;) {
    try {
      driver = await new Builder().usingServer(driverUrl).withCapabilities(caps).build();
      break;
    } catch (err) {
      // The application's inspector is not listening yet, or still ending the last session.
      if (Date.now() > deadline) throw err;
      await sleep(200);
    }
  }
  await driver.wait(
    () => driver.executeScript('return document.readyState === "complete" && !!window.__PELORN_IPC__').catch(() => false),
    Math.max(deadline - Date.now(), 1000),
    'the page did not finish loading',
  );
  return driver;
}

// One bridge call from inside the page: {ok: true, value, text} with `text` the reply's JSON text
// as the page parsed it (key order kept), or {ok: false, error} with the rejection as it arrived.
export function invoke(driver, cmd, args = {}) {
  return driver.executeAsyncScript(
    function (cmd, args, done) {
      window.__PELORN_IPC__.invoke(cmd, args).then(
        (value) => done({ ok: true, value, text: JSON.stringify(value) }),
        (error) => done({ ok: false, error, errorType: typeof error }),
      );
    },
    cmd,
    args,
  );
}

export async function quitApp(driver) {
  if (driver) await driver.quit().catch(() => {});
}

export async function stopDriver(driver) {
  if (!driver || driver.child.exitCode !== null) return;
  const exited = new Promise((resolve) => driver.child.once('exit', resolve));
  driver.child.kill('SIGTERM');
  await Promise.race([exited, sleep(3000)]);
  if (driver.child.exitCode === null) driver.child.kill('SIGKILL');
}

// ---- what the window shows ---------------------------------------------------------------------
// The X server's own pixels, not a page rendering: a view that failed to repaint shows its stale
// picture here, as it does to the user. (WebDriver's capture renders the page anew, and hangs with
// compositing off.)

// The application's top-level window on the display.
export function appWindowId() {
  const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Pelorn$'], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean);
  if (ids.length === 0) throw new Error('the application window is not on the display');
  return ids[0];
}

// "P6\n<width> <height>\n255\n" then the pixels: {width, height, rgb} (three bytes a pixel).
function parsePpm(ppm) {
  const header = ppm.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  if (!header) throw new Error('unexpected capture format');
  return { width: Number(header[1]), height: Number(header[2]), rgb: ppm.subarray(header[0].length) };
}

// The window's pixels as {width, height, rgb}, rows top down.
export function captureWindow(id = appWindowId()) {
  return parsePpm(execFileSync('import', ['-window', id, '-depth', '8', 'ppm:-'], { maxBuffer: 64 << 20 }));
}

// The page as WebKit composes it for WebDriver, with every layer (a GPU canvas too). With
// compositing on under Xvfb WebKit hands the window no frames, so this is what can be judged there.
export async function capturePage(driver) {
  const png = Buffer.from(await driver.takeScreenshot(), 'base64');
  return parsePpm(execFileSync('convert', ['png:-', '-depth', '8', 'ppm:-'], { input: png, maxBuffer: 64 << 20 }));
}

// The part of a capture that a page rectangle (CSS pixels of the view) covers. The web view fills
// the window below the native menu bar, so the page's origin sits that far down (none in a capture
// of the page alone).
export function pageArea(shot, viewport, rect) {
  const top = shot.height - viewport.height;
  const x0 = Math.max(0, Math.round(rect.x));
  const y0 = Math.max(0, Math.round(rect.y + top));
  const x1 = Math.min(shot.width, Math.round(rect.x + rect.width));
  const y1 = Math.min(shot.height, Math.round(rect.y + top + rect.height));
  return {
    width: x1 - x0,
    height: y1 - y0,
    pixel(x, y) {
      const at = ((y0 + y) * shot.width + x0 + x) * 3;
      return [shot.rgb[at], shot.rgb[at + 1], shot.rgb[at + 2]];
    },
  };
}

// How many pixels of an area differ from a colour ([r, g, b]) by more than a little.
export function inkCount(area, background, tolerance = 24) {
  let n = 0;
  for (let y = 0; y < area.height; y++)
    for (let x = 0; x < area.width; x++) {
      const p = area.pixel(x, y);
      if (Math.abs(p[0] - background[0]) + Math.abs(p[1] - background[1]) + Math.abs(p[2] - background[2]) > tolerance) n++;
    }
  return n;
}

function screenshotFile(name) {
  const dir = new URL('./screenshots/', import.meta.url).pathname;
  fs.mkdirSync(dir, { recursive: true });
  return `${dir}${name}.png`;
}

// Keeps a capture of the window as a PNG under tests/e2e/screenshots/ (git-ignored) for a person to
// look at.
export function keepScreenshot(name, id = appWindowId()) {
  execFileSync('import', ['-window', id, screenshotFile(name)]);
}

// The same for the page as WebKit composes it for WebDriver.
export async function keepPageScreenshot(driver, name) {
  fs.writeFileSync(screenshotFile(name), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

// Waits until `check` answers something true and returns it; when it gives up, `capture` keeps a
// screenshot named after `what` of what the window showed then.
export async function waitOrCapture(driver, what, check, timeout, capture) {
  let last;
  try {
    await driver.wait(async () => {
      try {
        return !!(last = await check());
      } catch (err) {
        // An element the check looked at went away while it looked (a panel closing), or is not
        // there yet (a form still opening on a loaded machine): the state it waits for is not
        // there yet, so look again.
        if (err.name === 'StaleElementReferenceError' || err.name === 'NoSuchElementError') return false;
        throw err;
      }
    }, timeout, what);
  } catch (err) {
    await capture(`failed-${what.replace(/\W+/g, '-')}`);
    throw err;
  }
  return last;
}

// The text of the page's message (a toast) that says `part`, once one does; a screenshot named
// `name` when none comes.
export function waitForMessage(driver, part, name, timeout = PAGE_READY_TIMEOUT_MS) {
  const message = () =>
    driver.executeScript(
      (part) => [...document.querySelectorAll('.el-message')].map((m) => m.textContent.trim()).find((t) => t.includes(part)),
      part,
    );
  return waitOrCapture(driver, `the message saying "${part}"`, message, timeout, () => keepScreenshot(`${name}-missing`));
}

function standsStill(driver, element) {
  return driver.executeAsyncScript(function (el, done) {
    const where = () => JSON.stringify(el.getBoundingClientRect());
    const first = where();
    requestAnimationFrame(() => requestAnimationFrame(() => done(el.isConnected && where() === first)));
  }, element);
}

// A click that waits out the component kit's fading overlays and opening animations (up to 5 s).
export async function clickWhenReady(driver, css, capture) {
  const deadline = Date.now() + 5_000;
  const retry = ['ElementClickInterceptedError', 'ElementNotInteractableError', 'NoSuchElementError'];
  for (;;) {
    try {
      const element = await driver.findElement(By.css(css));
      // The driver scrolls only as far as the window needs; an element low in a scrolling column
      // of a dialog (the settings tabs) may stay under the column's edge. Bring it in first.
      await driver.executeScript((el) => el.scrollIntoView({ block: 'center', inline: 'nearest' }), element);
      // A dialog still scaling in moves its rows between the moment WebDriver reads where the
      // element is and the moment it clicks there, so the click lands beside it. Click only once
      // the element has stood still for two frames.
      if (!(await standsStill(driver, element))) {
        if (Date.now() > deadline) throw new Error(`${css} kept moving`);
        continue;
      }
      await element.click();
      return;
    } catch (err) {
      if (!retry.includes(err.name) || Date.now() > deadline) {
        await capture(`failed-click-${css.replace(/\W+/g, '-')}`);
        throw err;
      }
      await sleep(150);
    }
  }
}

// Runs a script against one of the page's stores (by its id), as `store` in `body`.
export function withStore(driver, id, body, ...args) {
  return driver.executeScript(
    `const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get(${JSON.stringify(id)});\n${body}`,
    ...args,
  );
}

// ---- a session bus of a test's own ---------------------------------------------------------------

// The first line `stream` gives.
export function firstLine(stream) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: stream });
    lines.once('line', (line) => {
      resolve(line);
      lines.close();
    });
    lines.once('close', () => reject(new Error('closed before a line')));
  });
}

// A session bus with nothing on it, its socket in `dir`, for a Secret Service the test starts
// there: {bus (the dbus-daemon), env (this process's with the bus as the session bus)}.
export async function privateSessionBus(dir) {
  const config = path.join(dir, 'bus.conf');
  fs.writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`,
  );
  const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const address = await firstLine(bus.stdout);
  return { bus, env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address } };
}

// With no session bus (as most tests run) there is no credential store: nothing to verify, so no
// credential dialog opens at start-up (the security card and the saves say what that means). The
// backend holds what it sends at start-up for the first listener: a listener of our own hears it if
// the page has not listened yet, and if the page has, its dialog is on screen by the time we look.
export async function assertNoCredentialDialog(driver) {
  const callback = await driver.executeScript(function () {
    window.__credentialEvents = [];
    return window.__PELORN_IPC__.transformCallback((e) => window.__credentialEvents.push(e.payload));
  });
  const listened = await invoke(driver, 'plugin:event|listen', {
    event: 'keychain://verification_required',
    target: { kind: 'Any' },
    handler: callback,
  });
  if (!listened.ok) throw new Error(`listening to the credential event: ${listened.error}`);
  await sleep(1000);
  const seen = await driver.executeScript(() => ({
    events: window.__credentialEvents,
    dialog: document.querySelector('[data-testid="keychain-message"]')?.textContent ?? null,
  }));
  if (seen.events.length > 0 || seen.dialog !== null)
    throw new Error(`a credential dialog at start-up without a store: ${JSON.stringify(seen)}`);
}

// ---- a terminal tab on a catalogued server ---------------------------------------------------------

// The private sshd whose folder PELORN_SSHD_DIR names (the CTest fixture `sshd`, or a benchmark's
// own): its folder, port (as text), key-only login user and that user's key file, and the user who
// logs in with a password and that password.
export function sshdFixture() {
  const dir = process.env.PELORN_SSHD_DIR;
  if (!dir) throw new Error('PELORN_SSHD_DIR is not set: this needs the sshd fixture (run it through ctest or its run.sh)');
  const values = Object.fromEntries(
    fs
      .readFileSync(path.join(dir, 'fixture.env'), 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]),
  );
  return {
    dir,
    port: values.port,
    user: values.key_user,
    keyPath: path.join(dir, 'keys', 'ed25519_openssh'),
    pwUser: values.pw_user,
    pwPass: values.pw_pass,
  };
}

// The terminal widget of a session's pane, found the way the end-to-end tests read the screen.
export const TERMINAL_OF = `(id) => document.querySelector('.pn-terminal-pane[data-session="' + id + '"] [data-testid="terminal-container"]')?.pelornTerminal`;

// Catalogues a server that logs in with a key file, reloads the page so its tree shows it, and
// opens it the way a person does (a double-click); answers the new tab's session id once its
// shell's prompt is on screen.
export async function openTerminalTab(driver, { name, port, user, keyPath }) {
  const created = await invoke(driver, 'server_create', {
    input: { name, host: '127.0.0.1', port: Number(port), username: user, authType: 'key', keyPath },
  });
  if (!created.ok) throw new Error(`server_create: ${created.error}`);
  await driver.navigate().refresh();
  await driver.wait(() => driver.executeScript('return document.readyState === "complete" && !!window.__PELORN_IPC__'), 20_000);
  const row = `[data-server-id="${created.value.id}"]`;
  await driver.wait(() => driver.executeScript(`return !!document.querySelector('${row}')`), 20_000, 'the server in the tree');
  await sleep(500);
  return openServerTab(driver, created.value.id);
}

// Opens one more tab on a server already in the tree (a double-click on its row, which opens a new
// tab each time); answers the new tab's session id once it is connected and its shell's prompt is
// on screen.
export async function openServerTab(driver, serverId) {
  const open = await driver.executeScript(`return [...document.querySelectorAll('[data-tab-key]')].map((t) => t.dataset.session)`);
  await driver.actions().doubleClick(await driver.findElement({ css: `[data-server-id="${serverId}"]` })).perform();
  const sessionId = await driver.wait(async () => {
    const id = await driver.executeScript(
      `const tab = document.querySelector('[data-tab-key].pn-tab-active');
       const dot = tab && tab.querySelector('[data-testid="tab-dot"]');
       return dot && dot.dataset.status === 'connected' && !arguments[0].includes(tab.dataset.session) ? tab.dataset.session : null`,
      open,
    );
    return id || null;
  }, 20_000, 'the session to connect');
  await driver.wait(
    () =>
      driver.executeScript(
        `const term = (${TERMINAL_OF})(arguments[0]);
         if (!term) return false;
         const b = term.buffer.active;
         return (b.getLine(b.baseY + b.cursorY)?.translateToString(true) ?? '').includes('$');`,
        sessionId,
      ),
    20_000,
    'the shell prompt',
  );
  return sessionId;
}

// The last `count` lines of a session's terminal buffer (scrollback included), right-trimmed.
export function lastTerminalLines(driver, sessionId, count) {
  return driver.executeScript(
    `const term = (${TERMINAL_OF})(arguments[0]);
     const b = term.buffer.active;
     const lines = [];
     for (let i = Math.max(0, b.length - arguments[1]); i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
     return lines;`,
    sessionId,
    count,
  );
}

// The stand-in HTTP peer of tests/fixtures/http_standin.py on 127.0.0.1, told what to answer and
// asked what it saw, one JSON line each way (the script documents its answers).
export class HttpStandIn {
  static async start() {
    const peer = new HttpStandIn();
    const script = path.resolve(import.meta.dirname, '../fixtures/http_standin.py');
    peer.child = spawn('python3', [script], { stdio: ['pipe', 'pipe', 'inherit'] });
    peer.lines = readline.createInterface({ input: peer.child.stdout })[Symbol.asyncIterator]();
    peer.port = JSON.parse((await peer.lines.next()).value).port;
    return peer;
  }
  url(p) {
    return `http://127.0.0.1:${this.port}${p}`;
  }
  async command(c) {
    this.child.stdin.write(`${JSON.stringify(c)}\n`);
    return JSON.parse((await this.lines.next()).value);
  }
  stop() {
    this.child.stdin.end();
  }
}

// Clicks the element whose own text is exactly `text`, inside `scope` (a CSS selector).
export function clickText(driver, scope, text) {
  return driver.executeScript(
    function (scope, text) {
      const hit = [...document.querySelectorAll(`${scope} *`)].find(
        (el) => el.children.length === 0 && el.textContent.trim() === text && el.offsetParent !== null,
      );
      if (!hit) return false;
      hit.click();
      return true;
    },
    scope,
    text,
  );
}

// ---- the local engine ------------------------------------------------------------------------------

// Stores a "local" provider for `model` as the default one; answers its id. The page shows it once
// it loads again.
export async function addLocalProvider(driver, model) {
  const added = await invoke(driver, 'ai_provider_add', {
    input: {
      name: 'Local AI', providerType: 'local', apiKey: null, apiBaseUrl: null, model,
      maxTokens: 2048, temperature: 0.7, isDefault: true,
    },
  });
  if (!added.ok) throw new Error(`ai_provider_add: ${added.error}`);
  return added.value.id;
}

// From now on every text the chat card's engine step line shows is kept, in order: some last only
// a moment. engineSteps answers them.
export function watchEngineSteps(driver) {
  return driver.executeScript(function () {
    window.__stepLines = [];
    new MutationObserver(() => {
      const line = document.querySelector('[data-testid="engine-step"]')?.textContent.trim();
      if (line && line !== window.__stepLines.at(-1)) window.__stepLines.push(line);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

export const engineSteps = (driver) => driver.executeScript('return window.__stepLines');
