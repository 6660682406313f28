#!/usr/bin/env python3
"""Shadowsocks client benchmark: our core's "ss" outbound against ss-local.

Both clients talk to the same ss-server on loopback; a direct transfer is the
baseline. For each cipher:
  - iperf3 throughput, one and eight parallel TCP streams, download (-R) and
    upload, through forward.py -> SOCKS5 port -> client -> ss-server -> iperf3;
  - client CPU seconds per GB, from /proc/PID/stat (utime + stime) around the
    runs, against the bytes iperf3 moved;
  - connection set-up: many short HTTP requests through the SOCKS5 port,
    median and 90th percentile, minus the same request made directly;
  - peak memory: VmHWM of each client process at the end.
Everything runs on this machine, so the clients share the CPU with iperf3, the
forwarder and ss-server: compare the ratios, not the absolute figures.
"""
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

CIPHERS = os.environ.get("BENCH_CIPHERS", "aes-256-gcm chacha20-ietf-poly1305").split()
PASSWORD = "bench password"
SECONDS = int(os.environ.get("BENCH_SECONDS", "4"))       # per iperf3 run
REQUESTS = int(os.environ.get("BENCH_REQUESTS", "300"))   # per latency run
HERE = os.path.dirname(os.path.abspath(__file__))
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} never opened")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


class AnonSampler:
    """Highest private (anonymous) resident memory of some processes, sampled
    every 20 ms: VmHWM also counts the shared library pages each program
    maps, which says more about the libraries than about the program."""

    def __init__(self, pids):
        self.peak = {pid: 0 for pid in pids}
        self.running = True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while self.running:
            for pid in self.peak:
                try:
                    with open(f"/proc/{pid}/status") as f:
                        for line in f:
                            if line.startswith("RssAnon:"):
                                self.peak[pid] = max(self.peak[pid], int(line.split()[1]) / 1024)
                except OSError:
                    pass
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Procs:
    def __init__(self, workdir):
        self.workdir = workdir
        self.procs = []

    def start(self, name, argv):
        log = open(os.path.join(self.workdir, name + ".log"), "w")
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        self.procs = []


def http_server(port):
    """Answers every connection with one small HTTP response and closes.

    Runs in its own process (bench.py --http-server PORT), so the client's
    timing loop never waits for this process's interpreter lock."""
    body = b"ok\n"
    answer = b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n" + body
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(1024)

    def handle(conn):
        try:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            conn.sendall(answer)
        finally:
            conn.close()

    # One connection at a time: the client is sequential, and a thread per
    # connection would add interpreter-lock hand-offs to every answer.
    while True:
        conn, _ = srv.accept()
        handle(conn)


def recv_exactly(s, n):
    got = b""
    while len(got) < n:
        chunk = s.recv(n - len(got))
        if not chunk:
            raise OSError("connection closed")
        got += chunk
    return got


def one_request(http_port, socks_port):
    """Seconds for connect (+ SOCKS5) + GET + full answer."""
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", socks_port or http_port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if socks_port:
        # Greeting, then CONNECT, each awaiting its reply, as curl does.
        s.sendall(b"\x05\x01\x00")
        recv_exactly(s, 2)
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                  struct.pack(">H", http_port))
        recv_exactly(s, 10)
    s.sendall(b"GET / HTTP/1.0\r\nHost: bench\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    if not data.endswith(b"ok\n"):
        raise OSError("bad answer")
    return time.perf_counter() - t0


def latency(http_port, socks_ports):
    """Median and 90th percentile per path. The paths take turns request by
    request, so a busy moment on this machine hits all of them alike."""
    times = {name: [] for name in socks_ports}
    for i in range(REQUESTS + 20):
        for name, port in socks_ports.items():
            t = one_request(http_port, port)
            if i >= 20:  # the first rounds warm up
                times[name].append(t)
    out = {}
    for name, ts in times.items():
        ts.sort()
        out[name] = (statistics.median(ts), ts[int(len(ts) * 0.9)])
    return out


def iperf(port, streams, reverse):
    argv = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(SECONDS), "-P", str(streams),
            "-J"]
    if reverse:
        argv.append("-R")
    for attempt in range(3):
        out = subprocess.run(argv, capture_output=True, text=True, timeout=SECONDS + 30)
        result = json.loads(out.stdout)
        if "error" not in result:
            received = result["end"]["sum_received"]
            return received["bits_per_second"] / 1e9, received["bytes"]
        # The server may still be closing the previous test ("busy").
        time.sleep(1)
    raise RuntimeError("iperf3: " + result["error"])


def measure_client(pid, entry_port, streams, reverse):
    before = cpu_seconds(pid) if pid else 0.0
    gbps, nbytes = iperf(entry_port, streams, reverse)
    cpu = (cpu_seconds(pid) - before) if pid else 0.0
    return gbps, cpu / (nbytes / 1e9)


def write_profile(path, mixed_port, ss_port, cipher):
    with open(path, "w") as f:
        f.write(f"""mixed-port: {mixed_port}
mode: rule
log-level: warning
proxies:
  - {{name: bench, type: ss, server: 127.0.0.1, port: {ss_port}, cipher: {cipher}, password: "{PASSWORD}"}}
rules:
  - MATCH,bench
""")


def bench_cipher(clash, cipher, workdir, iperf_port, http_port):
    procs = Procs(workdir)
    try:
        ss_port, mixed, local, fwd_ours, fwd_theirs = (free_port() for _ in range(5))
        procs.start(f"ss-server-{cipher}", ["ss-server", "-s", "127.0.0.1", "-p", str(ss_port),
                                            "-k", PASSWORD, "-m", cipher])
        profile = os.path.join(workdir, f"{cipher}.yaml")
        write_profile(profile, mixed, ss_port, cipher)
        ours = procs.start(f"clash-{cipher}", [clash, "-d", workdir, "-f", profile])
        theirs = procs.start(f"ss-local-{cipher}", ["ss-local", "-s", "127.0.0.1", "-p",
                                                    str(ss_port), "-l", str(local), "-b",
                                                    "127.0.0.1", "-k", PASSWORD, "-m", cipher])
        fwd = os.path.join(HERE, "forward.py")
        procs.start("fwd-ours", [sys.executable, fwd, str(fwd_ours), str(mixed), str(iperf_port)])
        procs.start("fwd-theirs", [sys.executable, fwd, str(fwd_theirs), str(local),
                                   str(iperf_port)])
        for port in (ss_port, mixed, local, fwd_ours, fwd_theirs):
            wait_port(port)

        sampler = AnonSampler([ours.pid, theirs.pid])
        rows = {}
        for reverse in (True, False):
            for streams in (1, 8):
                key = f"{'download' if reverse else 'upload'} {streams} stream{'s' * (streams > 1)}"
                rows[key] = {
                    "ours": measure_client(ours.pid, fwd_ours, streams, reverse),
                    "ss-local": measure_client(theirs.pid, fwd_theirs, streams, reverse),
                    "direct": measure_client(None, iperf_port, streams, reverse),
                }
        lat = latency(http_port, {"ours": mixed, "ss-local": local, "direct": 0})
        anon = sampler.stop()
        rss = {"ours": peak_rss_mib(ours.pid), "ss-local": peak_rss_mib(theirs.pid),
               "ours anon": anon[ours.pid], "ss-local anon": anon[theirs.pid]}
        return rows, lat, rss
    finally:
        procs.stop_all()


W = 40  # width of the measure column


def ratio(a, b):
    return f"{a / b:.2f}" if b else "-"


def main():
    clash = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="bench-ss-") as workdir:
        iperf_port, http_port = free_port(), free_port()
        server = Procs(workdir)
        server.start("iperf3", ["iperf3", "-s", "-p", str(iperf_port)])
        server.start("http", [sys.executable, os.path.abspath(__file__), "--http-server",
                              str(http_port)])
        wait_port(iperf_port)
        wait_port(http_port)
        try:
            for cipher in CIPHERS:
                rows, lat, rss = bench_cipher(clash, cipher, workdir, iperf_port, http_port)
                print(f"\n== {cipher}  (iperf3 {SECONDS} s per run, {REQUESTS} requests) ==")
                print(f"{'measure':{W}} {'ours':>9} {'ss-local':>9} {'direct':>9} {'ours/ss-local':>14}")
                for key, r in rows.items():
                    o, t, d = r["ours"][0], r["ss-local"][0], r["direct"][0]
                    print(f"{'throughput ' + key + ' (Gbit/s)':{W}} {o:9.2f} {t:9.2f} {d:9.2f} "
                          f"{ratio(o, t):>14}")
                for key, r in rows.items():
                    o, t = r["ours"][1], r["ss-local"][1]
                    print(f"{'client CPU s/GB, ' + key:{W}} {o:9.2f} {t:9.2f} {'':>9} "
                          f"{ratio(o, t):>14}")
                for i, name in ((0, "median"), (1, "p90")):
                    d = lat["direct"][i]
                    o, t = lat["ours"][i] - d, lat["ss-local"][i] - d
                    print(f"{'added set-up latency ' + name + ' (ms)':{W}} {o * 1e3:9.3f} "
                          f"{t * 1e3:9.3f} {d * 1e3:9.3f} {ratio(o, t):>14}")
                print(f"{'peak RSS, VmHWM (MiB)':{W}} {rss['ours']:9.1f} {rss['ss-local']:9.1f} "
                      f"{'':>9} {ratio(rss['ours'], rss['ss-local']):>14}")
                print(f"{'peak private RSS, RssAnon (MiB)':{W}} {rss['ours anon']:9.1f} "
                      f"{rss['ss-local anon']:9.1f} {'':>9} "
                      f"{ratio(rss['ours anon'], rss['ss-local anon']):>14}")
        finally:
            server.stop_all()


if __name__ == "__main__":
    if sys.argv[1] == "--http-server":
        http_server(int(sys.argv[2]))
    else:
        main()
