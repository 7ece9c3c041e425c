// Local models in the real window: a "local" provider's model picker downloads a catalogue model
// from the stand-in HTTP peer (a ranged, slow file host on 127.0.0.1) with its progress shown, the
// file lands in the models folder and "Local Models" lists it; testing the provider starts the
// stand-in engine (LLAMA_SERVER_PATH) on that file, waits in the page until the engine has loaded
// it and then asks it through the provider; a new, unsaved provider's test ends once the engine has
// loaded the model; the model is deleted after its confirmation. The engine behaves as the older
// servers do: its model list answers while the model still loads, and it binds its port without
// address reuse.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { By, Key } from 'selenium-webdriver';

import { addLocalProvider, clickWhenReady, engineSteps, invoke, keepScreenshot, openApp, quitApp, startDriver, stopDriver, waitOrCapture, watchEngineSteps, withStore } from './lib.mjs';
import { startStandIn } from './standin.mjs';

const WAIT_MS = 20_000;
const MODEL = 'tinyllama-1.1b-q2'; // a catalogue model without a mirror
const MODEL_NAME = 'TinyLlama 1.1B (Q2)';
const PIECE = 64 * 1024;
// Long enough a download (about 5 s at this pace) that the picker shows it under way.
const MODEL_BYTES = 96 * PIECE;
const PAUSE_S = 0.05;
// The engine answers 503 "Loading model" this long after it listens, so the page waits a while.
const LOAD_DELAY_MS = 2500;

async function screenshot(name) {
  await sleep(500);
  keepScreenshot(`local-models-${name}`);
}

describe('local models', () => {
  const engine = process.env.LLAMA_SERVER_PATH;
  let scratch;
  let modelFile;
  let host;
  let webdriver;
  let driver;
  let providerId;

  const testId = (id) => `[data-testid="${id}"]`;
  const text = (css) => driver.executeScript((c) => document.querySelector(c)?.textContent?.trim() ?? null, css);
  const row = `[data-testid="model-picker"] [data-model-id="${MODEL}"]`;

  const waitFor = (what, check, timeout = WAIT_MS) => waitOrCapture(driver, what, check, timeout, screenshot);
  const click = (css) => clickWhenReady(driver, css, screenshot);

  // Every text the result line of the open form shows, in order, with the page's time: some last
  // only a moment.
  const watchResultLines = () =>
    driver.executeScript(function (form) {
      window.__resultLines = [];
      new MutationObserver(() => {
        const line = document.querySelector(`${form} [data-testid="provider-result"]`)?.textContent.trim();
        if (line && line !== window.__resultLines.at(-1)?.text) window.__resultLines.push({ text: line, at: Date.now() });
      }).observe(document.querySelector(form), { subtree: true, childList: true, characterData: true });
    }, testId('provider-form'));
  const finalResultLines = () =>
    waitFor('the test result', async () => {
      const seen = await driver.executeScript('return window.__resultLines');
      const last = seen.at(-1)?.text;
      return last === 'Connection test successful' || last?.startsWith('Failed') ? seen : null;
    }, 30_000);
  // The lines of a test that started the engine on `port`.
  const engineTestLines = (port) => [
    'Ensuring Local AI engine is running...',
    `Engine ready on port ${port}. Waiting for model to load...`,
    `Model loaded on port ${port}. Testing connection...`,
    'Connection test successful',
  ];

  const downloaded = async () => {
    const listed = await invoke(driver, 'local_ai_list_downloaded');
    assert.equal(listed.ok, true, listed.error);
    return listed.value;
  };

  before(async () => {
    assert.ok(engine, 'LLAMA_SERVER_PATH must name the stand-in engine (ctest sets it)');
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'pelorn-local-models-'));
    // A GGUF header, so the engine takes the file for a model, then bytes that show any misplaced piece.
    const body = Buffer.alloc(MODEL_BYTES);
    body.write('GGUF', 0, 'latin1');
    for (let i = 4; i < MODEL_BYTES; i++) body[i] = (i * 131 + (i >> 16)) & 0xff;
    modelFile = path.join(scratch, 'model.gguf');
    fs.writeFileSync(modelFile, body);
    host = await startStandIn();
    await host.setDefault({ file: modelFile, ranged: true, piece_size: PIECE, pause: PAUSE_S });

    webdriver = await startDriver({
      ...process.env,
      STANDIN_LOAD_DELAY_MS: String(LOAD_DELAY_MS),
      STANDIN_MODELS_WHILE_LOADING: '1',
      STANDIN_NO_ADDRESS_REUSE: '1',
    });
    driver = await openApp(webdriver.url);
    // The provider is stored before the page loads, so the settings tab lists it for editing.
    providerId = await addLocalProvider(driver, MODEL);
    await driver.navigate().refresh();
    await driver.wait(() => driver.executeScript('return document.readyState === "complete" && !!window.__PELORN_IPC__'), WAIT_MS);
  });
  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
    await host?.stop();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  test('the picker downloads a model with its progress and Local Models lists it', async () => {
    await driver.executeScript(
      "window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', ctrlKey: true, bubbles: true, cancelable: true }))",
    );
    await click('.pn-settings-dialog [data-tab="ai"]');
    await click(`[data-provider-id="${providerId}"] ${testId('provider-edit')}`);
    await waitFor('the model picker', async () => (await driver.findElements(By.css(row))).length === 1);
    // The catalogue names the public model host; this run's host is the stand-in. (The page makes
    // the store when the tab first shows.)
    const pointed = await withStore(
      driver,
      'localAi',
      'const m = store.allModels.find((m) => m.id === arguments[0]); m.downloadUrl = arguments[1]; return !m.mirrorUrl;',
      MODEL,
      host.url(`/models/${MODEL}.gguf`),
    );
    assert.equal(pointed, true);
    assert.equal(await driver.executeScript((r) => document.querySelector(`${r} input[type=radio]`).disabled, row), true);
    assert.equal((await downloaded()).length, 0);

    await click(`${row} ${testId('model-download')}`);
    // Under way: the percentage comes from the progress events, with the bar and Cancel beside it.
    const midway = await waitFor('the progress between 1% and 99%', async () => {
      const shown = await text(`${row} ${testId('model-percent')}`);
      const n = shown === null ? NaN : Number(shown.replace('%', ''));
      return n > 0 && n < 100 ? n : null;
    });
    assert.ok(midway > 0 && midway < 100);
    assert.equal((await driver.findElements(By.css(`${row} .el-progress`))).length, 1);
    assert.equal((await driver.findElements(By.css(`${row} ${testId('model-cancel')}`))).length, 1);
    await screenshot('picker-progress');

    await waitFor('the model downloaded', async () => (await text(`${row} ${testId('model-status')}`))?.includes('Downloaded'));
    const [file, ...others] = await downloaded();
    assert.equal(others.length, 0);
    assert.equal(file.id, MODEL);
    assert.equal(path.basename(file.path), `${MODEL}.gguf`);
    assert.equal(file.size, MODEL_BYTES);
    assert.ok(fs.readFileSync(file.path).equals(fs.readFileSync(modelFile)), 'the downloaded file differs from the served one');
    assert.deepEqual(fs.readdirSync(path.dirname(file.path)), [`${MODEL}.gguf`]);
    // A download host is asked for the file, never anything else.
    const asked = await host.requests();
    assert.ok(asked.length > 0);
    for (const r of asked) assert.equal(r.path, `/models/${MODEL}.gguf`);

    // Now it can be chosen, and the list under the providers shows it with its size.
    assert.equal(await driver.executeScript((r) => document.querySelector(`${r} input[type=radio]`).disabled, row), false);
    const listed = `[data-testid="local-models"] [data-local-model="${MODEL}"]`;
    await waitFor('the Local Models row', () => text(listed));
    assert.equal(await text(`${testId('local-models')} h4`), 'Local Models');
    assert.equal(await text(listed), `${MODEL_NAME}${(MODEL_BYTES / 1024 ** 3).toFixed(2)} GB`);
    await driver.executeScript((c) => document.querySelector(c).scrollIntoView(), testId('local-models'));
    await screenshot('list');
  });

  test('testing the provider starts the engine on the model and waits until it has loaded it', async () => {
    await driver.executeScript((c) => document.querySelector(c).scrollIntoView(), testId('provider-test'));
    await watchResultLines();
    const clicked = Date.now();
    await click(testId('provider-test'));
    const lines = await finalResultLines();
    const status = await invoke(driver, 'local_ai_engine_status');
    assert.equal(status.ok, true, status.error);
    const port = status.value.port;
    assert.ok(port > 0, JSON.stringify(status.value));
    // The page's own requests to the engine (another origin) were answered: it saw the model loaded.
    assert.deepEqual(lines.map((l) => l.text), engineTestLines(port));
    // The engine's model list answered at once; the page waited for its health.
    const loaded = lines.find((l) => l.text.startsWith('Model loaded')).at - clicked;
    assert.ok(loaded >= LOAD_DELAY_MS, `"Model loaded" after ${loaded} ms, before the model had loaded`);
    await screenshot('test-result');
  });

  test("a new provider's test ends with success once the engine has loaded its model", async () => {
    // The engine starts again, on a port its last connections may still hold in TIME_WAIT.
    const stopped = await invoke(driver, 'local_ai_stop_engine');
    assert.equal(stopped.ok, true, stopped.error);
    await click(testId('provider-add'));
    const form = testId('provider-form');
    const radio = `${form} [data-model-id="${MODEL}"] input[type=radio]`;
    await waitFor('the new form offers the model', () => driver.executeScript((c) => document.querySelector(c)?.disabled === false, radio));
    await click(radio);
    await driver.executeScript((c) => document.querySelector(c).scrollIntoView(), `${form} ${testId('provider-test')}`);
    await watchResultLines();
    const clicked = Date.now();
    await click(`${form} ${testId('provider-test')}`);
    const lines = await finalResultLines();
    const port = (await invoke(driver, 'local_ai_engine_status')).value.port;
    assert.deepEqual(lines.map((l) => l.text), engineTestLines(port));
    const loaded = lines.find((l) => l.text.startsWith('Model loaded')).at - clicked;
    assert.ok(loaded >= LOAD_DELAY_MS, `"Model loaded" after ${loaded} ms, before the model had loaded`);
    assert.equal(
      await driver.executeScript((c) => document.querySelector(c).className.includes('success'), `${form} ${testId('provider-result')}`),
      true,
    );
    await screenshot('new-provider-test');
    await click(`${form} ${testId('provider-cancel')}`);
  });

  test("the chat card's Start Model says started once the model has loaded, then asks the sentence again", async () => {
    const stopped = await invoke(driver, 'local_ai_stop_engine');
    assert.equal(stopped.ok, true, stopped.error);
    await click(testId('settings-close'));
    await click(testId('tab-ai'));
    const input = `input${testId('ai-input')}`;
    await waitFor('the assistant input', () => driver.executeScript((c) => document.querySelector(c)?.disabled === false, input));
    await driver.findElement(By.css(input)).sendKeys('list the files here', Key.ENTER);
    await waitFor('the card with Start Model', async () => (await driver.findElements(By.css(testId('engine-start')))).length === 1);
    await screenshot('card-not-running');

    await watchEngineSteps(driver);
    const clicked = Date.now();
    await click(testId('engine-start'));
    await waitFor('a step line', () => text(testId('engine-step')));
    await screenshot('card-steps');
    await waitFor('the started card', async () => (await driver.findElements(By.css('[data-card="started"]'))).length === 1, 30_000);
    const waited = Date.now() - clicked;
    const port = (await invoke(driver, 'local_ai_engine_status')).value.port;
    const steps = await engineSteps(driver);
    assert.deepEqual(steps.slice(0, 2), [
      'Ensuring Local AI engine is running...',
      `Engine ready on port ${port}. Waiting for model to load...`,
    ]);
    assert.ok(waited >= LOAD_DELAY_MS, `started after ${waited} ms, before the model had loaded`);

    // The sentence goes out again by itself, and the engine's answer (not "Loading model") arrives.
    const answer = await waitFor('the answer', () =>
      driver.executeScript(() => [...document.querySelectorAll('[data-role="assistant"] [data-testid="ai-message-text"]')].at(-1)?.textContent ?? null),
    );
    assert.equal(answer, 'ok');
    const users = await driver.executeScript(() =>
      [...document.querySelectorAll('[data-role="user"] [data-testid="ai-message-text"]')].map((b) => b.textContent),
    );
    assert.deepEqual(users, ['list the files here']);
    await screenshot('card-started');

    // Back to the provider's form, where the next test deletes the model.
    await driver.executeScript(
      "window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', ctrlKey: true, bubbles: true, cancelable: true }))",
    );
    await click('.pn-settings-dialog [data-tab="ai"]');
    await click(`[data-provider-id="${providerId}"] ${testId('provider-edit')}`);
    await waitFor('the model picker', async () => (await driver.findElements(By.css(row))).length === 1);
  });

  test('a model is deleted only after its confirmation', async () => {
    const listed = `[data-local-model="${MODEL}"]`;
    await driver.executeScript((c) => document.querySelector(c).scrollIntoView(), listed);
    await click(`${listed} ${testId('local-model-delete')}`);
    await waitFor('the confirmation', () => text('.el-message-box__message'));
    assert.equal(await text('.el-message-box__title'), 'Delete Model');
    assert.equal(await text('.el-message-box__message'), `Are you sure you want to delete "${MODEL_NAME}"?`);
    await screenshot('delete-confirm');

    // Cancel keeps it.
    await click('.el-message-box__btns .el-button:not(.el-button--primary)');
    await waitFor('the box closed', () =>
      driver.executeScript(() => [...document.querySelectorAll('.el-message-box')].every((b) => b.offsetParent === null)),
    );
    assert.equal((await downloaded()).length, 1);

    await click(`${listed} ${testId('local-model-delete')}`);
    // The kit keeps the closed box in the page for a while: the visible one is asked.
    await waitFor('the confirmation again', () =>
      driver.executeScript(() => {
        const button = [...document.querySelectorAll('.el-message-box__btns .el-button--primary')].find((b) => b.offsetParent !== null);
        if (!button || button.textContent.trim() !== 'Delete') return false;
        button.click();
        return true;
      }),
    );
    await waitFor('the row gone', () => driver.executeScript((c) => !document.querySelector(c), listed));
    assert.deepEqual(await downloaded(), []);
    await waitFor('the picker offers the download again', () =>
      driver.executeScript((c) => !!document.querySelector(c), `${row} ${testId('model-download')}`),
    );
  });
});
