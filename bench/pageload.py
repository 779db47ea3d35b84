#!/usr/bin/env python3
"""Page-load benchmark: headless Chromium loads an unbundled app of many small
ES modules from each server in turn, and the server's CPU time per browser
request is measured.

    bench/pageload.py --exe dev=tools/windows/server
    bench/pageload.py --exe before=build/old/server --exe after=tools/windows/server --rounds 6

Three cases: old files (mtime a day ago), fresh files (every file rewritten
just before the load) and the 304 path (a reload with a warm cache after
every file's mtime changed once). Two passes: every server on one core, and
every server free to use all cores. Rounds are interleaved: each round loads
every case from every server, the servers' order rotating from round to
round. See README.md ("Page-load benchmark").
"""
import argparse
import base64
import collections
import datetime
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run as harness  # noqa: E402  (bench/run.py: peers' configs, process helpers)

CHROMIUM = "/usr/bin/chromium"
SHARED = 10                 # leaf modules that many others import
BRANCHING = 3               # children per module in the import tree
OLD_AGE = 86400             # "old files": mtime a day ago
CASES = {                   # id: (folder in the fixture, label)
    "old": ("old", "old files"),
    "fresh": ("fresh", "fresh files"),
    "304": ("reval", "304 path"),
}
PASSES = {"one": "1 core", "all": "all cores"}
LOAD_TIMEOUT = 120


# -------------------------------------------------------------- fixture ----

def module_path(i, modules):
    """Path of module i inside a case folder; the last SHARED are the shared leaves."""
    tree = modules - SHARED
    if i >= tree:
        return f"src/shared/s{i - tree}.js"
    return f"src/d{i // 10:02d}/m{i:04d}.js"


def module_text(i, modules):
    """Deterministic source of module i: its imports, a table of a size that
    varies from module to module, and a count of modules evaluated."""
    tree = modules - SHARED
    here = os.path.dirname(module_path(i, modules))
    lines = [f"// page-load fixture, module {i}"]
    names = []
    if i < tree:
        kids = [k for k in range(BRANCHING * i + 1, BRANCHING * i + BRANCHING + 1) if k < tree]
        kids.append(tree + i % SHARED)
        for n, k in enumerate(kids):
            rel = os.path.relpath(module_path(k, modules), here)
            lines.append(f"import {{ value as v{n} }} from '{rel if rel.startswith('.') else './' + rel}';")
            names.append(f"v{n}")
    size = 300 + (i * 7919 % 37) * 100
    row, rows = 0, []
    while sum(len(r) + 1 for r in rows) < size:
        rows.append("  [" + ", ".join(str((i * 31 + row * 17 + c) % 1000) for c in range(12)) + "],")
        row += 1
    lines += ["const table = [", *rows, "];",
              "globalThis.__modules = (globalThis.__modules || 0) + 1;",
              f"export const value = {i} + table.length" + "".join(f" + {n}" for n in names) + ";"]
    if i == 0:
        lines += ["document.documentElement.dataset.modules = String(globalThis.__modules);",
                  "globalThis.__value = value;"]
    return "\n".join(lines) + "\n"


PAGE = """\
<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>page-load fixture</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="css/base.css">
<link rel="stylesheet" href="css/theme.css">
<script type="module" src="src/d00/m0000.js"></script>
</head>
<body><main id="app"><h1>page-load fixture</h1></main></body>
</html>
"""


def css_text(name, lines):
    return "".join(f".{name}-{i} {{ margin: {i % 7}px; padding: {i % 5}px; color: #{i * 4099 % 0xffffff:06x}; }}\n"
                   for i in range(lines))


def make_fixture(root, modules):
    """Writes one copy of the app per case and the 1 KiB file run.py's
    readiness check asks for; returns {case folder: {path: bytes}}."""
    os.makedirs(os.path.join(root, "css"), exist_ok=True)
    with open(os.path.join(root, "css", "app.css"), "wb") as f:
        f.write((b"/* benchmark fixture */ body { margin: 0; padding: 0; color: #333; }\n" * 16)[:1024])
    files = {"index.html": PAGE.encode(), "css/base.css": css_text("base", 40).encode(),
             "css/theme.css": css_text("theme", 120).encode()}
    for i in range(modules):
        files[module_path(i, modules)] = module_text(i, modules).encode()
    trees = {}
    for folder, _ in CASES.values():
        base = os.path.join(root, folder)
        if os.path.isdir(base):
            shutil.rmtree(base)
        trees[folder] = {}
        for rel, data in files.items():
            path = os.path.join(base, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            trees[folder][path] = data
    subprocess.run(["chmod", "-R", "a+rX", root], check=True)
    return trees


def set_mtimes(tree, when):
    for path in tree:
        os.utime(path, (when, when))


def rewrite(tree):
    """Writes every file again in place, same bytes: its mtime becomes now."""
    for path, data in tree.items():
        with open(path, "wb") as f:
            f.write(data)


# ------------------------------------------------- DevTools over a socket ----

class DevTools:
    """A websocket to one DevTools endpoint (RFC 6455 client, text frames)."""

    def __init__(self, port, path, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = bytearray()
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("DevTools closed the connection during the handshake")
            self.buf += chunk
        head, _, rest = bytes(self.buf).partition(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError(f"DevTools refused the websocket: {head[:200]!r}")
        self.buf = bytearray(rest)
        self.next_id = 0
        self.on_event = None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _read(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from DevTools in time")
            self.sock.settimeout(left)
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("DevTools closed the connection")
            self.buf += chunk
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def _send_frame(self, opcode, payload):
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i & 3] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def _message(self, deadline):
        parts = []
        while True:
            b0, b1 = self._read(2, deadline)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2, deadline))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8, deadline))[0]
            mask = self._read(4, deadline) if b1 & 0x80 else None
            payload = self._read(n, deadline)
            if mask:
                payload = bytes(b ^ mask[i & 3] for i, b in enumerate(payload))
            opcode = b0 & 0x0F
            if opcode == 8:
                raise RuntimeError("DevTools closed the websocket")
            if opcode == 9:
                self._send_frame(10, payload)
                continue
            if opcode in (0, 1, 2):
                parts.append(payload)
                if b0 & 0x80:
                    return json.loads(b"".join(parts))

    def send(self, method, **params):
        self.next_id += 1
        self._send_frame(1, json.dumps({"id": self.next_id, "method": method, "params": params}).encode())
        return self.next_id

    def pump(self, deadline):
        """Reads one message; events go to on_event. Returns the message."""
        msg = self._message(deadline)
        if "method" in msg and self.on_event:
            self.on_event(msg["method"], msg.get("params", {}))
        return msg

    def call(self, method, timeout=30, **params):
        wanted = self.send(method, **params)
        deadline = time.monotonic() + timeout
        while True:
            msg = self.pump(deadline)
            if msg.get("id") == wanted:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})


class Browser:
    """One headless Chromium with a fresh profile; DevTools on a port it picks."""

    def __init__(self, workdir, cpus, chromium):
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=workdir)
        argv = [chromium, "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-extensions", "--disable-default-apps", "--mute-audio", "--disable-breakpad",
                "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                "--disable-backgrounding-occluded-windows", "--remote-debugging-port=0",
                f"--user-data-dir={self.profile}", "about:blank"]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")   # Chromium will not start its sandbox as root
        if cpus:
            argv = ["taskset", "-c", cpus] + argv
        self.log = open(os.path.join(self.profile, "..", os.path.basename(self.profile) + ".log"), "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.ws, self.tabs = None, []
        try:
            self._connect()
        except BaseException:
            self.stop()     # a browser that never answered is not left running
            raise

    def _connect(self):
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"Chromium exited with status {self.proc.returncode}")
            try:
                with open(port_file) as f:
                    lines = f.read().split()
                if len(lines) >= 2:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("Chromium gave no DevTools port within 30 s")
            time.sleep(0.05)
        self.port, path = int(lines[0]), lines[1]
        self.ws = DevTools(self.port, path)

    def new_tab(self, cache, revalidate=False):
        target = self.ws.call("Target.createTarget", url="about:blank")["targetId"]
        tab = Tab(DevTools(self.port, f"/devtools/page/{target}"), target, cache, revalidate)
        self.tabs.append(tab)
        return tab

    def close_tab(self, tab):
        self.tabs.remove(tab)
        tab.ws.close()
        self.ws.call("Target.closeTarget", targetId=tab.target)

    def stop(self):
        for tab in self.tabs:
            tab.ws.close()
        if self.ws:
            try:
                self.ws.send("Browser.close")
            except OSError:
                pass
            self.ws.close()
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                pass
        harness.stop_tree(self.proc)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)   # any helper that left the tree
        except OSError:
            pass
        self.log.close()


class Tab:
    """A page target; counts what each load asked of the network."""

    def __init__(self, ws, target, cache, revalidate):
        self.ws, self.target = ws, target
        ws.on_event = self._event
        self.reset()
        ws.call("Page.enable")
        ws.call("Network.enable", maxTotalBufferSize=0, maxResourceBufferSize=0)
        ws.call("Network.setCacheDisabled", cacheDisabled=not cache)
        if revalidate:
            # What a reload sends for the page itself: Chromium's HTTP cache
            # then revalidates every entry instead of trusting its heuristic
            # freshness (a tenth of the file's age).
            ws.call("Network.setExtraHTTPHeaders", headers={"Cache-Control": "max-age=0"})

    @staticmethod
    def _network(r):
        return r.get("url", "").startswith("http") and not r.get("failed") and not r.get("cache")

    def reset(self):
        self.requests = {}       # requestId -> {"url", "status", "cache", "done"}
        self.loaded = False

    def _event(self, method, p):
        if method == "Network.requestWillBeSent":
            r = self.requests.setdefault(p["requestId"], {"done": False, "status": None, "cache": None})
            r["url"] = p["request"]["url"]
            if p.get("redirectResponse"):
                r["redirects"] = r.get("redirects", 0) + 1
        elif method == "Network.requestServedFromCache":
            self.requests.setdefault(p["requestId"], {"done": False, "status": None})["cache"] = "memory"
        elif method == "Network.responseReceived":
            r = self.requests.setdefault(p["requestId"], {"done": False, "cache": None})
            resp = p["response"]
            r["status"] = resp.get("status")
            r["connection"] = resp.get("connectionId")
            r["reused"] = resp.get("connectionReused")
            if resp.get("fromDiskCache") or resp.get("fromPrefetchCache"):
                r["cache"] = r.get("cache") or "disk"
            if resp.get("fromServiceWorker"):
                r["cache"] = "worker"
        elif method == "Network.responseReceivedExtraInfo":
            r = self.requests.setdefault(p["requestId"], {"done": False, "status": None, "cache": None})
            r["wire"] = p.get("statusCode")
        elif method in ("Network.loadingFinished", "Network.loadingFailed"):
            r = self.requests.setdefault(p["requestId"], {"status": None, "cache": None})
            r["done"] = True
            if method == "Network.loadingFailed":
                r["failed"] = p.get("errorText", "?")
        elif method == "Page.loadEventFired":
            self.loaded = True

    def load(self, url):
        """Navigates and waits for the load event and for every
        request to end. Returns the page's own figures and the request counts."""
        self.reset()
        t0 = time.monotonic()
        deadline = t0 + LOAD_TIMEOUT
        self.ws.call("Page.bringToFront")
        self.ws.call("Page.navigate", url=url)
        while not (self.loaded and all(r.get("done") for r in self.requests.values())):
            self.ws.pump(deadline)
        wall = time.monotonic() - t0
        # The status as it came off the wire may be reported just after the
        # request's end; a revalidated entry is reported as its cached 200.
        grace = time.monotonic() + 1.0
        while any(self._network(r) and "wire" not in r for r in self.requests.values()):
            try:
                self.ws.pump(min(deadline, grace))
            except TimeoutError:
                break
        out = self.ws.call("Runtime.evaluate", returnByValue=True, expression=(
            "JSON.stringify({modules: globalThis.__modules || 0,"
            " nav: performance.getEntriesByType('navigation')[0].toJSON()})"))
        page = json.loads(out["result"]["value"])
        statuses, cached, failed, reported = collections.Counter(), 0, 0, collections.Counter()
        connections, opened = set(), set()
        for r in self.requests.values():
            if not r.get("url", "").startswith("http"):
                continue
            if r.get("failed"):
                failed += 1
            elif r.get("cache"):
                cached += 1
            else:
                statuses[r.get("wire", r.get("status"))] += 1
                reported[r.get("status")] += 1
                connections.add(r.get("connection"))
                if r.get("reused") is False:
                    opened.add(r.get("connection"))
        nav = page["nav"]
        return {"network": sum(statuses.values()), "statuses": dict(statuses), "reported": dict(reported),
                "cached": cached, "failed": failed, "modules": page["modules"],
                "connections": len(connections), "opened": len(opened),
                "load_ms": nav["loadEventStart"] - nav["startTime"], "wall_s": wall}


# -------------------------------------------------------------- harness ----

def peer_server(name, all_cores):
    template, conf_name, conf_text, version_cmd = harness.PEERS[name]
    if name == "nginx" and all_cores:
        conf_text = conf_text.replace("worker_processes 1;", "worker_processes auto;")
    return harness.Server(name, template, conf_name, conf_text, version_cmd)


def build_servers(args, root, all_cores):
    servers = []
    for entry in args.order:
        kind, value = entry
        if kind == "peer":
            servers.append(peer_server(value, all_cores))
            continue
        name, _, template = value.partition("=")
        if kind == "exe":
            # The program serves the folder two above its own: a copy at
            # ROOT/bin/NAME/server serves ROOT.
            template = os.path.join(root, "bin", name, "server") + " -port {port}"
        servers.append(harness.Server(name, template))
    return servers


def workers(inst):
    """(processes, threads) of a started server's tree."""
    pids = harness.tree_pids(inst.proc.pid)
    threads = 0
    for pid in pids:
        try:
            threads += len(os.listdir(f"/proc/{pid}/task"))
        except OSError:
            pass
    return len(pids), threads


def check_serving(inst, folder):
    """The page and a module, with the types a browser insists on."""
    status, resp, _ = harness.http_get(inst.port, f"/{folder}/")
    if status != 200:
        raise RuntimeError(f"/{folder}/ answered {status}")
    status, resp, _ = harness.http_get(inst.port, f"/{folder}/src/d00/m0000.js")
    kind = resp.getheader("Content-Type", "")
    if status != 200 or "javascript" not in kind:
        raise RuntimeError(f"a module answered {status} with type {kind!r}")


class Results:
    def __init__(self):
        self.loads = {}     # (pass, case, server) -> [load records]
        self.extra = {}     # (pass, case, server) -> {"warm": ..., "first reload": ...}
        self.workers = {}   # (pass, server) -> (processes, threads)
        self.notes = []

    def note(self, text):
        print("  note:", text, flush=True)
        if text not in self.notes:
            self.notes.append(text)


def run_pass(args, res, pass_id, trees, root, workdir):
    all_cores = pass_id == "all"
    servers = build_servers(args, root, all_cores)
    cpus_all = set(range(os.cpu_count()))
    os.sched_setaffinity(0, cpus_all if all_cores else parse_cpus(args.browser_cpus))
    instances, browsers = [], []
    try:
        for srv in servers:
            inst = harness.Instance(srv, root, workdir, None if all_cores else args.server_cpu)
            instances.append(inst)
            inst.wait_ready()
            for case in args.cases:
                check_serving(inst, CASES[case][0])
            time.sleep(0.3)
            res.workers[(pass_id, srv.name)] = workers(inst)
            print(f"[{PASSES[pass_id]}] {srv.name}: port {inst.port}, "
                  f"{res.workers[(pass_id, srv.name)][0]} process(es), "
                  f"{res.workers[(pass_id, srv.name)][1]} thread(s)", flush=True)
        # A browser with a fresh profile per case, shared by the servers
        # (each has its own origin, so its own cache entries and connections).
        tabs, browser_of = {}, {}
        for case in args.cases:
            browser = Browser(workdir, None if all_cores else args.browser_cpus, args.chromium)
            browsers.append(browser)
            browser_of[case] = browser
            if case != "304":
                for inst in instances:
                    tabs[(case, inst.server.name)] = browser.new_tab(cache=False)

        def url(inst, case):
            return f"http://127.0.0.1:{inst.port}/{CASES[case][0]}/"

        def load(inst, case, revalidate=True):
            if case != "304":
                r = tabs[(case, inst.server.name)].load(url(inst, case))
            else:
                # A reload validates the page alone and takes the modules from
                # the renderer's memory cache: a new tab each time has the warm
                # HTTP cache of the profile and nothing in memory.
                tab = browser_of[case].new_tab(cache=True, revalidate=revalidate)
                try:
                    r = tab.load(url(inst, case))
                finally:
                    browser_of[case].close_tab(tab)
            if r["modules"] != args.modules:
                res.note(f"{PASSES[pass_id]}, {CASES[case][1]}, {inst.server.name}: the page ran "
                         f"{r['modules']} of {args.modules} modules")
            if r["failed"]:
                res.note(f"{PASSES[pass_id]}, {CASES[case][1]}, {inst.server.name}: "
                         f"{r['failed']} requests failed")
            return r

        # Untimed: one load per case and server, so that every server has
        # seen the files once; for the 304 path this fills the browser's
        # cache, then every file's mtime changes once and a reload fetches
        # them again, so that the timed reloads revalidate.
        base = time.time()
        for case in args.cases:
            folder = CASES[case][0]
            if case == "304":
                set_mtimes(trees[folder], base - 2 * 3600)
            elif case == "old":
                set_mtimes(trees[folder], base - OLD_AGE)
            for inst in instances:
                if case == "fresh":
                    rewrite(trees[folder])
                r = load(inst, case, revalidate=False)
                res.extra.setdefault((pass_id, case, inst.server.name), {})["warm-up load"] = r
            if case == "304":
                set_mtimes(trees[folder], base - 3600)
                for inst in instances:
                    r = load(inst, case)
                    res.extra[(pass_id, case, inst.server.name)]["first reload after the change"] = r
        print(f"[{PASSES[pass_id]}] warm-up loads done", flush=True)
        for rnd in range(args.rounds):
            shift = rnd % len(instances)
            order = instances[shift:] + instances[:shift]
            for case in args.cases:
                folder = CASES[case][0]
                for inst in order:
                    if inst.proc.poll() is not None:
                        raise RuntimeError(f"{inst.server.name} exited with status {inst.proc.returncode}: "
                                           f"{inst.log_tail()}")
                    if case == "fresh":
                        rewrite(trees[folder])
                    before = cpu_seconds(inst)
                    r = load(inst, case)
                    r["cpu_s"] = cpu_seconds(inst) - before
                    res.loads.setdefault((pass_id, case, inst.server.name), []).append(r)
                    print(f"[{PASSES[pass_id]}] round {rnd + 1}/{args.rounds} {CASES[case][1]:11} "
                          f"{inst.server.name:10} {r['network']:4} requests {fmt_counts(r['statuses'])} "
                          f"on {r['connections']} connections ({r['opened']} new), "
                          f"load {r['load_ms']:6.0f} ms, server CPU {r['cpu_s'] * 1000:6.1f} ms "
                          f"({per_request_us(r):.1f} us/request)", flush=True)
    finally:
        for b in browsers:
            b.stop()
        for inst in instances:
            inst.stop()
        os.sched_setaffinity(0, set(range(os.cpu_count())))
    return servers


def per_request_us(r):
    return r["cpu_s"] * 1e6 / r["network"] if r["network"] else float("nan")


def fmt_counts(counts):
    return "(" + ", ".join(f"{k}: {v}" for k, v in sorted(counts.items(), key=lambda kv: str(kv[0]))) + ")"


def cpu_seconds(inst):
    """CPU time of the server's process tree. A load takes tens of
    milliseconds of it, a few of /proc/PID/stat's 10 ms ticks, so the
    scheduler's own count in nanoseconds (schedstat, per thread) is read where
    the kernel keeps it; the ticks otherwise."""
    total, exact = 0, True
    for pid in harness.tree_pids(inst.proc.pid):
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                exact = False
    return total / 1e9 if exact and total else inst.cpu_seconds()


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


# --------------------------------------------------------------- report ----

def figures(res, pass_id, case, name):
    loads = res.loads.get((pass_id, case, name))
    if not loads:
        return None
    requests = sum(r["network"] for r in loads)
    cpu = sum(r["cpu_s"] for r in loads)
    return {"cpu_us": cpu * 1e6 / requests if requests else None,
            "load_ms": statistics.median(r["load_ms"] for r in loads),
            "requests": statistics.median(r["network"] for r in loads),
            "rounds": len(loads)}


ROWS = [("cpu_us", "server CPU per request, us", "{:.1f}"),
        ("load_ms", "page load, ms (median)", "{:.0f}"),
        ("requests", "requests per page", "{:.0f}")]


def table(res, pass_id, servers, cases, peers):
    names = [s.name for s in servers]
    mine = [n for n in names if n not in peers]
    ratios = [(a, b) for a in mine for b in peers if b in names]
    ratios += [(a, mine[0]) for a in mine[1:]]
    head = ["figure"] + names + [f"{a}/{b}" for a, b in ratios]
    rows = [head, ["---"] * len(head)]
    for case in cases:
        figs = {n: figures(res, pass_id, case, n) for n in names}
        for key, label, fmt in ROWS:
            row = [f"{CASES[case][1]}: {label}"]
            row += [fmt.format(figs[n][key]) if figs[n] and figs[n][key] is not None else "n/a"
                    for n in names]
            if key == "requests":
                row += ["" for _ in ratios]
            else:
                for a, b in ratios:
                    fa, fb = figs[a], figs[b]
                    ok = fa and fb and fa[key] is not None and fb[key]
                    row.append(f"{fa[key] / fb[key]:.2f}" if ok else "-")
            rows.append(row)
    return "\n".join("| " + " | ".join(r) + " |" for r in rows)


def status_lines(res, pass_id, servers, cases):
    out = []
    for case in cases:
        for s in servers:
            loads = res.loads.get((pass_id, case, s.name), [])
            if not loads:
                continue
            total, cached, failed = collections.Counter(), 0, 0
            conns = sorted(r.get("connections", 0) for r in loads)
            opened = sum(r.get("opened", 0) for r in loads)
            for r in loads:
                total.update(r["statuses"])
                cached += r["cached"]
                failed += r["failed"]
            line = (f"{CASES[case][1]}, {s.name}: {len(loads)} loads, statuses on the wire "
                    f"{fmt_counts(total)}, from the browser's cache {cached}, failed {failed}, "
                    f"connections a load {conns[0]}-{conns[-1]}, {opened} opened in all")
            for what, r in res.extra.get((pass_id, case, s.name), {}).items():
                if case == "304" or what != "warm-up load":
                    line += f"; {what}: {fmt_counts(r['statuses'])}, cached {r['cached']}"
            out.append(line)
    return out


def worker_line(res, pass_id, servers, args):
    parts = []
    for s in servers:
        procs, threads = res.workers.get((pass_id, s.name), (0, 0))
        conf = ""
        if s.name == "nginx":
            conf = "worker_processes 1, " if pass_id == "one" else "worker_processes auto, "
        elif s.name == "lighttpd":
            conf = "its default of one process (no server.max-worker), "
        parts.append(f"{s.name}: {conf}{procs} process(es), {threads} thread(s)")
    if pass_id == "one":
        where = (f"every server on CPU {args.server_cpu} (taskset), Chromium and the harness on "
                 f"CPUs {args.browser_cpus}")
    else:
        where = f"nothing pinned ({os.cpu_count()} CPUs)"
    return f"{where}; " + "; ".join(parts)


def report(res, args, servers_by_pass, peers, started, elapsed, versions):
    out = [f"# Page-load benchmark, {started:%Y-%m-%d %H:%M} (local time)", "",
           f"- {args.modules} ES modules in an import tree ({BRANCHING} children a module, each also "
           f"importing one of {SHARED} shared leaves), 2 style sheets and the page: "
           f"{args.modules + 3} requests a load.",
           f"- {args.rounds} rounds a pass; each round loads every case from every server, the "
           "servers' order rotating. Server CPU per request: the server tree's CPU time (the "
           "scheduler's per-thread count in ns, /proc/PID/task/TID/schedstat) over "
           "all rounds divided by all the requests the browser sent over the network.",
           f"- Whole run took {elapsed / 60:.1f} min.", ""]
    for pass_id in args.passes:
        servers = servers_by_pass.get(pass_id)
        if not servers:
            continue
        out += [f"## {PASSES[pass_id]}", "", worker_line(res, pass_id, servers, args), "",
                table(res, pass_id, servers, args.cases, peers), "", "Status counts:", ""]
        out += [f"- {line}" for line in status_lines(res, pass_id, servers, args.cases)] + [""]
    out += ["## Notes", ""] + [f"- {n}" for n in res.notes or ["none"]]
    out += ["", "## Versions", ""] + [f"- {k}: {v}" for k, v in versions.items()] + [""]
    return "\n".join(out)


def versions_of(servers, chromium):
    def first_line(argv):
        try:
            p = subprocess.run(argv, capture_output=True, text=True, timeout=30)
            lines = (p.stdout + p.stderr).strip().splitlines()
            return lines[0] if lines else "?"
        except (OSError, subprocess.SubprocessError) as e:
            return f"unavailable ({type(e).__name__})"
    v = {"kernel": os.uname().release, "cpus": str(os.cpu_count()), "chromium": first_line([chromium, "--version"])}
    for s in servers:
        if s.version_cmd:
            v[s.name] = first_line(s.version_cmd.split())
    return v


# ----------------------------------------------------------------- main ----

def parse_args():
    p = argparse.ArgumentParser(description=__doc__, allow_abbrev=False,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--exe", action="append", default=[], metavar="NAME=PATH",
                   help="a build of this program; copied to ROOT/bin/NAME/server, which serves ROOT. "
                        "Repeatable.")
    p.add_argument("--server", action="append", default=[], metavar="NAME=TEMPLATE",
                   help="a server command, as run.py's ({port}, {root}, {dir}). Repeatable.")
    p.add_argument("--peers", default="lighttpd,nginx", help="peers from run.py (default: %(default)s)")
    p.add_argument("--rounds", type=int, default=12)
    p.add_argument("--modules", type=int, default=950)
    p.add_argument("--cases", default="old,fresh,304", help="of old,fresh,304")
    p.add_argument("--passes", default="one,all", help="one (the server on one core), all (all cores)")
    p.add_argument("--server-cpu", type=int, default=8)
    p.add_argument("--browser-cpus", default="9-11", help="Chromium and the harness, one-core pass")
    p.add_argument("--root", default=os.path.join(tempfile.gettempdir(), "pageload-fixture"))
    p.add_argument("--chromium", default=CHROMIUM)
    p.add_argument("--markdown", help="write the report as Markdown to this file")
    p.add_argument("--json", help="write every load's record as JSON to this file")
    p.add_argument("--keep", action="store_true", help="keep the temp dir (configs, logs, profiles)")
    args = p.parse_args()
    args.order = []
    for kind, values in (("exe", args.exe), ("server", args.server)):
        for v in values:
            name, sep, rest = v.partition("=")
            if not sep or not name or not rest:
                sys.exit(f"--{kind} wants NAME=..., got {v!r}")
            if kind == "server" and "{port}" not in rest:
                sys.exit(f"--server wants {{port}} in its template, got {v!r}")
            args.order.append((kind, v))
    peers = [n for n in args.peers.split(",") if n]
    for n in peers:
        if n not in harness.PEERS:
            sys.exit(f"unknown peer {n!r}; known: {', '.join(harness.PEERS)}")
    args.peers_list = peers
    args.order += [("peer", n) for n in peers]
    if not args.order:
        sys.exit("no server to measure (--exe, --server, --peers)")
    args.cases = [c for c in args.cases.split(",") if c]
    args.passes = [c for c in args.passes.split(",") if c]
    if any(c not in CASES for c in args.cases) or any(x not in PASSES for x in args.passes):
        sys.exit("--cases takes old,fresh,304; --passes takes one,all")
    if args.modules <= SHARED + 1 or args.modules > 9999 or args.rounds < 1:
        sys.exit("--modules between 12 and 9999, --rounds at least 1")
    names = [v.partition("=")[0] if k != "peer" else v for k, v in args.order]
    if len(set(names)) != len(names):
        sys.exit("server names must be unique")
    return args


def on_signal(signum, _frame):
    raise SystemExit(f"stopped by signal {signum}")


def main():
    args = parse_args()
    # Ctrl-C ends the run through the same clean-up, even when the shell
    # that started it in the background left SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    started, t0 = datetime.datetime.now(), time.monotonic()
    root = os.path.abspath(args.root)
    os.makedirs(root, exist_ok=True)
    trees = make_fixture(root, args.modules)
    for kind, v in args.order:
        if kind == "exe":
            name, _, path = v.partition("=")
            dest = os.path.join(root, "bin", name)
            os.makedirs(dest, exist_ok=True)
            shutil.copy2(path, os.path.join(dest, "server"))
    workdir = tempfile.mkdtemp(prefix="pageload-")
    # This program opens a browser when it starts: a stand-in xdg-open first
    # on PATH keeps it from doing so.
    stub = os.path.join(workdir, "stub")
    os.makedirs(stub)
    with open(os.path.join(stub, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(stub, "xdg-open"), 0o755)
    os.environ["PATH"] = stub + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
    res = Results()
    servers_by_pass = {}
    try:
        for pass_id in args.passes:
            servers_by_pass[pass_id] = run_pass(args, res, pass_id, trees, root, workdir)
    finally:
        if args.keep:
            print(f"configs, logs and profiles kept in {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    elapsed = time.monotonic() - t0
    servers = next(iter(servers_by_pass.values()))
    versions = versions_of(servers, args.chromium)
    for pass_id in args.passes:
        print(f"\n{PASSES[pass_id]}: {worker_line(res, pass_id, servers_by_pass[pass_id], args)}\n")
        print(table(res, pass_id, servers_by_pass[pass_id], args.cases, args.peers_list))
        print("\n" + "\n".join("- " + l for l in status_lines(res, pass_id, servers_by_pass[pass_id], args.cases)))
    print("\nnotes:\n" + "\n".join(f"- {n}" for n in res.notes or ["none"]))
    print(f"\nwhole run: {elapsed / 60:.1f} min")
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(report(res, args, servers_by_pass, args.peers_list, started, elapsed, versions))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"started": started.isoformat(), "elapsed_s": elapsed, "versions": versions,
                       "loads": {"|".join(k): v for k, v in res.loads.items()},
                       "extra": {"|".join(k): v for k, v in res.extra.items()},
                       "workers": {"|".join(k): v for k, v in res.workers.items()},
                       "notes": res.notes}, f, indent=1)


if __name__ == "__main__":
    main()
