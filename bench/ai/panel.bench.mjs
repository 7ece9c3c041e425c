// Assistant panel benchmark, run by hand through panel.sh (which starts the private sshd and names it in
// PELORN_SSHD_DIR). One description is sent from the panel's input in the real window and timed
// until its answer's bubble is in the page; the reference is curl sending the provider the same
// request the backend sends, timed by curl itself. Runs alternate page and curl, first with the
// window idle and then while a terminal tab shows a flood of shell output (events are paced then).
import { execFileSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { invoke, openApp, quitApp, sshdFixture, startDriver, stopDriver } from '../../tests/e2e/lib.mjs';
import { startStandIn } from '../../tests/e2e/standin.mjs';

const RUNS = Number(process.env.PELORN_BENCH_RUNS || 30);
const ANSWER = 'ls -la';
const DESCRIPTION = 'list all files with details';
// What the backend sends for DESCRIPTION with the page's empty context (its defaults apply).
const SYSTEM_TEXT = [
  "You are a shell command expert. Convert the user's natural language description into a shell command.",
  'Context: OS=Linux, Shell=bash, CWD=~',
  'Rules:',
  '- Output ONLY the command, no explanation',
  '- If multiple commands are needed, join with && or ;',
  '- Use common, portable commands when possible',
].join('\n');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const range = (xs) => `${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)}`;

function curlMs(url) {
  const body = JSON.stringify({
    max_tokens: 4096,
    messages: [
      { content: SYSTEM_TEXT, role: 'system' },
      { content: DESCRIPTION, role: 'user' },
    ],
    model: 'bench-model',
  });
  const out = execFileSync(
    'curl',
    ['-s', '-o', '/dev/null', '-w', '%{time_total}', '-X', 'POST', '-H', 'Authorization: Bearer sk-bench', '-H', 'content-type: application/json', '--data-binary', body, url],
    { encoding: 'utf8' },
  );
  return Number(out) * 1000;
}

// Types the description into the panel's input, clicks Send and waits for the new assistant
// bubble; the time from the click to the bubble being in the page.
function pageMs(driver) {
  return driver.executeAsyncScript(function (description, done) {
    const list = document.querySelector('[data-testid="ai-messages"]');
    const count = () => list.querySelectorAll('[data-role="assistant"]').length;
    const before = count();
    const input = document.querySelector('input[data-testid="ai-input"]');
    input.value = description;
    input.dispatchEvent(new Event('input'));
    let t0 = 0;
    const observer = new MutationObserver(() => {
      if (count() === before) return;
      const t1 = performance.now();
      observer.disconnect();
      done(t1 - t0);
    });
    observer.observe(list, { childList: true, subtree: true });
    t0 = performance.now();
    document.querySelector('[data-testid="ai-send"]').click();
  }, DESCRIPTION);
}

async function waitInputFree(driver) {
  await driver.wait(() => driver.executeScript('return !document.querySelector("input[data-testid=ai-input]").disabled'), 10_000);
}

async function series(driver, url, label) {
  const page = [];
  const curl = [];
  for (let i = 0; i < RUNS; i++) {
    curl.push(curlMs(url));
    await waitInputFree(driver);
    page.push(await pageMs(driver));
  }
  const diff = median(page) - median(curl);
  console.log(
    `${label}: send to bubble median ${median(page).toFixed(1)} ms (range ${range(page)}); curl median ${median(curl).toFixed(1)} ms (range ${range(curl)});` +
      ` difference ${diff.toFixed(1)} ms over ${RUNS} alternated runs`,
  );
  return diff;
}

const fixture = sshdFixture();
const provider = await startStandIn();
await provider.setDefault({ reply: ANSWER });
const webdriver = await startDriver();
const driver = await openApp(webdriver.url);
try {
  await driver.manage().setTimeouts({ script: 60_000 });
  const added = await invoke(driver, 'ai_provider_add', {
    input: { name: 'bench', providerType: 'openai', apiKey: 'sk-bench', apiBaseUrl: provider.url('/v1'), model: 'bench-model', isDefault: true },
  });
  if (!added.ok) throw new Error(`provider: ${added.error}`);
  const server = await invoke(driver, 'server_create', {
    input: { name: 'bench', host: '127.0.0.1', port: Number(fixture.port), username: fixture.user, authType: 'key', keyPath: fixture.keyPath },
  });
  if (!server.ok) throw new Error(`server: ${server.error}`);
  // The page lists the catalogue when it starts.
  await driver.navigate().refresh();
  await driver.wait(() => driver.executeScript('return document.readyState === "complete" && !!window.__PELORN_IPC__'), 20_000);
  await driver.wait(async () => (await driver.findElements({ css: '[data-server-id]' })).length === 1, 20_000);
  await (await driver.findElement({ css: '[data-testid="tab-ai"]' })).click();
  await driver.wait(async () => (await driver.findElements({ css: 'input[data-testid="ai-input"]:not([disabled])' })).length === 1, 20_000);

  const url = provider.url('/v1/chat/completions');
  for (let i = 0; i < 3; i++) {
    curlMs(url);
    await waitInputFree(driver);
    await pageMs(driver);
  }
  console.log(`uptime: ${execFileSync('uptime', { encoding: 'utf8' }).trim()}`);
  const idle = await series(driver, url, 'idle');

  // A terminal tab in view, flooded with shell output for the whole series.
  await driver.actions().doubleClick(await driver.findElement({ css: '[data-server-id]' })).perform();
  const sessionId = await driver.wait(
    () =>
      driver.executeScript(() => {
        const tab = document.querySelector('[data-tab-key].pn-tab-active');
        return tab?.querySelector('[data-testid="tab-dot"]')?.dataset.status === 'connected' ? tab.dataset.session : null;
      }),
    20_000,
  );
  await sleep(1500);
  const flood = "timeout 600 sh -c 'while :; do cat /etc/services; done'\r";
  await invoke(driver, 'ssh_write', { sessionId, data: [...Buffer.from(flood)] });
  await sleep(2000);
  console.log(`uptime: ${execFileSync('uptime', { encoding: 'utf8' }).trim()}`);
  const flooding = await series(driver, url, 'terminal flooding');
  await invoke(driver, 'ssh_write', { sessionId, data: [3] });
  console.log(`targets: idle difference ${idle.toFixed(1)} ms (<= 30), flooding ${flooding.toFixed(1)} ms (<= 250)`);
} finally {
  await quitApp(driver);
  await stopDriver(webdriver);
  await provider.stop();
}
