#!/usr/bin/env python3
"""Memory of a program under Wine through rounds of faulty clients, beside the
reference completion-port server put through the same rounds.

    bench/wine/faults.py --exe tools/windows/server.exe --reference build/windows/wine_reference.exe
                         [--rounds 8] [--clients 40] [--kinds reset,stall,half,silent]

Each kind runs alone, so that what grows can be told apart: `reset` asks for
a 16 MiB file, reads 64 KiB and resets; `stall` asks for two ranges of it,
reads 4 KiB and resets; `half` sends a request and ends its sending side;
`silent` connects, says nothing and resets. The reference answers `reset`
and `stall` by TransmitFile of the whole file, as the program does. Prints
the Wine process's resident set (KiB) after each round, and what it grows
per client and round after the first. Uses WINEPREFIX from the environment.
"""
import argparse
import os
import socket
import struct
import time

from winerun import free_port, project, serving


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return -1


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def read_some(s, n):
    got = 0
    while got < n:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += len(chunk)


def run(command, root, port, kind, rounds, clients):
    with serving(command, root, port) as proc:
        half = 8 << 20
        figures = []
        for _ in range(rounds):
            socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(clients)]
            for s in socks:
                if kind == "reset":
                    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                elif kind == "stall":
                    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-%d,%d-\r\n\r\n"
                              % (half - 1, half))
                elif kind == "half":
                    s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                    s.shutdown(socket.SHUT_WR)
            for s in socks:
                if kind == "reset":
                    read_some(s, 65536)
                elif kind == "stall":
                    read_some(s, 4096)
                elif kind == "half":
                    read_some(s, 1 << 30)
            time.sleep(0.2)
            for s in socks:
                if kind == "half":
                    s.close()
                else:
                    reset(s)
            time.sleep(1.5)
            figures.append(rss(proc.pid))
        return figures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--exe", required=True)
    p.add_argument("--reference", required=True)
    p.add_argument("--rounds", type=int, default=8)
    p.add_argument("--clients", type=int, default=40)
    p.add_argument("--kinds", default="reset,stall,half,silent")
    a = p.parse_args()
    with project(a.exe, a.reference, "wine-faults-") as (root, exe, reference):
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.truncate(16 << 20)
        with open(os.path.join(root, "hello.txt"), "w") as f:
            f.write("hello\n")
        big = "Z:" + os.path.join(root, "big.bin").replace("/", "\\")
        print(f"| kind | program | RSS after each of {a.rounds} rounds of {a.clients} clients, KiB "
              "| growth per client and round after the first, KiB |")
        print("|---|---|---|---|")
        for kind in a.kinds.split(","):
            for name, command in (("server.exe", [exe]),
                                  ("reference", [reference, "-transmit", big])):
                if name == "reference" and kind in ("half", "silent"):
                    command = [reference]
                figures = run(command, root, free_port(), kind, a.rounds, a.clients)
                growth = (figures[-1] - figures[0]) / max(1, (len(figures) - 1) * a.clients)
                print(f"| {kind} | {name} | {' '.join(map(str, figures))} | {growth:.1f} |",
                      flush=True)


if __name__ == "__main__":
    main()
