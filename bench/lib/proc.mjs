// What the benchmarks read from /proc about the application and the processes it started.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

// How long after its last change a window is left before its idle memory is read: the web process
// lets go of the page's start-up garbage 5 to 15 s after the last change (6 MB at start, 5 MB after
// the first terminal tab), and is flat from then on.
export const IDLE_SETTLE_MS = 20_000;

const CLOCK_TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// {pss, uss} in KiB; USS is the process's private memory (clean and dirty), what it alone costs.
export function memoryKiB(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number((text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]);
    return { pss: field('Pss'), uss: field('Private_Clean') + field('Private_Dirty') };
  } catch {
    return { pss: 0, uss: 0 };
  }
}

// Anonymous memory of a process in KiB (smaps_rollup), and of each of its mappings by start
// address: {total, mappings}, each mapping {start, size, path, anonymous} with sizes in KiB.
export function anonymous(pid) {
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const total = Number(rollup.match(/^Anonymous:\s+(\d+) kB/m)[1]);
  const mappings = new Map();
  let current = null;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/);
    if (head) {
      const size = (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1024;
      current = { start: head[1], size, path: head[3], anonymous: 0 };
      mappings.set(head[1], current);
    } else if (current && line.startsWith('Anonymous:')) {
      current.anonymous = Number(line.split(/\s+/)[1]);
    }
  }
  return { total, mappings };
}

// The mappings whose anonymous memory grew most from `a` to `b` (reads of anonymous()), as text.
export function grownMost(a, b, count = 3) {
  const mib = (kib) => (kib / 1024).toFixed(1);
  return [...b.mappings.values()]
    .map((m) => ({ ...m, grown: m.anonymous - (a.mappings.get(m.start)?.anonymous ?? 0) }))
    .sort((x, y) => y.grown - x.grown)
    .slice(0, count)
    .map((m) => `${m.start} ${m.path || '(anonymous)'} of ${(m.size / 1024).toFixed(0)} MiB: ${m.grown >= 0 ? '+' : ''}${mib(m.grown)} MiB`);
}

function statFields(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' '); // fields from the 3rd (state) on
}

// CPU time (user and system) a process has used, in seconds.
export function cpuSeconds(pid) {
  try {
    const f = statFields(pid);
    return (Number(f[11]) + Number(f[12])) / CLOCK_TICKS_PER_SECOND;
  } catch {
    return 0;
  }
}

// The same of each of a process's threads, as {name: seconds} summed over the threads of one
// name; its first thread is "main".
export function threadCpuSeconds(pid) {
  const out = {};
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const name = Number(tid) === pid ? 'main' : stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out[name] = (out[name] ?? 0) + (Number(f[11]) + Number(f[12])) / CLOCK_TICKS_PER_SECOND;
    } catch {
      // gone
    }
  }
  return out;
}

export function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (Number(statFields(entry)[1]) === pid) out.push(Number(entry), ...childrenOf(Number(entry)));
    } catch {
      // gone
    }
  }
  return out;
}

export function commOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

// The newest process running `binary`.
export function appPid(binary) {
  const pids = execFileSync('pgrep', ['-f', `^${binary}`]).toString().trim().split('\n').map(Number);
  return pids[pids.length - 1];
}

// The application and what it started, by role: its web process(es), its network process, and
// any other helpers.
export function processesOf(pid) {
  const children = childrenOf(pid);
  return {
    app: [pid],
    web: children.filter((p) => commOf(p).startsWith('WebKitWebProces')),
    network: children.filter((p) => commOf(p).startsWith('WebKitNetworkPr')),
    all: [pid, ...children],
  };
}

// Summed {pss, uss} in MB (MiB) of a list of processes.
export function memoryMB(pids) {
  return pids.reduce(
    (sum, p) => {
      const m = memoryKiB(p);
      return { pss: sum.pss + m.pss / 1024, uss: sum.uss + m.uss / 1024 };
    },
    { pss: 0, uss: 0 },
  );
}

// PSS and USS in MB (MiB) of the application's own three processes (the application, its web
// process, its network process), summed, and of each: {pss, uss, app, web, network}. Helpers the
// application started for other work (a local model server) are left out.
export function ownMemoryMB(pid) {
  const roles = processesOf(pid);
  const out = { pss: 0, uss: 0 };
  for (const role of ['app', 'web', 'network']) {
    out[role] = memoryMB(roles[role]);
    out.pss += out[role].pss;
    out.uss += out[role].uss;
  }
  return out;
}

// PSS as if the given processes ran alone, in MB (MiB) for each list of `groups` (an object of pid
// lists): each resident page is divided only among those processes, not among every process that
// maps it. Other WebKit programs on the machine share the libraries and lower plain PSS by tens of
// MB; this figure stays the same whatever else runs. Pages shared with programs that are no part of
// the application (the C library, say) count as its own. Reads page frame numbers: needs root,
// answers null without.
export function alonePssMB(groups) {
  const byKind = alonePssByKindMB(groups, () => 'all');
  return byKind && Object.fromEntries(Object.entries(byKind).map(([name, kinds]) => [name, kinds.all ?? 0]));
}

// The same, split by what holds the pages: {group: {kind: MB}}, where `kindOf(path)` names the kind
// of a mapping from its path ('' for anonymous memory).
export function alonePssByKindMB(groups, kindOf) {
  const PAGE = 4096;
  const pagesOf = {}; // pid -> {frames, kinds} of its resident pages
  const users = new Map(); // frame number -> how many of the processes map it
  for (const pid of Object.values(groups).flat()) {
    const frames = [];
    const kinds = [];
    let fd;
    try {
      const smaps = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
      fd = fs.openSync(`/proc/${pid}/pagemap`, 'r');
      let range = null;
      for (const line of smaps.split('\n')) {
        const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/);
        if (head) {
          range = [parseInt(head[1], 16), parseInt(head[2], 16), kindOf(head[3])];
          continue;
        }
        if (!range || !line.startsWith('Rss:') || /^Rss:\s+0 kB/.test(line)) continue;
        const entries = Buffer.alloc(((range[1] - range[0]) / PAGE) * 8);
        fs.readSync(fd, entries, 0, entries.length, (range[0] / PAGE) * 8);
        const words = new BigUint64Array(entries.buffer, entries.byteOffset, entries.length / 8);
        for (const w of words) {
          if (!(w >> 63n)) continue;
          frames.push(Number(w & ((1n << 55n) - 1n)));
          kinds.push(range[2]);
        }
      }
    } catch {
      return null;
    } finally {
      if (fd !== undefined) fs.closeSync(fd);
    }
    // Without root the kernel answers every frame number as 0.
    if (frames.length && frames.every((f) => f === 0)) return null;
    for (const f of new Set(frames)) users.set(f, (users.get(f) || 0) + 1);
    pagesOf[pid] = { frames, kinds };
  }
  const out = {};
  for (const [name, pids] of Object.entries(groups)) {
    const pages = {};
    for (const pid of pids) {
      const { frames, kinds } = pagesOf[pid];
      frames.forEach((f, i) => (pages[kinds[i]] = (pages[kinds[i]] || 0) + 1 / users.get(f)));
    }
    out[name] = Object.fromEntries(Object.entries(pages).map(([kind, n]) => [kind, (n * PAGE) / 1048576]));
  }
  return out;
}

// When the process started, in milliseconds since the epoch (to the kernel's clock tick, 10 ms).
export function startEpochMs(pid) {
  const startTicks = Number(statFields(pid)[19]);
  const now = Date.now();
  const uptime = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return now - (uptime - startTicks / CLOCK_TICKS_PER_SECOND) * 1000;
}

// Web processes on the machine that are not the application's: they share libraries with it and
// so lower its PSS. The harness's WebKitWebDriver maps no WebKit library and is not one.
export function foreignWebProcesses(pid) {
  const own = new Set(childrenOf(pid));
  return fs
    .readdirSync('/proc')
    .filter((e) => /^\d+$/.test(e) && !own.has(Number(e)) && commOf(e).startsWith('WebKit') && commOf(e) !== 'WebKitWebDriver')
    .map(Number);
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
export const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
// "median (min–max)" of a list, each formatted by `f`.
export const summary = (xs, f = (x) => x.toFixed(1)) => `${f(median(xs))} (${f(Math.min(...xs))}–${f(Math.max(...xs))})`;

export function loadAverage() {
  return fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
}

// Each run's ratio ours[i] / reference[i] (from runs where the two were measured side by side) and
// their median: "per run 0.93, 1.02, ...; median 0.98 (0.93–1.02)".
export function ratioSummary(ours, reference, f = (x) => x.toFixed(2)) {
  const ratios = ours.map((o, i) => o / reference[i]);
  return `per run ${ratios.map(f).join(', ')}; median ${summary(ratios, f)}`;
}

// Runs `ours` and `reference` one after the other, the one that goes first alternating with the
// run's number, so neither side always finds the machine as the other left it.
export async function inTurns(run, ours, reference) {
  if (run % 2 === 0) {
    const o = await ours();
    return { ours: o, reference: await reference() };
  }
  const r = await reference();
  return { ours: await ours(), reference: r };
}
