#!/usr/bin/env bash
# Forwarded-stream throughput: a Pelorn local forward against OpenSSH's `ssh -L`, through the same
# private sshd restricted to one cipher, measured in the same run. 1 GiB per scenario: one
# connection and eight in parallel, client-to-server ("up") and server-to-client ("down").
#
#   bench/forward/run.sh BUILD_DIR        (as root: the sshd fixture makes its test users)
#   env: CIPHER (default chacha20-poly1305@openssh.com), TOTAL bytes (default 1 GiB), RUNS (default 3),
#        SCENARIOS (default "1:up 1:down 8:up 8:down"), ECHO_KEYS (default 500; 0 skips the echo part),
#        ECHO_ROUNDS (default 3), ECHO_TAB (same: keys typed in the forward's own session, the
#        default; other: in another tab, i.e. a second session to the same server)
# Then keystroke echo in a terminal of the driver (see ECHO_TAB): idle, and while one
# connection keeps the forward saturated in each direction.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?build dir with libpelorn_core.a}" && pwd)
CIPHER=${CIPHER:-chacha20-poly1305@openssh.com}
TOTAL=${TOTAL:-1073741824}
RUNS=${RUNS:-3}
SCENARIOS=${SCENARIOS:-1:up 1:down 8:up 8:down}
ECHO_KEYS=${ECHO_KEYS:-500}
ECHO_ROUNDS=${ECHO_ROUNDS:-3}

work=$(mktemp -d /tmp/pelorn-forward-bench.XXXXXX)
chmod 755 "$work"  # the key user reads its authorized keys below it
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$root/tests/fixtures/sshd-fixture.sh" stop "$work/sshd" >/dev/null 2>&1 || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# The fixture makes keys, users and the configuration; its sshd then rereads it with one cipher
# (on SIGHUP sshd re-executes itself with the file as it stands, keeping its port).
"$root/tests/fixtures/sshd-fixture.sh" start "$work/sshd" >/dev/null
. "$work/sshd/env.sh"
echo "Ciphers $CIPHER" >> "$work/sshd/sshd_config"
/usr/sbin/sshd -t -f "$work/sshd/sshd_config"
kill -HUP "$(cat "$work/sshd/sshd.pid")"
sleep 0.5
for _ in $(seq 50); do ss -ltn "sport = :$PELORN_SSHD_PORT" | grep -q LISTEN && break; sleep 0.1; done

"$root/bench/driver/build.sh" "$build" "$work/session_driver"

python3 "$here/measure.py" serve "$work/sink.port" & pids+=($!)
for _ in $(seq 50); do [ -s "$work/sink.port" ] && break; sleep 0.1; done
sink=$(cat "$work/sink.port")

# Pelorn: the driver prints its forward's port and holds it while its input stays open.
# Its output is a pipe the script blocks on, so nothing polls while keystrokes are timed.
mkfifo "$work/driver.in" "$work/driver.out"
[ "${ECHO_TAB:-same}" = other ] && export PELORN_FORWARD_SESSION=own
"$work/session_driver" "$work/data" "$PELORN_SSHD_PORT" "$PELORN_PW_USER" "$PELORN_PW_PASS" "$sink" \
  < "$work/driver.in" > "$work/driver.out" & pids+=($!)
exec 9> "$work/driver.in" 8< "$work/driver.out"
read -r -t 20 -u 8 pelorn_port || { echo "the driver did not start" >&2; exit 1; }

# OpenSSH: the same sshd, the same cipher.
openssh_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ssh -N -o BatchMode=yes -o "Ciphers=$CIPHER" -o UserKnownHostsFile="$work/sshd/known_hosts" \
  -o ExitOnForwardFailure=yes -i "$work/sshd/keys/ed25519_openssh" -p "$PELORN_SSHD_PORT" \
  -L "127.0.0.1:$openssh_port:127.0.0.1:$sink" "$PELORN_KEY_USER@127.0.0.1" & pids+=($!)
for _ in $(seq 100); do ss -ltn "sport = :$openssh_port" | grep -q LISTEN && break; sleep 0.1; done

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
# Pelorn and OpenSSH take turns, run by run, so a slow spell of the machine hits both alike.
measure_both() {  # conns direction -> "pelorn openssh" medians of RUNS, MB/s
  local p=() o=()
  for _ in $(seq "$RUNS"); do
    p+=("$(python3 "$here/measure.py" run "$pelorn_port" "$TOTAL" "$1" "$2")")
    o+=("$(python3 "$here/measure.py" run "$openssh_port" "$TOTAL" "$1" "$2")")
  done
  echo "$(printf '%s\n' "${p[@]}" | median) $(printf '%s\n' "${o[@]}" | median)"
}

echo "cipher $CIPHER, $TOTAL bytes per scenario, median of $RUNS runs (MB/s)"
printf '%-22s %10s %10s %7s\n' scenario pelorn openssh ratio
for scenario in $SCENARIOS; do
  conns=${scenario%:*} dir=${scenario#*:}
  read -r p o < <(measure_both "$conns" "$dir")
  printf '%-22s %10s %10s %7.2f\n' "$conns conn, $dir" "$p" "$o" "$(echo "$p / $o" | bc -l)"
done

# The driver answers each command with one line of JSON, left in $reply. Nothing else of the
# script runs while the keys are timed (not even the start of the python that reads the answer).
driver() {
  echo "$1" >&9
  read -r -u 8 reply
}
quantiles() {  # JSON from the driver -> "p50 p99" of the typed key, in ms
  python3 -c 'import json,sys
d = json.loads(sys.stdin.read())
if "error" in d: sys.exit(d["error"])
a = sorted(d["a"])
print("%.3f %.3f" % (a[len(a) // 2], a[min(len(a) - 1, int(len(a) * 0.99))]))'
}
if [ "$ECHO_KEYS" -gt 0 ]; then
  # Rounds of idle, upload and download alternate, so the idle reference is as noisy as the rest;
  # each figure is the median over the rounds.
  declare -A p50s p99s
  for _ in $(seq "$ECHO_ROUNDS"); do
    for cond in idle up down; do
      load=
      if [ "$cond" != idle ]; then
        # Far more than the keys take: the transfer is stopped once they are done.
        python3 "$here/measure.py" run "$pelorn_port" $((64 << 30)) 1 "$cond" > /dev/null 2>&1 &
        load=$!
        sleep 1
      fi
      driver "echo $ECHO_KEYS"
      read -r q50 q99 < <(quantiles <<< "$reply")
      if [ -n "$load" ]; then
        kill "$load" 2>/dev/null || true
        wait "$load" 2>/dev/null || true
        sleep 1
      fi
      p50s[$cond]+="$q50 " p99s[$cond]+="$q99 "
    done
  done
  echo
  where="the forward's session"
  [ "${ECHO_TAB:-same}" = other ] && where="another session to the same server"
  echo "keystroke echo in $where, $ECHO_KEYS keys, median of $ECHO_ROUNDS rounds (ms)"
  printf '%-22s %10s %10s %10s\n' condition p50 p99 "p99/idle"
  idle99=$(printf '%s\n' ${p99s[idle]} | median)
  for cond in idle up down; do
    m50=$(printf '%s\n' ${p50s[$cond]} | median)
    m99=$(printf '%s\n' ${p99s[$cond]} | median)
    printf '%-22s %10s %10s %10.2f\n' "$cond" "$m50" "$m99" "$(echo "$m99 / $idle99" | bc -l)"
  done
fi
exec 9>&-
