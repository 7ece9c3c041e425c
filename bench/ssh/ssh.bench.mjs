// SSH benchmarks, run by hand through run.sh, which starts the private sshd and names it in
// PELORN_SSHD_DIR (and the flood file in PELORN_FLOOD_FILE). The page's own bridge client in the
// real window does the work, as the terminal would; no terminal widget is involved.
//  flood: 64 MiB of shell output (`cat` of base64 text in the session's shell) counted in the page
//         as ssh://data/<id> events, against OpenSSH's `ssh -T … cat` of the same file into
//         /dev/null on the same sshd. While it runs, the page times a trivial command over and
//         over (does the window still answer within 100 ms?). Then 256 MiB of output with the
//         application's and its web processes' PSS sampled from /proc.
//  echo:  one typed byte (`ssh_write`) until its echo arrives as an event, p50/p99, against
//         OpenSSH's ssh in a pseudo-terminal (pty_echo.py) on the same sshd.
//  terminal: 16 MiB of the flood file into a terminal tab of the page, until the widget's buffer holds
//         the marker, drawn by the widget's own renderer (what runs without compositing) and, in
//         alternate tabs of the same run, by the GPU renderer forced on (what ran there before).
//         Meant for the mode the tests use (WEBKIT_DISABLE_COMPOSITING_MODE=1, run.sh's default).
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { openApp, quitApp, startDriver, stopDriver } from '../../tests/e2e/lib.mjs';

const MODE = process.env.PELORN_BENCH_MODE || 'all';
const RUNS = Number(process.env.PELORN_BENCH_RUNS || 5);
const FLOOD_FILE = process.env.PELORN_FLOOD_FILE;
const ECHO_KEYS = 300;
const ECHO_WARMUP = 20;
const BIG_FLOOD_COPIES = 4; // 4 × 64 MiB
// The widget parses far slower than the bridge carries: a quarter of the file keeps a run short.
const TERMINAL_FLOOD_BYTES = Number(process.env.PELORN_TERMINAL_FLOOD_MIB || 16) * 1048576;
const PSS_SAMPLE_MS = 200;
const ANSWER_LIMIT_MS = 100;
const SCRIPT_TIMEOUT_MS = 15 * 60_000;
const MIB = 1048576;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

function readFixture() {
  const dir = process.env.PELORN_SSHD_DIR;
  if (!dir || !FLOOD_FILE) throw new Error('run this through bench/ssh/run.sh');
  const values = Object.fromEntries(
    fs
      .readFileSync(path.join(dir, 'fixture.env'), 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]),
  );
  return { dir, port: Number(values.port), user: values.key_user, keyPath: path.join(dir, 'keys', 'ed25519_openssh') };
}

const fixture = readFixture();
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

function sshCatSeconds() {
  // The connection's own cost (key exchange, login) is measured alone and taken off.
  const login = timedSsh(['-T'], ['true']);
  const total = timedSsh(['-T'], ['cat', FLOOD_FILE]);
  return { total: total / 1000, transfer: Math.max(1, total - login) / 1000 };
}

function sshEcho() {
  const script = path.join(path.dirname(new URL(import.meta.url).pathname), 'pty_echo.py');
  const out = execFileSync('python3', [script, String(ECHO_KEYS + ECHO_WARMUP), '-tt', ...sshArgs], { encoding: 'utf8' });
  const r = JSON.parse(out);
  return { a: r.a.slice(ECHO_WARMUP), backspace: r.backspace.slice(ECHO_WARMUP) };
}

// ---- memory of the application and its web processes -------------------------------------------

function pssKiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}
function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry), ...childrenOf(Number(entry)));
    } catch {
      // gone
    }
  }
  return out;
}
function appPid() {
  const pids = execFileSync('pgrep', ['-f', `^${process.env.PELORN_BINARY}`]).toString().trim().split('\n').map(Number);
  return pids[pids.length - 1];
}
function commOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}
// The application with its web processes (what the memory target counts), and with every process
// it started (the network process and any helpers as well).
function pssMB(pid) {
  const children = childrenOf(pid);
  const web = children.filter((p) => commOf(p).startsWith('WebKitWebProces'));
  const sum = (pids) => pids.reduce((total, p) => total + pssKiB(p), 0) / 1024;
  return { appWeb: sum([pid, ...web]), all: sum([pid, ...children]) };
}

// ---- the page side -------------------------------------------------------------------------------

// A catalogued server for the fixture, a session on it, and one listener on its output that the
// measurements below plug into. Answers once the shell's first prompt has arrived and gone quiet.
async function openSession(driver) {
  const r = await driver.executeAsyncScript(
    async function (port, user, keyPath, done) {
      const ipc = window.__PELORN_IPC__;
      try {
        const server = await ipc.invoke('server_create', {
          input: { name: 'bench', host: '127.0.0.1', port, username: user, authType: 'key', keyPath },
        });
        const sid = await ipc.invoke('ssh_connect', { serverId: server.id, cols: 200, rows: 50 });
        const s = { sid, bytes: 0, last: performance.now(), onData: null };
        window.__bench = s;
        const handler = ipc.transformCallback(({ payload }) => {
          s.bytes += payload.length;
          s.last = performance.now();
          if (s.onData) s.onData(payload);
        });
        await ipc.invoke('plugin:event|listen', { event: `ssh://data/${sid}`, target: { kind: 'Any' }, handler });
        while (s.bytes === 0 || performance.now() - s.last < 500) await new Promise((r) => setTimeout(r, 50));
        done({ ok: true, sid });
      } catch (e) {
        done({ ok: false, error: String(e) });
      }
    },
    fixture.port,
    fixture.user,
    fixture.keyPath,
  );
  if (!r.ok) throw new Error(`session: ${r.error}`);
  return r.sid;
}

// Runs `command` in the session's shell and counts its output until `marker` appears; meanwhile a
// trivial command is timed back to back (with a short pause) to see whether the window answers.
function pageFlood(driver, command, marker) {
  return driver.executeAsyncScript(
    async function (command, marker, done) {
      const ipc = window.__PELORN_IPC__;
      const s = window.__bench;
      let bytes = 0;
      let tail = '';
      const finished = new Promise((resolve) => {
        s.onData = (payload) => {
          bytes += payload.length;
          // The marker is followed by the next prompt, in the same event or a later one.
          const end = payload.length > 512 ? payload.slice(payload.length - 512) : payload;
          const seen = tail + String.fromCharCode.apply(null, end);
          if (seen.includes(marker)) resolve(performance.now());
          tail = seen.slice(-16);
        };
      });
      let flooding = true;
      const trips = [];
      const t0 = performance.now();
      await ipc.invoke('ssh_write', { sessionId: s.sid, data: Array.from(new TextEncoder().encode(`${command}\r`)) });
      const probe = (async () => {
        while (flooding) {
          const a = performance.now();
          await ipc.invoke('get_platform_info', {});
          trips.push(performance.now() - a);
          await new Promise((r) => setTimeout(r, 10));
        }
      })();
      const t1 = await finished;
      flooding = false;
      await probe;
      s.onData = null;
      while (performance.now() - s.last < 300) await new Promise((r) => setTimeout(r, 50));
      done({ seconds: (t1 - t0) / 1000, bytes, trips });
    },
    command,
    marker,
  );
}

function pageEcho(driver, n) {
  return driver.executeAsyncScript(
    async function (n, done) {
      const ipc = window.__PELORN_IPC__;
      const s = window.__bench;
      let want = -1;
      let arrived = null;
      s.onData = (payload) => {
        if (want >= 0 && payload.includes(want)) {
          want = -1;
          arrived(performance.now());
        }
      };
      // A key whose echo never comes ends the series with what was seen, instead of hanging.
      const STUCK_MS = 5000;
      const key = async (byte, echo) => {
        const seen = new Promise((r) => {
          arrived = r;
        });
        want = echo;
        const bytesBefore = s.bytes;
        let answered = false;
        const t0 = performance.now();
        const write = ipc.invoke('ssh_write', { sessionId: s.sid, data: [byte] }).then(() => {
          answered = true;
        });
        const t1 = await Promise.race([seen, new Promise((r) => setTimeout(() => r(null), STUCK_MS))]);
        if (t1 === null) throw new Error(`no echo of ${byte} within ${STUCK_MS} ms (ssh_write answered: ${answered}, bytes since: ${s.bytes - bytesBefore})`);
        await write;
        return t1 - t0;
      };
      const out = { a: [], backspace: [] };
      const t0 = performance.now();
      try {
        for (let i = 0; i < n; i++) {
          out.a.push(await key(0x61, 0x61));
          out.backspace.push(await key(0x7f, 0x08));
        }
      } catch (e) {
        s.onData = null;
        done({ error: `${e.message} after ${out.a.length} keys` });
        return;
      }
      // The page's clock ticks in whole milliseconds: single round trips are quantised, their mean
      // over the whole series is not.
      out.mean = (performance.now() - t0) / (2 * n);
      s.onData = null;
      done(out);
    },
    n,
  );
}

// A terminal tab on the bench server drawn by the chosen renderer; the page takes the GPU renderer
// only while WebKit composites, which the media feature it asks reports, so 'webgl' answers it so.
async function openTerminalTab(driver, renderer) {
  const r = await driver.executeAsyncScript(
    async function (renderer, done) {
      const real = window.__realMatchMedia || (window.__realMatchMedia = window.matchMedia.bind(window));
      window.matchMedia = (q) => (renderer === 'webgl' && q === '(-webkit-transform-3d)' ? { matches: true } : real(q));
      const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia;
      const sessions = pinia._s.get('session');
      const servers = await window.__PELORN_IPC__.invoke('server_list', {});
      try {
        await sessions.connect(servers[0].id, 'bench', 80, 24);
        const id = sessions.activeSessionId;
        let term = null;
        for (let i = 0; i < 200 && !term; i++) {
          await new Promise((r) => setTimeout(r, 50));
          term = document.querySelector(`.pn-terminal-pane[data-session="${id}"] [data-testid="terminal-container"]`)?.pelornTerminal;
        }
        const el = document.querySelector(`.pn-terminal-pane[data-session="${id}"] [data-testid="terminal-container"]`);
        // The first prompt, then quiet.
        for (let i = 0; i < 200; i++) {
          await new Promise((r) => setTimeout(r, 50));
          if (term.buffer.active.getLine(term.buffer.active.cursorY + term.buffer.active.baseY)?.translateToString(true).includes('$')) break;
        }
        done({ ok: true, id, renderer: el.dataset.renderer });
      } catch (e) {
        done({ ok: false, error: String(e) });
      }
    },
    renderer,
  );
  if (!r.ok) throw new Error(`terminal tab: ${r.error}`);
  return r;
}

// Runs `command` in a tab's shell and times it until the marker is in the widget's buffer.
function terminalFlood(driver, id, command, marker) {
  return driver.executeAsyncScript(
    async function (id, command, marker, done) {
      const el = document.querySelector(`.pn-terminal-pane[data-session="${id}"] [data-testid="terminal-container"]`);
      const term = el.pelornTerminal;
      const seen = () => {
        const b = term.buffer.active;
        for (let i = b.length - 1; i >= Math.max(0, b.length - 4); i--) if (b.getLine(i)?.translateToString(true) === marker) return true;
        return false;
      };
      const t0 = performance.now();
      await window.__PELORN_IPC__.invoke('ssh_write', { sessionId: id, data: Array.from(new TextEncoder().encode(`${command}\r`)) });
      const finished = new Promise((resolve) => {
        const sub = term.onWriteParsed(() => {
          if (seen()) {
            sub.dispose();
            resolve(performance.now());
          }
        });
      });
      const t1 = await finished;
      const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia;
      await pinia._s.get('session').disconnect(id);
      done({ seconds: (t1 - t0) / 1000 });
    },
    id,
    command,
    marker,
  );
}

// ---- runs -----------------------------------------------------------------------------------------

const floodBytes = fs.statSync(FLOOD_FILE).size;
const marker = 'END-MARK';
const markerCommand = 'echo EN""D-MARK'; // the echoed command line must not contain the marker
const results = {
  pageMiBs: [], sshMiBs: [], sshTotalMiBs: [], bytes: [], tripP50: [], tripMax: [], tripOver: [], trips: [],
  bigMiBs: [], pssPeak: [], pssIdle: [], pssPeakAll: [], pssIdleAll: [],
  termGpuMiBs: [], termDomMiBs: [],
  echoMean: [], sshMean: [], echoA50: [], echoA99: [], echoB50: [], echoB99: [], sshA50: [], sshA99: [], sshB50: [], sshB99: [],
};

for (let run = 0; run < RUNS; run++) {
  const webdriver = await startDriver();
  const driver = await openApp(webdriver.url);
  try {
    await driver.manage().setTimeouts({ script: SCRIPT_TIMEOUT_MS });
    await openSession(driver);
    const pid = appPid();

    if (MODE === 'all' || MODE === 'flood') {
      const ref = sshCatSeconds();
      results.sshMiBs.push(floodBytes / MIB / ref.transfer);
      results.sshTotalMiBs.push(floodBytes / MIB / ref.total);

      const f = await pageFlood(driver, `cat ${FLOOD_FILE}; ${markerCommand}`, marker);
      results.pageMiBs.push(f.bytes / MIB / f.seconds);
      results.bytes.push(f.bytes);
      results.tripP50.push(quantile(f.trips, 0.5));
      results.tripMax.push(Math.max(...f.trips));
      results.tripOver.push(f.trips.filter((t) => t > ANSWER_LIMIT_MS).length);
      results.trips.push(f.trips.length);

      const idle = pssMB(pid);
      results.pssIdle.push(idle.appWeb);
      results.pssIdleAll.push(idle.all);
      let peak = 0;
      let peakAll = 0;
      const sample = () => {
        const now = pssMB(pid);
        peak = Math.max(peak, now.appWeb);
        peakAll = Math.max(peakAll, now.all);
      };
      const sampler = setInterval(sample, PSS_SAMPLE_MS);
      const files = Array(BIG_FLOOD_COPIES).fill(FLOOD_FILE).join(' ');
      const big = await pageFlood(driver, `cat ${files}; ${markerCommand}`, marker);
      clearInterval(sampler);
      sample();
      results.pssPeak.push(peak);
      results.pssPeakAll.push(peakAll);
      results.bigMiBs.push(big.bytes / MIB / big.seconds);
      console.log(
        `run ${run + 1}: flood ${(f.bytes / MIB).toFixed(1)} MiB in ${f.seconds.toFixed(2)} s = ${(f.bytes / MIB / f.seconds).toFixed(1)} MiB/s` +
          ` (ssh cat ${(floodBytes / MIB / ref.transfer).toFixed(1)} MiB/s); command during flood p50 ${quantile(f.trips, 0.5).toFixed(1)} ms` +
          ` max ${Math.max(...f.trips).toFixed(1)} ms (${f.trips.length} calls); 256 MiB flood ${(big.bytes / MIB / big.seconds).toFixed(1)} MiB/s, PSS peak app + web ${peak.toFixed(0)} MB (all processes ${peakAll.toFixed(0)} MB)`,
      );
    }

    if (MODE === 'terminal') {
      // Alternating, so a change of load on the machine falls on both alike.
      const order = run % 2 === 0 ? ['webgl', 'dom'] : ['dom', 'webgl'];
      for (const renderer of order) {
        const tab = await openTerminalTab(driver, renderer);
        if (tab.renderer !== renderer) throw new Error(`asked for ${renderer}, the terminal draws with ${tab.renderer}`);
        // The cut ends inside a line: the marker gets a line of its own.
        const t = await terminalFlood(driver, tab.id, `head -c ${TERMINAL_FLOOD_BYTES} ${FLOOD_FILE}; echo; ${markerCommand}`, marker);
        const mibs = TERMINAL_FLOOD_BYTES / MIB / t.seconds;
        results[renderer === 'webgl' ? 'termGpuMiBs' : 'termDomMiBs'].push(mibs);
        console.log(`run ${run + 1}: terminal flood with the ${renderer} renderer in ${t.seconds.toFixed(2)} s = ${mibs.toFixed(1)} MiB/s`);
      }
    }

    if (MODE === 'all' || MODE === 'echo') {
      const e = await pageEcho(driver, ECHO_KEYS + ECHO_WARMUP);
      if (e.error) throw new Error(`echo: ${e.error}`);
      const a = e.a.slice(ECHO_WARMUP);
      const b = e.backspace.slice(ECHO_WARMUP);
      const ref = sshEcho();
      results.echoMean.push(e.mean);
      results.sshMean.push((ref.a.reduce((x, y) => x + y, 0) + ref.backspace.reduce((x, y) => x + y, 0)) / (ref.a.length + ref.backspace.length));
      results.echoA50.push(quantile(a, 0.5));
      results.echoA99.push(quantile(a, 0.99));
      results.echoB50.push(quantile(b, 0.5));
      results.echoB99.push(quantile(b, 0.99));
      results.sshA50.push(quantile(ref.a, 0.5));
      results.sshA99.push(quantile(ref.a, 0.99));
      results.sshB50.push(quantile(ref.backspace, 0.5));
      results.sshB99.push(quantile(ref.backspace, 0.99));
      console.log(
        `run ${run + 1}: echo 'a' p50 ${quantile(a, 0.5).toFixed(2)} p99 ${quantile(a, 0.99).toFixed(2)} ms` +
          ` (ssh ${quantile(ref.a, 0.5).toFixed(2)} / ${quantile(ref.a, 0.99).toFixed(2)} ms)`,
      );
    }
  } finally {
    await quitApp(driver);
    await stopDriver(webdriver);
  }
}

const m = Object.fromEntries(Object.entries(results).filter(([, v]) => v.length).map(([k, v]) => [k, median(v)]));
console.log(`medians of ${RUNS} runs`);
if (m.pageMiBs !== undefined) {
  console.log(
    `flood: ${(m.bytes / MIB).toFixed(1)} MiB of shell output into the page at ${m.pageMiBs.toFixed(1)} MiB/s;` +
      ` OpenSSH ssh -T cat to /dev/null ${m.sshMiBs.toFixed(1)} MiB/s without its login (${m.sshTotalMiBs.toFixed(1)} MiB/s with it);` +
      ` ratio ${(m.pageMiBs / m.sshMiBs).toFixed(3)} (target >= 20 MiB/s into the page)`,
  );
  console.log(
    `flood: a trivial command during the flood answered in p50 ${m.tripP50.toFixed(1)} ms, max ${m.tripMax.toFixed(1)} ms;` +
      ` ${m.tripOver} of ${m.trips} calls over ${ANSWER_LIMIT_MS} ms (target: within ${ANSWER_LIMIT_MS} ms)`,
  );
  console.log(
    `flood: 256 MiB at ${m.bigMiBs.toFixed(1)} MiB/s; PSS app + web process ${m.pssIdle.toFixed(0)} MB before, peak ${m.pssPeak.toFixed(0)} MB (target <= 400 MB);` +
      ` with the network process and helpers ${m.pssIdleAll.toFixed(0)} MB before, peak ${m.pssPeakAll.toFixed(0)} MB`,
  );
}
if (m.termDomMiBs !== undefined) {
  const ratios = results.termDomMiBs.map((v, i) => v / results.termGpuMiBs[i]);
  console.log(
    `terminal flood: ${TERMINAL_FLOOD_BYTES / MIB} MiB through the widget: own renderer ${m.termDomMiBs.toFixed(1)} MiB/s` +
      ` (range ${Math.min(...results.termDomMiBs).toFixed(1)}-${Math.max(...results.termDomMiBs).toFixed(1)}),` +
      ` GPU renderer ${m.termGpuMiBs.toFixed(1)} MiB/s (range ${Math.min(...results.termGpuMiBs).toFixed(1)}-${Math.max(...results.termGpuMiBs).toFixed(1)});` +
      ` ratio own/GPU median ${median(ratios).toFixed(3)} (range ${Math.min(...ratios).toFixed(3)}-${Math.max(...ratios).toFixed(3)})`,
  );
}
if (m.echoA50 !== undefined) {
  console.log(
    `echo 'a': p50 ${m.echoA50.toFixed(2)} ms, p99 ${m.echoA99.toFixed(2)} ms; OpenSSH ssh in a pty p50 ${m.sshA50.toFixed(2)} ms, p99 ${m.sshA99.toFixed(2)} ms;` +
      ` p99 ratio ${(m.echoA99 / m.sshA99).toFixed(2)} (target <= 1.5)`,
  );
  console.log(
    `echo mean round trip (page clock is 1 ms coarse, so this is the precise figure): ${m.echoMean.toFixed(3)} ms; OpenSSH ${m.sshMean.toFixed(3)} ms; ratio ${(m.echoMean / m.sshMean).toFixed(2)}`,
  );
  console.log(
    `echo DEL: p50 ${m.echoB50.toFixed(2)} ms, p99 ${m.echoB99.toFixed(2)} ms; OpenSSH p50 ${m.sshB50.toFixed(2)} ms, p99 ${m.sshB99.toFixed(2)} ms;` +
      ` p99 ratio ${(m.echoB99 / m.sshB99).toFixed(2)}`,
  );
}
