#!/usr/bin/env bash
# Assistant panel benchmark, run by hand:  bench/ai/panel.sh BINARY [runs]
# Starts a private sshd (tests/fixtures/sshd-fixture.sh; as root, for its test users) for the
# terminal that floods, and runs panel.bench.mjs in the end-to-end harness (private XDG folders,
# keyring, Xvfb, WebKitWebDriver). The AI provider is the stand-in HTTP peer on 127.0.0.1; curl
# sends it the same request in the same run as the reference.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "${1:?binary}")
export PELORN_BENCH_RUNS=${2:-30}
. "$here/../lib/sshd.sh"

scratch=$(mktemp -d -t pelorn-aipanel.XXXXXX)
chmod 755 "$scratch"
cleanup() {
  stop_bench_sshd "$scratch/sshd"
  rm -rf "$scratch"
}
trap cleanup EXIT

start_bench_sshd "$scratch/sshd"

"$here/../../tests/e2e/run.sh" "$binary" "$here/panel.bench.mjs"
