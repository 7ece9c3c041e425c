// Custom terminal fonts in the real window: a font file chosen in the terminal settings tab is
// stored, listed under Custom Fonts, registered with the document and drawn by the terminal of a
// session to the private sshd (the CTest fixture `sshd`, whose folder arrives in PELORN_SSHD_DIR);
// it is still there after a restart; deleting it brings the default font back.
// Screenshots of the window are kept under tests/e2e/screenshots/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { By } from 'selenium-webdriver';

import {
  clickText,
  invoke,
  keepScreenshot,
  openApp,
  quitApp,
  sshdFixture,
  startDriver,
  stopDriver,
} from './lib.mjs';

const FONT_FILE = '/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf';
const FAMILY = 'DejaVuSansMono';
const DEFAULT_FAMILY = 'JetBrains Mono';
const WAIT_MS = 15_000;



// What the document knows of a family: its registered faces and whether check() says it is ready.
function documentFont(driver, family) {
  return driver.executeScript(function (family) {
    const faces = [...document.fonts].filter((f) => f.family.replace(/^"|"$/g, '') === family);
    return { faces: faces.map((f) => f.status), check: document.fonts.check(`14px '${family}'`) };
  }, family);
}

function terminalFont(driver) {
  return driver.executeScript(function () {
    const el = document.querySelector('[data-testid="terminal-container"]');
    return el && el.pelornTerminal ? el.pelornTerminal.options.fontFamily : null;
  });
}


describe('custom terminal fonts', () => {
  let webdriver;
  let driver;

  async function start() {
    driver = await openApp(webdriver.url);
    await driver.wait(() => driver.executeScript('return !!document.querySelector("[data-testid=welcome]")'), WAIT_MS);
  }

  async function openTerminalSettings() {
    await driver.executeScript(
      "window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', ctrlKey: true, bubbles: true, cancelable: true }))",
    );
    await driver.wait(() => clickText(driver, '.pn-settings-dialog nav', 'Terminal'), WAIT_MS, 'no Terminal tab');
    await driver.wait(
      () => driver.executeScript('return !!document.querySelector("[data-testid=font-file]")'),
      WAIT_MS,
      'no terminal settings tab',
    );
  }

  // The options of the font selector, by group, as the open drop-down lists them.
  async function fontGroups() {
    await driver.findElement(By.css('[data-testid="font-family"] .el-select__wrapper')).click();
    await sleep(300);
    return driver.executeScript(function () {
      const groups = {};
      for (const group of document.querySelectorAll('.el-select-group__wrap')) {
        if (group.offsetParent === null) continue;
        const title = group.querySelector('.el-select-group__title').textContent.trim();
        groups[title] = [...group.querySelectorAll('.el-select-dropdown__item')].map((o) => o.textContent.trim());
      }
      return groups;
    });
  }

  before(async () => {
    webdriver = await startDriver();
    await start();
  });
  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
  });

  test('a font chosen in the tab is stored, listed, registered and chosen for the terminal', async () => {
    // check() alone says nothing: the web view answers true for a family it would fall back from.
    assert.deepEqual((await documentFont(driver, FAMILY)).faces, []);
    await openTerminalSettings();
    // The chooser is hidden behind its button; WebDriver hands it the file directly.
    await driver.executeScript('document.querySelector("[data-testid=font-file]").classList.remove("hidden")');
    await driver.findElement(By.css('[data-testid="font-file"]')).sendKeys(FONT_FILE);

    await driver.wait(async () => (await documentFont(driver, FAMILY)).faces.includes('loaded'), WAIT_MS, 'no face');
    const font = await documentFont(driver, FAMILY);
    assert.deepEqual(font, { faces: ['loaded'], check: true });
    const stored = await invoke(driver, 'settings_get', { key: 'fontFamily' });
    assert.equal(stored.value, FAMILY);

    const listed = await invoke(driver, 'fonts_list_custom');
    assert.equal(listed.ok, true, listed.error);
    assert.deepEqual(
      listed.value.map((f) => [f.name, f.fileName, f.size]),
      [[FAMILY, 'DejaVuSansMono.ttf', fs.statSync(FONT_FILE).size]],
    );
    const groups = await fontGroups();
    assert.deepEqual(groups['Custom Fonts'], [FAMILY]);
    await sleep(500); // the kit's transitions
    keepScreenshot('font-uploaded');
    await driver.executeScript('document.activeElement && document.activeElement.blur()');

    const fixture = sshdFixture();
    const server = await invoke(driver, 'server_create', {
      input: {
        name: 'fixture-shell',
        host: '127.0.0.1',
        port: Number(fixture.port),
        username: fixture.user,
        authType: 'key',
        keyPath: fixture.keyPath,
      },
    });
    assert.equal(server.ok, true, server.error);
  });

  test('after a restart the font is registered at start-up and the terminal draws with it', async () => {
    await quitApp(driver);
    await start();
    await driver.wait(
      async () => (await documentFont(driver, FAMILY)).faces.includes('loaded'),
      WAIT_MS,
      'font not loaded at start-up',
    );
    assert.deepEqual(await documentFont(driver, FAMILY), { faces: ['loaded'], check: true });

    const item = await driver.findElement(By.css('[data-server-id]'));
    await driver.actions().doubleClick(item).perform();
    await driver.wait(async () => (await terminalFont(driver)) !== null, WAIT_MS, 'no terminal');
    await driver.wait(
      () =>
        driver.executeScript(function () {
          const buffer = document.querySelector('[data-testid="terminal-container"]').pelornTerminal.buffer.active;
          for (let i = 0; i < buffer.length; i++) if (buffer.getLine(i).translateToString(true).includes('$')) return true;
          return false;
        }),
      WAIT_MS,
      'no shell prompt',
    );
    assert.equal(await terminalFont(driver), `'${FAMILY}', monospace`);
    await sleep(500); // the kit's transitions
    keepScreenshot('font-in-terminal');
  });

  test('deleting the font in the tab brings the default back', async () => {
    await openTerminalSettings();
    await fontGroups();
    await driver.findElement(By.css('[data-testid="font-delete-DejaVuSansMono.ttf"]')).click();
    // The box's title and its confirm button both read "Delete Font".
    await driver.wait(
      () => clickText(driver, '.el-message-box__btns', 'Delete Font'),
      WAIT_MS,
      'no confirm box',
    );

    await driver.wait(
      async () => (await terminalFont(driver)) === `'${DEFAULT_FAMILY}', monospace`,
      WAIT_MS,
      'the terminal kept the deleted font',
    );
    assert.deepEqual((await documentFont(driver, FAMILY)).faces, []);
    assert.equal((await invoke(driver, 'settings_get', { key: 'fontFamily' })).value, DEFAULT_FAMILY);
    assert.deepEqual((await invoke(driver, 'fonts_list_custom')).value, []);
    const read = await invoke(driver, 'fonts_read', { fileName: 'DejaVuSansMono.ttf' });
    assert.equal(read.error, 'Font not found: DejaVuSansMono.ttf');
    await sleep(500); // the kit's transitions
    keepScreenshot('font-deleted');
  });
});
