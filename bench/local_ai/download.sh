#!/usr/bin/env bash
# Runs the model download benchmark against a built binary:  bench/local_ai/download.sh build/pelorn
# It reuses the end-to-end harness (private XDG folders, Xvfb, WebKitWebDriver). BENCH_MIB sets the
# file's size (1024 unless told), BENCH_RUNS the number of runs (5).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
echo "load at start: $(uptime)"
"$here/../../tests/e2e/run.sh" "${1:?binary}" "$here/download.bench.mjs"
echo "load at end: $(uptime)"
