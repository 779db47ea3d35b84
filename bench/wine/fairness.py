#!/usr/bin/env python3
"""Per-connection latency under Wine: 64 keep-alive connections, one request
in flight on each, against server.exe serving a file (/one.txt 1 KiB,
/twelve.txt 12 KiB, /sixtyfour.txt 64 KiB, or a missing one) and against the reference
completion-port server's fixed 1 KiB reply, one after the other.

    bench/wine/fairness.py --exe tools/windows/server.exe --reference build/windows/wine_reference.exe
                           [--connections 64] [--seconds 10] [--runs 3] [--request 'GET /one.txt']

Prints, for each program and run: requests per second, latency p50, p99 and
max, and the slowest connection's share of the answers against an even share
(1.00 is perfectly even). The client is one Python process with a selector;
it is not the limit at Wine's rates (a few thousand answers a second). Uses
WINEPREFIX from the environment.
"""
import argparse
import os
import re
import selectors
import socket
import time

from winerun import free_port, project, serving


def measure(port, connections, seconds, target):
    request = f"{target} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    conns = []
    for i in range(connections):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        state = {"sock": s, "buf": b"", "sent": 0.0, "count": 0}
        conns.append(state)
        sel.register(s, selectors.EVENT_READ, state)
    latencies = []
    end = time.monotonic() + seconds
    for c in conns:
        c["sent"] = time.monotonic()
        c["sock"].sendall(request)
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=1.0):
            c = key.data
            chunk = c["sock"].recv(65536)
            if not chunk:
                raise SystemExit("a connection was closed")
            c["buf"] += chunk
            while True:
                head_end = c["buf"].find(b"\r\n\r\n")
                if head_end < 0:
                    break
                m = re.search(rb"Content-Length: (\d+)", c["buf"][:head_end])
                total = head_end + 4 + int(m.group(1))
                if len(c["buf"]) < total:
                    break
                c["buf"] = c["buf"][total:]
                now = time.monotonic()
                latencies.append(now - c["sent"])
                c["count"] += 1
                c["sent"] = now
                c["sock"].sendall(request)
    for c in conns:
        c["sock"].close()
    latencies.sort()
    counts = [c["count"] for c in conns]
    pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
    return (len(latencies) / seconds, pick(0.5), pick(0.99), latencies[-1] * 1000,
            min(counts) / (sum(counts) / len(counts)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--exe", required=True)
    p.add_argument("--reference", required=True)
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--request", default="GET /one.txt",
                   help="method and target of server.exe's requests, e.g. 'OPTIONS *', which "
                        "the connection answers itself with no file work")
    p.add_argument("--reference-transmit", metavar="FILE",
                   help="the reference sends this file of the scratch project (e.g. "
                        "sixtyfour.txt) by TransmitFile instead of its fixed reply")
    a = p.parse_args()
    with project(a.exe, a.reference, "wine-fairness-") as (root, exe, reference):
        # Two sizes the program may hold in memory and one it sends by TransmitFile.
        for name, size in (("one.txt", 1 << 10), ("twelve.txt", 12 << 10),
                           ("sixtyfour.txt", 64 << 10)):
            with open(os.path.join(root, name), "wb") as f:
                f.write(b"x" * size)
        # A small file is held only once it has been left alone for 3 s.
        time.sleep(3.5)
        print(f"| program | run | req/s | p50 ms | p99 ms | max ms | slowest connection's share |")
        print("|---|---|---|---|---|---|---|")
        for run in range(1, a.runs + 1):
            transmit = ["-transmit", a.reference_transmit] if a.reference_transmit else []
            for name, command in (("server.exe", [exe]), ("reference", [reference] + transmit)):
                port = free_port()
                with serving(command, root, port):
                    rate, p50, p99, worst, share = measure(port, a.connections, a.seconds,
                                                           a.request)
                print(f"| {name} | {run} | {rate:.0f} | {p50:.1f} | {p99:.1f} | {worst:.1f} "
                      f"| {share:.2f} |", flush=True)


if __name__ == "__main__":
    main()
