// The real window when its page goes: after loads of the page each event reaches each live
// listener once, and a killed web process (as the kernel's out-of-memory killer ends it) leaves no
// dead window: the page comes back in a new web process, answers commands, says once what
// happened, and the session of the old page has ended on the server.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  attachApp,
  invoke,
  keepScreenshot,
  openApp,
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
