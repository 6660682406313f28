#!/usr/bin/env python3
"""Proxy core benchmark: throughput, per-connection latency and memory.

Every figure is compared with the same work done directly on loopback, so the
table shows ratios that survive noisy machines. Everything stays on 127.0.0.1.
"""
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

TRANSFER_BYTES = 1 << 30      # per throughput run
ROUNDS = 3                    # throughput runs per path; the best counts
LATENCY_CONNECTIONS = 500     # sequential connections per latency run
HELD_CONNECTIONS = 1000       # open at once for the memory figure
CHUNK = 256 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve(port, handler):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(4096)

    def loop():
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=handler, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def source(conn):
    """Sends TRANSFER_BYTES after one request byte."""
    buf = b"\0" * CHUNK
    try:
        conn.recv(1)
        left = TRANSFER_BYTES
        while left > 0:
            n = conn.send(buf[: min(CHUNK, left)])
            left -= n
    finally:
        conn.close()


def echo(conn):
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)
    finally:
        conn.close()


def socks5_connect(proxy_port, port):
    s = socket.create_connection(("127.0.0.1", proxy_port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
              struct.pack(">H", port))
    want = 2 + 10
    got = b""
    while len(got) < want:
        chunk = s.recv(want - len(got))
        if not chunk:
            raise RuntimeError("proxy closed the connection")
        got += chunk
    if got[3] != 0:
        raise RuntimeError("proxy refused: code %d" % got[3])
    return s


def direct_connect(_proxy_port, port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def throughput(connect, proxy_port, port):
    best = 0.0
    buf = bytearray(CHUNK)
    for _ in range(ROUNDS):
        s = connect(proxy_port, port)
        start = time.perf_counter()
        s.sendall(b"g")
        total = 0
        while True:
            n = s.recv_into(buf)
            if n == 0:
                break
            total += n
        elapsed = time.perf_counter() - start
        s.close()
        if total != TRANSFER_BYTES:
            raise RuntimeError("short transfer: %d bytes" % total)
        best = max(best, total / elapsed)
    return best


def latency(connect, proxy_port, port):
    times = []
    for _ in range(LATENCY_CONNECTIONS):
        start = time.perf_counter()
        s = connect(proxy_port, port)
        s.sendall(b"x")
        s.recv(1)
        times.append(time.perf_counter() - start)
        s.close()
    return statistics.median(times)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    clash = sys.argv[1]
    source_port, echo_port = free_port(), free_port()
    serve(source_port, source)
    serve(echo_port, echo)
    mixed, ctl = free_port(), free_port()
    work = tempfile.mkdtemp(prefix="clash-bench-")
    with open(os.path.join(work, "config.yaml"), "w") as f:
        f.write("mixed-port: %d\nmode: rule\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n" % mixed)
    proc = subprocess.Popen([clash, "-d", work, "-ext-ctl", "127.0.0.1:%d" % ctl, "-secret", "b"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", mixed)).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.3)
        idle = rss_kib(proc.pid)

        direct_tp = throughput(direct_connect, 0, source_port)
        proxy_tp = throughput(socks5_connect, mixed, source_port)
        direct_lat = latency(direct_connect, 0, echo_port)
        proxy_lat = latency(socks5_connect, mixed, echo_port)

        held = [socks5_connect(mixed, echo_port) for _ in range(HELD_CONNECTIONS)]
        for s in held:
            s.sendall(b"x")
        for s in held:
            s.recv(1)
        loaded = rss_kib(proc.pid)
        for s in held:
            s.close()
    finally:
        proc.terminate()
        proc.wait()

    per_conn = (loaded - idle) / HELD_CONNECTIONS
    rows = [
        ("throughput, 1 connection (MB/s)", "%.0f" % (direct_tp / 1e6), "%.0f" % (proxy_tp / 1e6),
         "%.2f" % (proxy_tp / direct_tp)),
        ("connection latency, median (us)", "%.0f" % (direct_lat * 1e6),
         "%.0f" % (proxy_lat * 1e6), "%.2f" % (proxy_lat / direct_lat)),
        ("core memory idle (KiB RSS)", "-", "%d" % idle, "-"),
        ("core memory per open connection (KiB)", "-", "%.1f" % per_conn, "-"),
    ]
    width = max(len(r[0]) for r in rows)
    print("%-*s  %10s  %10s  %6s" % (width, "measure", "direct", "via core", "ratio"))
    for r in rows:
        print("%-*s  %10s  %10s  %6s" % (width, r[0], r[1], r[2], r[3]))


if __name__ == "__main__":
    main()
