// The update check and download in the real window, against stand-ins on 127.0.0.1: a release
// feed and an installer host (tests/fixtures/http_standin.py) and a desktop file manager on the
// test's session bus (PELORN_FILE_MANAGER_STANDIN). The status bar offers the newer release, the
// dialog upgrades with progress, the verified installer is saved in the Downloads folder of the
// user's XDG configuration and shown in its folder, and the application keeps running.
// Screenshots of the window are kept under tests/e2e/screenshots/.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { By } from 'selenium-webdriver';

import { HttpStandIn, invoke, keepScreenshot, openApp, quitApp, startDriver, stopDriver } from './lib.mjs';

const WAIT_MS = 20_000;
const ASSET = 'Pelorn_0.5.0_amd64.AppImage';
const PIECES = 8;
const PIECE = 'x'.repeat(128 * 1024);
const INSTALLER = PIECE.repeat(PIECES);


describe('update check and download', () => {
  const downloads = path.join(process.env.HOME, 'Downloads');
  const shownLog = path.join(process.env.HOME, 'file-manager.log');
  let feed;
  let host;
  let fileManager;
  let webdriver;
  let driver;

  const byTestId = (id) => driver.findElement(By.css(`[data-testid="${id}"]`));
  const textOf = (id) =>
    driver.executeScript((id) => document.querySelector(`[data-testid="${id}"]`)?.textContent.trim() ?? null, id);

  before(async () => {
    fs.mkdirSync(downloads, { recursive: true });
    fs.mkdirSync(process.env.XDG_CONFIG_HOME, { recursive: true });
    fs.writeFileSync(path.join(process.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');

    assert.ok(process.env.PELORN_FILE_MANAGER_STANDIN, 'PELORN_FILE_MANAGER_STANDIN is not set (ctest -R e2e_update)');
    fileManager = spawn(process.env.PELORN_FILE_MANAGER_STANDIN, [shownLog], { stdio: ['pipe', 'pipe', 'inherit'] });
    const ready = readline.createInterface({ input: fileManager.stdout })[Symbol.asyncIterator]();
    assert.equal((await ready.next()).value, 'ready');

    host = await HttpStandIn.start();
    feed = await HttpStandIn.start();
    // One answer serves the preflight and the request: WebKit asks first because of the headers.
    await feed.command({
      cmd: 'default',
      answer: {
        headers: {
          'Access-Control-Allow-Origin': '*',
          'Access-Control-Allow-Methods': 'GET',
          'Access-Control-Allow-Headers': 'accept, user-agent',
        },
        json: {
          tag_name: 'v0.5.0',
          body: 'Faster terminal\n<b>not markup</b>',
          html_url: 'https://example.invalid/releases/v0.5.0',
          published_at: '2026-01-02T03:04:05Z',
          assets: [
            { name: 'Pelorn_0.5.0_arm64.AppImage', browser_download_url: host.url('/arm64'), size: 1 },
            {
              name: ASSET,
              browser_download_url: host.url(`/download/${ASSET}`),
              size: INSTALLER.length,
              digest: `sha256:${createHash('sha256').update(INSTALLER).digest('hex')}`,
            },
          ],
        },
      },
    });
    process.env.PELORN_UPDATE_FEED_URL = feed.url('/repos/pelorn/pelorn/releases/latest');

    webdriver = await startDriver();
    driver = await openApp(webdriver.url);
  });
  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
    feed?.stop();
    host?.stop();
    fileManager?.stdin.end();
  });

  test('the start-up check finds the release and the status bar offers it', async () => {
    await driver.wait(async () => (await textOf('status-update')) !== null, WAIT_MS, 'no update link');
    assert.equal(await textOf('status-update'), '⬆ New version available');
    const { requests } = await feed.command({ cmd: 'requests' });
    const get = requests.find((r) => r.method === 'GET');
    assert.ok(get, `no GET among ${requests.map((r) => r.method)}`);
    const header = (name) => get.headers.find(([n]) => n.toLowerCase() === name)?.[1];
    assert.equal(header('accept'), 'application/vnd.github.v3+json');
  });

  test('the dialog upgrades with progress; the verified installer is saved and shown', async () => {
    await byTestId('status-update').click();
    await driver.wait(async () => (await textOf('update-upgrade')) !== null, WAIT_MS, 'no upgrade button');
    assert.equal(await textOf('update-upgrade'), 'Upgrade 1.0 MB');
    assert.equal(await textOf('update-latest-version'), 'v0.5.0');
    assert.equal(await textOf('update-notes'), 'Faster terminal\n<b>not markup</b>');
    await sleep(500); // the kit's transitions
    keepScreenshot('update-available');

    await host.command({ cmd: 'answer', answers: [{ pieces: Array(PIECES).fill(PIECE), pause: 0.4 }] });
    await byTestId('update-upgrade').click();
    const percent = await driver.wait(
      async () => {
        const text = await textOf('update-progress');
        const value = text && Number.parseInt(text, 10);
        return value > 0 && value < 100 ? value : null;
      },
      WAIT_MS,
      'no progress shown',
    );
    assert.ok(percent > 0 && percent < 100);
    await sleep(500); // the kit's transitions
    keepScreenshot('update-downloading');

    const saved = path.join(downloads, ASSET);
    await driver.wait(async () => (await textOf('update-saved')) !== null, WAIT_MS, 'the download did not finish');
    assert.equal(await textOf('update-saved'), `Installer saved to ${saved}. Install it, then restart Pelorn.`);
    await sleep(500); // the kit's transitions
    keepScreenshot('update-saved');
    assert.equal(fs.readFileSync(saved, 'utf8'), INSTALLER);
    assert.deepEqual(fs.readdirSync(downloads), [ASSET]);
    assert.equal(fs.readFileSync(shownLog, 'utf8'), `ShowItems file://${saved}\n`);

    const { requests } = await host.command({ cmd: 'requests' });
    assert.deepEqual(
      requests.map((r) => [r.method, r.path]),
      [['GET', `/download/${ASSET}`]],
    );
    // Still running and answering.
    assert.deepEqual((await invoke(driver, 'get_platform_info')).value, { os: 'linux', arch: 'x86_64' });
  });

  test('a failed download answers why and leaves nothing', async () => {
    await host.command({ cmd: 'answer', answers: [{ status: 404 }] });
    const r = await invoke(driver, 'download_update', { url: host.url('/gone'), filename: 'gone.deb' });
    assert.equal(r.error, 'Download failed: HTTP 404 Not Found');
    assert.deepEqual(fs.readdirSync(downloads), [ASSET]);
  });
});
