#!/usr/bin/env bash
# Keystroke echo in the backend, without the window: one typed byte through the `ssh_write`
# command until the data event carrying its echo is emitted (bench/driver/session_driver.cpp),
# against OpenSSH's ssh in a pseudo-terminal (pty_echo.py) on the same private sshd, alternating.
#   bench/ssh/echo.sh BUILD_DIR [keys per run (500)] [runs (5)]      (as root, for the test users)
# The page adds its own hop on each side: afterwards the echo through the page (a key typed into
# the terminal widget until its echo is parsed) is measured by `bench/ssh/run.sh … echo`, with
# OpenSSH and a raw WebKit message round trip in that same run (PAGE=0 leaves it out).
set -euo pipefail
echo "load at start: $(uptime)"
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?build dir with libpelorn_core.a}" && pwd)
KEYS=${2:-500}
RUNS=${3:-5}

work=$(mktemp -d /tmp/pelorn-echo-bench.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$root/tests/fixtures/sshd-fixture.sh" stop "$work/sshd" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$root/tests/fixtures/sshd-fixture.sh" start "$work/sshd" >/dev/null
. "$work/sshd/env.sh"
"$root/bench/driver/build.sh" "$build" "$work/session_driver"

# Both ends of the driver are pipes the script blocks on: anything polling while a run is timed
# (a `wc` every 50 ms, say) lands in the keystrokes it measures.
mkfifo "$work/driver.in" "$work/driver.out"
"$work/session_driver" "$work/data" "$PELORN_SSHD_PORT" "$PELORN_PW_USER" "$PELORN_PW_PASS" \
  < "$work/driver.in" > "$work/driver.out" & pids+=($!)
exec 9> "$work/driver.in" 8< "$work/driver.out"
read -r -t 20 -u 8 line && [ "$line" = ready ] || { echo "the driver did not start" >&2; exit 1; }

ssh_args=(-tt -o BatchMode=yes -o UserKnownHostsFile="$work/sshd/known_hosts" -i "$work/sshd/keys/ed25519_openssh"
  -p "$PELORN_SSHD_PORT" "$PELORN_KEY_USER@127.0.0.1")
for run in $(seq "$RUNS"); do
  echo "echo $KEYS" >&9
  read -r -u 8 line && printf '%s\n' "$line" > "$work/pelorn.$run.json"
  python3 "$here/pty_echo.py" "$KEYS" "${ssh_args[@]}" > "$work/openssh.$run.json"
done
exec 9>&-

python3 - "$work" "$RUNS" <<'PY'
import json, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
def q(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]
per_run = {}
for who in ("pelorn", "openssh"):
    for run in range(1, runs + 1):
        d = json.load(open(f"{work}/{who}.{run}.json"))
        if "error" in d:
            sys.exit(f"{who}: {d['error']}")
        for key in ("a", "backspace"):
            per_run.setdefault((who, key), []).append((q(d[key], 0.5), q(d[key], 0.99)))
for run in range(runs):
    print(f"run {run + 1}: " + "; ".join(
        f"{key} pelorn {per_run['pelorn', key][run][0]:.3f}/{per_run['pelorn', key][run][1]:.3f} "
        f"openssh {per_run['openssh', key][run][0]:.3f}/{per_run['openssh', key][run][1]:.3f}" for key in ("a", "backspace"))
        + " ms (p50/p99)")
def m(values):
    return f"{statistics.median(values):.3f} ({min(values):.3f}-{max(values):.3f})"
print(f"keystroke echo in the backend, medians (ranges) over {runs} runs of per-run quantiles (ms)")
for key in ("a", "backspace"):
    p, o = per_run["pelorn", key], per_run["openssh", key]
    ratios = [a[1] / b[1] for a, b in zip(p, o)]
    print(f"{key:<10} pelorn p50 {m([x[0] for x in p])} p99 {m([x[1] for x in p])};"
          f" openssh p50 {m([x[0] for x in o])} p99 {m([x[1] for x in o])}; p99 ratio {m(ratios)}")
PY

if [ "${PAGE:-1}" = 1 ]; then
  echo
  echo "echo through the page (bench/ssh/run.sh echo $RUNS):"
  "$here/run.sh" "$build/pelorn" echo "$RUNS"
fi
