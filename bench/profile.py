#!/usr/bin/env python3
"""Repeatable per-request costs of the server: user-space instructions
(valgrind's callgrind) and system calls (strace -c -f), for a fixed load.

    bench/profile.py [--exe tools/windows/server] [--requests 2000] [--tool callgrind,strace]

Each load is N keep-alive requests sent one after another on one connection,
after a warm-up; the counts are taken over the N requests only (callgrind is
zeroed and dumped around them, strace attached around them) and divided by N.
Instruction counts do not depend on the machine's load, so they compare builds
where wall-clock figures on a shared machine cannot. Prints a Markdown table.
"""
import argparse
import email.utils
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

LOADS = [
    # (name, target, extra request fields)
    ("1 KiB file", "/css/app.css", ""),
    ("16 KiB file", "/js/app.js", ""),
    ("64 KiB range", "/data/1m.bin", "Range: bytes=100000-165535\r\n"),
    ("404", "/no/such/file.css", ""),
    # A browser's revalidation of the 1 KiB file, answered 304 Not Modified;
    # {modified} is the file's time as Last-Modified gives it.
    ("304", "/css/app.css", "If-Modified-Since: {modified}\r\n"),
    # The 1 KiB file asked for with the fields a browser sends with a module.
    ("1 KiB, browser's head", "/css/app.css", "{browser}"),
]

# What headless Chromium sends with an ES module (about 500 bytes in all).
BROWSER_FIELDS = (
    "Connection: keep-alive\r\n"
    'sec-ch-ua: "Chromium";v="120", "Not?A_Brand";v="8"\r\n'
    "Origin: http://127.0.0.1:8080\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "HeadlessChrome/120.0.6099.224 Safari/537.36\r\n"
    'sec-ch-ua-platform: "Linux"\r\n'
    "Accept: */*\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: cors\r\n"
    "Sec-Fetch-Dest: script\r\n"
    "Referer: http://127.0.0.1:8080/js/main.js\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
)


# The server runs on one core, as in the side-by-side harness (so one event-loop thread).
PIN = []


def make_tree(root, exe):
    os.makedirs(os.path.join(root, "css"))
    os.makedirs(os.path.join(root, "js"))
    os.makedirs(os.path.join(root, "data"))
    os.makedirs(os.path.join(root, "tools", "windows"))
    line = b"/* profile fixture */ body { margin: 0; padding: 0; color: #333; }\n"
    with open(os.path.join(root, "css", "app.css"), "wb") as f:
        f.write((line * 20)[:1024])
    FIELDS["modified"] = email.utils.formatdate(
        os.stat(os.path.join(root, "css", "app.css")).st_mtime, usegmt=True)
    with open(os.path.join(root, "js", "app.js"), "wb") as f:
        f.write((line * 300)[:16384])
    with open(os.path.join(root, "data", "1m.bin"), "wb") as f:
        f.write(bytes(i * 7 % 251 for i in range(1 << 20)))
    copy = os.path.join(root, "tools", "windows", "server")
    shutil.copy2(exe, copy)
    return copy


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, limit=60.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("the server exited early")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("the server did not accept in time")


class Client:
    """One keep-alive connection that reads one whole response per request."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buf = b""

    def ask(self, target, extra):
        self.sock.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode())
        while b"\r\n\r\n" not in self.buf:
            self.read()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        status = int(head[9:12])
        m = re.search(rb"\r\nContent-Length: (\d+)", head)
        if not m and status != 304:
            raise SystemExit("no Content-Length in " + head.decode(errors="replace"))
        n = int(m.group(1)) if m else 0
        while len(self.buf) < n:
            self.read()
        self.buf = self.buf[n:]
        return status

    def read(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise SystemExit("the server closed the connection")
        self.buf += chunk

    def close(self):
        self.sock.close()


# The status of each load's last response.
STATUS = {}

# Values the loads' fields take from the fixture (see make_tree).
FIELDS = {"browser": BROWSER_FIELDS}


def run_load(port, target, extra, count):
    c = Client(port)
    status = 0
    extra = extra.format(**FIELDS)
    for _ in range(count):
        status = c.ask(target, extra)
    c.close()
    return status


def environment(stub):
    env = dict(os.environ)
    env["PATH"] = stub + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    return env


def callgrind(exe, stub, work, requests, warmup, keep):
    port = free_port()
    out = os.path.join(work, "callgrind.out")
    proc = subprocess.Popen(
        PIN + ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out + ".%p",
         exe, "-port", str(port)],
        env=environment(stub), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = {}
    try:
        wait_port(port, proc)
        for name, target, extra in LOADS:
            run_load(port, target, extra, warmup)
            subprocess.run(["callgrind_control", "-z", str(proc.pid)], check=True,
                           stdout=subprocess.DEVNULL)
            STATUS[name] = run_load(port, target, extra, requests)
            for f in glob.glob(out + ".*"):
                os.remove(f)
            subprocess.run(["callgrind_control", "-d", str(proc.pid)], check=True,
                           stdout=subprocess.DEVNULL)
            total = 0
            for f in glob.glob(out + ".*"):
                with open(f) as dump:
                    for line in dump:
                        if line.startswith("totals:") or line.startswith("summary:"):
                            total += int(line.split()[1])
                            break
            results[name] = total / requests
            if keep:
                # For callgrind_annotate; the dump of the thread that served the load is the largest.
                os.makedirs(keep, exist_ok=True)
                stem = re.sub(r"[^A-Za-z0-9]+", "-", name).strip("-")
                for i, f in enumerate(sorted(glob.glob(out + ".*"), key=os.path.getsize,
                                             reverse=True)):
                    shutil.copy(f, os.path.join(keep, f"callgrind.{stem}.{i}"))
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()
    return results


def strace_counts(exe, stub, work, requests, warmup):
    port = free_port()
    proc = subprocess.Popen(PIN + [exe, "-port", str(port)], env=environment(stub),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = {}
    try:
        wait_port(port, proc)
        for name, target, extra in LOADS:
            run_load(port, target, extra, warmup)
            log = os.path.join(work, "strace.txt")
            tracer = subprocess.Popen(["strace", "-c", "-f", "-o", log, "-p", str(proc.pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)  # attaching to every thread takes a moment
            STATUS[name] = run_load(port, target, extra, requests)
            tracer.send_signal(signal.SIGINT)
            tracer.wait()
            calls = {}
            with open(log) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 5 and parts[-1] not in ("total", "syscall") and \
                            parts[0][0].isdigit():
                        calls[parts[-1]] = int(parts[3])
            # A waiting thread's epoll_wait is counted when it returns; the
            # threads that sat idle through the load add a call or two.
            results[name] = (sum(calls.values()) / requests,
                             {k: v / requests for k, v in calls.items() if v >= requests / 10})
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()
    return results


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--exe", default=os.path.join(here, "..", "tools", "windows", "server"))
    p.add_argument("--requests", type=int, default=2000)
    p.add_argument("--warmup", type=int, default=200)
    p.add_argument("--tool", default="callgrind,strace")
    p.add_argument("--settle", type=float, default=4.5,
                   help="seconds the fixture is left unchanged before the server starts")
    p.add_argument("--cpu", default="1", help="core the server is pinned to ('' for none)")
    p.add_argument("--keep", default="",
                   help="folder to keep callgrind's output of each load in (callgrind_annotate)")
    args = p.parse_args()
    if args.cpu:
        PIN[:] = ["taskset", "-c", args.cpu]
    tools = args.tool.split(",")
    for tool in tools:
        if not shutil.which({"callgrind": "valgrind", "strace": "strace"}[tool]):
            raise SystemExit(f"{tool} needs to be installed (scripts/deps.sh bench)")
    with tempfile.TemporaryDirectory(prefix="profile-") as work:
        root = os.path.join(work, "project")
        exe = make_tree(root, os.path.abspath(args.exe))
        stub = os.path.join(work, "stub")
        os.makedirs(stub)
        # The program opens a browser at start; this stand-in does nothing.
        with open(os.path.join(stub, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(stub, "xdg-open"), 0o755)
        # A project's files mostly sit unchanged between saves; the server
        # holds small ones in memory only once they have for a few seconds.
        time.sleep(args.settle)
        instructions = callgrind(exe, stub, work, args.requests, args.warmup,
                                 os.path.abspath(args.keep) if args.keep else "") \
            if "callgrind" in tools else {}
        syscalls = strace_counts(exe, stub, work, args.requests, args.warmup) \
            if "strace" in tools else {}
    print(f"{args.requests} keep-alive requests per load, one connection, after {args.warmup}"
          f" to warm up; server pinned to CPU {args.cpu or '(none)'}\n")
    print("| load | status | instructions per request | system calls per request | calls |")
    print("|---|---|---|---|---|")
    for name, _, _ in LOADS:
        ins = f"{instructions[name]:,.0f}" if name in instructions else "-"
        if name in syscalls:
            total, each = syscalls[name]
            sc = f"{total:.2f}"
            detail = ", ".join(f"{k} {v:.2f}" for k, v in sorted(each.items(), key=lambda kv: -kv[1]))
        else:
            sc, detail = "-", ""
        print(f"| {name} | {STATUS.get(name, '-')} | {ins} | {sc} | {detail} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
