// Shared pieces of the window benchmarks: figures and the application process's memory.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
export const range = (xs, digits = 0) => `${Math.min(...xs).toFixed(digits)}–${Math.max(...xs).toFixed(digits)}`;

// The application process that run.sh started (PELORN_BINARY).
export function appPid() {
  const binary = process.env.PELORN_BINARY;
  const pids = execFileSync('pgrep', ['-f', `^${binary}`]).toString().trim().split('\n').map(Number);
  return pids[pids.length - 1];
}

// Resident memory now and at its peak, in KiB.
export function memoryKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return { rss: field('VmRSS'), peak: field('VmHWM') };
}

// Sets the peak back to the current resident size, so the next reading is the peak since now.
export function resetPeak(pid) {
  writeFileSync(`/proc/${pid}/clear_refs`, '5');
}
