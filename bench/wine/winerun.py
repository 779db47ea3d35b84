"""Starting a Windows program under Wine for the scripts beside this file."""
import contextlib
import os
import shutil
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def serving(command, cwd, port):
    """Runs `wine COMMAND -port PORT` in `cwd` (WINEPREFIX from the
    environment, no browser opened) until it listens; ends it afterwards."""
    env = dict(os.environ, WINEDEBUG="-all", PATH="/nonexistent:" + os.environ["PATH"])
    proc = subprocess.Popen(["wine"] + command + ["-port", str(port)], cwd=cwd, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("the server did not listen")
                time.sleep(0.1)
        time.sleep(1)
        yield proc
    finally:
        proc.terminate()
        proc.wait()


@contextlib.contextmanager
def project(exe, reference, prefix):
    """A scratch project with `exe` as its tools/windows/server.exe and the
    reference beside it; yields (root, server path, reference path)."""
    root = tempfile.mkdtemp(prefix=prefix)
    try:
        os.makedirs(os.path.join(root, "tools", "windows"))
        server = os.path.join(root, "tools", "windows", "server.exe")
        shutil.copy2(exe, server)
        copy = os.path.join(root, "reference.exe")
        shutil.copy2(reference, copy)
        yield root, server, copy
    finally:
        shutil.rmtree(root, ignore_errors=True)
