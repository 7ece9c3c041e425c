#!/usr/bin/env bash
# Idle memory of the window against a reference binary, taking turns in one run:
#   bench/idle/run.sh BUILD_DIR REFERENCE_BINARY [runs (5)]
# Reuses the end-to-end harness (private XDG folders, Xvfb, WebKitWebDriver). PSS "alone" (pages
# divided among the application's own three processes only) needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build dir}" && pwd)
export PELORN_BENCH_REFERENCE_BINARY=$(realpath "${2:?reference binary}")
export PELORN_BENCH_RUNS=${3:-5}
cmake --build "$build" --target pelorn >/dev/null
exec "$here/../../tests/e2e/run.sh" "$build/pelorn" "$here/idle.bench.mjs"
