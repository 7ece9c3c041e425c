// SSH benchmarks, run by hand through run.sh, which starts the private sshd and names it in
// PELORN_SSHD_DIR (and the flood file in PELORN_FLOOD_FILE). OpenSSH's client runs against the
// same sshd in the same run as the reference, alternating with Pelorn run by run.
//  rendered: the flood as a user sees it: `cat` of FLOOD_COPIES × 64 MiB of base64 text in the
//         shell of a visible, focused terminal tab (the default renderer, the saved scrollback),
//         ended when the terminal's own buffer shows the end mark. MiB/s rendered; PSS of the
//         application with its web process sampled every 50 ms (peak, and what each of the two added
//         to reach it), before, and 30 s after; a trivial command timed over and over during the
//         flood. Runs alternate the two compositing modes (WEBKIT_DISABLE_COMPOSITING_MODE set and
//         unset).
//  flood: the same output counted in the page as ssh://data/<id> events by a listener of the
//         bridge client, without a terminal widget (the backend and bridge alone).
//  recording (not part of all): the flood into a page listener with a recording running for the
//         flooded session against the same flood without one, alternated within each run.
//  echo:  a key typed into the terminal (the widget's own input path) until its echo is parsed
//         into the widget's buffer, against OpenSSH's ssh in a pseudo-terminal (pty_echo.py) and
//         a raw WebKit message round trip in the same run, and the same byte through the bridge
//         alone (the ssh_write command until a bridge listener sees the echo, no widget on either
//         side), which shows what the widget adds. The page's clock ticks in whole
//         milliseconds, so each time is read finer by spinning to the clock's next tick. Keys on
//         both sides come KEY_GAP_MS apart, as a typist's do.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';
import { invoke, openApp, openTerminalTab, quitApp, sshdFixture, startDriver, stopDriver, TERMINAL_OF } from '../../tests/e2e/lib.mjs';
import { KEY_GAP_MS, pageEcho } from '../lib/page_echo.mjs';
import { appPid, loadAverage, memoryMB, processesOf, quantile, summary } from '../lib/proc.mjs';

const MODE = process.env.PELORN_BENCH_MODE || 'rendered';
const RUNS = Number(process.env.PELORN_BENCH_RUNS || 5);
const FLOOD_FILE = process.env.PELORN_FLOOD_FILE;
const FLOOD_COPIES = Number(process.env.PELORN_FLOOD_COPIES || 4); // of the 64 MiB file
const ECHO_KEYS = 300;
const ECHO_WARMUP = 20;
const PSS_SAMPLE_MS = 50;
const AFTER_WAIT_MS = 30_000;
const ANSWER_LIMIT_MS = 100;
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

// The connection's own cost (key exchange, login) is measured alone and taken off.
function sshCatMiBs(files, bytes) {
  const login = timedSsh(['-T'], ['true']);
  const total = timedSsh(['-T'], ['cat', ...files]);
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
     const got = { bytes: 0, tail: '', seen: false }; // on an object: see the probe's state in PAGE_FLOOD
     s.onData = (payload) => {
       got.bytes += payload.length;
       const end = payload.subarray(Math.max(0, payload.length - 512));
       const text = got.tail + String.fromCharCode.apply(null, end);
       if (text.includes(${JSON.stringify(MARKER)})) got.seen = true;
       got.tail = text.slice(-16);
     };
     const start = (command) => window.__PELORN_IPC__.invoke('ssh_write', { sessionId: s.sid, data: Array.from(new TextEncoder().encode(command + '\\r')) });
     const ended = () => got.seen;
     const report = () => { s.onData = null; return { bytes: got.bytes }; };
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
const floodCommand = `cat ${floodFiles.join(' ')}; ${MARKER_COMMAND}`;
const r = {};
const add = (key, value) => (r[key] ||= []).push(value);

// PSS of the application and of its web process, in MB; `pss` is their sum.
function appWeb(pid) {
  const p = processesOf(pid);
  const app = memoryMB(p.app).pss;
  const web = memoryMB(p.web).pss;
  return { pss: app + web, app, web };
}

const higher = (a, b) => (b.pss > a.pss ? b : a);

async function withSession(compositing, work) {
  if (compositing) delete process.env.WEBKIT_DISABLE_COMPOSITING_MODE;
  else process.env.WEBKIT_DISABLE_COMPOSITING_MODE = '1';
  const webdriver = await startDriver();
  const driver = await openApp(webdriver.url);
  try {
    await driver.manage().setTimeouts({ script: SCRIPT_TIMEOUT_MS });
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
      if (refFirst) add(`ssh_${tag}`, sshCatMiBs(floodFiles, floodBytes));
      await withSession(compositing, async (driver, sid, pid) => {
        const beforeParts = appWeb(pid);
        let peakParts = beforeParts;
        const sampler = setInterval(() => (peakParts = higher(peakParts, appWeb(pid))), PSS_SAMPLE_MS);
        const f = await renderedFlood(driver, sid, floodCommand);
        clearInterval(sampler);
        peakParts = higher(peakParts, appWeb(pid));
        await sleep(AFTER_WAIT_MS);
        const before = beforeParts.pss;
        const peak = peakParts.pss;
        const after = appWeb(pid).pss;
        const mibs = floodBytes / MIB / f.seconds;
        add(`mibs_${tag}`, mibs);
        add(`peak_${tag}`, peak);
        add(`before_${tag}`, before);
        add(`after_${tag}`, after);
        add(`peakGrowthApp_${tag}`, peakParts.app - beforeParts.app);
        add(`peakGrowthWeb_${tag}`, peakParts.web - beforeParts.web);
        add(`tripMax_${tag}`, Math.max(...f.trips));
        add(`trip99_${tag}`, quantile(f.trips, 0.99));
        add(`tripOver_${tag}`, f.trips.filter((t) => t > ANSWER_LIMIT_MS).length);
        console.log(
          `run ${run + 1}, compositing ${tag} (${f.renderer} renderer): ${(floodBytes / MIB).toFixed(0)} MiB rendered in ${f.seconds.toFixed(1)} s = ${mibs.toFixed(1)} MiB/s;` +
            ` PSS app + web ${before.toFixed(0)} MB before (app ${beforeParts.app.toFixed(0)}, web ${beforeParts.web.toFixed(0)}),` +
            ` peak ${peak.toFixed(0)} (app ${peakParts.app.toFixed(0)}, web ${peakParts.web.toFixed(0)}), ${after.toFixed(0)} 30 s after;` +
            ` command during the flood p50 ${quantile(f.trips, 0.5).toFixed(1)} ms, max ${Math.max(...f.trips).toFixed(1)} ms` +
            ` (${f.trips.filter((t) => t > ANSWER_LIMIT_MS).length} of ${f.trips.length} over ${ANSWER_LIMIT_MS} ms;` +
            ` from the call going out p50 ${quantile(f.calls, 0.5).toFixed(1)} ms, max ${Math.max(...f.calls).toFixed(1)} ms) (load ${loadAverage()})`,
        );
      });
      if (!refFirst) add(`ssh_${tag}`, sshCatMiBs(floodFiles, floodBytes));
      console.log(`run ${run + 1}: OpenSSH ssh -T cat into /dev/null ${r[`ssh_${tag}`].at(-1).toFixed(1)} MiB/s`);
    }
  }

  if (MODE === 'all' || MODE === 'flood') {
    await withSession(false, async (driver, sid) => {
      await listenToSession(driver, sid);
      const f = await pageFlood(driver, floodCommand);
      const ref = sshCatMiBs(floodFiles, floodBytes);
      add('pageMiBs', f.bytes / MIB / f.seconds);
      add('pageSsh', ref);
      console.log(
        `run ${run + 1}: flood into a page listener ${(f.bytes / MIB / f.seconds).toFixed(1)} MiB/s (OpenSSH ${ref.toFixed(1)} MiB/s);` +
          ` command p50 ${quantile(f.trips, 0.5).toFixed(1)} ms, max ${Math.max(...f.trips).toFixed(1)} ms (load ${loadAverage()})`,
      );
    });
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
for (const tag of ['off', 'on']) {
  if (!r[`mibs_${tag}`]) continue;
  const ratio = r[`mibs_${tag}`].map((m, i) => m / r[`ssh_${tag}`][i]);
  console.log(
    `rendered, compositing ${tag}: ${summary(r[`mibs_${tag}`], f1)} MiB/s (target >= 20); OpenSSH ssh -T cat ${summary(r[`ssh_${tag}`], f1)} MiB/s, ratio ${summary(ratio, (x) => x.toFixed(3))}`,
  );
  console.log(
    `  PSS app + web MB: before ${summary(r[`before_${tag}`], f0)}, peak ${summary(r[`peak_${tag}`], f0)} (target <= 400), 30 s after ${summary(r[`after_${tag}`], f0)} (target: within 50 of before)`,
  );
  console.log(
    `  growth at the peak, MB: app ${summary(r[`peakGrowthApp_${tag}`], f0)}, web process ${summary(r[`peakGrowthWeb_${tag}`], f0)}`,
  );
  console.log(
    `  trivial command during the flood: p99 ${summary(r[`trip99_${tag}`], f1)} ms, max ${summary(r[`tripMax_${tag}`], f1)} ms, calls over ${ANSWER_LIMIT_MS} ms ${summary(r[`tripOver_${tag}`], f0)} (target: none)`,
  );
}
if (r.recRatio) {
  console.log(
    `recording: with ${summary(r.recWith, f1)} MiB/s, without ${summary(r.recWithout, f1)} MiB/s, ratio ${summary(r.recRatio, f3)} (target >= 0.9)`,
  );
}
if (r.pageMiBs) console.log(`flood into a page listener: ${summary(r.pageMiBs, f1)} MiB/s; OpenSSH ${summary(r.pageSsh, f1)} MiB/s`);
if (r.a50) {
  const target = r.oa99.map((o, i) => o + r.raw99[i]);
  console.log(`echo through the page, 'a' (ms): p50 ${summary(r.a50, f3)}, p99 ${summary(r.a99, f3)}`);
  console.log(`  OpenSSH ssh in a pty: p50 ${summary(r.oa50, f3)}, p99 ${summary(r.oa99, f3)}; raw WebKit message round trip p50 ${summary(r.raw50, f3)}, p99 ${summary(r.raw99, f3)}`);
  console.log(`  target p99 <= OpenSSH p99 + raw p99 = ${summary(target, f3)}; DEL p50 ${summary(r.b50, f3)}, p99 ${summary(r.b99, f3)} (OpenSSH ${summary(r.ob50, f3)} / ${summary(r.ob99, f3)})`);
  console.log(`  of which the bridge alone (ssh_write to a listener of the output, no widget): p50 ${summary(r.bridge50, f3)}, p99 ${summary(r.bridge99, f3)}`);
}
