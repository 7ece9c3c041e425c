// Keystroke echo through the page, as the SSH and SFTP benchmarks measure it.
import { TERMINAL_OF } from '../../tests/e2e/lib.mjs';

// About how long the page pauses between keys (two frames and 10 ms; each run prints the pauses
// it made), as a typist's keys come apart. The reference typed into OpenSSH's client pauses as
// long: after a few idle milliseconds this machine's CPUs sleep, and a key's trip through several
// processes then costs half again to three times what keys sent back to back do (quiet to busy),
// so a reference without the pause is not measured the same way.
export const KEY_GAP_MS = 30;

// Keys typed into the widget (its input path, as a keyboard's) until the echo is parsed into its
// buffer; raw message round trips in between, read with the same clock. `n` pairs of 'a' and DEL;
// with `whileTrue` (an expression of the page) the keys stop early once it turns false. With
// `bridgeAlone`, each pair is followed by the same byte through the bridge alone (the ssh_write
// command until a bridge listener of the session's output sees its echo, no widget on either side).
export function pageEcho(driver, sid, n, whileTrue = 'true', bridgeAlone = false) {
  return driver.executeAsyncScript(
    `const [sid, n, bridgeAlone, done] = arguments;
     const term = (${TERMINAL_OF})(sid);
     const raw = window.webkit.messageHandlers.pelorn;
     const going = () => (${whileTrue});
     // Waits for the clock's next tick: answers its time, and how many reads one tick takes.
     const edge = () => {
       let t = performance.now(), now;
       while ((now = performance.now()) === t);
       return now;
     };
     // The time of an event that just happened, finer than the clock's tick: spin to the next
     // tick counting reads, then count the reads of one whole tick.
     const fine = () => {
       let k = 0;
       const t = performance.now();
       let e;
       while ((e = performance.now()) === t) k++;
       let r = 0;
       while (performance.now() === e) r++;
       return e - (k / Math.max(1, r)) * (performance.now() - e);
     };
     let arrived = null;
     term.onWriteParsed(() => { if (arrived) { const a = arrived; arrived = null; a(fine()); } });
     const key = (data) => new Promise((resolve) => {
       arrived = resolve;
       term.input(data, true);
     });
     const ipc = window.__PELORN_IPC__;
     let heard = null;
     const listener = ipc.transformCallback(({ payload }) => {
       if (heard && payload.includes(heard.byte)) { const h = heard; heard = null; h.resolve(fine()); }
     }, { bytes: true });
     const bridgeKey = (byte, echo) => new Promise((resolve) => {
       heard = { byte: echo, resolve };
       ipc.invoke('ssh_write', { sessionId: sid, data: [byte] });
     });
     // Each measurement starts once the screen has drawn what came before (as between a typist's
     // keys): a frame still being painted would otherwise hold the next message back. The pauses
     // are recorded: the reference typed into OpenSSH's client pauses as long.
     let last = performance.now();
     const gaps = [];
     const settled = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 10))));
     const timed = (ms) => { last = performance.now(); return ms; };
     const paused = async () => {
       await settled();
       gaps.push(performance.now() - last);
     };
     (async () => {
       const out = { a: [], backspace: [], raw: [], bridge: [], gap: gaps };
       try {
         if (bridgeAlone) {
           await ipc.invoke('plugin:event|listen', { event: 'ssh://data/' + sid, target: { kind: 'Any' }, handler: listener });
         }
         for (let i = 0; i < n && going(); i++) {
           await paused();
           let t0 = edge();
           out.a.push(timed((await key('a')) - t0));
           await paused();
           t0 = edge();
           out.backspace.push(timed((await key('\\x7f')) - t0));
           await settled();
           t0 = edge();
           // Every answer comes back as the reply's error message (behind the answer mark), an
           // empty message's refusal too: the round trip is what counts.
           await raw.postMessage('').catch(() => {});
           out.raw.push(timed(fine() - t0));
           if (!bridgeAlone) continue;
           await settled();
           t0 = edge();
           out.bridge.push(timed((await bridgeKey(97, 97)) - t0));
           await settled();
           await bridgeKey(127, 8);
           timed(0);
         }
       } catch (e) {
         out.error = String(e);
       }
       done(out);
     })();`,
    sid,
    n,
    bridgeAlone,
  );
}
