// The SFTP panel in the real window against the private sshd (PELORN_SSHD_DIR, the CTest fixture
// `sshd`): opened from the tab strip on a live session, the server's folders browsed and edited
// through the remote pane's menu, a download through the desktop's save dialog, rows dragged
// between the panes and files dragged in from another program (PELORN_FILE_DRAG_SOURCE) with real
// mouse drags through the X server, the transfers list, and closing the tab or quitting (the
// window's close button, the menu, exit_app, the signals that end a program) during an upload,
// which leaves no SFTP session and nothing on the server behind; a quit takes the window off the
// screen before the session has ended, and a second signal then ends it at once. What reached the
// server is checked on its disk.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { By, Key } from 'selenium-webdriver';

import {
  appWindowId,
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
  waitOrCapture,
  withStore,
} from './lib.mjs';

process.env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent';
process.env.NO_AT_BRIDGE = '1';

const WAIT_MS = 20_000;

const xdo = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8', timeout: 10_000 }).trim();
const clipboard = () => spawnSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8', timeout: 5000 }).stdout;

function windowsTitled(title) {
  try {
    return xdo('search', '--onlyvisible', '--name', `^${title}$`).split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

function geometry(id) {
  const values = Object.fromEntries(
    xdo('getwindowgeometry', '--shell', id)
      .split('\n')
      .map((line) => line.split('='))
      .map(([k, v]) => [k, Number(v)]),
  );
  return { x: values.X, y: values.Y, width: values.WIDTH, height: values.HEIGHT };
}

// The fixture user's files are made as that user would own them, so the server can change them.
function ownByUser(file, user) {
  if (process.getuid() !== 0) return;
  const uid = Number(execFileSync('id', ['-u', user], { encoding: 'utf8' }));
  const gid = Number(execFileSync('id', ['-g', user], { encoding: 'utf8' }));
  fs.chownSync(file, uid, gid);
}

// A local file larger than any test waits for: sparse, so it is read fast.
function endlessSource() {
  const file = path.join(process.env.HOME, 'endless');
  fs.writeFileSync(file, '');
  fs.truncateSync(file, 4 * 2 ** 30);
  return file;
}

// Whether an upload's temporary file in the folder has bytes in it.
function temporaryFileGrows(folder) {
  return fs.readdirSync(folder).some((name) => name.startsWith('.pelorn-') && fs.statSync(path.join(folder, name)).size > 0);
}

describe('the SFTP panel', () => {
  const fixture = sshdFixture();
  const localHome = process.env.HOME;
  let webdriver;
  let driver;
  let sessionId;
  let remoteHome;
  let remoteDir; // the folder of this run in the fixture user's home
  let group;

  const remotePath = () => withStore(driver, 'sftp', 'return store.currentPath');
  const localPath = () => withStore(driver, 'sftp', 'return store.localCurrentPath');
  const rowNames = (pane) =>
    driver.executeScript(
      (pane) => [...document.querySelectorAll(`[data-testid="${pane}-row"]`)].map((row) => row.dataset.name),
      pane,
    );
  const row = (pane, name) => driver.findElement(By.css(`[data-testid="${pane}-row"][data-name="${name}"]`));

  const waitFor = (what, check, timeout = WAIT_MS) =>
    waitOrCapture(driver, what, check, timeout, (name) => keepScreenshot(`sftp-${name}`));

  const waitForRows = (pane, check, what) =>
    waitFor(what, async () => {
      const names = await rowNames(pane);
      return check(names) ? names : null;
    });

  // The newest toast's text once one says `text`.
  const waitForToast = (text) =>
    waitFor(`the toast "${text}"`, () =>
      driver.executeScript(
        (text) => [...document.querySelectorAll('.el-message')].some((m) => m.textContent.includes(text)),
        text,
      ),
    );

  async function clearToasts() {
    await driver.executeScript(() => document.querySelectorAll('.el-message').forEach((m) => m.remove()));
  }

  // A dialog or message box of the kit that closes fades out over its overlay, which takes every
  // click until it is gone: WebDriver already calls it hidden once it is nearly transparent.
  const overlaysGone = () =>
    waitFor('the closing overlays to go', () =>
      driver.executeScript(() => [...document.querySelectorAll('.el-overlay')].every((o) => getComputedStyle(o).display === 'none')),
    );

  // A menu item of the remote pane's row menu; items under "More" are reached through it.
  async function chooseFromMenu(name, label, { more = false } = {}) {
    await overlaysGone();
    await driver.actions().contextClick(await row('remote', name)).perform();
    const menu = await waitFor('the row menu', async () => (await driver.findElements(By.css('[data-testid="context-menu"]')))[0]);
    let scope = menu;
    if (more) {
      await driver.actions().move({ origin: await menu.findElement(By.xpath(`.//button[.//span[normalize-space(.)="More"]]`)) }).perform();
      scope = await waitFor('the sub-menu', async () => (await driver.findElements(By.css('[data-testid="context-submenu"]')))[0]);
    }
    await (await scope.findElement(By.xpath(`.//button[.//span[normalize-space(.)="${label}"]]`))).click();
  }

  // The kit's prompt and confirm boxes.
  async function answerBox(text) {
    const box = await waitFor('the message box', async () => {
      const found = await driver.findElements(By.css('.el-message-box'));
      return found[0] && (await found[0].isDisplayed()) ? found[0] : null;
    });
    await sleep(300); // its opening animation
    if (text !== undefined) {
      const input = await box.findElement(By.css('input'));
      await input.clear();
      await input.sendKeys(text);
    }
    await (await box.findElement(By.css('.el-message-box__btns .el-button--primary'))).click();
    await waitFor('the message box to close', async () => {
      const found = await driver.findElements(By.css('.el-message-box'));
      return found.length === 0 || !(await found[0].isDisplayed());
    });
  }

  // The screen point at the middle of a page element (the web view sits below the menu bar).
  async function screenPoint(element) {
    const box = await driver.executeScript(
      (el) => {
        const r = el.getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2, inner: window.innerHeight };
      },
      element,
    );
    const win = geometry(appWindowId());
    return { x: Math.round(win.x + box.x), y: Math.round(win.y + win.height - box.inner + box.y) };
  }

  // A real mouse drag through the X server, in small steps as a hand makes it; `during` runs
  // while the pointer is held over the target.
  async function mouseDrag(from, to, during = async () => {}) {
    xdo('mousemove', from.x, from.y);
    await sleep(200);
    xdo('mousedown', 1);
    await sleep(400); // a server row of the sidebar becomes draggable after a short hold
    const steps = 15;
    for (let i = 1; i <= steps; i++) {
      xdo('mousemove', Math.round(from.x + ((to.x - from.x) * i) / steps), Math.round(from.y + ((to.y - from.y) * i) / steps));
      await sleep(60);
    }
    xdo('mousemove', to.x + 3, to.y + 3);
    await sleep(300);
    await during();
    xdo('mouseup', 1);
    await sleep(300);
  }

  const remoteFile = (...parts) => path.join(remoteDir, ...parts);

  before(async () => {
    webdriver = await startDriver();
    driver = await openApp(webdriver.url);
    const made = await invoke(driver, 'group_create', { input: { name: 'Drag target' } });
    assert.equal(made.ok, true, made.error);
    group = made.value;
    sessionId = await openTerminalTab(driver, { name: 'sftp-fixture', ...fixture });
  });

  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
  });

  test('opens from the tab strip on the home folder, beside the local home folder', async () => {
    await withStore(driver, 'settings', 'store.theme = arguments[0]', 'dark');
    fs.writeFileSync(path.join(localHome, 'local-upload.txt'), 'from the local pane\n');
    await driver.findElement(By.css('[data-testid="tab-sftp"]')).click();
    await waitFor('the panel', async () => (await driver.findElements(By.css('[data-testid="sftp-panel"]'))).length > 0);
    remoteHome = await waitFor('the start folder', async () => (await withStore(driver, 'sftp', 'return store.sessionId')) && remotePath());
    remoteDir = path.join(remoteHome, `e2e-sftp-${process.pid}`);
    // The folder of this run, made on the server's disk behind the panel's back.
    fs.mkdirSync(path.join(remoteDir, 'docs'), { recursive: true });
    fs.writeFileSync(remoteFile('hello.txt'), 'hello, world\n');
    fs.writeFileSync(remoteFile('docs', 'readme.md'), '# readme\n');
    for (const made of [remoteDir, remoteFile('docs'), remoteFile('hello.txt'), remoteFile('docs', 'readme.md')])
      ownByUser(made, fixture.user);

    await driver.findElement(By.css('[data-testid="remote-refresh"]')).click();
    await waitForRows('remote', (names) => names.includes(path.basename(remoteDir)), 'the run folder listed');
    assert.equal(await localPath(), localHome);
    await waitForRows('local', (names) => names.includes('local-upload.txt'), 'the local home folder listed');
    keepScreenshot('sftp-panel-dark');
  });

  test('enters a folder by double-click, goes up, follows a crumb and a typed path', async () => {
    await driver.actions().doubleClick(await row('remote', path.basename(remoteDir))).perform();
    await waitForRows('remote', (names) => names.join() === 'docs,hello.txt', 'the run folder, folders first');
    assert.equal(await remotePath(), remoteDir);
    await driver.actions().doubleClick(await row('remote', 'docs')).perform();
    await waitForRows('remote', (names) => names.join() === 'readme.md', 'docs');

    await driver.findElement(By.css('[data-testid="remote-up"]')).click();
    await waitFor('up to the run folder', async () => (await remotePath()) === remoteDir);

    const firstSegment = remoteHome.split('/').filter(Boolean)[0];
    const crumb = await driver.findElement(By.xpath(`//*[@data-testid="remote-crumb"][normalize-space(.)="${firstSegment}"]`));
    await crumb.click();
    await waitFor('the crumb folder', async () => (await remotePath()) === `/${firstSegment}`);

    // A click beside the crumbs edits the path; doubled slashes are taken as one.
    await driver.executeScript(() => {
      const crumbs = document.querySelector('[data-testid="remote-crumbs"]');
      crumbs.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    });
    const input = await waitFor('the path box', async () => (await driver.findElements(By.css('[data-testid="remote-path-input"]')))[0]);
    await input.clear();
    await input.sendKeys(remoteDir.replace(/\//g, '//'), Key.ENTER);
    await waitFor('the typed folder', async () => (await remotePath()) === remoteDir);
    await waitForRows('remote', (names) => names.join() === 'docs,hello.txt', 'the typed folder listed');
  });

  test('makes a folder and a file, renames and deletes after the confirmation', async () => {
    await driver.findElement(By.css('[data-testid="remote-new-folder"]')).click();
    await answerBox('made by the pane');
    await waitForRows('remote', (names) => names.includes('made by the pane'), 'the new folder');
    assert.ok(fs.statSync(remoteFile('made by the pane')).isDirectory());

    await chooseFromMenu('hello.txt', 'New File', { more: true });
    await answerBox('empty.txt');
    await waitForToast('File created');
    await waitForRows('remote', (names) => names.includes('empty.txt'), 'the new file');
    assert.equal(fs.readFileSync(remoteFile('empty.txt'), 'utf8'), '');

    await chooseFromMenu('empty.txt', 'Rename');
    const box = await waitFor('the rename box', async () => (await driver.findElements(By.css('[data-testid="remote-rename"]')))[0]);
    await box.clear();
    await box.sendKeys('renamed.txt', Key.ENTER);
    await waitForToast('Renamed');
    await waitForRows('remote', (names) => names.includes('renamed.txt') && !names.includes('empty.txt'), 'the renamed file');
    assert.ok(fs.existsSync(remoteFile('renamed.txt')));

    await chooseFromMenu('renamed.txt', 'Delete');
    await waitFor('the question', () =>
      driver.executeScript(() => document.querySelector('.el-message-box')?.textContent.includes('Delete renamed.txt?')),
    );
    await answerBox();
    await waitForToast('Deleted');
    await waitForRows('remote', (names) => !names.includes('renamed.txt'), 'the deleted file gone');
    assert.equal(fs.existsSync(remoteFile('renamed.txt')), false);
  });

  test('copies and pastes a file, cuts and pastes another', async () => {
    await chooseFromMenu('hello.txt', 'Copy');
    await waitForToast('Copied');
    await driver.actions().doubleClick(await row('remote', 'docs')).perform();
    await waitForRows('remote', (names) => names.join() === 'readme.md', 'docs');
    await chooseFromMenu('readme.md', 'Paste');
    await waitForToast('Pasted');
    await waitForRows('remote', (names) => names.join() === 'hello.txt,readme.md', 'the pasted copy');
    assert.equal(fs.readFileSync(remoteFile('docs', 'hello.txt'), 'utf8'), 'hello, world\n');
    assert.ok(fs.existsSync(remoteFile('hello.txt')), 'a copy leaves the source');

    await chooseFromMenu('readme.md', 'Cut');
    await waitForToast('Cut');
    await driver.findElement(By.css('[data-testid="remote-up"]')).click();
    await waitFor('up to the run folder', async () => (await remotePath()) === remoteDir);
    await chooseFromMenu('hello.txt', 'Paste');
    await waitForToast('Pasted');
    await waitForRows('remote', (names) => names.includes('readme.md'), 'the moved file');
    assert.equal(fs.existsSync(remoteFile('docs', 'readme.md')), false, 'a cut moves');
    assert.equal(fs.readFileSync(remoteFile('readme.md'), 'utf8'), '# readme\n');
  });

  test('shows a file\'s info and copies its path', async () => {
    await chooseFromMenu('hello.txt', 'File Info', { more: true });
    const info = await waitFor('the info dialog', async () => {
      const found = await driver.findElements(By.css('[data-testid="file-info"]'));
      return found[0] && (await found[0].isDisplayed()) ? found[0] : null;
    });
    await sleep(300);
    const text = await info.getText();
    for (const part of ['hello.txt', 'File', '13 B', 'rw-r--r--', 'Symbolic Link'])
      assert.ok(text.includes(part), `"${part}" in ${JSON.stringify(text)}`);
    keepScreenshot('sftp-file-info-dark');
    await driver.findElement(By.css('[data-testid="file-info-close"]')).click();

    await chooseFromMenu('hello.txt', 'Copy Path', { more: true });
    await waitForToast('Path copied to clipboard');
    assert.equal(clipboard(), remoteFile('hello.txt'));
  });

  test('downloads through the save dialog into a completed row', async () => {
    const target = path.join(localHome, 'saved hello.txt');
    await clearToasts();
    await chooseFromMenu('hello.txt', 'Download');
    const dialog = await waitFor('the save dialog', async () => windowsTitled('Download')[0]);
    xdo('windowfocus', '--sync', dialog);
    await sleep(400); // the chooser sets its name field's selection once it is shown
    xdo('key', '--clearmodifiers', 'ctrl+a');
    xdo('type', '--delay', '20', target);
    await sleep(200);
    xdo('key', '--clearmodifiers', 'Return');
    await waitForToast('Download started');
    await waitFor('the downloaded file', () => fs.existsSync(target) && fs.readFileSync(target, 'utf8') === 'hello, world\n');

    await driver.findElement(By.css('[data-testid="sftp-tab-transfers"]')).click();
    await waitFor('the completed row', () =>
      driver.executeScript(
        (name) =>
          [...document.querySelectorAll('[data-testid="transfer-row"]')].some(
            (r) =>
              r.querySelector('[data-testid="transfer-name"]').textContent.trim() === name &&
              r.querySelector('[data-testid="transfer-status"]').textContent.trim() === 'Completed',
          ),
        'hello.txt',
      ),
    );
    assert.equal(await driver.findElements(By.css('[data-testid="sftp-badge"]')).then((b) => b.length), 0);
    keepScreenshot('sftp-transfers-dark');
    await driver.findElement(By.css('[data-testid="sftp-tab-files"]')).click();
    await waitForRows('local', (names) => names.includes('local-upload.txt'), 'the local pane again');
  });

  test('a local row dragged onto the remote pane uploads, a remote row dragged onto the local pane downloads', async () => {
    await clearToasts();
    await mouseDrag(await screenPoint(await row('local', 'local-upload.txt')), await screenPoint(await driver.findElement(By.css('[data-testid="remote-list"]'))));
    await waitForToast('Upload started: local-upload.txt');
    await waitFor('the uploaded file', () =>
      fs.existsSync(remoteFile('local-upload.txt')) && fs.readFileSync(remoteFile('local-upload.txt'), 'utf8') === 'from the local pane\n',
    );
    // The pane follows the upload into the folder it shows, without a Refresh.
    await waitForRows('remote', (names) => names.includes('local-upload.txt') && names.includes('readme.md'), 'the upload in the remote pane');
    await clearToasts();
    await mouseDrag(await screenPoint(await row('remote', 'readme.md')), await screenPoint(await driver.findElement(By.css('[data-testid="local-list"]'))), async () => {
      assert.ok((await driver.findElements(By.css('[data-testid="local-drop"]'))).length > 0, 'the download highlight');
      keepScreenshot('sftp-drag-to-local-dark');
    });
    await waitForToast('Download started');
    const target = path.join(localHome, 'readme.md');
    await waitFor('the downloaded file', () => fs.existsSync(target) && fs.readFileSync(target, 'utf8') === '# readme\n');
    await waitForRows('local', (names) => names.includes('readme.md'), 'the download in the local pane');
  });

  const transferRows = () =>
    driver.executeScript(() =>
      [...document.querySelectorAll('[data-testid="transfer-row"]')].map((r) => ({
        name: r.querySelector('[data-testid="transfer-name"]').textContent.trim(),
        status: r.querySelector('[data-testid="transfer-status"]').textContent.trim(),
        reason: r.querySelector('[data-testid="transfer-error"]')?.textContent.trim() ?? null,
      })),
    );

  test('a local folder dropped on the remote pane is refused with a message and no row', async () => {
    fs.mkdirSync(path.join(localHome, 'a folder'), { recursive: true });
    await driver.findElement(By.css('[data-testid="local-refresh"]')).click();
    await waitForRows('local', (names) => names.includes('a folder'), 'the local folder');
    const rowsBefore = (await withStore(driver, 'sftp', 'return store.transfers.length'));
    await clearToasts();
    await mouseDrag(await screenPoint(await row('local', 'a folder')), await screenPoint(await driver.findElement(By.css('[data-testid="remote-list"]'))));
    await waitForToast(`Upload error: ${path.join(localHome, 'a folder')} is a folder: folders are not transferred`);
    assert.equal(await withStore(driver, 'sftp', 'return store.transfers.length'), rowsBefore, 'no transfer row');
    assert.equal(fs.existsSync(remoteFile('a folder')), false);
  });

  test('a transfer whose events exceed the held size still ends in its row, with its reason', async () => {
    // A 4,000-byte name makes every event of the transfer larger than what is held for a page that
    // subscribes late; the server refuses it, and the row must still end.
    const name = 'n'.repeat(4000);
    await withStore(driver, 'sftp', 'return store.download(arguments[0], arguments[1])', name, path.join(localHome, 'long'));
    await driver.findElement(By.css('[data-testid="sftp-tab-transfers"]')).click();
    const ended = await waitFor('the long row to end', async () =>
      (await transferRows()).find((r) => r.name.startsWith('nnnn') && r.status === 'Error'),
    );
    assert.match(ended.reason, /^SFTP error: /);
    assert.equal(await driver.findElements(By.css('[data-testid="sftp-badge"]')).then((b) => b.length), 0, 'no active transfer');
    keepScreenshot('sftp-failed-row-dark');
    await driver.findElement(By.css('[data-testid="sftp-tab-files"]')).click();
    await waitForRows('local', (names) => names.length > 0, 'the local pane again');
  });

  test('names show acting characters as escapes, and a name that is a path is refused before the dialog', async () => {
    fs.writeFileSync(remoteFile('gpj\u202Eexe.jpg'), 'not a picture');
    ownByUser(remoteFile('gpj\u202Eexe.jpg'), fixture.user);
    await driver.findElement(By.css('[data-testid="remote-refresh"]')).click();
    await waitForRows('remote', (names) => names.includes('gpj\u202Eexe.jpg'), 'the odd name');
    const shown = await driver.executeScript(
      (name) =>
        [...document.querySelectorAll('[data-testid="remote-row"]')]
          .find((r) => r.dataset.name === name)
          .querySelector('[data-testid="remote-name"]')
          .textContent.trim(),
      'gpj\u202Eexe.jpg',
    );
    assert.equal(shown, 'gpj\\u202Eexe.jpg');
    keepScreenshot('sftp-escaped-name-dark');

    // OpenSSH never lists such a name; a hostile server may.
    await withStore(driver, 'sftp', 'store.entries = [...store.entries, { ...store.entries[0], name: arguments[0], isDir: false, size: 1 }]', '../../../tmp/x');
    await clearToasts();
    await chooseFromMenu('../../../tmp/x', 'Download');
    await waitForToast('Error: not a plain file name: ../../../tmp/x');
    await sleep(1000);
    assert.deepEqual(windowsTitled('Download'), [], 'no save dialog');
    await driver.findElement(By.css('[data-testid="remote-refresh"]')).click();
    await waitForRows('remote', (names) => !names.includes('../../../tmp/x'), 'the real listing');
  });

  test('the row menu opened at the right edge lies inside the window and Escape closes it', async () => {
    await overlaysGone();
    const target = await row('remote', 'hello.txt');
    const { width } = await target.getRect();
    await driver.actions().move({ origin: target, x: Math.floor(width / 2) - 3, y: 0 }).contextClick().perform();
    const menu = await waitFor('the row menu', async () => (await driver.findElements(By.css('[data-testid="context-menu"]')))[0]);
    await sleep(100);
    const box = await driver.executeScript((el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: window.innerWidth, height: window.innerHeight };
    }, menu);
    assert.ok(box.left >= 0 && box.right <= box.width && box.top >= 0 && box.bottom <= box.height, JSON.stringify(box));
    keepScreenshot('sftp-menu-right-edge-dark');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor('the menu to close', async () => (await driver.findElements(By.css('[data-testid="context-menu"]'))).length === 0);
  });

  test('files dragged in from another program upload into the remote folder', async () => {
    const dropped = path.join(fs.mkdtempSync(path.join(localHome, 'desk-')), 'from the desk\\a.txt');
    fs.writeFileSync(dropped, 'dropped on the window\n');
    const source = process.env.PELORN_FILE_DRAG_SOURCE;
    assert.ok(source, 'PELORN_FILE_DRAG_SOURCE is not set (run this through ctest)');
    const page = await driver.getCurrentUrl();
    const win = geometry(appWindowId());
    const helper = spawn(source, [win.x + win.width - 160, win.y + win.height - 120, dropped], { stdio: 'inherit' });
    try {
      const id = await waitFor('the drag source window', async () => windowsTitled('pelorn-file-drag-source')[0]);
      const at = geometry(id);
      await clearToasts();
      await mouseDrag(
        { x: at.x + Math.round(at.width / 2), y: at.y + Math.round(at.height / 2) },
        await screenPoint(await driver.findElement(By.css('[data-testid="remote-list"]'))),
        async () => {
          await waitFor('the upload frame', async () => (await driver.findElements(By.css('[data-testid="remote-os-drop"]'))).length > 0);
          keepScreenshot('sftp-desktop-drag-dark');
        },
      );
    } finally {
      helper.kill();
    }
    // "\" is an ordinary character of a Linux name: the whole last segment is the name.
    await waitForToast('Upload started: from the desk\\a.txt');
    await waitFor('the uploaded file', () => fs.existsSync(remoteFile('from the desk\\a.txt')));
    assert.equal(fs.readFileSync(remoteFile('from the desk\\a.txt'), 'utf8'), 'dropped on the window\n');
    assert.equal((await driver.findElements(By.css('[data-testid="remote-os-drop"]'))).length, 0, 'the frame goes');
    assert.equal(await driver.getCurrentUrl(), page, 'the drop opens nothing in the view');
  });

  test('a download the server refuses shows "Error" and leaves the badge', async () => {
    fs.writeFileSync(remoteFile('locked.bin'), 'not for you');
    ownByUser(remoteFile('locked.bin'), fixture.user);
    fs.chmodSync(remoteFile('locked.bin'), 0o000);
    await driver.findElement(By.css('[data-testid="remote-refresh"]')).click();
    await waitForRows('remote', (names) => names.includes('locked.bin'), 'the locked file');
    await clearToasts();
    await mouseDrag(await screenPoint(await row('remote', 'locked.bin')), await screenPoint(await driver.findElement(By.css('[data-testid="local-list"]'))));
    await waitForToast('Download started');

    await driver.findElement(By.css('[data-testid="sftp-tab-transfers"]')).click();
    await waitFor('the failed row', () =>
      driver.executeScript(() =>
        [...document.querySelectorAll('[data-testid="transfer-row"]')].some(
          (r) =>
            r.querySelector('[data-testid="transfer-name"]').textContent.trim() === 'locked.bin' &&
            r.querySelector('[data-testid="transfer-status"]').textContent.trim() === 'Error',
        ),
      ),
    );
    assert.equal((await driver.findElements(By.css('[data-testid="sftp-badge"]'))).length, 0, 'no active transfer');
    await withStore(driver, 'settings', 'store.theme = arguments[0]', 'light');
    await sleep(500);
    keepScreenshot('sftp-transfers-light');
    await driver.findElement(By.css('[data-testid="sftp-tab-files"]')).click();
    await waitForRows('remote', (names) => names.includes('locked.bin'), 'the files again');
    keepScreenshot('sftp-panel-light');

    // "Clear completed" takes the failed row with the finished ones.
    await driver.findElement(By.css('[data-testid="sftp-tab-transfers"]')).click();
    await driver.findElement(By.css('[data-testid="transfers-clear"]')).click();
    await waitForToast('Cleared completed transfers');
    await waitFor('no rows', async () => (await driver.findElements(By.css('[data-testid="transfers-empty"]'))).length > 0);
    await withStore(driver, 'settings', 'store.theme = arguments[0]', 'dark');
  });

  // The window takes only files from other programs: the page's own drags still reach it.
  test('a server dragged onto a group in the sidebar moves into it', async () => {
    const server = async () => (await invoke(driver, 'server_list', {})).value.find((s) => s.name === 'sftp-fixture');
    const item = await driver.findElement(By.css(`[data-server-id="${(await server()).id}"]`));
    const target = await driver.findElement(By.css(`[data-group-id="${group.id}"]`));
    await mouseDrag(await screenPoint(item), await screenPoint(target));
    await waitFor('the server in the group', async () => (await server()).groupId === group.id);
  });

  test('disconnecting with the panel open during an upload leaves no SFTP session on the backend and nothing on the server', async () => {
    assert.equal((await invoke(driver, 'sftp_list_dir', { sessionId, path: '/' })).ok, true);
    const before = fs.readdirSync(remoteDir).sort();
    const contents = fs.readFileSync(remoteFile('hello.txt'), 'utf8');
    const started = await invoke(driver, 'sftp_upload', { sessionId, localPath: endlessSource(), remotePath: remoteFile('hello.txt') });
    assert.equal(started.ok, true, started.error);
    await waitFor('the upload to be under way', () => temporaryFileGrows(remoteDir));
    // The close mark shows while the pointer is over its tab.
    const tab = await driver.findElement(By.css(`[data-tab-key][data-session="${sessionId}"]`));
    await driver.actions().move({ origin: tab }).perform();
    await sleep(300);
    await tab.findElement(By.css('[data-testid="tab-close"]')).click();
    await waitFor('the panel to go', async () => (await driver.findElements(By.css('[data-testid="sftp-panel"]'))).length === 0);
    assert.equal(await withStore(driver, 'sftp', 'return store.sessionId'), null);
    const after = await invoke(driver, 'sftp_list_dir', { sessionId, path: '/' });
    assert.equal(after.ok, false);
    assert.match(after.error, /not found/i);
    await waitFor('the server folder as it was', () => fs.readdirSync(remoteDir).sort().join('/') === before.join('/'));
    assert.equal(fs.readFileSync(remoteFile('hello.txt'), 'utf8'), contents);
    fs.rmSync(remoteDir, { recursive: true, force: true });
  });
});

// The menu's Quit, chosen as a person does: its first title opened with the pointer, then Quit
// (after About and Settings) with the keyboard.
async function quitFromMenu(window) {
  xdo('mousemove', '--window', window, 30, 12, 'click', 1);
  await sleep(300);
  xdo('key', '--delay', 60, 'Down', 'Down', 'Down', 'Return');
}

function visibleWindowsOf(pid) {
  try {
    return xdo('search', '--onlyvisible', '--pid', pid).split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

// The server's process for one connection: the one with a file under `prefix` open.
function processWithOpen(prefix) {
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    let fds;
    try {
      fds = fs.readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue; // gone, or not ours to look at
    }
    for (const fd of fds) {
      try {
        if (fs.readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith(prefix)) return Number(pid);
      } catch {
        // closed meanwhile
      }
    }
  }
  return null;
}

describe('quitting during an upload', () => {
  // A fresh application with an upload under way over its own session, onto a target whose old
  // contents must survive; `quit` ends it, and it ends as `ended` says. Ended as Quit ends it, it has
  // left the server's folder as it was; what is left is cleared afterwards.
  async function duringAnUpload(quit, ended = { code: 0, signal: null }) {
    const fixture = sshdFixture();
    const { app, webdriver } = await startAttachableApp({ ownGroup: true });
    const exited = new Promise((resolve) => app.once('exit', (code, signal) => resolve({ code, signal })));
    let page;
    let folder;
    try {
      page = await attachApp(webdriver.url);
      const sessionId = await openTerminalTab(page, { name: 'quit-fixture', ...fixture });
      assert.equal((await invoke(page, 'sftp_open', { sessionId })).ok, true);
      const home = (await invoke(page, 'sftp_canonicalize', { sessionId, path: '.' })).value;
      folder = path.join(home, `e2e-quit-${process.pid}`);
      fs.mkdirSync(folder);
      ownByUser(folder, fixture.user);
      const target = path.join(folder, 'target');
      fs.writeFileSync(target, 'old contents');
      ownByUser(target, fixture.user);
      const started = await invoke(page, 'sftp_upload', { sessionId, localPath: endlessSource(), remotePath: target });
      assert.equal(started.ok, true, started.error);
      await page.wait(() => temporaryFileGrows(folder), WAIT_MS, 'the upload to be under way');

      await quit({ app, page, folder, exited, window: visibleWindowsOf(app.pid)[0] });
      // It ends its session first, and a server that answers takes it moments.
      assert.deepEqual(await Promise.race([exited, sleep(WAIT_MS).then(() => 'still running')]), ended);
      if (ended.code !== 0) return;
      assert.deepEqual(fs.readdirSync(folder), ['target']);
      assert.equal(fs.readFileSync(target, 'utf8'), 'old contents');
    } finally {
      await quitApp(page);
      await stopDriver(webdriver);
      if (app.exitCode === null) app.kill('SIGKILL');
      if (folder) fs.rmSync(folder, { recursive: true, force: true });
    }
  }

  const ways = [
    // As the window manager asks when its close button is pressed.
    ['closing the window', ({ window }) => execFileSync('python3', [new URL('./tools/close_window.py', import.meta.url).pathname, window])],
    ['Quit in the menu', ({ window }) => quitFromMenu(window)],
    // The process may be gone before its reply reaches the page: the answer is not waited for.
    ['exit_app', ({ page }) => page.executeScript('window.__PELORN_IPC__.invoke("exit_app", {}).catch(() => {})').catch(() => {})],
    // As `kill` and the end of the desktop session end it.
    ['SIGTERM', ({ app }) => app.kill('SIGTERM')],
    // A terminal's Ctrl+C and hang-up reach the process group, the web view's own processes too.
    ...['SIGINT', 'SIGHUP'].map((signal) => [`${signal} to its process group`, ({ app }) => process.kill(-app.pid, signal)]),
  ];
  for (const [label, quit] of ways) {
    test(`${label} ends the upload and leaves the server folder as it was`, () => duringAnUpload(quit));
  }

  // The server's side of the upload's connection stops answering, as a slow link would, while
  // `quit` runs; answering again within the wind-down's few seconds, it takes the upload's file away.
  async function withTheServerStopped(folder, quit) {
    const server = processWithOpen(path.join(folder, '.pelorn-'));
    assert.ok(server, "the server's process for the upload");
    process.kill(server, 'SIGSTOP');
    try {
      await quit();
    } finally {
      process.kill(server, 'SIGCONT');
    }
  }

  async function windowGoesWhileTheProcessWaits(app) {
    const deadline = Date.now() + 3000;
    while (visibleWindowsOf(app.pid).length > 0 && Date.now() < deadline) await sleep(50);
    assert.deepEqual(visibleWindowsOf(app.pid), [], 'the window is still on the screen');
    assert.deepEqual([app.exitCode, app.signalCode], [null, null], 'the process ended without waiting for its session');
  }

  test('Quit in the menu takes the window off the screen at once while a server slow to answer holds the exit', () =>
    duringAnUpload(({ app, folder, window }) =>
      withTheServerStopped(folder, async () => {
        await quitFromMenu(window);
        await windowGoesWhileTheProcessWaits(app);
      }),
    ));

  test('a second SIGTERM while a server slow to answer holds the exit ends the process at once', () =>
    duringAnUpload(
      ({ app, folder, exited }) =>
        withTheServerStopped(folder, async () => {
          app.kill('SIGTERM');
          await windowGoesWhileTheProcessWaits(app);
          const second = Date.now();
          app.kill('SIGTERM');
          await Promise.race([exited, sleep(WAIT_MS)]);
          assert.ok(Date.now() - second < 1000, `it ended ${Date.now() - second} ms after the second signal`);
        }),
      { code: null, signal: 'SIGTERM' },
    ));
});
