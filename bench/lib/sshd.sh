# Sourced by the benchmarks' scripts that run against the private sshd
# (tests/fixtures/sshd-fixture.sh; as root, for its test users).
bench_sshd_fixture=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/fixtures" && pwd)/sshd-fixture.sh

# Starts it in the folder $1, named in PELORN_SSHD_DIR, on a port of its own: the fixture's default
# search starts at the same port for every caller, so two benchmarks started together could both
# settle on one sshd, with the other's keys.
start_bench_sshd() {
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$bench_sshd_fixture" start "$1" "$port" >/dev/null
  export PELORN_SSHD_DIR=$1
}

# For the script's clean-up, whether or not it got as far as starting it.
stop_bench_sshd() { "$bench_sshd_fixture" stop "$1" >/dev/null 2>&1 || true; }
