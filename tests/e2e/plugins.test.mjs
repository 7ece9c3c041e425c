// The plugin registry in the real application: an installed plugin is found again by the start-up
// scan of the next run, on the same data folder, and comes back enabled whatever it was before.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { invoke, openApp, quitApp, startDriver, stopDriver } from './lib.mjs';

test('an installed plugin is listed again after a restart, enabled', async () => {
  const scratch = mkdtempSync(join(tmpdir(), 'pelorn-plugin-src-'));
  const source = join(scratch, 'hello');
  mkdirSync(join(source, 'lib'), { recursive: true });
  writeFileSync(
    join(source, 'plugin.json'),
    JSON.stringify({ id: 'hello', name: 'Hello', version: '1.2.0', description: 'Says hello', entry: 'main.js', permissions: ['notification'] }),
  );
  writeFileSync(join(source, 'main.js'), 'export default {}');
  writeFileSync(join(source, 'lib', 'greet.js'), 'export const hi = 1');
  const installPath = join(process.env.XDG_DATA_HOME, 'pelorn', 'plugins', 'hello');
  const manifest =
    '{"id":"hello","name":"Hello","version":"1.2.0","description":"Says hello","author":null,"homepage":null,' +
    '"permissions":["notification"],"entry":"main.js","minPelornVersion":null}';

  const webdriver = await startDriver();
  let driver;
  try {
    driver = await openApp(webdriver.url);
    const installed = await invoke(driver, 'plugin_install', { sourcePath: source });
    assert.equal(installed.ok, true, installed.error);
    assert.equal(installed.text, `{"manifest":${manifest},"state":"enabled","installPath":${JSON.stringify(installPath)}}`);
    const disabled = await invoke(driver, 'plugin_disable', { pluginId: 'hello' });
    assert.equal(disabled.ok, true, disabled.error);
    assert.equal((await invoke(driver, 'plugin_list')).value[0].state, 'disabled');

    await quitApp(driver);
    rmSync(scratch, { recursive: true, force: true });  // the plugin now lives in the data folder
    driver = await openApp(webdriver.url);
    const listed = await invoke(driver, 'plugin_list');
    assert.equal(listed.ok, true, listed.error);
    assert.equal(listed.text, `[{"manifest":${manifest},"state":"enabled","installPath":${JSON.stringify(installPath)}}]`);
  } finally {
    await quitApp(driver);
    await stopDriver(webdriver);
    rmSync(scratch, { recursive: true, force: true });
  }
});
