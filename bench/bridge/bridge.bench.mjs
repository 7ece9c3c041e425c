// Bridge benchmark, run by hand:  bench/bridge/run.sh BUILD_DIR [runs]
//  (a) round trip of a trivial command through the page's client against a raw message round trip
//      to the same web view (a message the native side answers without dispatching it), in steady
//      state: both paths warmed up first, then measured in alternating blocks;
//  (b) events emitted by the backend (a benchmark-only command of pelorn_bench_events): events per
//      second and MiB/s for 4 KiB payloads, checked in order and complete;
//  (c) process start to the page's first contentful paint, and the idle memory (PSS and USS) of
//      the application, its web process and its network process, each on its own; PSS also as it
//      reads with no other process sharing their pages (needs root), which other WebKit programs
//      running beside do not lower.
import { setTimeout as sleep } from 'node:timers/promises';
import { withApp } from '../lib/window.mjs';
import { withBareWindow } from '../lib/bare.mjs';
import { alonePssMB, foreignWebProcesses, loadAverage, memoryMB, ownMemoryMB, processesOf, startEpochMs, summary } from '../lib/proc.mjs';

const RUNS = Number(process.env.PELORN_BENCH_RUNS || 5);
const WARMUP_CALLS = 2000;
const BLOCKS = 20; // alternating, half of each path
const BLOCK_CALLS = 250;
const EVENTS = 8192;
const EVENT_BYTES = 4096;
const IDLE_WAIT_MS = 5000;

async function roundTrips(driver) {
  return driver.executeAsyncScript(
    async function (warmup, blocks, perBlock, done) {
      const ipc = window.__PELORN_IPC__;
      const raw = window.webkit.messageHandlers.pelorn;
      const paths = { command: () => ipc.invoke('get_platform_info', {}), raw: () => raw.postMessage('').catch(() => {}) };
      const time = async (f, n) => {
        const t0 = performance.now();
        for (let i = 0; i < n; i++) await f();
        return ((performance.now() - t0) / n) * 1000; // µs per call
      };
      for (let i = 0; i < 4; i++) {
        await time(paths.command, warmup / 4);
        await time(paths.raw, warmup / 4);
      }
      const out = { command: [], raw: [] };
      for (let b = 0; b < blocks; b++) {
        const order = b % 2 ? ['raw', 'command'] : ['command', 'raw'];
        for (const name of order) out[name].push(await time(paths[name], perBlock));
      }
      done(out);
    },
    WARMUP_CALLS,
    BLOCKS / 2,
    BLOCK_CALLS,
  );
}

async function backendEvents(driver) {
  return driver.executeAsyncScript(
    async function (n, size, done) {
      const ipc = window.__PELORN_IPC__;
      let next = 0;
      let outOfOrder = 0;
      let bytes = 0;
      const finished = new Promise((resolve) => {
        const cb = ipc.transformCallback(({ payload }) => {
          if (payload.seq !== next) outOfOrder++;
          bytes += payload.data.length;
          next = payload.seq + 1;
          if (next === n) resolve(performance.now());
        });
        ipc.invoke('plugin:event|listen', { event: 'bench://flood', target: { kind: 'Any' }, handler: cb });
      });
      await new Promise((r) => setTimeout(r, 200));
      const t0 = performance.now();
      const emitted = ipc.invoke('bench_emit', { event: 'bench://flood', count: n, size });
      const t1 = await finished;
      await emitted;
      const seconds = (t1 - t0) / 1000;
      done({ seconds, eventsPerSecond: n / seconds, mibPerSecond: (n * size) / seconds / 1048576, outOfOrder, bytes });
    },
    EVENTS,
    EVENT_BYTES,
  );
}

// Milliseconds since the epoch of the page's first contentful paint.
async function firstPaint(driver) {
  for (let i = 0; i < 100; i++) {
    const at = await driver.executeScript(
      'const e = performance.getEntriesByName("first-contentful-paint")[0]; return e ? performance.timeOrigin + e.startTime : null',
    );
    if (at) return at;
    await sleep(100);
  }
  throw new Error('no first-contentful-paint entry');
}

const appBinary = process.env.PELORN_BINARY;
const eventsBinary = process.env.PELORN_BENCH_EVENTS_BINARY;
const r = { command: [], raw: [], ratio: [], events: [], mib: [], fcp: [] };
const mem = { app: [], web: [], network: [], total: [] };
const memUss = { app: [], web: [], network: [], total: [] };
const memAlone = { app: [], web: [], network: [], total: [] };
// A bare WebKitGTK window in the same compositing mode, idle as long: before the application in
// even runs, after it in odd ones.
const bare = { pss: [], uss: [], alone: [] };
const compositing = process.env.PELORN_COMPOSITING === 'on';
const measureBare = () =>
  withBareWindow({ compositing, idleMs: IDLE_WAIT_MS }, (pid) => {
    const roles = processesOf(pid);
    const m = ownMemoryMB(pid);
    const alone = alonePssMB({ all: [...roles.app, ...roles.web, ...roles.network] });
    bare.pss.push(m.pss);
    bare.uss.push(m.uss);
    if (alone) bare.alone.push(alone.all);
    console.log(`bare WebKitGTK window: PSS ${m.pss.toFixed(0)} MB, USS ${m.uss.toFixed(0)} MB${alone ? `, PSS alone ${alone.all.toFixed(0)} MB` : ''} (load ${loadAverage()})`);
  });
for (let run = 0; run < RUNS; run++) {
  if (run % 2 === 0) await measureBare();
  await withApp(appBinary, async (driver, pid) => {
    r.fcp.push((await firstPaint(driver)) - startEpochMs(pid));
    await sleep(IDLE_WAIT_MS);
    const foreign = foreignWebProcesses(pid).length;
    const roles = processesOf(pid);
    const m = { app: memoryMB(roles.app), web: memoryMB(roles.web), network: memoryMB(roles.network) };
    m.total = { pss: m.app.pss + m.web.pss + m.network.pss, uss: m.app.uss + m.web.uss + m.network.uss };
    for (const k of Object.keys(mem)) {
      mem[k].push(m[k].pss);
      memUss[k].push(m[k].uss);
    }
    const alone = alonePssMB({ app: roles.app, web: roles.web, network: roles.network });
    if (alone) {
      alone.total = alone.app + alone.web + alone.network;
      for (const k of Object.keys(memAlone)) memAlone[k].push(alone[k]);
    }
    const rt = await roundTrips(driver);
    const cmd = rt.command.reduce((a, b) => a + b) / rt.command.length;
    const raw = rt.raw.reduce((a, b) => a + b) / rt.raw.length;
    r.command.push(cmd);
    r.raw.push(raw);
    r.ratio.push(cmd / raw);
    console.log(
      `run ${run + 1}: start to first paint ${r.fcp.at(-1).toFixed(0)} ms; idle PSS/USS MB app ${m.app.pss.toFixed(0)}/${m.app.uss.toFixed(0)},` +
        ` web ${m.web.pss.toFixed(0)}/${m.web.uss.toFixed(0)}, network ${m.network.pss.toFixed(0)}/${m.network.uss.toFixed(0)},` +
        ` total ${m.total.pss.toFixed(0)}/${m.total.uss.toFixed(0)}${foreign ? ` (${foreign} other WebKit processes running: PSS is low)` : ''};` +
        (alone ? ` PSS alone app ${alone.app.toFixed(0)}, web ${alone.web.toFixed(0)}, network ${alone.network.toFixed(0)}, total ${alone.total.toFixed(0)};` : '') +
        ` command ${cmd.toFixed(0)} µs, raw ${raw.toFixed(0)} µs, ratio ${(cmd / raw).toFixed(2)} (load ${loadAverage()})`,
    );
  });
  if (run % 2 === 1) await measureBare();
  await withApp(eventsBinary, async (driver) => {
    const flood = await backendEvents(driver);
    if (flood.outOfOrder) throw new Error(`${flood.outOfOrder} events out of order`);
    r.events.push(flood.eventsPerSecond);
    r.mib.push(flood.mibPerSecond);
    console.log(`run ${run + 1}: backend events ${flood.eventsPerSecond.toFixed(0)}/s = ${flood.mibPerSecond.toFixed(1)} MiB/s (load ${loadAverage()})`);
  });
}

const f0 = (x) => x.toFixed(0);
console.log(`medians (ranges) of ${RUNS} runs; load now ${loadAverage()}`);
console.log(`(a) steady state: command round trip ${summary(r.command, f0)} µs, raw message ${summary(r.raw, f0)} µs, ratio ${summary(r.ratio, (x) => x.toFixed(2))} (target <= 1.3)`);
console.log(`(b) backend-emitted events (4 KiB) ${summary(r.events, f0)}/s = ${summary(r.mib)} MiB/s, all in order (target >= 30 MiB/s)`);
console.log(`(c) process start to first contentful paint ${summary(r.fcp, f0)} ms`);
console.log(
  `(c) idle PSS MB: app ${summary(mem.app, f0)}, web ${summary(mem.web, f0)}, network ${summary(mem.network, f0)}, total ${summary(mem.total, f0)} (target <= 220 MB)`,
);
const over = (ours, theirs) => summary(ours.map((v, i) => v - theirs[i]), f0);
console.log(
  `(c) idle over a bare WebKitGTK window measured in the same runs (the application's own share), MB: PSS ${over(mem.total, bare.pss)}, USS ${over(memUss.total, bare.uss)}` +
    (bare.alone.length === memAlone.total.length && bare.alone.length ? `, PSS alone ${over(memAlone.total, bare.alone)}` : '') +
    ` (target <= 40 without compositing)`,
);
if (memAlone.total.length) {
  console.log(
    `(c) idle PSS alone MB (pages divided among these three processes only, the same whatever else runs): app ${summary(memAlone.app, f0)}, web ${summary(memAlone.web, f0)}, network ${summary(memAlone.network, f0)}, total ${summary(memAlone.total, f0)}`,
  );
}
console.log(
  `(c) idle USS MB: app ${summary(memUss.app, f0)}, web ${summary(memUss.web, f0)}, network ${summary(memUss.network, f0)}, total ${summary(memUss.total, f0)}`,
);
