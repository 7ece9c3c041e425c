#!/usr/bin/env bash
# Runs the bridge benchmark against a build folder:  bench/bridge/run.sh BUILD_DIR [runs (5)]
# Builds the benchmark's own binary (pelorn_bench_events: the application plus one command that
# emits events from the backend) beside `pelorn`, and reuses the end-to-end harness (private XDG
# folders, Xvfb, WebKitWebDriver).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build dir}" && pwd)
export PELORN_BENCH_RUNS=${2:-5}
cmake --build "$build" --target pelorn pelorn_bench_events >/dev/null
export PELORN_BENCH_EVENTS_BINARY="$build/pelorn_bench_events"
exec "$here/../../tests/e2e/run.sh" "$build/pelorn" "$here/bridge.bench.mjs"
