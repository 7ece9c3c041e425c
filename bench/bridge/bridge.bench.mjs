// Bridge benchmark, run by hand:  bench/bridge/run.sh build/pelorn
//  (a) round trip of a trivial command through the page's client against a raw message round
//      trip to the same web view (a message the native side answers without dispatching it);
//  (b) events per second and MiB/s for 4 KiB payloads, checked in order and complete;
//  (c) cold start until the page has loaded, and the idle memory (PSS) of the application with
//      its web processes.
import { readFileSync, readdirSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { openApp, quitApp, startDriver, stopDriver } from '../../tests/e2e/lib.mjs';
import { appPid, median } from '../lib.mjs';

const ROUND_TRIPS = 2000;
const EVENTS = 8192;
const EVENT_BYTES = 4096;
const RUNS = 5;

function pssKiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}
function childrenOf(pid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry), ...childrenOf(Number(entry)));
    } catch {
      // gone
    }
  }
  return out;
}

async function roundTrips(driver) {
  return driver.executeAsyncScript(
    async function (n, done) {
      const ipc = window.__PELORN_IPC__;
      const raw = window.webkit.messageHandlers.pelorn;
      const time = async (f) => {
        const t0 = performance.now();
        for (let i = 0; i < n; i++) await f();
        return ((performance.now() - t0) / n) * 1000; // µs per call
      };
      await time(() => ipc.invoke('get_platform_info', {})); // warm up
      const command = await time(() => ipc.invoke('get_platform_info', {}));
      const rawTrip = await time(() => raw.postMessage(''));
      done({ command, raw: rawTrip });
    },
    ROUND_TRIPS,
  );
}

async function eventFlood(driver) {
  return driver.executeAsyncScript(
    async function (n, size, done) {
      const ipc = window.__PELORN_IPC__;
      const chunk = 'x'.repeat(size - 16);
      let next = 0;
      let outOfOrder = 0;
      let t0 = 0;
      const finished = new Promise((resolve) => {
        const cb = ipc.transformCallback(({ payload }) => {
          if (payload.seq !== next) outOfOrder++;
          next = payload.seq + 1;
          if (next === n) resolve(performance.now());
        });
        ipc.invoke('plugin:event|listen', { event: 'bench://flood', target: { kind: 'Any' }, handler: cb }).then(() => {
          t0 = performance.now();
          for (let i = 0; i < n; i++) ipc.invoke('plugin:event|emit', { event: 'bench://flood', payload: { seq: i, data: chunk } });
        });
      });
      const t1 = await finished;
      const seconds = (t1 - t0) / 1000;
      done({ seconds, eventsPerSecond: n / seconds, mibPerSecond: (n * size) / seconds / 1048576, outOfOrder });
    },
    EVENTS,
    EVENT_BYTES,
  );
}

const results = { command: [], raw: [], events: [], mib: [], start: [], pss: [] };
for (let run = 0; run < RUNS; run++) {
  const webdriver = await startDriver();
  const t0 = performance.now();
  const driver = await openApp(webdriver.url);
  results.start.push(performance.now() - t0);
  await sleep(3000); // idle
  const pid = appPid();
  results.pss.push([pid, ...childrenOf(pid)].reduce((sum, p) => sum + pssKiB(p), 0) / 1024);
  const rt = await roundTrips(driver);
  results.command.push(rt.command);
  results.raw.push(rt.raw);
  const flood = await eventFlood(driver);
  if (flood.outOfOrder) throw new Error(`${flood.outOfOrder} events out of order`);
  results.events.push(flood.eventsPerSecond);
  results.mib.push(flood.mibPerSecond);
  await quitApp(driver);
  await stopDriver(webdriver);
}

const m = Object.fromEntries(Object.entries(results).map(([k, v]) => [k, median(v)]));
console.log(`medians of ${RUNS} runs`);
console.log(`(a) command round trip ${m.command.toFixed(0)} µs, raw message ${m.raw.toFixed(0)} µs, ratio ${(m.command / m.raw).toFixed(2)} (target <= 1.3)`);
console.log(`(b) events (4 KiB, page-initiated emit) ${m.events.toFixed(0)}/s = ${m.mib.toFixed(1)} MiB/s, all in order (target >= 30 MiB/s)`);
console.log(`(c) start to loaded page ${m.start.toFixed(0)} ms, idle PSS app + web processes ${m.pss.toFixed(0)} MB (target <= 220 MB)`);
