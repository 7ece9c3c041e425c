// The window never shows anything but the application's own page: no frame may navigate
// elsewhere, and web links the user follows go to the desktop's browser instead. The "browser"
// here is a recorder registered as the handler of http links in the run's private XDG folders.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { By } from 'selenium-webdriver';

import { invoke, openApp, quitApp, startDriver, stopDriver } from './lib.mjs';

const ORIGIN = 'pelorn://localhost/';
const SETTLE_MS = 1500;

function installRecordingBrowser() {
  const dataHome = process.env.XDG_DATA_HOME;
  const configHome = process.env.XDG_CONFIG_HOME;
  assert.ok(dataHome && configHome, 'run through run.sh, which gives the run private XDG folders');
  const opened = path.join(dataHome, 'opened-links.txt');
  const recorder = path.join(dataHome, 'record-link.sh');
  fs.writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  fs.mkdirSync(path.join(dataHome, 'applications'), { recursive: true });
  fs.writeFileSync(
    path.join(dataHome, 'applications', 'e2e-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=E2E Browser\nExec=${recorder} %u\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n',
  );
  fs.writeFileSync(
    path.join(configHome, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\nx-scheme-handler/https=e2e-browser.desktop\n',
  );
  return () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
}

describe('navigation', () => {
  let webdriver;
  let driver;
  let server;
  let requests = 0;
  let outside;
  let openedLinks;

  before(async () => {
    openedLinks = installRecordingBrowser();
    server = http.createServer((req, res) => {
      requests++;
      res.end('<html><body>outside</body></html>');
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    outside = `http://127.0.0.1:${server.address().port}/`;
    webdriver = await startDriver();
    driver = await openApp(webdriver.url);
  });
  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
    server?.close();
  });

  async function assertStillOnOwnPage() {
    assert.ok((await driver.getCurrentUrl()).startsWith(ORIGIN));
    const r = await invoke(driver, 'get_platform_info', {});
    assert.equal(r.ok, true, r.error);
  }

  test('no frame may load anything but the application page', async () => {
    // Each of these is refused separately; one getting through is enough to reach the server.
    await driver.executeScript(function (url) {
      const frame = document.createElement('iframe');
      frame.src = url;
      document.body.appendChild(frame);
      window.open(url + 'popup');
      window.location.href = url;
    }, outside);
    await sleep(SETTLE_MS);
    assert.equal(requests, 0, 'a frame reached the outside server');
    assert.deepEqual(openedLinks(), [], 'a script sent the user to the browser');
    await assertStillOnOwnPage();
  });

  test('web links the user follows open in the desktop browser', async () => {
    const links = [`${outside}same-window?a=1&b="2"`, `${outside}new-window`];
    await driver.executeScript(function (links) {
      links.forEach((href, i) => {
        const a = document.createElement('a');
        a.id = `e2e-link-${i}`;
        a.href = href;
        a.textContent = `link ${i}`;
        a.style.cssText = 'position:fixed;left:20px;font-size:24px;z-index:99999;top:' + (100 + 60 * i) + 'px';
        if (i === 1) a.target = '_blank';
        document.body.appendChild(a);
      });
    }, links);
    await driver.findElement(By.id('e2e-link-0')).click();
    await driver.findElement(By.id('e2e-link-1')).click();
    await driver.wait(async () => openedLinks().length === 2, 10_000, 'the browser was not asked to open both links');
    assert.deepEqual(
      openedLinks(),
      links.map((l) => new URL(l).href),
    );
    assert.equal(requests, 0, 'the window itself loaded a link');
    await assertStillOnOwnPage();
  });
});
