#!/usr/bin/env bash
# What SFTP transfers leave behind in the application, against a reference binary in the same run:
#   bench/sftp/memory.sh BINARY REFERENCE_BINARY [runs (3)]
#   env PELORN_BENCH_CYCLES: upload-and-download cycles per window (default 10)
#       PELORN_BENCH_IDLE_MS: the idle pause before the first transfer and after each cycle
#       (default 10000)
#       PELORN_BENCH_FILE_MIB: the size of the file sent up and back (default 20)
# Both binaries should be Release builds (scripts/common.sh build_release). Starts a private sshd
# (tests/fixtures/sshd-fixture.sh; as root, for its test users) on a port of its own, makes the
# file of random bytes, and runs memory.bench.mjs in the end-to-end harness (private XDG folders,
# keyring, Xvfb, WebKitWebDriver).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=$(realpath "${1:?binary}")
export PELORN_BENCH_REFERENCE_BINARY=$(realpath "${2:?reference binary}")
export PELORN_BENCH_RUNS=${3:-3}
file_mib=${PELORN_BENCH_FILE_MIB:-20}
. "$root/bench/lib/sshd.sh"

scratch=$(mktemp -d /tmp/pelorn-sftp-memory.XXXXXX)
chmod 755 "$scratch"  # sshd reads the fixture's files in it as the login user
cleanup() {
  stop_bench_sshd "$scratch/sshd"
  rm -rf "$scratch"
}
trap cleanup EXIT

start_bench_sshd "$scratch/sshd"

mkdir "$scratch/local"
head -c "${file_mib}M" /dev/urandom > "$scratch/local/source"
export PELORN_BENCH_SOURCE="$scratch/local/source"

"$root/tests/e2e/run.sh" "$binary" "$here/memory.bench.mjs"
