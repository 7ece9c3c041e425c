#!/usr/bin/env bash
# Forwarded-stream throughput: a Pelorn local forward against OpenSSH's `ssh -L`, through the same
# private sshd restricted to one cipher (and, for a cipher without its own integrity, one MAC),
# measured in the same run. 1 GiB per scenario: one connection and eight in parallel,
# client-to-server ("up") and server-to-client ("down").
#
#   bench/forward/run.sh BUILD_DIR        (as root: the sshd fixture makes its test users)
#   env: CIPHER (default chacha20-poly1305@openssh.com), MAC (used with a non-AEAD cipher; default
#        hmac-sha2-256-etm@openssh.com, which both clients offer), TOTAL bytes (default 1 GiB),
#        RUNS (default 5), SCENARIOS (default "1:up 1:down 8:up 8:down"; empty: echo only), ECHO_KEYS (default 500;
#        0 skips the echo part), ECHO_ROUNDS (default 5), ECHO_TAB (same: keys typed in the
#        forward's own session, the default; other: in another tab, i.e. a second session to the
#        same server)
# Each scenario first moves TOTAL/4 through both clients untimed (warm-up); then the runs, the
# client that goes first alternating run by run. Every run is printed, then medians and ranges.
# Then keystroke echo in a terminal of the driver (see ECHO_TAB): idle, and while one connection
# keeps the forward saturated in each direction; OpenSSH's own client is measured the same way in
# the same rounds (ssh -tt in a pty, its load through its own -L for ECHO_TAB=same, through a
# separate connection's forward for ECHO_TAB=other). Each of Pelorn's rounds also shows what share of
# its keys' time the connection's thread spent ready to run but waiting for a CPU.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?build dir with libpelorn_core.a}" && pwd)
CIPHER=${CIPHER:-chacha20-poly1305@openssh.com}
MAC=${MAC:-hmac-sha2-256-etm@openssh.com}
TOTAL=${TOTAL:-1073741824}
RUNS=${RUNS:-5}
SCENARIOS=${SCENARIOS-1:up 1:down 8:up 8:down}
ECHO_KEYS=${ECHO_KEYS:-500}
ECHO_ROUNDS=${ECHO_ROUNDS:-5}
ECHO_TAB=${ECHO_TAB:-same}
# An AEAD cipher carries its own integrity; any other leaves the MAC to negotiation, where the two
# clients' preferences differ (OpenSSH's first choice is one libssh lacks).
case "$CIPHER" in *gcm* | chacha20-poly1305*) MAC= ;; esac

work=$(mktemp -d /tmp/pelorn-forward-bench.XXXXXX)
chmod 755 "$work"  # the key user reads its authorized keys below it
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$root/tests/fixtures/sshd-fixture.sh" stop "$work/sshd" >/dev/null 2>&1 || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

echo "load before: $(uptime)"
# The fixture makes keys, users and the configuration; its sshd then rereads it with one cipher
# (on SIGHUP sshd re-executes itself with the file as it stands, keeping its port).
"$root/tests/fixtures/sshd-fixture.sh" start "$work/sshd" >/dev/null
. "$work/sshd/env.sh"
echo "Ciphers $CIPHER" >> "$work/sshd/sshd_config"
[ -n "$MAC" ] && echo "MACs $MAC" >> "$work/sshd/sshd_config"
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
[ "$ECHO_TAB" = other ] && export PELORN_FORWARD_SESSION=own
"$work/session_driver" "$work/data" "$PELORN_SSHD_PORT" "$PELORN_PW_USER" "$PELORN_PW_PASS" "$sink" \
  < "$work/driver.in" > "$work/driver.out" & pids+=($!)
driver_pid=$!
exec 9> "$work/driver.in" 8< "$work/driver.out"
read -r -t 20 -u 8 pelorn_port || { echo "the driver did not start" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ssh_opts=(-o BatchMode=yes -o "Ciphers=$CIPHER" -o UserKnownHostsFile="$work/sshd/known_hosts"
  -o ExitOnForwardFailure=yes -i "$work/sshd/keys/ed25519_openssh" -p "$PELORN_SSHD_PORT")
[ -n "$MAC" ] && ssh_opts+=(-o "MACs=$MAC")
wait_listen() { for _ in $(seq 100); do ss -ltn "sport = :$1" | grep -q LISTEN && return; sleep 0.1; done; }

# OpenSSH: the same sshd, the same cipher.
openssh_port=$(free_port)
ssh -N "${ssh_opts[@]}" -L "127.0.0.1:$openssh_port:127.0.0.1:$sink" "$PELORN_KEY_USER@127.0.0.1" & pids+=($!)
openssh_pid=$!
wait_listen "$openssh_port"

stats() {  # numbers on stdin -> "median min max"
  sort -g | awk '{a[NR]=$1} END {m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; print m, a[1], a[NR]}'
}
move() { python3 "$here/measure.py" run "$1" "$2" "$3" "$4"; }
# CPU time (user + system, in clock ticks) a process has used: how much of a core each client
# spends per byte, which a loaded machine leaves comparable where MB/s is not.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
timed_move() {  # pid port -> "MB/s CPU-seconds-per-GB"
  local t0 t1 mbs
  t0=$(ticks "$1")
  mbs=$(move "$2" "$TOTAL" "$conns" "$dir")
  t1=$(ticks "$1")
  echo "$mbs $(echo "($t1 - $t0) / $hz / ($TOTAL / 1000000000)" | bc -l)"
}

echo "cipher $CIPHER${MAC:+, MAC $MAC}, $TOTAL bytes per scenario, $RUNS runs after a warm-up (MB/s)"
summary=()
for scenario in $SCENARIOS; do
  conns=${scenario%:*} dir=${scenario#*:}
  move "$pelorn_port" $((TOTAL / 4)) "$conns" "$dir" > /dev/null
  move "$openssh_port" $((TOTAL / 4)) "$conns" "$dir" > /dev/null
  p=() o=() r=() pcs=() ocs=()
  for run in $(seq "$RUNS"); do
    # Pelorn goes first in odd runs, OpenSSH in even ones.
    if [ $((run % 2)) = 1 ]; then
      read -r pv pc < <(timed_move "$driver_pid" "$pelorn_port"); read -r ov oc < <(timed_move "$openssh_pid" "$openssh_port")
    else
      read -r ov oc < <(timed_move "$openssh_pid" "$openssh_port"); read -r pv pc < <(timed_move "$driver_pid" "$pelorn_port")
    fi
    ratio=$(echo "$pv / $ov" | bc -l)
    p+=("$pv") o+=("$ov") r+=("$ratio") pcs+=("$pc") ocs+=("$oc")
    printf '  %-12s run %d: pelorn %7s  openssh %7s  ratio %.2f; CPU s/GB pelorn %.2f openssh %.2f  (load %s)\n' \
      "$conns conn, $dir" "$run" "$pv" "$ov" "$ratio" "$pc" "$oc" "$(cut -d' ' -f1-3 /proc/loadavg)"
  done
  read -r pm pmin pmax < <(printf '%s\n' "${p[@]}" | stats)
  read -r om omin omax < <(printf '%s\n' "${o[@]}" | stats)
  read -r rm rmin rmax < <(printf '%s\n' "${r[@]}" | stats)
  read -r pcm _ < <(printf '%s\n' "${pcs[@]}" | stats)
  read -r ocm _ < <(printf '%s\n' "${ocs[@]}" | stats)
  summary+=("$(printf '%-12s %8.1f (%.1f-%.1f) %8.1f (%.1f-%.1f)   %.2f (%.2f-%.2f)   %.2f / %.2f' "$conns conn, $dir" \
    "$pm" "$pmin" "$pmax" "$om" "$omin" "$omax" "$rm" "$rmin" "$rmax" "$pcm" "$ocm")")
done
echo "medians (ranges) of $RUNS runs: pelorn MB/s, openssh MB/s, per-run ratio, CPU s/GB pelorn / openssh"
printf '%s\n' "${summary[@]}"

# The driver answers each command with one line of JSON, left in $reply. Nothing else of the
# script runs while the keys are timed (not even the start of the python that reads the answer).
driver() {
  echo "$1" >&9
  read -r -u 8 reply
}
quantiles() {  # JSON of key times -> "p50 p99" of the typed key, in ms
  python3 -c 'import json,sys
d = json.loads(sys.stdin.read())
if "error" in d: sys.exit(d["error"])
a = sorted(d["a"])
print("%.3f %.3f" % (a[len(a) // 2], a[min(len(a) - 1, int(len(a) * 0.99))]))'
}
if [ "$ECHO_KEYS" -gt 0 ]; then
  # OpenSSH types in its own session; with ECHO_TAB=same its load goes through that session's own
  # forward, with ECHO_TAB=other through the separate `ssh -N -L` connection above.
  ref_port=$(free_port)
  ref_ssh=(-tt "${ssh_opts[@]}")
  if [ "$ECHO_TAB" = same ]; then
    ref_ssh+=(-L "127.0.0.1:$ref_port:127.0.0.1:$sink")
  else
    ref_port=$openssh_port
  fi
  ref_ssh+=("$PELORN_KEY_USER@127.0.0.1")
  load_cmd() { echo "python3 $here/measure.py run $1 $((64 << 30)) 1 $2"; }
  # Rounds of idle, upload and download alternate, so the idle reference is as noisy as the rest;
  # within a round the two clients alternate which goes first. Each figure is the median over the
  # rounds.
  declare -A p50s p99s o50s o99s
  # Time (ns) the driver's connection threads spent ready to run but waiting for a CPU. On a loaded
  # machine a saturated connection thread waits there, and each echo with it, whatever it carries.
  queued_ns() {
    local sum=0 t
    for t in /proc/"$driver_pid"/task/*; do
      [ "$(cat "$t/comm")" = pelorn-ssh ] && sum=$((sum + $(cut -d' ' -f2 "$t/schedstat")))
    done
    echo "$sum"
  }
  for round in $(seq "$ECHO_ROUNDS"); do
    for cond in idle up down; do
      pelorn_keys() {
        local load=
        if [ "$cond" != idle ]; then
          # Far more than the keys take: the transfer is stopped once they are done.
          python3 "$here/measure.py" run "$pelorn_port" $((64 << 30)) 1 "$cond" > /dev/null 2>&1 &
          load=$!
          sleep 1
        fi
        local w0 t0=$EPOCHREALTIME
        w0=$(queued_ns)
        driver "echo $ECHO_KEYS"
        last_wait=$(echo "($(queued_ns) - $w0) / 10000000 / ($EPOCHREALTIME - $t0)" | bc -l)
        if [ -n "$load" ]; then
          kill "$load" 2>/dev/null || true
          wait "$load" 2>/dev/null || true
          sleep 1
        fi
        read -r q50 q99 < <(quantiles <<< "$reply")
        p50s[$cond]+="$q50 " p99s[$cond]+="$q99 " last_p="$q50 $q99"
      }
      openssh_keys() {
        local load=()
        [ "$cond" != idle ] && load=(--load "$(load_cmd "$ref_port" "$cond")")
        read -r q50 q99 < <(python3 "$root/bench/ssh/pty_echo.py" "$ECHO_KEYS" "${load[@]}" "${ref_ssh[@]}" | quantiles)
        o50s[$cond]+="$q50 " o99s[$cond]+="$q99 " last_o="$q50 $q99"
        sleep 1
      }
      if [ $((round % 2)) = 1 ]; then pelorn_keys; openssh_keys; else openssh_keys; pelorn_keys; fi
      printf '  echo round %d, %-5s pelorn p50/p99 %s  openssh p50/p99 %s  pelorn connection thread waiting for a CPU %.0f%%  (load %s)\n' \
        "$round" "$cond" "${last_p/ / / }" "${last_o/ / / }" "$last_wait" "$(cut -d' ' -f1-3 /proc/loadavg)"
    done
  done
  echo
  where="the forward's session"
  [ "$ECHO_TAB" = other ] && where="another session to the same server"
  echo "keystroke echo in $where, $ECHO_KEYS keys, medians (ranges) of $ECHO_ROUNDS rounds (ms)"
  printf '%-6s %26s %26s %9s %11s\n' cond "pelorn p50 / p99" "openssh p50 / p99" "p99/idle" "p99/openssh"
  read -r pidle _ < <(printf '%s\n' ${p99s[idle]} | stats)
  for cond in idle up down; do
    read -r a _ < <(printf '%s\n' ${p50s[$cond]} | stats)
    read -r b bmin bmax < <(printf '%s\n' ${p99s[$cond]} | stats)
    read -r c _ < <(printf '%s\n' ${o50s[$cond]} | stats)
    read -r d dmin dmax < <(printf '%s\n' ${o99s[$cond]} | stats)
    printf '%-6s %6.3f / %6.3f (%.2f-%.2f) %6.3f / %6.3f (%.2f-%.2f) %9.2f %11.2f\n' "$cond" "$a" "$b" "$bmin" "$bmax" \
      "$c" "$d" "$dmin" "$dmax" "$(echo "$b / $pidle" | bc -l)" "$(echo "$b / $d" | bc -l)"
  done
fi
echo "load after: $(uptime)"
exec 9>&-
