#!/usr/bin/env bash
# The SFTP panel in the real window, run by hand:  bench/sftp/window.sh BUILD_DIR
#   env RUNS (default 5), ECHO_KEYS (default 200; 0 leaves the echo out), SHOW (the panel's tab
#       during the downloads: transfers, the default, or files)
# BUILD_DIR holds the application (pelorn) and the backend library the driver is built against
# (bench/sftp/sftp_driver.cpp, the backend without a window: the reference). Starts a private sshd
# (tests/fixtures/sshd-fixture.sh; as root, for its test users) on a port of its own, makes a
# folder of 10,000 entries and a file of 1 GiB of random bytes for it to serve, and runs
# window.bench.mjs in the end-to-end harness (private XDG folders, keyring, Xvfb, WebKitWebDriver).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?build dir with pelorn and libpelorn_core.a}" && pwd)
export PELORN_BENCH_RUNS=${RUNS:-5}
export PELORN_BENCH_ECHO_KEYS=${ECHO_KEYS:-200}
export PELORN_BENCH_SHOW=${SHOW:-transfers}
. "$root/bench/lib/sshd.sh"

scratch=$(mktemp -d /tmp/pelorn-sftp-window.XXXXXX)
chmod 755 "$scratch"  # the test users read their authorized keys and the served files below it
cleanup() {
  stop_bench_sshd "$scratch/sshd"
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "load at start: $(uptime)"
start_bench_sshd "$scratch/sshd"
. "$scratch/sshd/env.sh"
# Built once per build of the backend (linking it takes a while), kept in the build folder.
driver=$build/bench-sftp-driver
if [ ! "$driver" -nt "$build/libpelorn_core.a" ] || [ ! "$driver" -nt "$here/sftp_driver.cpp" ]; then
  "$root/bench/driver/build.sh" "$build" "$driver" "$here/sftp_driver.cpp"
fi

served=$scratch/served dl=$scratch/dl
mkdir -p "$served/tenk" "$dl"
chmod 1777 "$dl"
head -c 1G /dev/urandom > "$served/1G"
python3 - "$served/tenk" <<'EOF'
import os, sys
for i in range(10000):
    open(os.path.join(sys.argv[1], "entry-%05d" % i), "w").close()
EOF
chmod -R a+rX "$served"

export PELORN_SFTP_DRIVER=$driver PELORN_BENCH_SERVED=$served PELORN_BENCH_DL=$dl
export PELORN_BENCH_DRIVER_DATA=$scratch/driver-data
"$root/tests/e2e/run.sh" "$build/pelorn" "$here/window.bench.mjs"
echo "load at end: $(uptime)"
