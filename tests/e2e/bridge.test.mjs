// The real window: page loading, the bridge in both directions, the window's size, and the
// browser storage that outlives a run.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { invoke, openApp, quitApp, startDriver, stopDriver } from './lib.mjs';

const ORIGIN = 'pelorn://localhost/';

describe('the application window', () => {
  let webdriver;
  let driver;

  before(async () => {
    webdriver = await startDriver();
    driver = await openApp(webdriver.url);
  });
  after(async () => {
    await quitApp(driver);
    await stopDriver(webdriver);
  });

  test('loads the embedded page with its platform marker', async () => {
    assert.ok((await driver.getCurrentUrl()).startsWith(ORIGIN));
    assert.equal(await driver.getTitle(), 'Pelorn');
    await driver.wait(
      () => driver.executeScript('return document.documentElement.classList.contains("platform-linux")'),
      10_000,
      'the page never marked the platform',
    );
    const classes = await driver.executeScript('return [...document.documentElement.classList]');
    assert.deepEqual(classes.filter((c) => c.startsWith('platform-')), ['platform-linux'], `classes: ${classes}`);
    // The document itself starts dark; the stored theme replaces it once the settings are loaded.
    const served = await driver.executeAsyncScript(function (done) {
      fetch('/index.html').then((r) => r.text()).then(done, (e) => done(String(e)));
    });
    assert.match(served, /<html lang="en" class="dark">/);
  });

  test('serves assets with their media type in a Content-Type header', async () => {
    const types = await driver.executeAsyncScript(function (done) {
      const script = document.querySelector('script[type="module"]');
      const urls = ['/index.html'].concat(script ? [script.src] : []);
      Promise.all(urls.map((u) => fetch(u).then((r) => [r.status, r.headers.get('content-type')]))).then(done, (e) =>
        done(String(e)),
      );
    });
    assert.deepEqual(types[0], [200, 'text/html']);
    if (types[1]) assert.deepEqual(types[1], [200, 'text/javascript']);
  });

  test('answers a command with its JSON text, keys in order', async () => {
    const r = await invoke(driver, 'get_platform_info', {});
    assert.equal(r.ok, true, r.error);
    assert.equal(r.text, '{"os":"linux","arch":"x86_64"}');
  });

  test('an export to a FIFO is refused at once and the window keeps answering', async () => {
    const scratch = mkdtempSync(join(tmpdir(), 'pelorn-fifo-'));
    try {
      const fifo = join(scratch, 'pipe');
      execFileSync('mkfifo', [fifo]);
      // Nothing ever reads the FIFO: a write to it would hold its thread for good.
      const r = await driver.executeAsyncScript(
        function (fifo, done) {
          const ipc = window.__PELORN_IPC__;
          ipc.invoke('config_export', { filePath: fifo, password: 'x' }).then(
            (v) => done({ ok: true, v }),
            (exported) => {
              const sent = performance.now();
              ipc.invoke('get_platform_info', {}).then(
                (info) => done({ exported, info, ms: performance.now() - sent }),
                (e) => done({ exported, info: String(e) }),
              );
            },
          );
        },
        fifo,
      );
      assert.equal(r.exported, `not a regular file: ${fifo}`);
      assert.deepEqual(r.info, { os: 'linux', arch: 'x86_64' });
      assert.ok(r.ms < 1000, `the next command took ${r.ms} ms`);
    } finally {
      rmSync(scratch, { recursive: true, force: true });
    }
  });

  test('rejects refused calls with the plain error text', async () => {
    const cases = [
      ['Get_platform_info', {}, 'Command Get_platform_info not found'],
      ['plugin:window|set_min_size', { label: 'main' }, 'Command plugin:window|set_min_size not allowed by ACL'],
    ];
    for (const [cmd, args, expected] of cases) {
      const r = await invoke(driver, cmd, args);
      assert.deepEqual(r, { ok: false, error: expected, errorType: 'string' }, cmd);
    }
  });

  test('answers a malformed message without reaching any command', async () => {
    const answers = await driver.executeAsyncScript(function (done) {
      // The backend's answer comes as the reply's error message behind its mark.
      const post = (m) =>
        window.webkit.messageHandlers.pelorn.postMessage(m).then(
          () => 'resolved',
          (e) => (e.message[0] === '\x01' ? e.message.slice(1) : String(e)),
        );
      Promise.all([post('not json'), post('{"cmd":5}'), post('{"args":{}}'), post(true)]).then(done, (e) =>
        done(String(e)),
      );
    });
    assert.deepEqual(answers, Array(4).fill('0invalid IPC message'));
  });

  test('delivers emitted events to listening callbacks only', async () => {
    await driver.executeScript(function () {
      const ipc = window.__PELORN_IPC__;
      window.__seen = [];
      window.__kept = ipc.transformCallback((e) => window.__seen.push(['kept', e]));
      window.__dropped = ipc.transformCallback((e) => window.__seen.push(['dropped', e]));
    });
    const [kept, dropped] = await driver.executeScript('return [window.__kept, window.__dropped]');
    const event = 'e2e://ping';
    const listen = async (handler) => {
      const r = await invoke(driver, 'plugin:event|listen', { event, target: { kind: 'Any' }, handler });
      assert.equal(r.ok, true, r.error);
      return r.value;
    };
    const keptId = await listen(kept);
    await listen(dropped);
    // A callback the page dropped is skipped even though the backend still lists it.
    await driver.executeScript('window.__PELORN_IPC__.unregisterCallback(window.__dropped)');

    const payload = { text: 'quote " backslash \\ newline \n </script> \u2028 é ✓', n: [1, 2.5, null] };
    const r = await invoke(driver, 'plugin:event|emit', { event, payload });
    assert.equal(r.ok, true, r.error);
    await driver.wait(() => driver.executeScript('return window.__seen.length > 0'), 5_000, 'no event arrived');
    await sleep(200);
    const seen = await driver.executeScript('return window.__seen');
    assert.deepEqual(seen, [['kept', { event, id: keptId, payload }]]);
  });

  test('byte arrays reach listeners as the same plain arrays (or bytes, when asked), and look-alikes stay as they are', async () => {
    await driver.executeScript(function () {
      window.__bytes = [];
      window.__raw = [];
      window.__bytesCb = window.__PELORN_IPC__.transformCallback((e) =>
        window.__bytes.push([Array.isArray(e.payload), e.payload]),
      );
      window.__rawCb = window.__PELORN_IPC__.transformCallback(
        (e) => window.__raw.push(e.payload instanceof Uint8Array ? ['bytes', Array.from(e.payload)] : ['as sent', e.payload]),
        { bytes: true },
      );
    });
    const event = 'e2e://bytes';
    for (const handler of await driver.executeScript('return [window.__bytesCb, window.__rawCb]')) {
      const r = await invoke(driver, 'plugin:event|listen', { event, target: { kind: 'Any' }, handler });
      assert.equal(r.ok, true, r.error);
    }
    const payloads = [[0, 255, 10, 13, 104, 105], [256, 1], [1, 2.5], [], [7]];
    for (const payload of payloads) {
      const sent = await invoke(driver, 'plugin:event|emit', { event, payload });
      assert.equal(sent.ok, true, sent.error);
    }
    await driver.wait(() => driver.executeScript(`return window.__raw.length === ${payloads.length}`), 5_000);
    const seen = await driver.executeScript('return window.__bytes');
    assert.deepEqual(seen, payloads.map((p) => [true, p]));
    const raw = await driver.executeScript('return window.__raw');
    assert.deepEqual(raw, [['bytes', payloads[0]], ['as sent', [256, 1]], ['as sent', [1, 2.5]], ['as sent', []], ['bytes', [7]]]);
  });

  test('byte contents travel whole both ways: every byte value, lengths of each remainder by 3', async () => {
    const results = await driver.executeAsyncScript(function (done) {
      const ipc = window.__PELORN_IPC__;
      const sameBytes = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
      (async () => {
        const out = [];
        for (const length of [261, 262, 263]) {
          const sent = new Uint8Array(length).map((_, i) => i);
          sent.set([0x4f, 0x54, 0x54, 0x4f]); // "OTTO", so the font store takes it
          const fileName = `Bytes${length}.otf`;
          const font = await ipc.invoke('fonts_upload', { fileName, data: sent });
          const asBytes = await ipc.invoke('fonts_read', { fileName }, { bytes: true });
          const asNumbers = await ipc.invoke('fonts_read', { fileName });
          await ipc.invoke('fonts_delete', { fileName });
          out.push({
            length,
            stored: font.size,
            bytes: asBytes instanceof Uint8Array && sameBytes(asBytes, sent),
            numbers: Array.isArray(asNumbers) && sameBytes(asNumbers, sent),
          });
        }
        return out;
      })().then(done, (e) => done(String(e)));
    });
    assert.deepEqual(
      results,
      [261, 262, 263].map((length) => ({ length, stored: length, bytes: true, numbers: true })),
    );
  });

  test('megabytes of bytes travel whole both ways, beside the message', async () => {
    const result = await driver.executeAsyncScript(function (done) {
      const ipc = window.__PELORN_IPC__;
      const digest = async (bytes) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))).join(',');
      (async () => {
        // More than two of the pieces it is posted in, and not a whole number of them.
        const sent = new Uint8Array(9 * 1024 * 1024 + 3);
        let x = 2463534242;
        for (let i = 0; i < sent.length; i++) {
          x ^= x << 13;
          x ^= x >>> 17;
          x ^= x << 5;
          sent[i] = x & 0xff;
        }
        sent.set([0x4f, 0x54, 0x54, 0x4f]);
        const fileName = 'Large.otf';
        const font = await ipc.invoke('fonts_upload', { fileName, data: sent });
        const asBytes = await ipc.invoke('fonts_read', { fileName }, { bytes: true });
        const asNumbers = await ipc.invoke('fonts_read', { fileName });
        await ipc.invoke('fonts_delete', { fileName });
        const want = await digest(sent);
        return {
          stored: font.size,
          bytes: asBytes instanceof Uint8Array && asBytes.length === sent.length && (await digest(asBytes)) === want,
          numbers: Array.isArray(asNumbers) && (await digest(Uint8Array.from(asNumbers))) === want,
        };
      })().then(done, (e) => done(String(e)));
    });
    assert.deepEqual(result, { stored: 9 * 1024 * 1024 + 3, bytes: true, numbers: true });
  });

  test('refuses staged bytes that are unknown, used twice, incomplete or too large', async () => {
    const answers = await driver.executeAsyncScript(function (done) {
      // The backend's answer comes as the reply's error message behind its mark.
      const post = (m) =>
        window.webkit.messageHandlers.pelorn.postMessage(m).then(
          () => 'resolved',
          (e) => (e.message[0] === '\x01' ? e.message.slice(1) : String(e)),
        );
      const stage = (name, body, method = 'POST') =>
        fetch('/.ipc/bytes/' + name, { method, body }).then(async (r) => [r.status, await r.text()]);
      const call = (token) => post('{"cmd":"fonts_upload","args":{"fileName":"Staged.otf","data":{"$bytes":0}}}\x1e@' + token);
      (async () => {
        const out = {};
        out.unknown = await call('00000000-0000-4000-8000-000000000000');
        const [, token] = await stage('6', new Uint8Array([0x4f, 0x54, 0x54, 0x4f, 1, 2]));
        const first = await call(token);
        out.first = first[0] === '1' ? JSON.parse(first.slice(1)).size : first;
        await window.__PELORN_IPC__.invoke('fonts_delete', { fileName: 'Staged.otf' });
        out.again = await call(token);
        const [, short] = await stage('3', new Uint8Array([1]));
        out.incomplete = await call(short);
        out.tooMany = await stage('1', new Uint8Array([1, 2]));
        out.huge = await stage(String(2 ** 40), new Uint8Array([1]));
        out.negative = await stage('-1', new Uint8Array([1]));
        out.fetchUnknown = await stage('nope', undefined, 'GET');
        return out;
      })().then(done, (e) => done(String(e)));
    });
    const refused = '0invalid IPC message';
    assert.deepEqual(answers, {
      unknown: refused,
      first: 6,
      again: refused,
      incomplete: refused,
      tooMany: [400, 'invalid IPC message'],
      huge: [400, 'invalid IPC message'],
      negative: [400, 'invalid IPC message'],
      fetchUnknown: [404, 'invalid IPC message'],
    });
  });

  // A listener far behind (a terminal) holds back its event's producer in the backend through
  // plugin:event|hold; no batch of events ever waits for a callback, whatever it answers.
  test('a callback that answers a promise holds back no events', async () => {
    await driver.executeScript(function () {
      window.__heldSeen = [];
      window.__heldCb = window.__PELORN_IPC__.transformCallback((e) => {
        window.__heldSeen.push(e.payload);
        if (e.payload === 'first') return new Promise((resolve) => (window.__letGo = resolve));
      });
    });
    const handler = await driver.executeScript('return window.__heldCb');
    for (const event of ['e2e://held', 'e2e://other'])
      assert.equal((await invoke(driver, 'plugin:event|listen', { event, target: { kind: 'Any' }, handler })).ok, true);
    assert.equal((await invoke(driver, 'plugin:event|emit', { event: 'e2e://held', payload: 'first' })).ok, true);
    await driver.wait(() => driver.executeScript('return window.__heldSeen.length === 1'), 5_000);
    assert.equal((await invoke(driver, 'plugin:event|emit', { event: 'e2e://held', payload: 'second' })).ok, true);
    assert.equal((await invoke(driver, 'plugin:event|emit', { event: 'e2e://other', payload: 'third' })).ok, true);
    await driver.wait(() => driver.executeScript('return window.__heldSeen.length === 3'), 5_000, 'the events after a hold');
    assert.deepEqual(await driver.executeScript('return window.__heldSeen'), ['first', 'second', 'third']);
    await driver.executeScript('window.__letGo()');

    for (const args of [{}, { event: 'e2e://held', eventId: 1 }, { event: 'e2e://held', eventId: 'x', held: true }, { event: 'bad name', eventId: 1, held: 1 }]) {
      const r = await invoke(driver, 'plugin:event|hold', args);
      assert.deepEqual([r.ok, r.error], [false, 'invalid hold arguments'], JSON.stringify(args));
    }
  });

  test('keeps dispatching to later callbacks when one throws', async () => {
    const seen = await driver.executeScript(function () {
      const ipc = window.__PELORN_IPC__;
      const seen = [];
      const a = ipc.transformCallback(() => {
        seen.push('a');
        throw new Error('listener failure');
      });
      const b = ipc.transformCallback((e) => seen.push(`b:${e.payload}`));
      ipc._dispatch(JSON.stringify([['x', [[1, a], [2, b]], 'one'], ['y', [[3, b]], 'two']]));
      return seen;
    });
    assert.deepEqual(seen, ['a', 'b:one', 'b:two']);
  });

  test('the bridge client cannot be replaced or changed by page code', async () => {
    const result = await driver.executeScript(function () {
      const ipc = window.__PELORN_IPC__;
      window.__PELORN_IPC__ = { invoke: () => 'hijacked' };
      try {
        ipc.invoke = () => 'hijacked';
      } catch {
        // strict-mode pages get a TypeError; either way nothing changes
      }
      return [window.__PELORN_IPC__ === ipc, Object.isFrozen(ipc), typeof ipc.invoke('x').then];
    });
    assert.deepEqual(result, [true, true, 'function']);
  });

  test('a stream of events arrives in the order it was emitted, batch after batch', async () => {
    const seen = await driver.executeAsyncScript(function (done) {
      const ipc = window.__PELORN_IPC__;
      const seen = [];
      const count = 300;
      const handler = ipc.transformCallback((e) => {
        seen.push(e.payload);
        if (seen.length === count) done(seen);
      });
      setTimeout(() => done(seen), 10_000);
      ipc.invoke('plugin:event|listen', { event: 'e2e://stream', target: { kind: 'Any' }, handler }).then(() => {
        // Sent without waiting for each other: many are queued while a batch is with the page.
        for (let i = 0; i < count; i++) ipc.invoke('plugin:event|emit', { event: 'e2e://stream', payload: i });
      });
    });
    assert.deepEqual(seen, Array.from({ length: 300 }, (_, i) => i));
  });

  // The page keeps one request for events waiting at the backend (its document's number), answered
  // with the next batch. Sent from here instead, it takes the client's place and shows what the
  // backend answers.
  test('a waiting request gets the next batch, and the batch after it only once the page asks again', async () => {
    const event = 'e2e://request';
    const heard = await driver.executeScript(function (event) {
      window.__requestHeard = [];
      return window.__PELORN_IPC__.transformCallback((e) => window.__requestHeard.push(e.payload));
    }, event);
    assert.equal((await invoke(driver, 'plugin:event|listen', { event, target: { kind: 'Any' }, handler: heard })).ok, true);
    await driver.executeScript(function () {
      window.__request = window.webkit.messageHandlers.pelorn.postMessage(7);
    });
    assert.equal((await invoke(driver, 'plugin:event|emit', { event, payload: 'one' })).ok, true);
    const first = await driver.executeAsyncScript(
      "window.__request.then(() => arguments[0]('resolved'), (e) => arguments[0](e.message.slice(e.message[0] === '\\x01' ? 1 : 0)))",
    );
    assert.deepEqual(JSON.parse(first).map(([name, , payload]) => [name, payload]), [[event, 'one']]);

    // Until the page asks again, the batch counts as running: what is emitted meanwhile waits.
    assert.equal((await invoke(driver, 'plugin:event|emit', { event, payload: 'two' })).ok, true);
    await sleep(300);
    const second = await driver.executeAsyncScript(function (done) {
      const heardBefore = window.__requestHeard.slice();
      window.webkit.messageHandlers.pelorn.postMessage(7).then(
        () => done('resolved'),
        (e) => done(e.message[0] === '\x01' ? [heardBefore, e.message.slice(1)] : String(e)),
      );
    });
    assert.deepEqual(second[0], []);
    assert.deepEqual(JSON.parse(second[1]).map(([name, , payload]) => [name, payload]), [[event, 'two']]);
  });

  test('a reload while a batch is with the page, unanswered, leaves events flowing to the new page', async () => {
    const event = 'e2e://reloaded';
    // This request gets the next batch, and the page that holds it goes away without asking again.
    const taken = await driver.executeAsyncScript(function (done) {
      const request = window.webkit.messageHandlers.pelorn.postMessage(7);
      window.__PELORN_IPC__.invoke('plugin:event|emit', { event: 'e2e://request', payload: 'lost' });
      request.then(() => done('resolved'), (e) => done(e.message));
    });
    assert.match(taken, /"lost"/);
    await driver.navigate().refresh();
    await driver.wait(
      () => driver.executeScript('return document.readyState === "complete" && !!window.__PELORN_IPC__'),
      10_000,
    );
    const seen = await driver.executeAsyncScript(function (event, done) {
      const ipc = window.__PELORN_IPC__;
      const seen = [];
      const handler = ipc.transformCallback((e) => {
        seen.push(e.payload);
        if (seen.length === 3) done(seen);
      });
      ipc.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler }).then(async () => {
        for (const payload of ['a', 'b', 'c']) await ipc.invoke('plugin:event|emit', { event, payload });
      });
      setTimeout(() => done(seen), 5000);
    }, event);
    assert.deepEqual(seen, ['a', 'b', 'c']);
  });

  test('opens at an inner size of 1200 × 800', async () => {
    const [pageWidth, pageHeight] = await driver.executeScript('return [window.innerWidth, window.innerHeight]');
    // The menu bar is part of the window's inner area and sits above the page.
    assert.equal(pageWidth, 1200);
    assert.ok(pageHeight < 800 && pageHeight > 700, `page height ${pageHeight}`);
    const r = await invoke(driver, 'plugin:window|inner_size', { label: 'main' });
    assert.equal(r.ok, true, r.error);
    assert.deepEqual(r.value, { width: 1200, height: 800 });
  });
});

describe('browser storage', () => {
  test('survives a restart of the application', async () => {
    const webdriver = await startDriver();
    try {
      let driver = await openApp(webdriver.url);
      await driver.executeScript('localStorage.setItem("e2e-kept", "from the first run")');
      await quitApp(driver);
      driver = await openApp(webdriver.url);
      try {
        assert.equal(await driver.executeScript('return localStorage.getItem("e2e-kept")'), 'from the first run');
      } finally {
        await quitApp(driver);
      }
    } finally {
      await stopDriver(webdriver);
    }
  });
});
