// What SFTP transfers leave behind in the application, run by hand through memory.sh, which starts
// the private sshd (PELORN_SSHD_DIR) and makes the file to send (PELORN_BENCH_SOURCE). In every run
// a window of the build and one of the reference binary (PELORN_BENCH_REFERENCE_BINARY) take turns,
// the one that goes first alternating. Each window opens a terminal tab on the fixture and its SFTP
// panel, then CYCLES times uploads the file into the remote home and downloads it back through the
// panel's store (the page's sftp_upload and sftp_download, each followed to its last progress
// event), and pauses IDLE_MS. The application process's anonymous memory (smaps_rollup) is read
// after the same pause before the first transfer and after each cycle's. The figures to quote are
// each window's level after the last pause over its level before the first transfer, and the
// change from the first cycle's read to the last and the least-squares rise a cycle (a rise from
// cycle to cycle), as medians (ranges) over the runs; beside them every read, and the mappings
// that grew most (glibc's arenas show as their own anonymous mappings).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { openTerminalTab, sshdFixture, withStore } from '../../tests/e2e/lib.mjs';
import { anonymous, grownMost, inTurns, loadAverage, summary } from '../lib/proc.mjs';
import { withApp } from '../lib/window.mjs';

const RUNS = Number(process.env.PELORN_BENCH_RUNS || 3);
const CYCLES = Number(process.env.PELORN_BENCH_CYCLES || 10);
const IDLE_MS = Number(process.env.PELORN_BENCH_IDLE_MS || 10_000);
const SOURCE = process.env.PELORN_BENCH_SOURCE;
const REMOTE_NAME = 'pelorn-memory-bench';
const WAIT_MS = 30_000;

if (!SOURCE || !process.env.PELORN_BENCH_REFERENCE_BINARY) throw new Error('run this through bench/sftp/memory.sh');
const fixture = sshdFixture();
const sourceMiB = fs.statSync(SOURCE).size / 1048576;

// One transfer through the store, as the panel starts it, until its row shows the end: seconds.
async function transfer(driver, direction, local) {
  const r = await driver.executeAsyncScript(
    function (direction, local, name, done) {
      const store = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('sftp');
      const t0 = performance.now();
      const started = direction === 'upload' ? store.upload(local, name) : store.download(name, local);
      started.then(
        () => {
          const row = store.transfers[store.transfers.length - 1];
          const watch = setInterval(() => {
            if (!row.done && row.error === undefined) return;
            clearInterval(watch);
            done({ seconds: (performance.now() - t0) / 1000, error: row.error ?? null });
          }, 20);
        },
        (error) => done({ error: String(error) }),
      );
    },
    direction,
    local,
    REMOTE_NAME,
  );
  if (r.error) throw new Error(`the ${direction} failed: ${r.error}`);
  return r.seconds;
}

async function window(binary) {
  return withApp(binary, async (driver, pid) => {
    const sid = await openTerminalTab(driver, { name: 'sftp-memory', ...fixture });
    await driver.findElement({ css: '[data-testid="tab-sftp"]' }).click();
    await driver.wait(() => withStore(driver, 'sftp', 'return store.sessionId === arguments[0]', sid), WAIT_MS, 'the SFTP panel');
    const remote = path.join(await withStore(driver, 'sftp', 'return store.currentPath'), REMOTE_NAME);
    const local = path.join(process.env.HOME, 'downloaded');
    await sleep(IDLE_MS);
    const before = anonymous(pid);
    const reads = [];
    const seconds = [];
    for (let cycle = 1; cycle <= CYCLES; cycle++) {
      const up = await transfer(driver, 'upload', SOURCE);
      const down = await transfer(driver, 'download', local);
      execFileSync('cmp', ['-s', SOURCE, local]);
      fs.rmSync(local);
      await withStore(driver, 'sftp', 'store.clearCompleted()');
      seconds.push(up, down);
      await sleep(IDLE_MS);
      reads.push(anonymous(pid));
    }
    fs.rmSync(remote, { force: true });
    return { before, reads, seconds };
  });
}

const MiB = (kib) => kib / 1024;
// The least-squares rise per cycle of the reads after each cycle: a growth that one cycle's read
// alone would hide or feign.
function slope(ys) {
  const n = ys.length;
  const mx = (n - 1) / 2;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  const sxx = ys.reduce((sum, _, x) => sum + (x - mx) ** 2, 0);
  return sxx ? ys.reduce((sum, y, x) => sum + (x - mx) * (y - my), 0) / sxx : 0;
}
const f1 = (x) => x.toFixed(1);
const f2 = (x) => x.toFixed(2);
const sides = { build: process.env.PELORN_BINARY, reference: process.env.PELORN_BENCH_REFERENCE_BINARY };
const results = { build: [], reference: [] };
console.log(
  `${CYCLES} cycles of a ${sourceMiB.toFixed(0)} MiB upload and download, each followed by ${IDLE_MS / 1000} s idle;` +
    ` the application's anonymous memory (smaps_rollup); load at start ${loadAverage()}`,
);
for (let run = 1; run <= RUNS; run++) {
  const measured = {};
  await inTurns(
    run,
    async () => (measured.build = await window(sides.build)),
    async () => (measured.reference = await window(sides.reference)),
  );
  const first = run % 2 === 0 ? 'build' : 'reference';
  for (const side of ['build', 'reference']) {
    const m = measured[side];
    const levels = m.reads.map((r) => MiB(r.total));
    const start = MiB(m.before.total);
    const r = { start, first: levels[0], last: levels.at(-1), peak: Math.max(...levels) };
    r.over = r.last - start;
    r.rise = r.last - r.first;
    r.slope = slope(levels);
    results[side].push(r);
    const rate = (2 * CYCLES * sourceMiB) / m.seconds.reduce((a, b) => a + b, 0);
    console.log(
      `run ${run} ${side}${side === first ? ' (went first)' : ''}: before the first transfer ${f1(start)} MiB; after each cycle's pause` +
        ` ${levels.map(f1).join(', ')} MiB; last over before ${f1(r.over)} MiB, last over the first cycle's ${f1(r.rise)} MiB,` +
        ` ${f2(r.slope)} MiB a cycle;` +
        ` transfers averaged ${rate.toFixed(0)} MiB/s (load ${loadAverage()})`,
    );
    console.log(`run ${run} ${side}: mappings that grew most: ${grownMost(m.before, m.reads.at(-1)).join('; ')}`);
  }
}

console.log(`medians (ranges) of ${RUNS} runs, MiB; load now ${loadAverage()}`);
for (const side of ['build', 'reference']) {
  const of = (key) => summary(results[side].map((r) => r[key]), f1);
  console.log(
    `${side.padEnd(9)}: before ${of('start')}, after cycle 1 ${of('first')}, after cycle ${CYCLES} ${of('last')}, highest ${of('peak')};` +
      ` last over before ${of('over')} (target at most 4), last over cycle 1 ${of('rise')},` +
      ` a cycle ${summary(results[side].map((r) => r.slope), f2)} (target no rise)`,
  );
}
