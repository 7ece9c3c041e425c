// The stand-in HTTP peer (tests/fixtures/http_standin.py) for tests and benchmarks in Node: it
// listens on 127.0.0.1, answers as it is told, one queued answer per request, and records what it
// was sent. The script documents every kind of answer.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import readline from 'node:readline';

const SCRIPT = new URL('../fixtures/http_standin.py', import.meta.url).pathname;

export async function startStandIn() {
  const child = spawn('python3', [SCRIPT], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.resolve(JSON.parse(line)));
  child.once('exit', (code) => {
    for (const w of waiting.splice(0)) w.reject(new Error(`the stand-in exited with ${code}`));
  });
  const nextLine = () => new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  // Asked for before anything is written: each command's reply is the next line.
  const command = (cmd) => {
    const reply = nextLine();
    child.stdin.write(`${JSON.stringify(cmd)}\n`);
    return reply;
  };
  const { port } = await nextLine();
  return {
    port,
    url: (path = '') => `http://127.0.0.1:${port}${path}`,
    /** Queues answers, used one per request in arrival order. */
    answer: (...answers) => command({ cmd: 'answer', answers }),
    /** The answer while nothing is queued. */
    setDefault: (answer) => command({ cmd: 'default', answer }),
    /** The requests seen since the last call, bodies decoded as text. */
    requests: async () =>
      (await command({ cmd: 'requests' })).requests.map((r) => ({ ...r, body: Buffer.from(r.body_b64, 'base64').toString() })),
    async stop() {
      if (child.exitCode !== null) return;
      child.stdin.end();
      await once(child, 'exit');
    },
  };
}
