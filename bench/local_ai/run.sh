#!/usr/bin/env bash
# The local engine's benchmarks, run by hand, with the stand-in llama-server of the test build:
#   bench/local_ai/run.sh BUILD_DIR [runs (10)] [keys per echo round (500)]   (as root, for sshd's users)
# (a) how soon local_ai_start_engine answers after the engine starts listening (target: within
#     400 ms, the 100 ms first look plus one 300 ms back-off);
# (b) keystroke echo in an SSH session of the backend (bench/driver/session_driver.cpp) while an
#     engine start waits 30 s and its status is asked every 200 ms, against the same echo without
#     it, alternating round by round in one run (target: p99 within 1.2x). Each start is timed
#     twice: keys typed from the moment it is asked for ("starting": the search's probes and the
#     spawn fall in it), then keys typed while it only waits ("waiting").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?build dir with libpelorn_core.a and tests/stand-in}" && pwd)
RUNS=${2:-10}
KEYS=${3:-500}

stand_in="$build/tests/stand-in/llama-server"
[ -x "$stand_in" ] || { echo "no stand-in at $stand_in: build the tests first" >&2; exit 1; }
work=$(mktemp -d /tmp/pelorn-engine-bench.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$root/tests/fixtures/sshd-fixture.sh" stop "$work/sshd" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home"
printf 'GGUF bench model' > "$work/model.gguf"
export XDG_DATA_HOME="$work/home" LLAMA_SERVER_PATH="$stand_in" STANDIN_RECORD="$work/stand-in.jsonl"

echo "load: $(uptime)"
"$root/bench/driver/build.sh" "$build" "$work/start_latency" "$here/start_latency.cpp"
"$work/start_latency" "$work/data-a" "$work/model.gguf" "$RUNS" 2>/dev/null > "$work/latency.json"
python3 - "$work/latency.json" <<'PY'
import json, statistics, sys
d = json.load(open(sys.argv[1]))
if "error" in d:
    sys.exit(d["error"])
v = d["after_listening_ms"]
print(f"(a) start answers after the engine listens: median {statistics.median(v):.1f} ms, "
      f"range {min(v):.1f}-{max(v):.1f} ms over {len(v)} starts (target <= 400 ms)")
PY

"$root/tests/fixtures/sshd-fixture.sh" start "$work/sshd" >/dev/null
. "$work/sshd/env.sh"
"$root/bench/driver/build.sh" "$build" "$work/session_driver"
mkfifo "$work/driver.in" "$work/driver.out"
STANDIN_LISTEN_DELAY_MS=30000 "$work/session_driver" "$work/data-b" "$PELORN_SSHD_PORT" "$PELORN_PW_USER" \
  "$PELORN_PW_PASS" < "$work/driver.in" > "$work/driver.out" 2>/dev/null & pids+=($!)
exec 9> "$work/driver.in" 8< "$work/driver.out"
read -r -t 20 -u 8 line && [ "$line" = ready ] || { echo "the driver did not start" >&2; exit 1; }
for run in $(seq "$RUNS"); do
  echo "echo $KEYS" >&9
  read -r -u 8 line && printf '%s\n' "$line" > "$work/idle.$run.json"
  echo "engine $work/model.gguf" >&9
  read -r -u 8 line && [ "$line" = started ]
  echo "echo $KEYS" >&9
  read -r -u 8 line && printf '%s\n' "$line" > "$work/starting.$run.json"
  echo "echo $KEYS" >&9
  read -r -u 8 line && printf '%s\n' "$line" > "$work/waiting.$run.json"
  echo "engine-wait" >&9
  read -r -u 8 line && printf '%s\n' "$line" > "$work/start.$run.json"
done
exec 9>&-
echo "load: $(uptime)"

python3 - "$work" "$RUNS" <<'PY'
import json, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
def q(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]
rows = {}
who_all = ("idle", "starting", "waiting")
for who in who_all:
    per_run = []
    for run in range(1, runs + 1):
        d = json.load(open(f"{work}/{who}.{run}.json"))
        if "error" in d:
            sys.exit(f"{who}: {d['error']}")
        keys = d["a"] + d["backspace"]
        per_run.append((q(keys, 0.5), q(keys, 0.99)))
    rows[who] = ([p for p, _ in per_run], [p for _, p in per_run])
for run in range(1, runs + 1):
    s = json.load(open(f"{work}/start.{run}.json"))
    if not s.get("answer", "").isdigit():
        sys.exit(f"engine start {run} did not answer a port: {s}")
print(f"(b) keystroke echo, {runs} alternated rounds (ms): median of per-round p50 / p99, p99 range")
for who in who_all:
    p50, p99 = rows[who]
    print(f"    {who:<9} p50 {statistics.median(p50):.3f}  p99 {statistics.median(p99):.3f}  "
          f"(p99 {min(p99):.3f}-{max(p99):.3f})")
for who in ("starting", "waiting"):
    ratio = statistics.median(rows[who][1]) / statistics.median(rows["idle"][1])
    print(f"    p99 ratio {who}: {ratio:.2f}" + (" (target <= 1.2)" if who == "waiting" else ""))
PY
