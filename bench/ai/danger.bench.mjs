// The danger check through the page's bridge against the trivial command of bench/bridge, calls
// alternated so both see the same machine:  bench/ai/run.sh BUILD_DIR build/pelorn
import { openApp, quitApp, startDriver, stopDriver } from '../../tests/e2e/lib.mjs';

const CALLS = 2000;
const RUNS = 5;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const ratios = [];
const danger = [];
const trivial = [];
for (let run = 0; run < RUNS; run++) {
  const webdriver = await startDriver();
  const driver = await openApp(webdriver.url);
  const r = await driver.executeAsyncScript(
    async function (n, done) {
      const ipc = window.__PELORN_IPC__;
      const check = () => ipc.invoke('ai_check_danger', { command: 'sudo find /var/log -name "*.gz" -mtime +30 -delete' });
      const info = () => ipc.invoke('get_platform_info', {});
      await check();
      await info();
      let a = 0;
      let b = 0;
      for (let i = 0; i < n; i++) {
        let t0 = performance.now();
        await check();
        a += performance.now() - t0;
        t0 = performance.now();
        await info();
        b += performance.now() - t0;
      }
      done({ danger: (a / n) * 1000, trivial: (b / n) * 1000 });
    },
    CALLS,
  );
  danger.push(r.danger);
  trivial.push(r.trivial);
  ratios.push(r.danger / r.trivial);
  await quitApp(driver);
  await stopDriver(webdriver);
}
console.log(`medians of ${RUNS} runs of ${CALLS} alternated calls`);
console.log(
  `ai_check_danger ${median(danger).toFixed(0)} µs, get_platform_info ${median(trivial).toFixed(0)} µs, ` +
    `ratio ${median(ratios).toFixed(3)} [${Math.min(...ratios).toFixed(3)} .. ${Math.max(...ratios).toFixed(3)}] (target <= 1.1)`,
);
