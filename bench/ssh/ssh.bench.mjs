// SSH benchmarks, run by hand through run.sh, which starts the private sshd and names it in
// PELORN_SSHD_DIR (and the flood file in PELORN_FLOOD_FILE). OpenSSH's client runs against the
// same sshd in the same run as the reference, alternating with Pelorn run by run.
//  rendered: the flood as a user sees it: FLOOD_COPIES × 64 MiB of base64 text in the shell of a
//         visible, focused terminal tab (the default renderer, the saved scrollback), ended when
//         the terminal's own buffer shows the end mark, written two ways: by `cat` of the file
//         (large writes) and line by line (the file decoded and encoded again by base64 with its
//         output line-buffered: one 77-byte write per line, as compilers and logs write). MiB/s
//         rendered against OpenSSH's `ssh -T` running the same command into /dev/null, and against
//         `ssh -tt` doing so in a pseudo-terminal on the server as the tab's shell does (the
//         server's terminal, not the client, then sets the pace of a line-by-line writer), each
//         run's ratios and their medians; PSS and USS of the application, its web process and its network
//         process sampled every 50 ms (peak, and what the application and the web process added to
//         reach it), before, and 30 s after, beside a bare WebKitGTK window (bench/lib/bare.mjs) in
//         the same compositing mode measured in the same run; a trivial command timed over and
//         over during the flood. Runs alternate the two compositing modes (PELORN_COMPOSITING off
//         and on), the two writers, and which of Pelorn and the reference goes first.
//  flood: the same output (both writers) counted in the page as ssh://data/<id> events by a
//         listener of the bridge client, without a terminal widget (the backend and bridge
//         alone), with how many events carried it.
//  recording (not part of all): the flood into a page listener with a recording running for the
//         flooded session against the same flood without one, alternated within each run.
//  echo:  a key typed into the terminal (the widget's own input path) until its echo is parsed
//         into the widget's buffer, against OpenSSH's ssh in a pseudo-terminal (pty_echo.py) and
//         a raw WebKit message round trip in the same run, and the same byte through the bridge
//         alone (the ssh_write command until a bridge listener sees the echo, no widget on either
//         side), which shows what the widget adds. The page's clock ticks in whole
//         milliseconds, so each time is read finer by spinning to the clock's next tick. Keys on
//         both sides come KEY_GAP_MS apart, as a typist's do.
//  tabs (not part of all): what a terminal tab costs, compositing off. The window is read idle
//         with no tab, then with one terminal tab on the fixture, then with TABS more (default 5)
//         opened one at a time, each connected and its prompt shown; each read comes IDLE_SETTLE_MS
//         after the last change: PSS, USS and PSS alone (pages divided among the application's
//         three processes only, which other WebKit programs running beside do not lower) of the
//         application, its web process and its network process. Per further tab: the increase over
//         the first tab's figure divided by TABS. Beside it, in the same run and alternately
//         before and after, a bare WebKitGTK window read the same way: the idle own share.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';
import { invoke, openApp, openServerTab, openTerminalTab, quitApp, sshdFixture, startDriver, stopDriver, TERMINAL_OF } from '../../tests/e2e/lib.mjs';
import { KEY_GAP_MS, pageEcho } from '../lib/page_echo.mjs';
import { bareWindowMemory, withBareWindow } from '../lib/bare.mjs';
import { alonePssMB, appPid, foreignWebProcesses, IDLE_SETTLE_MS, loadAverage, ownMemoryMB, processesOf, quantile, ratioSummary, summary } from '../lib/proc.mjs';

const MODE = process.env.PELORN_BENCH_MODE || 'rendered';
const RUNS = Number(process.env.PELORN_BENCH_RUNS || 5);
const FLOOD_FILE = process.env.PELORN_FLOOD_FILE;
const FLOOD_COPIES = Number(process.env.PELORN_FLOOD_COPIES || 4); // of the 64 MiB file
const ECHO_KEYS = 300;
const ECHO_WARMUP = 20;
const PSS_SAMPLE_MS = 50;
const AFTER_WAIT_MS = 30_000;
const ANSWER_LIMIT_MS = 100;
const TABS = Number(process.env.PELORN_BENCH_TABS || 5);
const SCRIPT_TIMEOUT_MS = 15 * 60_000;
const MIB = 1048576;
const MARKER = 'END-MARK';
const MARKER_COMMAND = 'echo EN""D-MARK'; // the echoed command line must not contain the marker

if (!FLOOD_FILE) throw new Error('run this through bench/ssh/run.sh');
const fixture = sshdFixture();
const sshArgs = [
  '-F', '/dev/null',
  '-o', 'BatchMode=yes',
  '-o', 'IdentitiesOnly=yes',
  '-o', `UserKnownHostsFile=${path.join(fixture.dir, 'known_hosts')}`,
  '-o', 'StrictHostKeyChecking=yes',
  '-i', fixture.keyPath,
  '-p', String(fixture.port),
  `${fixture.user}@127.0.0.1`,
];

// ---- the reference: OpenSSH's client ------------------------------------------------------------

function timedSsh(flags, remote) {
  const devnull = fs.openSync('/dev/null', 'w');
  const t0 = performance.now();
  const r = spawnSync('ssh', [...flags, ...sshArgs, ...remote], { stdio: ['ignore', devnull, 'inherit'] });
  const ms = performance.now() - t0;
  fs.closeSync(devnull);
  if (r.status !== 0) throw new Error(`ssh exited with ${r.status}`);
  return ms;
}

// The connection's own cost (key exchange, login) is measured alone and taken off. `pty`: the
// command runs in a pseudo-terminal on the server (ssh -tt), as a terminal tab's shell does; the
// server's terminal then paces what a program writes, a write at a time.
function sshMiBs(command, bytes, pty = false) {
  const flags = [pty ? '-tt' : '-T'];
  const login = timedSsh(flags, ['true']);
  const total = timedSsh(flags, [command]);
  return bytes / MIB / (Math.max(1, total - login) / 1000);
}

function sshEcho() {
  const script = path.join(path.dirname(new URL(import.meta.url).pathname), 'pty_echo.py');
  const out = execFileSync('python3', [script, String(ECHO_KEYS + ECHO_WARMUP), '--gap', String(KEY_GAP_MS), '-tt', ...sshArgs], {
    encoding: 'utf8',
  });
  const r = JSON.parse(out);
  return { a: r.a.slice(ECHO_WARMUP), backspace: r.backspace.slice(ECHO_WARMUP) };
}

// ---- the page side -------------------------------------------------------------------------------

// A bridge listener on a session's output (the flood mode's counter). Answers once the shell's
// first prompt has arrived and gone quiet.
async function listenToSession(driver, sid) {
  await driver.executeAsyncScript(async function (sid, done) {
    const ipc = window.__PELORN_IPC__;
    const s = { sid, bytes: 0, last: performance.now(), onData: null };
    window.__bench = s;
    const handler = ipc.transformCallback(
      ({ payload }) => {
        s.bytes += payload.length;
        s.last = performance.now();
        if (s.onData) s.onData(payload);
      },
      { bytes: true },
    );
    await ipc.invoke('plugin:event|listen', { event: `ssh://data/${sid}`, target: { kind: 'Any' }, handler });
    while (performance.now() - s.last < 500) await new Promise((r) => setTimeout(r, 50));
    done();
  }, sid);
}

// The page's side of a flood: the command goes in, a trivial command is timed back to back (with
// a short pause) until the end, which `ended` (a function of the page) tells. Answers the time,
// the answer times and whatever `report` gathers.
const PAGE_FLOOD = `
  const [command, ended, report, start, done] = arguments;
  (async () => {
    const ipc = window.__PELORN_IPC__;
    const trips = [];
    const calls = []; // the same calls timed from when each went out, as the page got to it
    // On an object, not in a variable of this function: the page's script engine, once the probe's
    // loop below runs hot, went on reading such a variable as true for up to a minute after it was
    // set false, and the probe's idle calls after the flood swamped its figures.
    const state = { flooding: true };
    const t0 = performance.now();
    const finished = new Promise((resolve) => {
      const check = setInterval(() => {
        if (ended()) {
          clearInterval(check);
          resolve(performance.now());
        }
      }, 20);
    });
    start(command);
    // Each call is due 10 ms after the last answer and timed from then: while a long task holds
    // the page, the timer that starts the call runs late, and a user's click would wait as long.
    const probe = (async () => {
      let due = performance.now();
      while (state.flooding) {
        const sent = performance.now();
        await ipc.invoke('get_platform_info', {});
        const answered = performance.now();
        trips.push(answered - due);
        calls.push(answered - sent);
        due = answered + 10;
        await new Promise((r) => setTimeout(r, 10));
      }
    })();
    const t1 = await finished;
    state.flooding = false;
    await probe;
    done({ seconds: (t1 - t0) / 1000, trips, calls, ...report() });
  })();`;

function pageFlood(driver, command) {
  return driver.executeAsyncScript(
    `const args = [...arguments];
     const s = window.__bench;
     const got = { bytes: 0, events: 0, tail: '', seen: false }; // on an object: see the probe's state in PAGE_FLOOD
     s.onData = (payload) => {
       got.bytes += payload.length;
       got.events++;
       const end = payload.subarray(Math.max(0, payload.length - 512));
       const text = got.tail + String.fromCharCode.apply(null, end);
       if (text.includes(${JSON.stringify(MARKER)})) got.seen = true;
       got.tail = text.slice(-16);
     };
     const start = (command) => window.__PELORN_IPC__.invoke('ssh_write', { sessionId: s.sid, data: Array.from(new TextEncoder().encode(command + '\\r')) });
     const ended = () => got.seen;
     const report = () => { s.onData = null; return { bytes: got.bytes, events: got.events }; };
     (function () { ${PAGE_FLOOD} })(args[0], ended, report, start, args[1]);`,
    command,
  );
}

function renderedFlood(driver, sid, command) {
  return driver.executeAsyncScript(
    `const [sid, command, done] = arguments;
     const term = (${TERMINAL_OF})(sid);
     term.focus();
     const ended = () => {
       const b = term.buffer.active;
       const end = b.baseY + b.cursorY;
       for (let i = Math.max(0, end - 2); i <= end; i++) if (b.getLine(i)?.translateToString(true) === ${JSON.stringify(MARKER)}) return true;
       return false;
     };
     const start = (command) => term.input(command + '\\r', true);
     const report = () => ({ renderer: term.element.parentElement?.dataset.renderer ?? term.element.closest('[data-renderer]')?.dataset.renderer ?? '?' });
     (function () { ${PAGE_FLOOD} })(command, ended, report, start, done);`,
    sid,
    command,
  );
}

// ---- runs -----------------------------------------------------------------------------------------

const floodBytes = fs.statSync(FLOOD_FILE).size * FLOOD_COPIES;
const floodFiles = Array(FLOOD_COPIES).fill(FLOOD_FILE);
// The same bytes either way: the file is base64 of whole 57-byte lines, which base64 writes again
// line for line.
const WRITERS = {
  cat: `cat ${floodFiles.join(' ')}`,
  lines: floodFiles.map((f) => `base64 -d ${f} | stdbuf -oL base64`).join('; '),
};
const floodCommand = `${WRITERS.cat}; ${MARKER_COMMAND}`;
const r = {};
const add = (key, value) => (r[key] ||= []).push(value);

// The peak of each figure of ownMemoryMB seen so far.
function higher(a, b) {
  return {
    pss: Math.max(a.pss, b.pss),
    uss: Math.max(a.uss, b.uss),
    app: { pss: Math.max(a.app.pss, b.app.pss), uss: Math.max(a.app.uss, b.app.uss) },
    web: { pss: Math.max(a.web.pss, b.web.pss), uss: Math.max(a.web.uss, b.web.uss) },
  };
}
const mb = (m) => `PSS ${m.pss.toFixed(0)} / USS ${m.uss.toFixed(0)}`;

// ownMemoryMB's figures and `alone`, the PSS of the three processes with their pages divided among
// them only (null without root), with how many other WebKit processes ran beside (they lower PSS
// and USS, not PSS alone).
function ownMemoryAloneMB(pid) {
  const { app, web, network } = processesOf(pid);
  const alone = alonePssMB({ app, web, network });
  return { ...ownMemoryMB(pid), alone: alone && alone.app + alone.web + alone.network, foreign: foreignWebProcesses(pid).length };
}
const mbAlone = (m) => `${mb(m)}${m.alone === null ? '' : ` / PSS alone ${m.alone.toFixed(0)}`}${m.foreign ? ` (${m.foreign} other WebKit processes)` : ''}`;

// `beforeTab` is handed the driver and the application's pid once the page has loaded, before the
// terminal tab opens.
async function withSession(compositing, work, beforeTab) {
  process.env.PELORN_COMPOSITING = compositing ? 'on' : 'off';
  // For a build from before PELORN_COMPOSITING, WebKit's own switch.
  if (compositing) delete process.env.WEBKIT_DISABLE_COMPOSITING_MODE;
  else process.env.WEBKIT_DISABLE_COMPOSITING_MODE = '1';
  const webdriver = await startDriver();
  const driver = await openApp(webdriver.url);
  try {
    await driver.manage().setTimeouts({ script: SCRIPT_TIMEOUT_MS });
    if (beforeTab) await beforeTab(driver, appPid(process.env.PELORN_BINARY));
    const sid = await openTerminalTab(driver, { name: 'bench', ...fixture });
    await sleep(1000);
    return await work(driver, sid, appPid(process.env.PELORN_BINARY));
  } finally {
    await quitApp(driver);
    await stopDriver(webdriver);
  }
}

console.log(`load at start: ${loadAverage()}`);
for (let run = 0; run < RUNS; run++) {
  if (MODE === 'all' || MODE === 'rendered') {
    for (const compositing of run % 2 ? [true, false] : [false, true]) {
      const tag = compositing ? 'on' : 'off';
      const refFirst = run % 2 === 1;
      // The bare window on the machine as the application finds it: before it in one run, after it
      // in the next.
      const bare = () => bareWindowMemory({ compositing }).then((m) => add(`bare_${tag}`, m));
      if (refFirst) await bare();
      for (const writer of run % 2 ? ['lines', 'cat'] : ['cat', 'lines']) {
        const key = `${writer}_${tag}`;
        const command = `${WRITERS[writer]}; ${MARKER_COMMAND}`;
        const reference = () => {
          add(`ssh_${key}`, sshMiBs(WRITERS[writer], floodBytes));
          add(`sshPty_${key}`, sshMiBs(WRITERS[writer], floodBytes, true));
        };
        if (refFirst) reference();
        await withSession(compositing, async (driver, sid, pid) => {
          const before = ownMemoryMB(pid);
          let peak = before;
          const sampler = setInterval(() => (peak = higher(peak, ownMemoryMB(pid))), PSS_SAMPLE_MS);
          const f = await renderedFlood(driver, sid, command);
          clearInterval(sampler);
          peak = higher(peak, ownMemoryMB(pid));
          await sleep(AFTER_WAIT_MS);
          const after = ownMemoryMB(pid);
          const mibs = floodBytes / MIB / f.seconds;
          add(`mibs_${key}`, mibs);
          add(`peak_${key}`, peak);
          add(`before_${key}`, before);
          add(`after_${key}`, after);
          add(`tripMax_${key}`, Math.max(...f.trips));
          add(`trip99_${key}`, quantile(f.trips, 0.99));
          add(`tripOver_${key}`, f.trips.filter((t) => t > ANSWER_LIMIT_MS).length);
          console.log(
            `run ${run + 1}, compositing ${tag}, ${writer} (${f.renderer} renderer): ${(floodBytes / MIB).toFixed(0)} MiB rendered in ${f.seconds.toFixed(1)} s = ${mibs.toFixed(1)} MiB/s;` +
              ` app + web + network MB ${mb(before)} before, peak ${mb(peak)} (app +${(peak.app.pss - before.app.pss).toFixed(0)} / +${(peak.app.uss - before.app.uss).toFixed(0)},` +
              ` web +${(peak.web.pss - before.web.pss).toFixed(0)} / +${(peak.web.uss - before.web.uss).toFixed(0)}), ${mb(after)} 30 s after;` +
              ` command during the flood p50 ${quantile(f.trips, 0.5).toFixed(1)} ms, p99 ${quantile(f.trips, 0.99).toFixed(1)} ms, max ${Math.max(...f.trips).toFixed(1)} ms` +
              ` (${f.trips.filter((t) => t > ANSWER_LIMIT_MS).length} of ${f.trips.length} over ${ANSWER_LIMIT_MS} ms;` +
              ` from the call going out p50 ${quantile(f.calls, 0.5).toFixed(1)} ms, max ${Math.max(...f.calls).toFixed(1)} ms) (load ${loadAverage()})`,
          );
        });
        if (!refFirst) reference();
        console.log(
          `run ${run + 1}, compositing ${tag}, ${writer}: OpenSSH ssh -T into /dev/null ${r[`ssh_${key}`].at(-1).toFixed(1)} MiB/s,` +
            ` ratio ${(r[`mibs_${key}`].at(-1) / r[`ssh_${key}`].at(-1)).toFixed(3)};` +
            ` with the server's pty (ssh -tt) ${r[`sshPty_${key}`].at(-1).toFixed(1)} MiB/s, ratio ${(r[`mibs_${key}`].at(-1) / r[`sshPty_${key}`].at(-1)).toFixed(3)}` +
            ` (${refFirst ? 'OpenSSH' : 'Pelorn'} first)`,
        );
      }
      if (!refFirst) await bare();
      console.log(`run ${run + 1}, compositing ${tag}: bare WebKitGTK window MB ${mb(r[`bare_${tag}`].at(-1))} (load ${loadAverage()})`);
    }
  }

  if (MODE === 'all' || MODE === 'flood') {
    for (const writer of run % 2 ? ['lines', 'cat'] : ['cat', 'lines']) {
      const refFirst = run % 2 === 1;
      const ref = refFirst ? sshMiBs(WRITERS[writer], floodBytes) : null;
      const f = await withSession(false, async (driver, sid) => {
        await listenToSession(driver, sid);
        return pageFlood(driver, `${WRITERS[writer]}; ${MARKER_COMMAND}`);
      });
      const reference = ref ?? sshMiBs(WRITERS[writer], floodBytes);
      add(`pageMiBs_${writer}`, f.bytes / MIB / f.seconds);
      add(`pageSsh_${writer}`, reference);
      console.log(
        `run ${run + 1}, ${writer}: flood into a page listener ${(f.bytes / MIB / f.seconds).toFixed(1)} MiB/s in ${f.events} events of ${(f.bytes / f.events / 1024).toFixed(1)} KiB on average` +
          ` (OpenSSH ${reference.toFixed(1)} MiB/s, ratio ${(f.bytes / MIB / f.seconds / reference).toFixed(3)});` +
          ` command p50 ${quantile(f.trips, 0.5).toFixed(1)} ms, max ${Math.max(...f.trips).toFixed(1)} ms (load ${loadAverage()})`,
      );
    }
  }

  if (MODE === 'recording') {
    await withSession(false, async (driver, sid) => {
      await listenToSession(driver, sid);
      // Which flood goes first alternates from run to run, so a machine that slows down or speeds
      // up during a run favours neither side.
      const speed = {};
      for (const recording of run % 2 === 0 ? [false, true] : [true, false]) {
        const call = async (cmd, args) => {
          const answer = await invoke(driver, cmd, args);
          if (!answer.ok) throw new Error(`${cmd}: ${answer.error}`);
        };
        if (recording) await call('recording_start', { sessionId: sid, cols: 200, rows: 50 });
        const f = await pageFlood(driver, floodCommand);
        if (recording) await call('recording_stop', { sessionId: sid });
        speed[recording ? 'with' : 'without'] = f.bytes / MIB / f.seconds;
      }
      add('recWith', speed.with);
      add('recWithout', speed.without);
      add('recRatio', speed.with / speed.without);
      console.log(
        `run ${run + 1}: flood with a recording ${speed.with.toFixed(1)} MiB/s, without ${speed.without.toFixed(1)} MiB/s,` +
          ` ratio ${(speed.with / speed.without).toFixed(3)} (load ${loadAverage()})`,
      );
    });
  }

  if (MODE === 'tabs') {
    const bareFirst = run % 2 === 1;
    const bare = () => withBareWindow({ compositing: false, idleMs: IDLE_SETTLE_MS }, ownMemoryAloneMB).then((m) => add('tabsBare', m));
    if (bareFirst) await bare();
    await withSession(
      false,
      async (driver, sid, pid) => {
        const serverId = await driver.executeScript(`return document.querySelector('[data-server-id]').dataset.serverId`); // the only one
        await sleep(IDLE_SETTLE_MS - 1000); // withSession waited the first second
        const one = ownMemoryAloneMB(pid);
        for (let i = 0; i < TABS; i++) await openServerTab(driver, serverId);
        await sleep(IDLE_SETTLE_MS);
        const more = ownMemoryAloneMB(pid);
        add('tabsOne', one);
        add('tabsMore', more);
        const per = (kind) => (more[kind] - one[kind]) / TABS;
        console.log(
          `run ${run + 1}: app + web + network MB with no tab ${mbAlone(r.tabsNone.at(-1))}, one terminal tab ${mbAlone(one)}, ${1 + TABS} tabs ${mbAlone(more)};` +
            ` per further tab PSS ${per('pss').toFixed(2)} / USS ${per('uss').toFixed(2)}${one.alone === null ? '' : ` / PSS alone ${per('alone').toFixed(2)}`} (load ${loadAverage()})`,
        );
      },
      async (_driver, pid) => {
        await sleep(IDLE_SETTLE_MS);
        add('tabsNone', ownMemoryAloneMB(pid));
      },
    );
    if (!bareFirst) await bare();
    const b = r.tabsBare.at(-1);
    const over = (m) => `PSS ${(m.pss - b.pss).toFixed(0)} / USS ${(m.uss - b.uss).toFixed(0)}${b.alone === null ? '' : ` / PSS alone ${(m.alone - b.alone).toFixed(0)}`}`;
    console.log(
      `run ${run + 1}: bare WebKitGTK window MB ${mbAlone(b)} (${bareFirst ? 'bare window' : 'Pelorn'} first);` +
        ` own share with no tab ${over(r.tabsNone.at(-1))}, with one terminal tab ${over(r.tabsOne.at(-1))} (load ${loadAverage()})`,
    );
  }

  if (MODE === 'all' || MODE === 'echo') {
    const refFirst = run % 2 === 1;
    const ref = refFirst ? sshEcho() : null;
    const e = await withSession(false, (driver, sid) => pageEcho(driver, sid, ECHO_KEYS + ECHO_WARMUP, 'true', true));
    if (e.error) throw new Error(`echo: ${e.error}`);
    const o = ref ?? sshEcho();
    const a = e.a.slice(ECHO_WARMUP);
    const b = e.backspace.slice(ECHO_WARMUP);
    const raw = e.raw.slice(ECHO_WARMUP);
    const bridge = e.bridge.slice(ECHO_WARMUP);
    for (const [k, v] of Object.entries({ a, b, raw, bridge, oa: o.a, ob: o.backspace })) {
      add(`${k}50`, quantile(v, 0.5));
      add(`${k}99`, quantile(v, 0.99));
    }
    console.log(
      `run ${run + 1}: echo through the page 'a' p50 ${quantile(a, 0.5).toFixed(3)} p99 ${quantile(a, 0.99).toFixed(3)} ms;` +
        ` OpenSSH ${quantile(o.a, 0.5).toFixed(3)} / ${quantile(o.a, 0.99).toFixed(3)} ms; raw message ${quantile(raw, 0.5).toFixed(3)} / ${quantile(raw, 0.99).toFixed(3)} ms;` +
        ` bridge alone ${quantile(bridge, 0.5).toFixed(3)} / ${quantile(bridge, 0.99).toFixed(3)} ms;` +
        ` pause between the page's keys p50 ${quantile(e.gap, 0.5).toFixed(1)} ms, OpenSSH's ${KEY_GAP_MS} ms (load ${loadAverage()})`,
    );
  }
}

const f1 = (x) => x.toFixed(1);
const f0 = (x) => x.toFixed(0);
const f3 = (x) => x.toFixed(3);
console.log(`medians (ranges) of ${RUNS} runs; load now ${loadAverage()}`);
const field = (list, get) => list.map(get);
for (const tag of ['off', 'on']) {
  if (!r[`bare_${tag}`]) continue;
  const bare = r[`bare_${tag}`];
  console.log(`compositing ${tag}: bare WebKitGTK window PSS ${summary(field(bare, (m) => m.pss), f0)} MB, USS ${summary(field(bare, (m) => m.uss), f0)} MB`);
  for (const writer of ['cat', 'lines']) {
    const key = `${writer}_${tag}`;
    const before = r[`before_${key}`];
    const own = (list, kind) => summary(list.map((m, i) => m[kind] - bare[i][kind]), f0);
    console.log(
      `  rendered, ${writer === 'cat' ? 'cat of the file' : 'line by line'}: ${summary(r[`mibs_${key}`], f1)} MiB/s (target >= 20); OpenSSH ssh -T ${summary(r[`ssh_${key}`], f1)} MiB/s;` +
        ` ratio ${ratioSummary(r[`mibs_${key}`], r[`ssh_${key}`], f3)}; OpenSSH ssh -tt (the server's pty) ${summary(r[`sshPty_${key}`], f1)} MiB/s,` +
        ` ratio ${ratioSummary(r[`mibs_${key}`], r[`sshPty_${key}`], f3)}`,
    );
    console.log(
      `    app + web + network MB: before PSS ${summary(field(before, (m) => m.pss), f0)} / USS ${summary(field(before, (m) => m.uss), f0)}` +
        ` (over the bare window PSS ${own(before, 'pss')} / USS ${own(before, 'uss')}),` +
        ` peak PSS ${summary(field(r[`peak_${key}`], (m) => m.pss), f0)} / USS ${summary(field(r[`peak_${key}`], (m) => m.uss), f0)} (over the bare window PSS ${own(r[`peak_${key}`], 'pss')} / USS ${own(r[`peak_${key}`], 'uss')}),` +
        ` 30 s after PSS ${summary(field(r[`after_${key}`], (m) => m.pss), f0)} / USS ${summary(field(r[`after_${key}`], (m) => m.uss), f0)}`,
    );
    console.log(
      `    trivial command during the flood: p99 ${summary(r[`trip99_${key}`], f1)} ms, max ${summary(r[`tripMax_${key}`], f1)} ms, calls over ${ANSWER_LIMIT_MS} ms ${summary(r[`tripOver_${key}`], f0)} (target: p99 <= ${ANSWER_LIMIT_MS})`,
    );
  }
}
if (r.tabsMore) {
  const kinds = [['pss', 'PSS'], ['uss', 'USS'], ...(r.tabsBare[0].alone === null ? [] : [['alone', 'PSS alone']])];
  const figures = (list) => kinds.map(([k, name]) => `${name} ${summary(list.map((m) => m[k]), f0)}`).join(', ');
  const over = (list) => kinds.map(([k, name]) => `${name} ${summary(list.map((m, i) => m[k] - r.tabsBare[i][k]), f1)}`).join(', ');
  console.log(`tabs, compositing off, app + web + network MB: no tab ${figures(r.tabsNone)}; one terminal tab ${figures(r.tabsOne)}; ${1 + TABS} tabs ${figures(r.tabsMore)}; bare WebKitGTK window ${figures(r.tabsBare)}`);
  console.log(
    `  per further terminal tab (of ${TABS}): ${kinds.map(([k, name]) => `${name} ${summary(r.tabsMore.map((m, i) => (m[k] - r.tabsOne[i][k]) / TABS), (x) => x.toFixed(2))}`).join(', ')} (target <= 3)`,
  );
  console.log(`  own share over the bare window: no tab ${over(r.tabsNone)}; one terminal tab ${over(r.tabsOne)} (target <= 40)`);
}
if (r.recRatio) {
  console.log(
    `recording: with ${summary(r.recWith, f1)} MiB/s, without ${summary(r.recWithout, f1)} MiB/s, ratio ${summary(r.recRatio, f3)} (target >= 0.9)`,
  );
}
for (const writer of ['cat', 'lines']) {
  if (!r[`pageMiBs_${writer}`]) continue;
  console.log(
    `flood into a page listener, ${writer}: ${summary(r[`pageMiBs_${writer}`], f1)} MiB/s; OpenSSH ${summary(r[`pageSsh_${writer}`], f1)} MiB/s;` +
      ` ratio ${ratioSummary(r[`pageMiBs_${writer}`], r[`pageSsh_${writer}`], f3)}`,
  );
}
if (r.a50) {
  const target = r.oa99.map((o, i) => o + r.raw99[i]);
  console.log(`echo through the page, 'a' (ms): p50 ${summary(r.a50, f3)}, p99 ${summary(r.a99, f3)}`);
  console.log(`  OpenSSH ssh in a pty: p50 ${summary(r.oa50, f3)}, p99 ${summary(r.oa99, f3)}; raw WebKit message round trip p50 ${summary(r.raw50, f3)}, p99 ${summary(r.raw99, f3)}`);
  console.log(`  target p99 <= OpenSSH p99 + raw p99 = ${summary(target, f3)}; DEL p50 ${summary(r.b50, f3)}, p99 ${summary(r.b99, f3)} (OpenSSH ${summary(r.ob50, f3)} / ${summary(r.ob99, f3)})`);
  console.log(`  of which the bridge alone (ssh_write to a listener of the output, no widget): p50 ${summary(r.bridge50, f3)}, p99 ${summary(r.bridge99, f3)}`);
}
