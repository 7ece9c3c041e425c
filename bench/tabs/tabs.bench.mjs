// What terminal tabs opened and closed leave behind, run by hand through run.sh, which starts the
// private sshd (PELORN_SSHD_DIR) and loads the collector's extension (PELORN_AUTOMATION_WEB_EXTENSIONS).
// Each run starts a window (compositing as PELORN_COMPOSITING says, off by default), opens IDLE_TABS
// terminal tabs on the fixture that stay open, then CYCLES times opens one more the way a person
// does (a double-click in the server tree), types a command into it with key presses, waits for its
// output and closes the tab with its close icon. Every CHECK_EVERY tabs it runs the script engine's
// full collection, waits SETTLE_MS for the allocators to give back what was freed, and reads the
// anonymous memory (smaps_rollup) of the web process and of the application. The figures to quote
// are the growth from the read after the first CHECK_EVERY tabs to the read after all CYCLES, per
// run and as medians (ranges) over the runs. Beside them, to tell where growth sits: how many of the
// closed tabs' terminal widgets and panes the collector could not free (a closed tab the page still
// holds); the script heap's size and the kinds of objects that grew in number (the benchmark's own
// record of each closed tab, a WeakRef and an object, is among them); the mappings that grew most;
// and, at the end, what the web process still holds once WebKit has let go of what it keeps for
// itself when memory runs short (its caches, its allocator's free pages).
import { setTimeout as sleep } from 'node:timers/promises';
import { openTerminalTab, sshdFixture } from '../../tests/e2e/lib.mjs';
import { anonymous, grownMost, loadAverage, processesOf, summary } from '../lib/proc.mjs';
import { withApp } from '../lib/window.mjs';

const RUNS = Number(process.env.PELORN_BENCH_RUNS || 3);
const CYCLES = Number(process.env.PELORN_BENCH_CYCLES || 200);
const IDLE_TABS = Number(process.env.PELORN_BENCH_IDLE_TABS || 3);
const CHECK_EVERY = Number(process.env.PELORN_BENCH_CHECK_EVERY || 20);
const SETTLE_MS = Number(process.env.PELORN_BENCH_SETTLE_MS || 8000);
const WAIT_MS = 20_000;
const ENTER = '\uE007'; // WebDriver's key code for Enter
const MIB = 1024; // KiB

if (!process.env.PELORN_AUTOMATION_WEB_EXTENSIONS) throw new Error('run this through bench/tabs/run.sh');
const fixture = sshdFixture();

async function read(driver, pid) {
  // Twice: what the first collection's finalizers let go is garbage only for the next.
  for (let i = 0; i < 2; i++) {
    await driver.executeScript('__pelornCollectGarbage()');
    await sleep(SETTLE_MS / 2);
  }
  const alive = await driver.executeScript(
    `const closed = window.__benchClosed || [];
     return { terminals: closed.filter((c) => c.term.deref()).length, panes: closed.filter((c) => c.pane.deref()).length }`,
  );
  const heap = await driver.executeScript(
    `const s = __pelornHeapStatistics();
     return { size: s.heapSize, extra: s.extraMemorySize, objects: s.objectCount, kinds: { ...s.objectTypeCounts } }`,
  );
  const web = processesOf(pid).web;
  if (web.length !== 1) throw new Error(`expected one web process, found ${web.length}`);
  return { web: anonymous(web[0]), app: anonymous(pid), alive, heap };
}

// The page is searched with selectors of fixed text and the ids compared in script: WebKit keeps
// the last few hundred selectors a page queried, and one naming each tab's session would make the
// benchmark's own queries part of what it measures.
const PANE_OF = `(id) => [...document.querySelectorAll('.pn-terminal-pane')].find((p) => p.dataset.session === id)`;
const TAB_OF = `(id) => [...document.querySelectorAll('[data-tab-key]')].find((t) => t.dataset.session === id)`;
const WIDGET_OF = `(id) => (${PANE_OF})(id)?.querySelector('[data-testid="terminal-container"]')?.pelornTerminal`;
const SHOWS_LINE = `(id, text) => {
  const b = (${WIDGET_OF})(id)?.buffer.active;
  if (!b) return false;
  for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true).includes(text)) return true;
  return false;
}`;

// One more tab on the server, the way a person opens it (a double-click on its row in the tree);
// answers its session id once it is connected and its prompt is on screen.
async function openTab(driver, serverId) {
  const open = await driver.executeScript(`return [...document.querySelectorAll('[data-tab-key]')].map((t) => t.dataset.session)`);
  await driver.actions().doubleClick(await driver.findElement({ css: `[data-server-id="${serverId}"]` })).perform();
  const sid = await driver.wait(
    () =>
      driver.executeScript(
        `const tab = document.querySelector('[data-tab-key].pn-tab-active');
         const dot = tab && tab.querySelector('[data-testid="tab-dot"]');
         return dot && dot.dataset.status === 'connected' && !arguments[0].includes(tab.dataset.session) ? tab.dataset.session : null`,
        open,
      ),
    WAIT_MS,
    'the new tab to connect',
  );
  await driver.wait(() => driver.executeScript(`return (${SHOWS_LINE})(arguments[0], '$')`, sid), WAIT_MS, 'the prompt');
  return sid;
}

async function typeInto(driver, sid, n) {
  const input = await driver.executeScript(`return (${PANE_OF})(arguments[0]).querySelector('.xterm-helper-textarea')`, sid);
  await input.sendKeys(`echo cycle-${n}`, ENTER);
  await driver.wait(
    () => driver.executeScript(`return (${SHOWS_LINE})(arguments[0], arguments[1])`, sid, `cycle-${n}`),
    WAIT_MS,
    `the output of tab ${n}`,
  );
}

async function closeTab(driver, sid) {
  // Held weakly, to count after a collection whether anything of the page still holds them.
  const [tab, close] = await driver.executeScript(
    `const pane = (${PANE_OF})(arguments[0]);
     (window.__benchClosed ||= []).push({ term: new WeakRef((${WIDGET_OF})(arguments[0])), pane: new WeakRef(pane) });
     const tab = (${TAB_OF})(arguments[0]);
     return [tab, tab.querySelector('[data-testid="tab-close"]')];`,
    sid,
  );
  await driver.actions().move({ origin: tab }).pause(100).move({ origin: close }).click().perform();
  await driver.wait(
    () => driver.executeScript(`return !(${TAB_OF})(arguments[0]) && !(${PANE_OF})(arguments[0])`, sid),
    WAIT_MS,
    `tab ${sid} to close`,
  );
}

const MiB = (kib) => (kib / MIB).toFixed(1);
const results = [];
console.log(`${CYCLES} tabs opened and closed beside ${IDLE_TABS} open ones, read every ${CHECK_EVERY} after a full collection and ${SETTLE_MS} ms; load at start ${loadAverage()}`);
for (let run = 0; run < RUNS; run++) {
  const r = await withApp(process.env.PELORN_BINARY, async (driver, pid) => {
    await driver.manage().setTimeouts({ script: 60_000 });
    await openTerminalTab(driver, { name: 'bench', ...fixture });
    const serverId = await driver.executeScript(`return document.querySelector('[data-server-id]').dataset.serverId`);
    for (let i = 1; i < IDLE_TABS; i++) await openTab(driver, serverId);
    const reads = [{ tabs: 0, ...(await read(driver, pid)) }];
    const t0 = Date.now();
    for (let n = 1; n <= CYCLES; n++) {
      const sid = await openTab(driver, serverId);
      await typeInto(driver, sid, n);
      await closeTab(driver, sid);
      if (n % CHECK_EVERY === 0 || n === CYCLES) {
        const m = { tabs: n, ...(await read(driver, pid)) };
        reads.push(m);
        console.log(
          `run ${run + 1}, ${n} tabs: anonymous MiB web ${MiB(m.web.total)}, app ${MiB(m.app.total)};` +
            ` script heap ${(m.heap.size / 1048576).toFixed(1)} MiB (extra ${(m.heap.extra / 1048576).toFixed(1)}), ${m.heap.objects} objects;` +
            ` closed tabs still alive: terminals ${m.alive.terminals}, panes ${m.alive.panes} (load ${loadAverage()})`,
        );
      }
    }
    const seconds = (Date.now() - t0) / 1000;
    // What of the growth WebKit itself gives back when memory runs short, and when it runs
    // critically short.
    const released = {};
    for (const [kind, critical] of [['mild', false], ['critical', true]]) {
      await driver.executeScript('__pelornReleaseMemory(arguments[0])', critical);
      await sleep(SETTLE_MS);
      released[kind] = anonymous(processesOf(pid).web[0]).total;
    }
    return { reads, seconds, released };
  });
  const first = r.reads.find((m) => m.tabs === Math.min(CHECK_EVERY, CYCLES));
  const last = r.reads.at(-1);
  const tabs = last.tabs - first.tabs;
  const grown = (side) => last[side].total - first[side].total;
  results.push({
    web: grown('web'),
    app: grown('app'),
    tabs,
    alive: last.alive,
    firstWeb: first.web.total,
    lastWeb: last.web.total,
    released: r.released.mild - first.web.total,
    releasedCritical: r.released.critical - first.web.total,
  });
  console.log(
    `run ${run + 1}: from ${first.tabs} to ${last.tabs} tabs the web process grew ${MiB(grown('web'))} MiB` +
      ` (${MiB(first.web.total)} -> ${MiB(last.web.total)}, ${(grown('web') / tabs).toFixed(0)} KiB a tab), the application` +
      ` ${MiB(grown('app'))} MiB (${MiB(first.app.total)} -> ${MiB(last.app.total)}); ${r.seconds.toFixed(0)} s for the tabs`,
  );
  console.log(
    `run ${run + 1}: once WebKit let go of what it keeps for itself, as when memory runs short, the web process holds` +
      ` ${MiB(r.released.mild)} MiB, ${MiB(r.released.mild - first.web.total)} MiB above the read after ${first.tabs} tabs;` +
      ` as when it runs critically short, ${MiB(r.released.critical)} MiB, ${MiB(r.released.critical - first.web.total)} MiB above`,
  );
  console.log(`run ${run + 1}: web process mappings that grew most: ${grownMost(first.web, last.web).join('; ')}`);
  const kinds = Object.entries(last.heap.kinds)
    .map(([kind, count]) => [kind, count - (first.heap.kinds[kind] ?? 0)])
    .sort((a, b) => b[1] - a[1])
    .slice(0, 8);
  console.log(`run ${run + 1}: script objects that grew most in number: ${kinds.map(([k, c]) => `${k} +${c}`).join(', ')}`);
  console.log(`run ${run + 1}: application mappings that grew most: ${grownMost(first.app, last.app).join('; ')}`);
}

const f1 = (x) => x.toFixed(1);
const f0 = (x) => x.toFixed(0);
console.log(`medians (ranges) of ${RUNS} runs; load now ${loadAverage()}`);
console.log(`web process anonymous growth, MiB: ${summary(results.map((r) => r.web / MIB), f1)} (target at most 10)`);
console.log(`web process per tab, KiB: ${summary(results.map((r) => r.web / r.tabs), f0)}`);
console.log(`web process after ${Math.min(CHECK_EVERY, CYCLES)} tabs, MiB: ${summary(results.map((r) => r.firstWeb / MIB), f1)}; after ${CYCLES}: ${summary(results.map((r) => r.lastWeb / MIB), f1)}`);
console.log(
  `web process growth left once WebKit let go of what it keeps for itself, MiB: as when memory runs short` +
    ` ${summary(results.map((r) => r.released / MIB), f1)}, critically short ${summary(results.map((r) => r.releasedCritical / MIB), f1)}`,
);
console.log(`application anonymous growth, MiB: ${summary(results.map((r) => r.app / MIB), f1)} (target at most 5)`);
console.log(`closed tabs still alive at the end: terminals ${summary(results.map((r) => r.alive.terminals), f0)}, panes ${summary(results.map((r) => r.alive.panes), f0)}`);
