#!/usr/bin/env bash
# Keystroke echo in the backend, without the window: one typed byte through the `ssh_write`
# command until the data event carrying its echo is emitted (bench/driver/session_driver.cpp),
# against OpenSSH's ssh in a pseudo-terminal (pty_echo.py) on the same private sshd, alternating.
#   bench/ssh/echo.sh BUILD_DIR [keys per run (500)] [runs (5)]      (as root, for the test users)
# The page adds its own hop on each side; bench/ssh/run.sh measures the whole way in the window.
set -euo pipefail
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
rows = {}
for who in ("pelorn", "openssh"):
    for key in ("a", "backspace"):
        per_run = []
        for run in range(1, runs + 1):
            d = json.load(open(f"{work}/{who}.{run}.json"))
            if "error" in d:
                sys.exit(f"{who}: {d['error']}")
            per_run.append((q(d[key], 0.5), q(d[key], 0.99)))
        rows[who, key] = (statistics.median(p for p, _ in per_run), statistics.median(p for _, p in per_run))
print(f"keystroke echo, median over {runs} runs of per-run quantiles (ms)")
print(f"{'key':<10} {'pelorn p50':>11} {'p99':>8} {'openssh p50':>12} {'p99':>8} {'p99 ratio':>10}")
for key in ("a", "backspace"):
    p, o = rows["pelorn", key], rows["openssh", key]
    print(f"{key:<10} {p[0]:>11.3f} {p[1]:>8.3f} {o[0]:>12.3f} {o[1]:>8.3f} {p[1] / o[1]:>10.2f}")
PY
