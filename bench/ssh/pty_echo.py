#!/usr/bin/env python3
"""Keystroke echo through OpenSSH's client in a pseudo-terminal: the reference for the echo bench.

pty_echo.py N [--gap MS] [--load CMD] ssh-args...   prints {"a": [ms...], "backspace": [ms...]} as JSON.
Types 'a', waits for its echo, then DEL and waits for the erase ("\\b"), N times, like the page does.
--gap MS: each key waits until MS milliseconds have passed since the echo before it, as a typist's
do (the page's echo benchmark waits the same between its keys); without it keys go back to back.
--load CMD: a shell command started once the session is up (a transfer through the client's own
forward, say), given a second to get going, and stopped when the keys are done.
"""
import json
import os
import pty
import select
import signal
import subprocess
import sys
import time

QUIET_S = 0.5
TIMEOUT_S = 20
LOAD_SETTLE_S = 1.0


def read_until(fd, wanted, deadline):
    seen = b""
    while wanted not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no {wanted!r} after {seen[-80:]!r}")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            seen += os.read(fd, 65536)
    return seen


def drain_quiet(fd):
    while select.select([fd], [], [], QUIET_S)[0]:
        os.read(fd, 65536)


def pause(seconds):
    if seconds > 0:
        time.sleep(seconds)


def main():
    n = int(sys.argv[1])
    args = sys.argv[2:]
    gap_s = 0.0
    if args[:1] == ["--gap"]:
        gap_s, args = float(args[1]) / 1000, args[2:]
    load_cmd = None
    if args[:1] == ["--load"]:
        load_cmd, args = args[1], args[2:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("ssh", ["ssh", *args])
    load = None
    try:
        read_until(fd, b"$ ", time.monotonic() + TIMEOUT_S)
        drain_quiet(fd)
        if load_cmd:
            load = subprocess.Popen(load_cmd, shell=True, start_new_session=True,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(LOAD_SETTLE_S)
        out = {"a": [], "backspace": []}
        for _ in range(n):
            pause(gap_s)
            t0 = time.perf_counter()
            os.write(fd, b"a")
            read_until(fd, b"a", time.monotonic() + TIMEOUT_S)
            out["a"].append((time.perf_counter() - t0) * 1000)
            pause(gap_s)
            t0 = time.perf_counter()
            os.write(fd, b"\x7f")
            read_until(fd, b"\b", time.monotonic() + TIMEOUT_S)
            out["backspace"].append((time.perf_counter() - t0) * 1000)
        if load:
            os.killpg(load.pid, signal.SIGTERM)
            load.wait()
            load = None
        os.write(fd, b"exit\r")
        print(json.dumps(out))
    finally:
        if load:
            os.killpg(load.pid, signal.SIGTERM)
            load.wait()
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)


main()
