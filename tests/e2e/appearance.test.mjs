// The page's themes and languages in the real window: the colours the web view computes from the
// theme variables, the texts after a language choice, and the settings rows both choices leave.
// With PELORN_SHOTS set to a folder, it also saves a screenshot of each theme there.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { setTimeout as sleep } from 'node:timers/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { clickText, invoke, openApp, quitApp, startDriver, stopDriver } from './lib.mjs';

const DARK_BASE = 'rgb(17, 24, 39)'; // #111827
const LIGHT_BASE = 'rgb(249, 250, 251)'; // #f9fafb

async function shot(driver, name) {
  const folder = process.env.PELORN_SHOTS;
  if (!folder) return;
  await sleep(600); // let the kit's transitions settle
  // The web view answers a screenshot with its next painted frame, and an idle page paints
  // none: a 1-pixel animation keeps frames coming while the shot is taken.
  await driver.executeScript(function () {
    if (document.getElementById('e2e-repaint')) return;
    const style = document.createElement('style');
    style.textContent = '@keyframes e2e-tick{from{opacity:.01}to{opacity:.02}}';
    const dot = document.createElement('div');
    dot.id = 'e2e-repaint';
    dot.style.cssText =
      'position:fixed;left:0;top:0;width:1px;height:1px;background:#000;pointer-events:none;animation:e2e-tick .2s infinite alternate';
    document.head.appendChild(style);
    document.body.appendChild(dot);
  });
  await writeFile(path.join(folder, `${name}.png`), await driver.takeScreenshot(), 'base64');
}

function rootLook(driver) {
  return driver.executeScript(function () {
    const root = document.querySelector('#app > div');
    const style = getComputedStyle(root);
    return {
      classes: [...document.documentElement.classList].filter((c) => c === 'dark' || c === 'light'),
      background: style.backgroundColor,
      text: style.color,
      terminalBg: getComputedStyle(document.documentElement).getPropertyValue('--pn-terminal-bg').trim(),
    };
  });
}

async function setting(driver, key) {
  const r = await invoke(driver, 'settings_get', { key });
  assert.equal(r.ok, true, r.error);
  return r.value;
}

describe('appearance', () => {
  let webdriver;
  let driver;

  before(async () => {
    webdriver = await startDriver();
    driver = await openApp(webdriver.url);
    await driver.wait(() => driver.executeScript('return !!document.querySelector("[data-testid=welcome]")'), 10_000);
  });
  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
  });

  test('starts on the system theme, as the web view reports the preference', async () => {
    const prefersDark = await driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches");
    const look = await rootLook(driver);
    assert.deepEqual(look.classes, [prefersDark ? 'dark' : 'light']);
    assert.equal(look.background, prefersDark ? DARK_BASE : LIGHT_BASE);
    await shot(driver, 'start');
  });

  test('a theme choice in the settings dialog recolours the page at once and is stored', async () => {
    // Ctrl+, is the page's own shortcut for the settings dialog.
    await driver.executeScript(
      "window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', ctrlKey: true, bubbles: true, cancelable: true }))",
    );
    await driver.wait(() => clickText(driver, '.pn-settings-dialog', 'Dark'), 5000, 'no Dark button');
    await driver.wait(async () => (await rootLook(driver)).background === DARK_BASE, 5000, 'the page did not turn dark');
    const dark = await rootLook(driver);
    assert.deepEqual(dark.classes, ['dark']);
    assert.equal(dark.text, 'rgb(229, 231, 235)');
    assert.equal(dark.terminalBg, '#0d1117');
    assert.equal(await setting(driver, 'theme'), 'dark');
    await shot(driver, 'dark-settings');

    assert.ok(await clickText(driver, '.pn-settings-dialog', 'Light'));
    await driver.wait(async () => (await rootLook(driver)).background === LIGHT_BASE, 5000, 'the page did not turn light');
    const look = await rootLook(driver);
    assert.deepEqual(look.classes, ['light']);
    assert.equal(look.text, 'rgb(17, 24, 39)');
    assert.equal(look.terminalBg, '#f5f5f5');
    assert.equal(await setting(driver, 'theme'), 'light');
    await shot(driver, 'light-settings');
  });

  test('a language choice switches the texts at once and is stored', async () => {
    await driver.findElement(By.css('.pn-settings-dialog .el-select__wrapper')).click();
    const option = By.xpath("//li[contains(@class,'el-select-dropdown__item')][normalize-space()='简体中文']");
    await driver.wait(
      async () => (await driver.findElements(option)).length > 0 && (await driver.findElement(option).isDisplayed()),
      5000,
      'no Chinese option',
    );
    await sleep(400); // a click while the drop-down still slides in can miss the option
    await driver.findElement(option).click();
    await driver.wait(
      () => driver.executeScript("return document.querySelector('.pn-settings-dialog').textContent.includes('外观')"),
      5000,
      'the dialog did not switch to Chinese',
    );
    const welcome = await driver.executeScript("return document.querySelector('[data-testid=welcome]').textContent");
    assert.match(welcome, /一款开源 AI 驱动的本地 SSH 客户端/);
    assert.equal(await setting(driver, 'language'), 'zh-CN');
    await shot(driver, 'light-chinese');
    await driver.findElement(By.css('.pn-settings-dialog [data-testid=settings-close]')).click();
    await shot(driver, 'light-chinese-layout');
  });

  test('the backup tab exports the configuration to a file and imports it back', async () => {
    await driver.executeScript("window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', ctrlKey: true }))");
    await driver.wait(until.elementLocated(By.css('[data-tab=backup]')), 5000);
    await driver.findElement(By.css('[data-tab=backup]')).click();
    const exportPath = By.css('[data-testid=export-path]');
    // The field proposes a file in the home folder once the backend can name that folder;
    // without it the user types the path.
    const filePath = `${process.env.HOME}/pelorn-config.pelorn`;
    await sleep(1000);
    const proposed = await driver.findElement(exportPath).getAttribute('value');
    if (proposed) assert.equal(proposed, filePath);
    else {
      await driver.findElement(exportPath).sendKeys(filePath);
      await driver.findElement(By.css('[data-testid=import-path]')).sendKeys(filePath);
    }

    async function answerPrompt(password) {
      const input = By.css('.el-message-box input');
      await driver.wait(until.elementLocated(input), 5000);
      await sleep(400); // the box slides in
      await driver.findElement(input).sendKeys(password);
      await driver.findElement(By.css('.el-message-box__btns .el-button--primary')).click();
    }
    async function toast(kind) {
      const el = await driver.wait(until.elementLocated(By.css(`.el-message--${kind} .el-message__content`)), 10_000);
      const text = await driver.executeScript('return arguments[0].textContent', el); // may still be fading in
      await driver.executeScript("document.querySelectorAll('.el-message').forEach((m) => m.remove())");
      await sleep(500); // the prompt's overlay fades out
      return text;
    }

    await driver.findElement(By.css('[data-testid=export-button]')).click();
    await answerPrompt('correct horse');
    assert.equal(await toast('success'), `导出成功: ${filePath}`);

    await driver.findElement(By.css('[data-testid=import-button]')).click();
    await answerPrompt('wrong horse');
    assert.equal(await toast('error'), 'wrong password or corrupted file');

    await driver.findElement(By.css('[data-testid=import-button]')).click();
    await answerPrompt('correct horse');
    assert.match(await toast('success'), /^导入完成：导入 0 项，跳过 0 项$/);
    await shot(driver, 'light-chinese-backup');
  });
});
