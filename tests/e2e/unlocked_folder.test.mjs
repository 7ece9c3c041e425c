// A data folder where files cannot be locked (a stand-in preloaded into the application fails the
// lock with ENOLCK, as a network folder without a lock service does): the window runs, and says
// in a message that stays until it is closed that nothing keeps a second Pelorn out of the folder.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { keepScreenshot, openApp, quitApp, startDriver, stopDriver, waitForMessage } from './lib.mjs';

describe('a data folder that cannot be locked', () => {
  const dataDir = path.join(process.env.XDG_DATA_HOME, 'pelorn');
  let webdriver;
  let driver;

  before(async () => {
    assert.ok(process.env.PELORN_NO_LOCKS, 'PELORN_NO_LOCKS must name the preloaded stand-in (ctest sets it)');
    const asan = [process.env.ASAN_OPTIONS, 'verify_asan_link_order=0'].filter(Boolean).join(':');
    webdriver = await startDriver({ ...process.env, LD_PRELOAD: process.env.PELORN_NO_LOCKS, ASAN_OPTIONS: asan });
    driver = await openApp(webdriver.url);
  });
  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
  });

  test('the window says so, naming the folder and the reason', async () => {
    const text = await waitForMessage(driver, 'cannot lock', 'unlocked-folder');
    assert.equal(
      text,
      `Pelorn cannot lock its data folder ${dataDir} (No locks available (os error 37)). Nothing keeps a second Pelorn out of that folder: start no other one for it while this one runs.`,
    );
    keepScreenshot('unlocked-folder');
  });
});
