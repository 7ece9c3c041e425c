// A second start for the data folder of a running window, as a second click in the application
// list makes one: while the first window's local engine (the stand-in, LLAMA_SERVER_PATH) is still
// loading its model, `pelorn` is started again with the same folder. It brings the first window to
// the front, over a window that covered it and had the focus, names it and ends; the first window's
// engine runs on untouched, and its chat card goes on from "Waiting for model to load" to
// "started" and the engine's answer.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { By, Key } from 'selenium-webdriver';

import { addLocalProvider, clickWhenReady, engineSteps, invoke, keepScreenshot, openApp, quitApp, startDriver, stopDriver, waitOrCapture, watchEngineSteps } from './lib.mjs';

const WAIT_MS = 20_000;
const MODEL = 'second-start';
// Long enough that everything below happens while the first window still waits for the model.
const LOAD_DELAY_MS = 15_000;
const SECOND_START_LIMIT_MS = 20_000;
const COVER = [255, 0, 255];

function waitForExit(child, limit) {
  return Promise.race([
    new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal }))),
    sleep(limit).then(() => null),
  ]);
}

// The share of a capture's pixels that show the covering window's colour.
function coveredShare(shot) {
  let covered = 0;
  for (let at = 0; at < shot.rgb.length; at += 3)
    if (Math.abs(shot.rgb[at] - COVER[0]) + Math.abs(shot.rgb[at + 1] - COVER[1]) + Math.abs(shot.rgb[at + 2] - COVER[2]) < 24)
      covered++;
  return covered / (shot.width * shot.height);
}

// What the screen shows where the window is: the root window's pixels, so another window over it
// counts (a capture of the window itself is undefined where it is covered).
function captureOnScreen(geometry) {
  const ppm = execFileSync('import', ['-window', 'root', '-crop', `${geometry.WIDTH}x${geometry.HEIGHT}+${geometry.X}+${geometry.Y}`, '-depth', '8', 'ppm:-'], {
    maxBuffer: 64 << 20,
  });
  const header = ppm.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  return { width: Number(header[1]), height: Number(header[2]), rgb: ppm.subarray(header[0].length) };
}

const focusedWindow = () => execFileSync('xdotool', ['getwindowfocus'], { encoding: 'utf8' }).trim();

// The process that started `pid`: the fourth field of /proc/<pid>/stat, after the parenthesised name.
function parentOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}

describe('a second start', () => {
  const engine = process.env.LLAMA_SERVER_PATH;
  const dataDir = path.join(process.env.XDG_DATA_HOME, 'pelorn');
  const record = path.join(dataDir, 'bin', 'llama-server.pid');
  let scratch;
  let webdriver;
  let driver;
  let cover;
  let second;

  const testId = (id) => `[data-testid="${id}"]`;
  const text = (css) => driver.executeScript((c) => document.querySelector(c)?.textContent?.trim() ?? null, css);
  // The whole screen, so that what covers the window shows too.
  const screenshot = async (name) => {
    await sleep(500);
    keepScreenshot(`second-start-${name}`, 'root');
  };
  const waitFor = (what, check, timeout = WAIT_MS) => waitOrCapture(driver, what, check, timeout, screenshot);
  const click = (css) => clickWhenReady(driver, css, screenshot);

  before(async () => {
    assert.ok(engine, 'LLAMA_SERVER_PATH must name the stand-in engine (ctest sets it)');
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'pelorn-second-start-'));
    fs.mkdirSync(path.join(dataDir, 'models'), { recursive: true });
    fs.writeFileSync(path.join(dataDir, 'models', `${MODEL}.gguf`), Buffer.concat([Buffer.from('GGUF'), Buffer.alloc(4096, 7)]));
    webdriver = await startDriver({ ...process.env, STANDIN_LOAD_DELAY_MS: String(LOAD_DELAY_MS) });
    driver = await openApp(webdriver.url);
    await addLocalProvider(driver, MODEL);
    await driver.navigate().refresh();
    await driver.wait(() => driver.executeScript('return document.readyState === "complete" && !!window.__PELORN_IPC__'), WAIT_MS);
  });
  after(async () => {
    for (const child of [second, cover]) if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await quitApp(driver);
    await stopDriver(webdriver);
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  test('brings the running window to the front and leaves its loading engine alone', async () => {
    // The chat finds the engine stopped and offers to start it; Start Model waits for the model.
    await click(testId('tab-ai'));
    const input = `input${testId('ai-input')}`;
    await waitFor('the assistant input', () => driver.executeScript((c) => document.querySelector(c)?.disabled === false, input));
    await driver.findElement(By.css(input)).sendKeys('list the files here', Key.ENTER);
    await waitFor('the card with Start Model', async () => (await driver.findElements(By.css(testId('engine-start')))).length === 1);
    await watchEngineSteps(driver);
    await click(testId('engine-start'));
    const waiting = await waitFor('the engine loading the model', async () =>
      (await engineSteps(driver)).find((line) => /^Engine ready on port \d+\. Waiting for model to load\.\.\.$/.test(line)),
    );
    const port = Number(waiting.match(/\d+/)[0]);

    // The first window's engine and the first window's process (the engine's parent).
    const recorded = fs.readFileSync(record, 'utf8');
    const enginePid = Number(recorded.split('\n')[0]);
    const engineStat = fs.readFileSync(`/proc/${enginePid}/stat`, 'utf8');
    const firstPid = parentOf(enginePid);
    const firstWindow = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(firstPid)], { encoding: 'utf8' })
      .trim()
      .split('\n')[0];

    // Another window over it, with the focus, as the desktop has it when the user clicks again.
    const geometry = Object.fromEntries(
      execFileSync('xdotool', ['getwindowgeometry', '--shell', firstWindow], { encoding: 'utf8' })
        .trim()
        .split('\n')
        .map((line) => line.split('=')),
    );
    const coverImage = path.join(scratch, 'pelorn-second-start-cover.png');
    execFileSync('convert', ['-size', `${geometry.WIDTH}x${geometry.HEIGHT}`, `xc:rgb(${COVER.join(',')})`, coverImage]);
    cover = spawn('display', ['-geometry', `+${geometry.X}+${geometry.Y}`, coverImage], { stdio: 'ignore' });
    // ImageMagick names its window after the file, and gives it no pid.
    const coverWindow = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', path.basename(coverImage)], {
      encoding: 'utf8',
      timeout: WAIT_MS,
    })
      .trim()
      .split('\n')[0];
    execFileSync('xdotool', ['windowfocus', '--sync', coverWindow]);
    await waitFor('the first window covered', () => coveredShare(captureOnScreen(geometry)) > 0.9);
    assert.equal(focusedWindow(), coverWindow);
    await screenshot('covered');

    // The second start, as a launcher makes it (with a startup id), for the same data folder.
    second = spawn(process.env.PELORN_BINARY, [], {
      env: { ...process.env, DESKTOP_STARTUP_ID: 'pelorn-e2e-second-start' },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let said = '';
    second.stderr.on('data', (chunk) => (said += chunk));
    const ended = await waitForExit(second, SECOND_START_LIMIT_MS);

    // The first window's engine still runs, the very same process, and its record is as it was.
    const cards = await driver.executeScript(() => [...document.querySelectorAll('[data-card]')].map((c) => c.textContent.trim()));
    assert.ok(
      fs.existsSync(`/proc/${enginePid}`),
      `the first window's engine was ended; its chat shows ${JSON.stringify(cards)}; the second start said:\n${said}`,
    );
    assert.equal(fs.readFileSync(`/proc/${enginePid}/stat`, 'utf8').split(' ')[21], engineStat.split(' ')[21]);
    assert.equal(fs.readFileSync(record, 'utf8'), recorded);
    // Its card still waits for the model, as it did: no failure, and the model has not loaded yet
    // (else the second start came too late to show anything).
    const linesThen = await engineSteps(driver);
    assert.equal(linesThen.at(-1).startsWith('Engine ready on port'), true, JSON.stringify(linesThen));
    assert.equal((await driver.findElements(By.css('[data-card="failed"]'))).length, 0);

    assert.notEqual(ended, null, `the second start was still running after ${SECOND_START_LIMIT_MS} ms:\n${said}`);
    assert.deepEqual(ended, { code: 0, signal: null }, said);
    assert.equal(said, `Pelorn already runs for ${dataDir} (process ${firstPid}): its window was asked to come to the front\n`);

    // In front again, over the cover, and with the focus.
    await waitFor('the first window in front', () => coveredShare(captureOnScreen(geometry)) < 0.1);
    await waitFor('the first window focused', () => focusedWindow() === firstWindow);
    await screenshot('in-front');

    // And it goes on as if nothing had happened: the model loads, the sentence is answered.
    await waitFor('the started card', async () => (await driver.findElements(By.css('[data-card="started"]'))).length === 1, 30_000);
    const answer = await waitFor('the answer', () =>
      driver.executeScript(() => [...document.querySelectorAll('[data-role="assistant"] [data-testid="ai-message-text"]')].at(-1)?.textContent ?? null),
    );
    assert.equal(answer, 'ok');
    const status = await invoke(driver, 'local_ai_engine_status');
    assert.equal(status.value.running, true);
    assert.equal(status.value.port, port);
    assert.equal(await text('[data-card="started"]'), `✅ Local AI engine started successfullyModel: ${MODEL}`);
    await screenshot('started');
  });
});
