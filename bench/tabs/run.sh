#!/usr/bin/env bash
# What terminal tabs opened and closed leave behind, run by hand:
#   bench/tabs/run.sh BINARY [runs (3)]
#   env PELORN_BENCH_CYCLES: tabs opened and closed per run (default 200)
#   env PELORN_BENCH_IDLE_TABS: tabs left open beside them (default 3)
# Starts a private sshd (tests/fixtures/sshd-fixture.sh; as root, for its test users) in a scratch
# folder, builds the web process extension that lets the benchmark run the script engine's
# collector (bench/lib/collect_extension.cpp, loaded under --automation through
# PELORN_AUTOMATION_WEB_EXTENSIONS), and runs tabs.bench.mjs in the end-to-end harness (private XDG
# folders, keyring, Xvfb, WebKitWebDriver).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "${1:?binary}")
export PELORN_BENCH_RUNS=${2:-3}
. "$here/../lib/sshd.sh"

scratch=$(mktemp -d -t pelorn-tabsbench.XXXXXX)
chmod 755 "$scratch"  # sshd reads the fixture's files in it as the login user
cleanup() {
  stop_bench_sshd "$scratch/sshd"
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir "$scratch/extensions"
# shellcheck disable=SC2046
c++ -O2 -Wall -Wextra -shared -fPIC "$here/../lib/collect_extension.cpp" \
  $(pkg-config --cflags --libs webkit2gtk-web-extension-4.1) -o "$scratch/extensions/libpelorn-bench-collect.so"
export PELORN_AUTOMATION_WEB_EXTENSIONS="$scratch/extensions"

start_bench_sshd "$scratch/sshd"

"$here/../../tests/e2e/run.sh" "$binary" "$here/tabs.bench.mjs"
