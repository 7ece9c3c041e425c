// The real window when its page goes: after loads of the page each event reaches each live
// listener once, and a killed web process (as the kernel's out-of-memory killer ends it) leaves no
// dead window: the page comes back in a new web process, answers commands, says once what
// happened, and the session of the old page has ended on the server.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  attachApp,
  invoke,
  keepScreenshot,
  openApp,
  openServerTab,
  openTerminalTab,
  quitApp,
  sshdFixture,
  startAttachableApp,
  startDriver,
  stopDriver,
} from './lib.mjs';

const PAGE_BACK_WITHIN_MS = 10_000;

const childrenOf = (pid) =>
  fs
    .readdirSync(`/proc/${pid}/task`)
    .flatMap((task) => fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim().split(/\s+/))
    .filter(Boolean)
    .map(Number);
const commOf = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};

// The application's window on the display (another test's may be open beside it).
const windowOf = (pid) =>
  execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' }).split('\n').filter(Boolean)[0];

const webProcessesOf = (app) => childrenOf(app).filter((p) => commOf(p).startsWith('WebKitWebProces'));

// The connections the fixture's sshd serves: one process of its own each, a child of its listener.
function connectionsTo(fixture) {
  const listener = execFileSync('pgrep', ['-f', `sshd -f ${fixture.dir}/sshd_config`], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean)
    .map(Number)[0];
  return childrenOf(listener).length;
}

async function pageReady(driver) {
  await driver.wait(
    () => driver.executeScript('return document.readyState === "complete" && !!window.__PELORN_IPC__').catch(() => false),
    PAGE_BACK_WITHIN_MS,
    'the page did not load',
  );
}

describe('loads of the page', () => {
  let webdriver;
  let driver;

  before(async () => {
    webdriver = await startDriver();
    driver = await openApp(webdriver.url);
  });
  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
  });

  test('after two loads of the page, one event is heard once', async () => {
    const event = 'e2e://once';
    // Each load listens with the same callback id, as a page's start-up does with its own: the
    // backend must not keep an old document's listener that the new document's callback answers.
    const listen = () =>
      driver.executeAsyncScript(function (event, done) {
        const ipc = window.__PELORN_IPC__;
        window.__heard = [];
        const fn = (e) => window.__heard.push(e.payload);
        let id;
        while ((id = ipc.transformCallback(fn)) < 500) ipc.unregisterCallback(id);
        ipc.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id }).then(
          () => done(id),
          (e) => done(String(e)),
        );
      }, event);
    const ids = [await listen()];
    for (let load = 0; load < 2; load++) {
      await driver.navigate().refresh();
      await pageReady(driver);
      ids.push(await listen());
    }
    assert.deepEqual(ids, [500, 500, 500]);
    const emitted = await invoke(driver, 'plugin:event|emit', { event, payload: 'one' });
    assert.equal(emitted.ok, true, emitted.error);
    await driver.wait(() => driver.executeScript('return window.__heard.length > 0'), 5_000, 'the event never came');
    await sleep(500);
    assert.deepEqual(await driver.executeScript('return window.__heard'), ['one']);
  });

});

describe('a killed web process', () => {
  test('a killed web process: the page is back, answers, says so once, and the old session has ended', async () => {
    const fixture = sshdFixture();
    // The driver drops its session when the page's web process ends, and would end a browser it
    // had started: this application is started here, and sessions attach to it.
    const { app, webdriver: attached } = await startAttachableApp();
    let page;
    try {
      page = await attachApp(attached.url);
      const connectionsBefore = connectionsTo(fixture);
      const session = await openTerminalTab(page, { name: 'reload-fixture', ...fixture });
      assert.ok(connectionsTo(fixture) > connectionsBefore, 'the session is a connection to the server');

      keepScreenshot('page-reload-before-kill', windowOf(app.pid));
      const [killed] = webProcessesOf(app.pid);
      assert.ok(killed, 'no web process');
      const killedAt = Date.now();
      process.kill(killed, 'SIGKILL');
      await page.quit().catch(() => {}); // the driver has dropped that session already

      // The same window, a new web process, the page loaded again and answering.
      page = await attachApp(attached.url, PAGE_BACK_WITHIN_MS);
      const answer = await invoke(page, 'get_platform_info', {});
      const backAfterMs = Date.now() - killedAt;
      assert.deepEqual(answer.value, { os: 'linux', arch: 'x86_64' });
      assert.ok(backAfterMs < PAGE_BACK_WITHIN_MS, `back after ${backAfterMs} ms`);
      assert.equal(app.exitCode, null, 'the application lives on');
      const now = webProcessesOf(app.pid);
      assert.ok(now.length > 0 && !now.includes(killed), `web processes ${now}`);

      // Said once, with what ended.
      const notices = () =>
        page.executeScript(
          `return [...document.querySelectorAll('.el-message')].map((m) => m.textContent.trim()).filter((t) => t.includes('loaded again'))`,
        );
      await page.wait(async () => (await notices()).length > 0, 5_000, 'the page did not say what happened');
      await sleep(1000);
      assert.deepEqual(await notices(), [
        'The window stopped unexpectedly and was loaded again. Its 1 open session(s) were closed.',
      ]);
      keepScreenshot('page-reload-after-kill', windowOf(app.pid));

      // The old page's session ended cleanly, on the backend and on the server.
      const write = await invoke(page, 'ssh_write', { sessionId: session, data: [10] });
      assert.deepEqual(write, { ok: false, error: `session not found: ${session}`, errorType: 'string' });
      await page.wait(async () => connectionsTo(fixture) === connectionsBefore, 10_000, 'the connection to the server did not end');
      assert.equal(await page.executeScript('return document.querySelectorAll("[data-tab-key]").length'), 0);

      // Ending again soon after, the page is loaded again after a pause, and says so once more.
      const [again] = webProcessesOf(app.pid);
      const againAt = Date.now();
      process.kill(again, 'SIGKILL');
      await page.quit().catch(() => {});
      page = await attachApp(attached.url, PAGE_BACK_WITHIN_MS);
      assert.ok(Date.now() - againAt >= 900, `loaded again after ${Date.now() - againAt} ms, without a pause`);
      await page.wait(async () => (await notices()).length > 0, 5_000, 'the page did not say what happened');
      await sleep(1000);
      assert.deepEqual(await notices(), ['The window stopped unexpectedly and was loaded again.']);
    } finally {
      await quitApp(page);
      await stopDriver(attached);
      if (app.exitCode === null) app.kill('SIGKILL');
    }
  });
});

// The fixture user's files are made as that user would own them, so the server can change them.
function ownByUser(file, user) {
  if (process.getuid() !== 0) return;
  const uid = Number(execFileSync('id', ['-u', user], { encoding: 'utf8' }));
  const gid = Number(execFileSync('id', ['-g', user], { encoding: 'utf8' }));
  fs.chownSync(file, uid, gid);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// A file larger than any test waits for: sparse, so it is read fast.
function endlessFile(file) {
  fs.writeFileSync(file, '');
  fs.truncateSync(file, 4 * 2 ** 30);
  return file;
}

// The page's own bridge in `page`: listens as the page's stores do, keeping what comes in the page
// for heard() (the byte count of terminal output, any other payload as it is); calls a command and
// answers its value.
const listenIn = (page, event) =>
  page.executeAsyncScript(function (event, done) {
    const ipc = window.__PELORN_IPC__;
    window.__heard = window.__heard || {};
    window.__heard[event] = [];
    const id = ipc.transformCallback((e) => window.__heard[event].push(Array.isArray(e.payload) ? e.payload.length : e.payload));
    ipc.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id }).then(
      () => done(true),
      (e) => done(String(e)),
    );
  }, event);
const heardIn = (page, event) => page.executeScript((event) => (window.__heard && window.__heard[event]) || [], event);
async function callIn(page, cmd, args) {
  const answer = await invoke(page, cmd, args);
  assert.equal(answer.ok, true, `${cmd}: ${answer.error}`);
  return answer.value;
}

// Work that keeps the page's events flowing when it goes: a session with an upload, a download
// and a forward with clients sending and receiving all the time, each one listened to.
class BusyWork {
  static async start() {
    const work = new BusyWork();
    work.fixture = sshdFixture();
    work.echo = net.createServer((socket) => socket.pipe(socket).on('error', () => {}));
    await new Promise((resolve) => work.echo.listen(0, '127.0.0.1', resolve));
    work.traffic = [];
    return work;
  }

  async prepare(page) {
    this.server = await callIn(page, 'server_create', {
      input: { name: 'busy', host: '127.0.0.1', port: Number(this.fixture.port), username: this.fixture.user, authType: 'key', keyPath: this.fixture.keyPath },
    });
    const first = await callIn(page, 'ssh_connect', { serverId: this.server.id, cols: 80, rows: 24 });
    await callIn(page, 'sftp_open', { sessionId: first });
    this.folder = path.join(await callIn(page, 'sftp_canonicalize', { sessionId: first, path: '.' }), `e2e-busy-${process.pid}`);
    await callIn(page, 'ssh_disconnect', { sessionId: first });
    fs.mkdirSync(this.folder);
    ownByUser(this.folder, this.fixture.user);
    ownByUser(endlessFile(path.join(this.folder, 'endless')), this.fixture.user);
  }

  async run(page) {
    const session = await callIn(page, 'ssh_connect', { serverId: this.server.id, cols: 80, rows: 24 });
    await callIn(page, 'sftp_open', { sessionId: session });
    const upload = await callIn(page, 'sftp_upload', {
      sessionId: session,
      localPath: endlessFile(path.join(process.env.HOME, 'endless')),
      remotePath: path.join(this.folder, 'up'),
    });
    const download = await callIn(page, 'sftp_download', {
      sessionId: session,
      remotePath: path.join(this.folder, 'endless'),
      localPath: path.join(process.env.HOME, 'down'),
    });
    const localPort = await freePort();
    await callIn(page, 'port_forward_start', {
      sessionId: session,
      forwardId: 'busy',
      localHost: '127.0.0.1',
      localPort,
      remoteHost: '127.0.0.1',
      remotePort: this.echo.address().port,
    });
    for (let i = 0; i < 4; i++) {
      const socket = net.connect(localPort, '127.0.0.1');
      socket.on('error', () => {});
      socket.on('data', () => {});
      const chunk = Buffer.alloc(64 * 1024, 120);
      const pump = () => {
        while (!socket.destroyed && socket.write(chunk));
      };
      socket.on('connect', pump).on('drain', pump);
      this.traffic.push(socket);
    }
    assert.equal(await listenIn(page, `sftp://progress/${upload}`), true);
    assert.equal(await listenIn(page, `sftp://progress/${download}`), true);
    assert.equal(await listenIn(page, `ssh://data/${session}`), true);
    await page.wait(
      async () => (await heardIn(page, `sftp://progress/${upload}`)).length * 32 * 1024 >= 30 * 2 ** 20,
      20_000,
      'the upload to pass 30 MiB',
    );
  }

  // A new session's first output and a new upload's progress reach the page.
  async heardBy(page, what) {
    const session = await callIn(page, 'ssh_connect', { serverId: this.server.id, cols: 80, rows: 24 });
    assert.equal(await listenIn(page, `ssh://data/${session}`), true);
    await page.wait(async () => (await heardIn(page, `ssh://data/${session}`)).length > 0, 10_000, `${what}: the new session's output`);
    await callIn(page, 'sftp_open', { sessionId: session });
    const small = path.join(process.env.HOME, 'small');
    fs.writeFileSync(small, 'x'.repeat(200_000));
    const transfer = await callIn(page, 'sftp_upload', { sessionId: session, localPath: small, remotePath: path.join(this.folder, 'small') });
    assert.equal(await listenIn(page, `sftp://progress/${transfer}`), true);
    await page.wait(
      async () => (await heardIn(page, `sftp://progress/${transfer}`)).some((p) => p.done === true),
      10_000,
      `${what}: the new upload's progress`,
    );
    await callIn(page, 'ssh_disconnect', { sessionId: session });
  }

  stop() {
    for (const socket of this.traffic) socket.destroy();
    this.echo.close();
    if (this.folder) fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

describe('the page going while work runs', () => {
  test('after reloads during an upload, a download and a forward under traffic, the new page hears what it starts', async () => {
    const webdriver = await startDriver();
    const work = await BusyWork.start();
    let driver;
    try {
      driver = await openApp(webdriver.url);
      await work.prepare(driver);
      await work.heardBy(driver, 'before any reload');
      for (let round = 0; round < 3; round++) {
        await work.run(driver);
        await sleep(round * 150);
        await driver.navigate().refresh();
        await pageReady(driver);
        await work.heardBy(driver, `after reload ${round + 1}`);
      }
      // A terminal tab opened from the sidebar, as a person does, shows its shell's first prompt.
      await driver.wait(() => driver.executeScript(`return !!document.querySelector('[data-server-id="${work.server.id}"]')`), 20_000);
      await openServerTab(driver, work.server.id);
      keepScreenshot('page-reload-busy-new-tab');
    } finally {
      work.stop();
      await quitApp(driver);
      await stopDriver(webdriver);
    }
  });

  test('after its web process is killed during an upload, a download and a forward under traffic, the new page hears what it starts', async () => {
    const { app, webdriver } = await startAttachableApp();
    const work = await BusyWork.start();
    let page;
    try {
      page = await attachApp(webdriver.url);
      await work.prepare(page);
      for (let round = 0; round < 2; round++) {
        await work.run(page);
        const [killed] = webProcessesOf(app.pid);
        process.kill(killed, 'SIGKILL');
        await page.quit().catch(() => {}); // the driver has dropped that session already
        page = await attachApp(webdriver.url, PAGE_BACK_WITHIN_MS + round * 2000);
        await work.heardBy(page, `after kill ${round + 1}`);
      }
    } finally {
      work.stop();
      await quitApp(page);
      await stopDriver(webdriver);
      if (app.exitCode === null) app.kill('SIGKILL');
    }
  });
});
