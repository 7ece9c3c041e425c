// The connection dialog's key field in the real window, against the private sshd (the CTest
// fixture `sshd`): key files picked with Browse through the desktop's dialog, driven as a user
// drives it (xdotool), a public key pasted as a line, alone, as an authorized_keys line or as a
// certificate, and a path typed with Enter. Whatever got the key into the field, Test Connection
// says what it holds: a PuTTY key how to convert it, a public key or certificate where its private
// key is, a binary Dropbear key (kept by its path, never as mangled text) the command that converts
// that file; and the typed path logs in.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { By, Key } from 'selenium-webdriver';

import {
  clickText,
  clickWhenReady,
  keepScreenshot,
  openApp,
  quitApp,
  sshdFixture,
  startDriver,
  stopDriver,
  waitOrCapture,
} from './lib.mjs';

process.env.NO_AT_BRIDGE = '1';

const WAIT_MS = 20_000;
const DIALOG_TITLE = 'Choose a Private Key File';
const HOME = process.env.HOME;
const KEYS = path.join(HOME, 'keys');
const PUTTY_TEXT =
  'PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: eddsa-key\nPublic-Lines: 2\n' +
  'AAAAC3NzaC1lZDI1NTE5AAAAIE6g\nAAAA\nPrivate-Lines: 1\nAAAAIA==\nPrivate-MAC: 00ff\n';
// Dropbear's own file: the type name and the key's bytes, each as an SSH string, NULs and all.
const DROPBEAR = Buffer.concat([
  Buffer.from([0, 0, 0, 11]),
  Buffer.from('ssh-ed25519'),
  Buffer.from([0, 0, 0, 64]),
  Buffer.alloc(64, 0x2a),
]);

function xdo(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8', timeout: 10_000 }).trim();
}

function windowsTitled(title) {
  try {
    return xdo('search', '--onlyvisible', '--name', `^${title}$`).split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

describe('the key field', () => {
  const fixture = sshdFixture();
  let webdriver;
  let driver;
  let publicLine;
  let certificateLine;

  const capture = (name) => keepScreenshot(name);
  const waitFor = (what, check, timeout = WAIT_MS) => waitOrCapture(driver, what, check, timeout, capture);
  const click = (css) => clickWhenReady(driver, css, capture);
  const keyField = () => driver.findElement(By.css('[data-testid="connect-key"] textarea, textarea[data-testid="connect-key"]'));
  const fieldValue = async () => (await keyField()).getAttribute('value');

  // Browse, then the path typed into the desktop's dialog: the field once it took the pick.
  async function pick(file) {
    const before = await fieldValue();
    await click('[data-testid="connect-browse-key"]');
    let found = [];
    await waitFor('the file dialog', async () => (found = windowsTitled(DIALOG_TITLE)).length > 0, 10_000);
    xdo('windowfocus', '--sync', found[0]);
    await sleep(300);
    xdo('key', '--clearmodifiers', 'ctrl+l');
    await sleep(200);
    xdo('type', '--delay', '20', file);
    await sleep(300);
    xdo('key', '--clearmodifiers', 'Return');
    await waitFor('the dialog to close', async () => windowsTitled(DIALOG_TITLE).length === 0, 10_000);
    return waitFor('the field to take the pick', async () => {
      const now = await fieldValue();
      return now !== before && now;
    });
  }

  // Test Connection's message.
  async function testConnection() {
    await driver.executeScript(() => {
      window.__lastMessage = document.querySelector('[data-testid="connect-message"]')?.textContent.trim() ?? null;
    });
    await click('[data-testid="connect-test"]');
    return waitFor('the test to answer', () =>
      driver.executeScript(() => {
        const button = document.querySelector('[data-testid="connect-test"]');
        const shown = document.querySelector('[data-testid="connect-message"]')?.textContent.trim() ?? null;
        return !button.classList.contains('is-loading') && shown && shown !== window.__lastMessage ? shown : null;
      }),
    );
  }

  async function typeIntoField(text) {
    const field = await keyField();
    await field.click();
    await field.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
    await field.sendKeys(text);
  }

  before(async () => {
    fs.mkdirSync(path.join(HOME, '.ssh'), { recursive: true, mode: 0o700 });
    fs.mkdirSync(KEYS, { recursive: true });
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'picker@test', '-f', path.join(HOME, '.ssh', 'id_ed25519')]);
    publicLine = fs.readFileSync(path.join(HOME, '.ssh', 'id_ed25519.pub'), 'utf8');
    // Signed by a CA of its own, as ssh-keygen names a certificate: beside the key, with -cert.pub.
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(KEYS, 'ca')]);
    execFileSync('ssh-keygen', ['-q', '-s', path.join(KEYS, 'ca'), '-I', 'picker', '-n', fixture.user,
      path.join(HOME, '.ssh', 'id_ed25519.pub')], { stdio: 'ignore' });
    certificateLine = fs.readFileSync(path.join(HOME, '.ssh', 'id_ed25519-cert.pub'), 'utf8');
    fs.writeFileSync(path.join(KEYS, 'server.ppk'), PUTTY_TEXT);
    fs.writeFileSync(path.join(KEYS, 'id_dropbear'), DROPBEAR);
    // A copy elsewhere: its private key is found beside the same key in ~/.ssh.
    fs.writeFileSync(path.join(KEYS, 'copy.pub'), publicLine);

    webdriver = await startDriver();
    driver = await openApp(webdriver.url);
    await click('[data-testid="sidebar-new-connection"]');
    await sleep(400);
    const field = (id) => driver.findElement(By.css(`[data-testid="${id}"]`));
    await (await field('connect-host')).sendKeys('127.0.0.1');
    const port = await driver.findElement(By.css('.pn-connect-modal .el-input-number input'));
    await port.sendKeys(...Array(5).fill(Key.BACK_SPACE), fixture.port, Key.TAB);
    await (await field('connect-username')).sendKeys(...Array(8).fill(Key.BACK_SPACE), fixture.user);
    assert.ok(await clickText(driver, '.pn-connect-modal', 'Private Key'), 'the key radio button');
    await waitFor('the key field', async () => (await driver.findElements(By.css('[data-testid="connect-key"]'))).length > 0);
  });

  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
  });

  const publicKeyText =
    'key error: the key field holds a public key (ssh-ed25519, picker@test); its private key is the file beside the ' +
    `same public key in ~/.ssh: ${path.join(HOME, '.ssh', 'id_ed25519')}`;

  test('a picked PuTTY key is its text, and the test says how to convert the file', async () => {
    assert.equal(await pick(path.join(KEYS, 'server.ppk')), PUTTY_TEXT);
    assert.equal(
      await testConnection(),
      'key error: the key field holds a PuTTY key (.ppk version 3), which Pelorn does not read; convert its file to ' +
        'the OpenSSH form with: puttygen KEY.ppk -O private-openssh -o KEY (KEY.ppk being that file) and choose the ' +
        'converted file',
    );
    keepScreenshot('key-picker-ppk');
  });

  test('a picked public key says where its private key is', async () => {
    assert.equal(await pick(path.join(KEYS, 'copy.pub')), publicLine);
    assert.equal(await testConnection(), publicKeyText);
    keepScreenshot('key-picker-pub');
  });

  test('a picked Dropbear key is kept by its path and the test names the command for that file', async () => {
    const file = path.join(KEYS, 'id_dropbear');
    assert.equal(await pick(file), file);
    assert.equal(
      await testConnection(),
      `key file is a Dropbear key (ssh-ed25519): ${file}; convert it to the OpenSSH form with: dropbearconvert ` +
        `dropbear openssh ${file} ${file}-openssh`,
    );
    keepScreenshot('key-picker-dropbear');
  });

  test('a public key pasted as a line is no path', async () => {
    await typeIntoField(publicLine.trim());
    assert.equal(await testConnection(), publicKeyText);
  });

  test('an authorized_keys line pasted says where the private key of its key is', async () => {
    await typeIntoField(`restrict,from="127.0.0.1" ${publicLine.trim()}`);
    assert.equal(
      await testConnection(),
      'key error: the key field holds an authorized_keys line, a public key (ssh-ed25519, picker@test) after its ' +
        'options; its private key is the file beside the same public key in ~/.ssh: ' +
        path.join(HOME, '.ssh', 'id_ed25519'),
    );
    keepScreenshot('key-picker-authorized-keys');
  });

  test('a certificate pasted names the private key it certifies', async () => {
    await typeIntoField(certificateLine.trim());
    assert.equal(
      await testConnection(),
      'key error: the key field holds a certificate (ssh-ed25519-cert-v01@openssh.com, picker@test), which Pelorn ' +
        'does not log in with; its private key is the file beside the same certificate in ~/.ssh: ' +
        path.join(HOME, '.ssh', 'id_ed25519'),
    );
    keepScreenshot('key-picker-certificate');
  });

  test('a path typed with Enter logs in', async () => {
    await typeIntoField(fixture.keyPath);
    await (await keyField()).sendKeys(Key.ENTER);
    assert.equal(await fieldValue(), `${fixture.keyPath}\n`);
    assert.equal(await testConnection(), 'Connection test successful');
  });
});
