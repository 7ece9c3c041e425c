// Runs benchmark work against a window of `binary` started through the end-to-end harness.
import { openApp, quitApp, startDriver, stopDriver } from '../../tests/e2e/lib.mjs';
import { appPid } from './proc.mjs';

// Starts `binary` under WebDriver, hands `work` the session and the application's pid, and closes
// the window afterwards whatever `work` did.
export async function withApp(binary, work) {
  const saved = process.env.PELORN_BINARY;
  process.env.PELORN_BINARY = binary;
  const webdriver = await startDriver();
  let driver;
  try {
    driver = await openApp(webdriver.url);
    await driver.manage().setTimeouts({ script: 10 * 60_000 });
    return await work(driver, appPid(binary));
  } finally {
    await quitApp(driver);
    await stopDriver(webdriver);
    process.env.PELORN_BINARY = saved;
  }
}
