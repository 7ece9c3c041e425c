#!/usr/bin/env bash
# SSH benchmarks, run by hand:  bench/ssh/run.sh build/pelorn [rendered|flood|echo|recording|tabs|all] [runs (5)]
#   env FLOOD_COPIES: how many times the 64 MiB flood file is sent (default 4: 256 MiB)
#   env PELORN_BENCH_TABS: how many terminal tabs the tabs mode opens after the first (default 5)
# Starts a private sshd (tests/fixtures/sshd-fixture.sh; as root, for its test users) in a scratch
# folder, writes the flood file there, and runs ssh.bench.mjs in the end-to-end harness (private
# XDG folders, keyring, Xvfb, WebKitWebDriver). OpenSSH's client runs against the same sshd in the
# same run as the reference. The mode to quote for the flood is "rendered" (the default).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "${1:?binary}")
export PELORN_BENCH_MODE=${2:-rendered}
export PELORN_BENCH_RUNS=${3:-5}
export PELORN_FLOOD_COPIES=${FLOOD_COPIES:-4}
. "$here/../lib/sshd.sh"

scratch=$(mktemp -d -t pelorn-sshbench.XXXXXX)
chmod 755 "$scratch"  # the fixture's login user reads the flood file
cleanup() {
  stop_bench_sshd "$scratch/sshd"
  rm -rf "$scratch"
}
trap cleanup EXIT

start_bench_sshd "$scratch/sshd"
# 48 MiB of random bytes as base64: 64 MiB of printable shell output (plus line ends).
export PELORN_FLOOD_FILE="$scratch/flood.txt"
head -c 48M /dev/urandom | base64 > "$PELORN_FLOOD_FILE"
chmod 644 "$PELORN_FLOOD_FILE"

"$here/../../tests/e2e/run.sh" "$binary" "$here/ssh.bench.mjs"
