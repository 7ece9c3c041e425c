// Shared pieces of the end-to-end tests: a WebKitWebDriver of our own on a free port, a session
// whose "browser" is the Pelorn binary (run.sh names it in PELORN_BINARY), and a call helper that
// goes through the page's own bridge client exactly as the page does.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Builder, Capabilities } from 'selenium-webdriver';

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

export async function startDriver() {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    stdio: ['ignore', 'ignore', 'inherit'],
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

// ---- a terminal tab on a catalogued server ---------------------------------------------------------

// The private sshd whose folder PELORN_SSHD_DIR names (the CTest fixture `sshd`, or a benchmark's
// own): its folder, port (as text), key-only login user and that user's key file.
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
  return { dir, port: values.port, user: values.key_user, keyPath: path.join(dir, 'keys', 'ed25519_openssh') };
}

// The terminal widget of a session's pane, found the way the end-to-end tests read the screen.
export const TERMINAL_OF = `(id) => document.querySelector('.pn-terminal-pane[data-session="' + id + '"] [data-testid="terminal-container"]')?.pelornTerminal`;

// Catalogues a server that logs in with a key file, reloads the page so its tree shows it, and
// opens it the way a person does (a double-click); answers the new tab's session id once its
// shell's prompt is on screen. A credential dialog shown at start-up is closed first.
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
  for (const close of await driver.findElements({ css: '.el-dialog__headerbtn' })) {
    if (await close.isDisplayed()) await close.click().catch(() => {});
  }
  await sleep(400);
  await driver.actions().doubleClick(await driver.findElement({ css: row })).perform();
  const sessionId = await driver.wait(async () => {
    const id = await driver.executeScript(
      `const tab = document.querySelector('[data-tab-key].pn-tab-active');
       const dot = tab && tab.querySelector('[data-testid="tab-dot"]');
       return dot && dot.dataset.status === 'connected' ? tab.dataset.session : null`,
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
