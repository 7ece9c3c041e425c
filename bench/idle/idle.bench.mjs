// Idle memory benchmark, run by hand:  bench/idle/run.sh BUILD_DIR REFERENCE_BINARY [runs]
// The window of the build, of a reference binary (the previous build, say) and a bare WebKitGTK
// window on a blank page (bench/lib/bare.mjs), started in turns, the order rotating run by run;
// each waits until its page has painted and been idle a while, then the program, its web process
// and its network process are read: PSS, USS, and PSS as it reads with no other process sharing
// their pages, which other WebKit programs running beside do not lower. The build's and the
// reference's figures are also given over the bare window's of the same run: their own share.
// Also where the three processes' pages go: the shared libraries, the heaps, the GL driver.
// The compositing mode is PELORN_COMPOSITING's (off unless set to on).
import fs from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { alonePssByKindMB, foreignWebProcesses, IDLE_SETTLE_MS, loadAverage, memoryMB, processesOf, summary } from '../lib/proc.mjs';
import { withBareWindow } from '../lib/bare.mjs';
import { withApp } from '../lib/window.mjs';

const RUNS = Number(process.env.PELORN_BENCH_RUNS || 5);
const IDLE_WAIT_MS = Number(process.env.PELORN_BENCH_IDLE_MS || IDLE_SETTLE_MS);
const ROLES = ['app', 'web', 'network'];
const GL_DRIVER = /libLLVM|\/dri\/|mesa|libGL|libEGL|libgbm|libglapi|libz3/;
// What holds the pages, in the order printed.
const KINDS = [
  ['WebKit', /libwebkit2gtk/],
  ['script engine', /libjavascriptcoregtk/],
  ['GL driver', GL_DRIVER],
  ['speech synthesis', /libflite/],
  ['other libraries', /\.so[.\d]*$/],
  ['heap and anonymous', /^$|^\[(heap|stack|anon)/],
  ['other', /(?:)/],
];
const kindOf = (path) => KINDS.find(([, pattern]) => pattern.test(path))[0];

// Resident KiB of the mappings of `pid` whose path matches `pattern`.
function mappedResidentKiB(pid, pattern) {
  let kib = 0;
  let match = false;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
    if (head) match = pattern.test(head[1]);
    else if (match && line.startsWith('Rss:')) kib += Number(line.split(/\s+/)[1]);
  }
  return kib;
}

function read(pid) {
  const roles = processesOf(pid);
  const byKind = alonePssByKindMB({ app: roles.app, web: roles.web, network: roles.network }, kindOf);
  const out = { foreign: foreignWebProcesses(pid).length, byKind };
  out.alone = byKind && Object.fromEntries(ROLES.map((r) => [r, Object.values(byKind[r]).reduce((sum, mb) => sum + mb, 0)]));
  for (const role of ROLES) {
    out[role] = memoryMB(roles[role]);
    out[role].gl = roles[role].reduce((sum, p) => sum + mappedResidentKiB(p, GL_DRIVER), 0) / 1024;
  }
  return out;
}

const binaries = { reference: process.env.PELORN_BENCH_REFERENCE_BINARY, build: process.env.PELORN_BINARY };
const compositing = process.env.PELORN_COMPOSITING === 'on';
function measure(which) {
  if (which === 'bare') return withBareWindow({ compositing, idleMs: IDLE_WAIT_MS }, read);
  return withApp(binaries[which], async (_driver, pid) => {
    await sleep(IDLE_WAIT_MS);
    return read(pid);
  });
}

const SIDES = ['reference', 'build', 'bare'];
const figures = { reference: [], build: [], bare: [] };
console.log(`compositing ${compositing ? 'on' : 'off'}; load at start ${loadAverage()}`);
for (let run = 0; run < RUNS; run++) {
  const order = [...SIDES.slice(run % 3), ...SIDES.slice(0, run % 3)];
  for (const which of order) {
    const m = await measure(which);
    figures[which].push(m);
    const alone = m.alone ? ` alone ${ROLES.map((r) => m.alone[r].toFixed(0)).join('/')}` : '';
    console.log(
      `run ${run + 1} ${which}: MB app/web/network PSS ${ROLES.map((r) => m[r].pss.toFixed(0)).join('/')},` +
        ` USS ${ROLES.map((r) => m[r].uss.toFixed(0)).join('/')},${alone}; GL driver resident ${ROLES.map((r) => m[r].gl.toFixed(0)).join('/')}` +
        `${m.foreign ? ` (${m.foreign} other WebKit processes running)` : ''} (load ${loadAverage()})`,
    );
  }
}

const f0 = (x) => x.toFixed(0);
const total = (m, key) => ROLES.reduce((sum, r) => sum + (key === 'alone' ? m.alone[r] : m[r][key]), 0);
console.log(`medians (ranges) of ${RUNS} runs each, MB; load now ${loadAverage()}`);
for (const key of ['pss', 'uss', 'alone', 'gl']) {
  if (key === 'alone' && !figures.build[0].alone) continue;
  const pick = (m, r) => (key === 'alone' ? m.alone[r] : m[r][key]);
  const row = (which) =>
    [...ROLES.map((r) => `${r} ${summary(figures[which].map((m) => pick(m, r)), f0)}`), `total ${summary(figures[which].map((m) => total(m, key)), f0)}`].join(', ');
  const name = { pss: 'PSS', uss: 'USS', alone: 'PSS alone', gl: 'GL driver resident' }[key];
  console.log(`${name}: reference ${row('reference')}`);
  console.log(`${name}: build     ${row('build')}`);
  console.log(`${name}: bare      ${row('bare')}`);
  const ratios = figures.build.map((m, i) => total(m, key) / total(figures.reference[i], key));
  if (key !== 'gl') console.log(`${name}: build / reference total ${summary(ratios, (x) => x.toFixed(2))}${key === 'alone' ? ' (target: build total <= 220 MB)' : ''}`);
  if (key !== 'gl') {
    const over = (which) => summary(figures[which].map((m, i) => total(m, key) - total(figures.bare[i], key)), f0);
    console.log(`${name}: own share over the bare window, total: build ${over('build')}, reference ${over('reference')}`);
  }
}

// Where the pages of PSS alone go: the same figure split by what holds them.
if (figures.build[0].byKind) {
  const f1 = (x) => x.toFixed(1);
  const held = (m, r, kind) => m.byKind[r][kind] ?? 0;
  const row = (which, kind) =>
    [
      ...ROLES.map((r) => `${r} ${summary(figures[which].map((m) => held(m, r, kind)), f1)}`),
      `total ${summary(figures[which].map((m) => ROLES.reduce((sum, r) => sum + held(m, r, kind), 0)), f1)}`,
    ].join(', ');
  for (const [kind] of KINDS) {
    console.log(`PSS alone in ${kind}: reference ${row('reference', kind)}`);
    console.log(`PSS alone in ${kind}: build     ${row('build', kind)}`);
    console.log(`PSS alone in ${kind}: bare      ${row('bare', kind)}`);
  }
}
