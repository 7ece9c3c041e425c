#!/usr/bin/env python3
"""Moves bytes through a forwarded port and prints the throughput.

    measure.py serve PORT_FILE           sink/source on 127.0.0.1, its port written to PORT_FILE
    measure.py run PORT TOTAL CONNS DIR  moves TOTAL bytes split over CONNS connections; DIR is
                                         "up" (client -> server) or "down"; prints MB/s
"""
import socket
import struct
import sys
import threading
import time

CHUNK = 1 << 20


def serve(port_file):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(port_file, "w") as f:
        f.write(str(listener.getsockname()[1]))

    def handle(conn):
        # A client stopped mid-transfer (the echo rounds' load) just ends its connection.
        try:
            carry(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def carry(conn):
        header = b""
        while len(header) < 9:
            more = conn.recv(9 - len(header))
            if not more:
                return
            header += more
        kind, size = header[:1], struct.unpack(">Q", header[1:])[0]
        if kind == b"U":
            buf = bytearray(CHUNK)
            got = 0
            while got < size:
                n = conn.recv_into(buf)
                if n == 0:
                    return
                got += n
            conn.sendall(b"k")
        else:
            block = memoryview(bytes(CHUNK))
            left = size
            while left > 0:
                n = min(left, CHUNK)
                conn.sendall(block[:n])
                left -= n
            conn.shutdown(socket.SHUT_WR)
            while conn.recv(CHUNK):
                pass

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def one(port, size, direction, errors):
    try:
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall((b"U" if direction == "up" else b"D") + struct.pack(">Q", size))
        if direction == "up":
            block = memoryview(bytes(CHUNK))
            left = size
            while left > 0:
                n = min(left, CHUNK)
                s.sendall(block[:n])
                left -= n
            if s.recv(1) != b"k":
                errors.append("no acknowledgement")
        else:
            buf = bytearray(CHUNK)
            got = 0
            while got < size:
                n = s.recv_into(buf)
                if n == 0:
                    errors.append("short download: %d of %d" % (got, size))
                    break
                got += n
        s.close()
    except OSError as e:
        errors.append(str(e))


def run(port, total, conns, direction):
    share = total // conns
    errors = []
    threads = [threading.Thread(target=one, args=(port, share, direction, errors)) for _ in range(conns)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if errors:
        print("error: " + "; ".join(errors), file=sys.stderr)
        sys.exit(1)
    print("%.1f" % (share * conns / elapsed / 1e6))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2])
    else:
        run(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
