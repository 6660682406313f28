#!/usr/bin/env python3
"""TUN benchmark: one TCP stream through the core's virtual interface.

Two network namespaces joined by a veth pair; iperf3 runs in the server one on
an address only the default route reaches. The client namespace measures one
stream without TUN, then with the core's TUN up (the client's "tun" object,
every route into the device) and a rule sending everything DIRECT, so the
stream crosses the device, the address translation and the core's relay.
Everything created is removed at the end, also on failure.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

SECONDS = 5          # per iperf3 run
ROUNDS = 3           # runs per path; the best counts
SERVER_IP = "203.0.113.10"
TUN = {"enable": True, "stack": "gvisor", "auto-route": True, "auto-detect-interface": True,
       "endpoint-independent-nat": True,
       "inet4-route-address": ["1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5",
                               "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"],
       "inet6-route-address": ["::/1", "8000::/1"], "dns-hijack": ["any:53"],
       "device": "utun9"}


def sh(*argv, check=True, timeout=60):
    return subprocess.run(argv, check=check, capture_output=True, text=True, timeout=timeout)


def iperf(ns):
    best = 0.0
    for _ in range(ROUNDS):
        out = sh("ip", "netns", "exec", ns, "iperf3", "-c", SERVER_IP, "-t", str(SECONDS),
                 "-J").stdout
        best = max(best, json.loads(out)["end"]["sum_received"]["bits_per_second"])
    return best


def wait(predicate, what, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def main(clash):
    tag = str(os.getpid())
    cns, sns = "vusk-bench-c" + tag, "vusk-bench-s" + tag
    a, b = "vbc" + tag, "vbs" + tag
    work = tempfile.mkdtemp(prefix="vusk-bench-tun-")
    procs = []
    try:
        for cmd in (["ip", "netns", "add", cns], ["ip", "netns", "add", sns],
                    ["ip", "link", "add", a, "netns", cns, "type", "veth", "peer", "name", b,
                     "netns", sns],
                    ["ip", "-n", cns, "link", "set", "lo", "up"],
                    ["ip", "-n", sns, "link", "set", "lo", "up"],
                    ["ip", "-n", cns, "addr", "add", "10.232.0.1/24", "dev", a],
                    ["ip", "-n", sns, "addr", "add", "10.232.0.2/24", "dev", b],
                    ["ip", "-n", cns, "link", "set", a, "up"],
                    ["ip", "-n", sns, "link", "set", b, "up"],
                    ["ip", "-n", sns, "addr", "add", SERVER_IP + "/32", "dev", "lo"],
                    ["ip", "-n", cns, "route", "add", "default", "via", "10.232.0.2"]):
            sh(*cmd)
        procs.append(subprocess.Popen(["ip", "netns", "exec", sns, "iperf3", "-s"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait(lambda: sh("ip", "netns", "exec", cns, "iperf3", "-c", SERVER_IP, "-n", "1K",
                        check=False, timeout=5).returncode == 0, "iperf3 server")
        direct = iperf(cns)

        with open(os.path.join(work, "config.yaml"), "w") as f:
            f.write("mixed-port: 0\nmode: rule\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n")
            f.write("tun: " + json.dumps(TUN) + "\n")
        core = subprocess.Popen(["ip", "netns", "exec", cns, clash, "-d", work, "-f",
                                 os.path.join(work, "config.yaml")],
                                stdout=open(os.path.join(work, "core.log"), "w"),
                                stderr=subprocess.STDOUT)
        procs.append(core)
        wait(lambda: "dev utun9" in sh("ip", "-n", cns, "route").stdout, "the TUN routes")
        route = sh("ip", "-n", cns, "route", "get", SERVER_IP).stdout
        if "dev utun9" not in route:
            raise RuntimeError("the server is not routed through the device: " + route)
        tun = iperf(cns)
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait()
        sh("ip", "netns", "del", cns, check=False)
        sh("ip", "netns", "del", sns, check=False)
        subprocess.run(["rm", "-rf", work])

    print(f"one TCP stream, best of {ROUNDS} x {SECONDS} s (iperf3, namespaces over veth)")
    print(f"  without TUN            {direct / 1e9:8.2f} Gbit/s")
    print(f"  TUN -> DIRECT          {tun / 1e9:8.2f} Gbit/s")
    print(f"  ratio TUN / direct     {tun / direct:8.2f}")


if __name__ == "__main__":
    main(sys.argv[1])
