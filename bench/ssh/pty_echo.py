#!/usr/bin/env python3
"""Keystroke echo through OpenSSH's client in a pseudo-terminal: the reference for the echo bench.

pty_echo.py N ssh-args...   prints {"a": [ms...], "backspace": [ms...]} as JSON.
Types 'a', waits for its echo, then DEL and waits for the erase ("\\b"), N times, like the page does.
"""
import json
import os
import pty
import select
import sys
import time

QUIET_S = 0.5
TIMEOUT_S = 20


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


def main():
    n = int(sys.argv[1])
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("ssh", ["ssh", *sys.argv[2:]])
    try:
        read_until(fd, b"$ ", time.monotonic() + TIMEOUT_S)
        drain_quiet(fd)
        out = {"a": [], "backspace": []}
        for _ in range(n):
            t0 = time.perf_counter()
            os.write(fd, b"a")
            read_until(fd, b"a", time.monotonic() + TIMEOUT_S)
            out["a"].append((time.perf_counter() - t0) * 1000)
            t0 = time.perf_counter()
            os.write(fd, b"\x7f")
            read_until(fd, b"\b", time.monotonic() + TIMEOUT_S)
            out["backspace"].append((time.perf_counter() - t0) * 1000)
        os.write(fd, b"exit\r")
        print(json.dumps(out))
    finally:
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)


main()
