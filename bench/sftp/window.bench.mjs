// The SFTP panel in the real window, run by hand through window.sh, which starts the private sshd
// (PELORN_SSHD_DIR), the folders it serves (PELORN_BENCH_SERVED: tenk/ of 10,000 entries and the
// 1 GiB file 1G) and names the benchmark driver (PELORN_SFTP_DRIVER: the backend without a window,
// the reference, on its own session to the same sshd). Each run alternates which side goes first.
//  listing: a double-click on the folder of 10,000 entries in the remote pane until its rows are
//         painted. The start is the dblclick event as the page receives it (a capture listener on
//         the document); the rows count as present when a MutationObserver sees the remote pane's
//         first row element of the new folder, and as painted at the second animation frame after
//         that (the first runs before the frame that draws them, the second after it). Split at
//         the store's enterDir (seen through Pinia's $onAction): up to it, and from it to the rows
//         in the page (the listing answered and parsed, the sort, the rows rendered). References:
//         the same listing through the page's bridge alone (answered and parsed, nothing
//         rendered), the store's sort of the entries alone, and the driver's listing of the same
//         folder.
//  download: the 1 GiB file through the store's download, as the pane calls it once the save
//         dialog answered, with the panel's Transfers tab showing its row (SHOW=files: the Files
//         tab), from the call until the row shows it done; the progress events the page receives
//         per second and the batches they come in; CPU time of the app's main thread, its other
//         threads and its web process; PSS growth of the app and its web process, sampled every
//         100 ms. Reference: the driver's own download of the same file into the same folder,
//         with its CPU time.
//  echo:  keys typed into the session's terminal (bench/lib/page_echo.mjs, as bench/ssh measures
//         them) with no transfer, then during downloads through the window (as many as it takes).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { openApp, openTerminalTab, quitApp, sshdFixture, startDriver, stopDriver, withStore } from '../../tests/e2e/lib.mjs';
import { pageEcho } from '../lib/page_echo.mjs';
import { appPid, cpuSeconds, loadAverage, median, memoryKiB, processesOf, quantile, summary, threadCpuSeconds } from '../lib/proc.mjs';

const RUNS = Number(process.env.PELORN_BENCH_RUNS || 5);
const ECHO_KEYS = Number(process.env.PELORN_BENCH_ECHO_KEYS ?? 200);
const SHOW = process.env.PELORN_BENCH_SHOW || 'transfers';
const ECHO_WARMUP = 10;
const SERVED = process.env.PELORN_BENCH_SERVED;
const DL = process.env.PELORN_BENCH_DL;
const TENK = 'tenk';
const BIG = '1G';
const MIB = 1024 * 1024;
const SAMPLE_MS = 100;
const WAIT_MS = 30_000;

if (!SERVED || !process.env.PELORN_SFTP_DRIVER) throw new Error('run this through bench/sftp/window.sh');
const bigBytes = fs.statSync(path.join(SERVED, BIG)).size;

// ---- the reference: the backend driver -------------------------------------------------------

async function startSftpDriver() {
  const env = Object.fromEntries(
    fs
      .readFileSync(path.join(process.env.PELORN_SSHD_DIR, 'fixture.env'), 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]),
  );
  const child = spawn(
    process.env.PELORN_SFTP_DRIVER,
    [process.env.PELORN_BENCH_DRIVER_DATA, env.port, env.pw_user, env.pw_pass],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const first = (await lines.next()).value;
  if (first !== 'ready') throw new Error(`the driver did not start: ${first}`);
  return {
    async ask(command) {
      child.stdin.write(`${command}\n`);
      const reply = JSON.parse((await lines.next()).value);
      if (reply.error) throw new Error(`driver: ${command}: ${reply.error}`);
      return reply;
    },
    stop: () => child.stdin.end(),
    pid: child.pid,
  };
}

// ---- the window ------------------------------------------------------------------------------

const fixture = sshdFixture();
const sftpDriver = await startSftpDriver();
const webdriver = await startDriver();
const driver = await openApp(webdriver.url);
await driver.manage().setTimeouts({ script: 10 * 60_000 });
const sid = await openTerminalTab(driver, { name: 'sftp-bench', ...fixture });
const pid = appPid(process.env.PELORN_BINARY);

await driver.findElement({ css: '[data-testid="tab-sftp"]' }).click();
await driver.wait(() => withStore(driver, 'sftp', 'return !!store.sessionId'), WAIT_MS, 'the SFTP panel');

const showTab = async (name) => {
  await driver.findElement({ css: `[data-testid="sftp-tab-${name}"]` }).click();
  await sleep(300);
};
const listServed = () =>
  driver.executeAsyncScript(
    `const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('sftp');
     store.listDir(arguments[0]).then(() => arguments[1](), (e) => arguments[1](String(e)));`,
    SERVED,
  );

// The served folder in the remote pane, its tenk row on screen; then the double-click on it.
async function pageListing() {
  await showTab('files');
  const failed = await listServed();
  if (failed) throw new Error(`listing ${SERVED}: ${failed}`);
  const tenkRow = await driver.wait(
    async () => (await driver.findElements({ css: `[data-testid="remote-row"][data-name="${TENK}"]` }))[0],
    WAIT_MS,
    'the tenk row',
  );
  await sleep(500);
  await driver.executeScript(() => {
    const s = (window.__benchList = { clicked: null, callStart: null, rows: null, painted: null });
    const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('sftp');
    // The double-click enters the folder through the store's enterDir.
    const stopWatching = store.$onAction(({ name }) => {
      if (name === 'enterDir') s.callStart = performance.now();
    });
    document.addEventListener('dblclick', () => (s.clicked = performance.now()), { capture: true, once: true });
    const list = document.querySelector('[data-testid="remote-list"]');
    const observer = new MutationObserver(() => {
      if (s.clicked === null || !list.querySelector('[data-testid="remote-row"][data-name="entry-00000"]')) return;
      s.rows = performance.now();
      s.count = list.querySelectorAll('[data-testid="remote-row"]').length;
      observer.disconnect();
      stopWatching();
      requestAnimationFrame(() => requestAnimationFrame(() => (s.painted = performance.now())));
    });
    observer.observe(list, { childList: true, subtree: true });
  });
  await driver.actions().doubleClick(tenkRow).perform();
  const s = await driver.wait(
    () => driver.executeScript('const s = window.__benchList; return s.painted !== null ? s : null'),
    WAIT_MS,
    'the rows of tenk painted',
  );
  const entries = await withStore(driver, 'sftp', 'return store.entries.length');
  if (entries !== 10000) throw new Error(`the pane holds ${entries} entries, not 10,000`);
  // The same listing through the page's bridge alone, answered and parsed, nothing rendered.
  const bridge = await driver.executeAsyncScript(
    `const t0 = performance.now();
     window.__PELORN_IPC__.invoke('sftp_list_dir', { sessionId: arguments[0], path: arguments[1] })
       .then((list) => arguments[2](list.length === 10000 ? performance.now() - t0 : -1), () => arguments[2](-1));`,
    sid,
    path.join(SERVED, TENK),
  );
  if (bridge < 0) throw new Error('the listing through the bridge failed');
  // The store's order of the same entries, sorted again in the page: the sort's share.
  const sort = await withStore(
    driver,
    'sftp',
    `const collator = new Intl.Collator();
     const t0 = performance.now();
     [...store.entries].sort((a, b) => Number(b.isDir) - Number(a.isDir) || collator.compare(a.name, b.name));
     return performance.now() - t0;`,
  );
  return {
    bridge,
    sort,
    total: s.painted - s.clicked,
    toCall: s.callStart - s.clicked,
    toRows: s.rows - s.callStart,
    toPaint: s.painted - s.rows,
    count: s.count,
  };
}

// Peak PSS growth in MiB of the app and of its web process(es) while sampling.
function sampler() {
  const web = processesOf(pid).web;
  const read = () => ({ app: memoryKiB(pid).pss, web: web.reduce((sum, p) => sum + memoryKiB(p).pss, 0) });
  const base = read();
  const peak = { ...base };
  const timer = setInterval(() => {
    const now = read();
    peak.app = Math.max(peak.app, now.app);
    peak.web = Math.max(peak.web, now.web);
  }, SAMPLE_MS);
  return () => {
    clearInterval(timer);
    return { app: (peak.app - base.app) / 1024, web: (peak.web - base.web) / 1024 };
  };
}

// CPU seconds used from now until the returned function is called: the app's main thread (the
// window and the delivery of events to the page), its other threads (the connection, the
// transfer's file writes), and its web process(es).
function cpuMeter() {
  const web = processesOf(pid).web;
  const read = () => {
    const threads = threadCpuSeconds(pid);
    const all = Object.values(threads).reduce((a, b) => a + b, 0);
    return { main: threads.main ?? 0, other: all - (threads.main ?? 0), web: web.reduce((sum, p) => sum + cpuSeconds(p), 0) };
  };
  const base = read();
  return () => {
    const now = read();
    return Object.fromEntries(Object.keys(now).map((k) => [k, now[k] - base[k]]));
  };
}

// Starts the download through the store and answers at once; window.__benchDl follows it, its
// `result` set once the row shows the transfer ended.
async function startPageDownload(localPath) {
  await driver.executeScript(
    function (name, localPath) {
      const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('sftp');
      const ipc = window.__PELORN_IPC__;
      const s = (window.__benchDl = { ended: false, result: null, events: 0, batches: 0 });
      // Events of one batch from the backend run in one task: a microtask after the first marks
      // the batch's end.
      let inBatch = false;
      const count = () => {
        s.events++;
        if (inBatch) return;
        inBatch = true;
        s.batches++;
        queueMicrotask(() => (inBatch = false));
      };
      const t0 = performance.now();
      store.download(name, localPath).then(
        () => {
          const row = store.transfers[store.transfers.length - 1];
          // A counter of its own on the row's events: how many the page receives.
          const event = `sftp://progress/${row.id}`;
          const handler = ipc.transformCallback(count);
          const listening = ipc.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler });
          const watch = () => {
            if (row.done || row.error !== undefined) {
              listening.then((eventId) => ipc.invoke('plugin:event|unlisten', { event, eventId }));
              s.ended = true;
              s.result = { seconds: (performance.now() - t0) / 1000, error: row.error ?? null, events: s.events, batches: s.batches };
            } else {
              requestAnimationFrame(watch);
            }
          };
          watch();
        },
        (error) => {
          s.ended = true;
          s.result = { error: String(error) };
        },
      );
    },
    BIG,
    localPath,
  );
}

const downloadResult = () =>
  driver.wait(() => driver.executeScript('return window.__benchDl.result'), 10 * 60_000, 'the download to end');

function checkAndRemove(file) {
  execFileSync('cmp', ['-s', path.join(SERVED, BIG), file]);
  fs.rmSync(file);
}

async function pageDownload(run) {
  await showTab(SHOW);
  await sleep(500);
  const file = path.join(DL, `page-${run}`);
  const stop = sampler();
  const cpu = cpuMeter();
  await startPageDownload(file);
  const r = await downloadResult();
  const used = cpu();
  const memory = stop();
  if (r.error) throw new Error(`the download failed: ${r.error}`);
  checkAndRemove(file);
  await withStore(driver, 'sftp', 'store.clearCompleted()');
  return {
    mibs: bigBytes / MIB / r.seconds,
    seconds: r.seconds,
    perSecond: r.events / r.seconds,
    batchesPerSecond: r.batches / r.seconds,
    memory,
    cpu: used,
  };
}

async function driverDownload(run) {
  await sleep(500);
  const file = path.join(DL, `driver-${run}`);
  const before = cpuSeconds(sftpDriver.pid);
  const r = await sftpDriver.ask(`down ${path.join(SERVED, BIG)} ${file}`);
  const cpu = cpuSeconds(sftpDriver.pid) - before;
  checkAndRemove(file);
  return { mibs: bigBytes / MIB / r.seconds, seconds: r.seconds, cpu };
}

// ---- runs ------------------------------------------------------------------------------------

const r = {};
const add = (key, value) => (r[key] ||= []).push(value);
const ms = (x) => x.toFixed(0);
const ms1 = (x) => x.toFixed(1);
console.log(`load at start: ${loadAverage()}; ${RUNS} runs, each alternating which side goes first`);

for (let run = 1; run <= RUNS; run++) {
  const driverFirst = run % 2 === 0;
  let ref;
  if (driverFirst) ref = (await sftpDriver.ask(`ls ${path.join(SERVED, TENK)}`)).seconds * 1000;
  const p = await pageListing();
  if (!driverFirst) ref = (await sftpDriver.ask(`ls ${path.join(SERVED, TENK)}`)).seconds * 1000;
  for (const [k, v] of Object.entries(p)) if (k !== 'count') add(`list_${k}`, v);
  add('list_driver', ref);
  console.log(
    `run ${run} listing (${driverFirst ? 'driver' : 'window'} first): double-click to painted ${ms(p.total)} ms` +
      ` (to enterDir ${ms1(p.toCall)}, enterDir to the rows in the page ${ms(p.toRows)}, to painted ${ms1(p.toPaint)};` +
      ` ${p.count} row elements); through the bridge alone ${ms(p.bridge)} ms; the store's sort alone ${ms1(p.sort)} ms;` +
      ` driver listing ${ms(ref)} ms (load ${loadAverage()})`,
  );
}

// Back in the folder that holds the file.
{
  const failed = await listServed();
  if (failed) throw new Error(`listing ${SERVED}: ${failed}`);
}
for (let run = 1; run <= RUNS; run++) {
  const driverFirst = run % 2 === 0;
  let d;
  if (driverFirst) d = await driverDownload(run);
  const p = await pageDownload(run);
  if (!driverFirst) d = await driverDownload(run);
  add('dl_page', p.mibs);
  add('dl_driver', d.mibs);
  add('dl_ratio', p.mibs / d.mibs);
  add('dl_rate', p.perSecond);
  add('dl_batches', p.batchesPerSecond);
  add('dl_app', p.memory.app);
  add('dl_web', p.memory.web);
  add('cpu_main', p.cpu.main);
  add('cpu_other', p.cpu.other);
  add('cpu_web', p.cpu.web);
  add('cpu_driver', d.cpu);
  console.log(
    `run ${run} download (${driverFirst ? 'driver' : 'window'} first): window ${p.mibs.toFixed(0)} MiB/s (${p.seconds.toFixed(2)} s,` +
      ` ${p.perSecond.toFixed(0)} progress events/s in ${p.batchesPerSecond.toFixed(0)} batches/s, PSS +${p.memory.app.toFixed(1)} MiB app, +${p.memory.web.toFixed(1)} MiB web);` +
      ` driver ${d.mibs.toFixed(0)} MiB/s (${d.seconds.toFixed(2)} s); ratio ${(p.mibs / d.mibs).toFixed(2)};` +
      ` CPU s: app main thread ${p.cpu.main.toFixed(2)}, its other threads ${p.cpu.other.toFixed(2)}, web process ${p.cpu.web.toFixed(2)}, driver ${d.cpu.toFixed(2)} (load ${loadAverage()})`,
  );
}

// Echo: first with nothing else going on, then while downloads run through the window, as many
// as it takes to type ECHO_KEYS keys.
async function echoRounds() {
  await showTab(SHOW);
  const idle = await pageEcho(driver, sid, ECHO_KEYS + ECHO_WARMUP);
  if (idle.error) throw new Error(`echo: ${idle.error}`);
  const out = { idle: idle.a.slice(ECHO_WARMUP), idleRaw: idle.raw.slice(ECHO_WARMUP), busy: [], busyRaw: [], downloads: 0 };
  while (out.busy.length < ECHO_KEYS && out.downloads < 20) {
    const file = path.join(DL, `echo-${++out.downloads}`);
    await startPageDownload(file);
    await sleep(500); // the transfer at full speed first
    const e = await pageEcho(driver, sid, ECHO_KEYS - out.busy.length, '!window.__benchDl.ended');
    if (e.error) throw new Error(`echo: ${e.error}`);
    const d = await downloadResult();
    if (d.error) throw new Error(`the download failed: ${d.error}`);
    out.busy.push(...e.a);
    out.busyRaw.push(...e.raw);
    checkAndRemove(file);
    await withStore(driver, 'sftp', 'store.clearCompleted()');
  }
  return out;
}

const echo = ECHO_KEYS > 0 ? await echoRounds() : null;
if (echo) {
  const line = (label, keys, raw) =>
    `${label}: ${keys.length} keys, 'a' p50 ${quantile(keys, 0.5).toFixed(2)} ms, p99 ${quantile(keys, 0.99).toFixed(2)} ms,` +
    ` max ${Math.max(...keys).toFixed(2)} ms; raw WebKit message round trip p50 ${quantile(raw, 0.5).toFixed(2)}, p99 ${quantile(raw, 0.99).toFixed(2)} ms`;
  console.log(line('echo in the terminal, no transfer', echo.idle, echo.idleRaw));
  console.log(line(`echo in the terminal during ${echo.downloads} downloads through the window`, echo.busy, echo.busyRaw));
}

await quitApp(driver);
await stopDriver(webdriver);
sftpDriver.stop();

console.log(`medians (ranges) of ${RUNS} runs; load now ${loadAverage()}`);
console.log(
  `listing 10,000 entries: double-click to rows painted ${summary(r.list_total, ms)} ms (target <= 1000);` +
    ` the listing through the bridge alone ${summary(r.list_bridge, ms)} ms; driver listing ${summary(r.list_driver, ms)} ms`,
);
console.log(
  `  of which: to enterDir ${summary(r.list_toCall, ms1)} ms, enterDir to the rows in the page (listing, sort, render) ${summary(r.list_toRows, ms)} ms,` +
    ` rows to painted ${summary(r.list_toPaint, ms1)} ms; the store's sort alone ${summary(r.list_sort, ms1)} ms`,
);
console.log(
  `download of 1 GiB: window ${summary(r.dl_page, (x) => x.toFixed(0))} MiB/s, driver ${summary(r.dl_driver, (x) => x.toFixed(0))} MiB/s,` +
    ` ratio run by run ${summary(r.dl_ratio, (x) => x.toFixed(2))} (target >= 0.9)`,
);
console.log(`  progress events the page received ${summary(r.dl_rate, ms)} per second, in ${summary(r.dl_batches, ms)} batches per second; PSS growth app ${summary(r.dl_app)} MiB, web process ${summary(r.dl_web)} MiB`);
console.log(
  `  CPU seconds per download: app main thread ${summary(r.cpu_main, (x) => x.toFixed(2))}, its other threads ${summary(r.cpu_other, (x) => x.toFixed(2))},` +
    ` web process ${summary(r.cpu_web, (x) => x.toFixed(2))}; driver (all threads) ${summary(r.cpu_driver, (x) => x.toFixed(2))}`,
);
if (echo) {
  console.log(
    `echo during downloads: p50 ${quantile(echo.busy, 0.5).toFixed(2)} ms, p99 ${quantile(echo.busy, 0.99).toFixed(2)} ms,` +
      ` max ${Math.max(...echo.busy).toFixed(2)} ms (target < 100); with no transfer p50 ${quantile(echo.idle, 0.5).toFixed(2)} ms,` +
      ` p99 ${quantile(echo.idle, 0.99).toFixed(2)} ms`,
  );
}
