"""Runs the real velmor-desktop binary for desktop tests.

The test command gives the process an X display and private D-Bus buses; each
run here gets its own HOME and XDG directories in a temporary folder, and a
working directory whose dist/relay/server-bundle.cjs is the fake relay.
"""

import os
import re
import signal
import subprocess
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("VELMOR_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BINARY = os.environ.get("VELMOR_BINARY", str(SOURCE_DIR / "build" / "release" / "velmor-desktop"))
FAKE_RELAY = SOURCE_DIR / "tests" / "fixtures" / "fake-relay.cjs"


def wait_until(predicate, timeout=30.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


class DesktopApp:
    def __init__(self, relay_env=None, args=(), extra_env=None, with_relay=True):
        self._tmp = tempfile.TemporaryDirectory(prefix="velmor-desktop-test-")
        self.root = Path(self._tmp.name)
        self.home = self.root / "home"
        self.data_home = self.root / "data"
        self.workdir = self.root / "work"
        for d in (self.home, self.data_home, self.workdir, self.root / "config", self.root / "cache"):
            d.mkdir(parents=True, exist_ok=True)
        runtime = self.root / "runtime"
        runtime.mkdir(mode=0o700)
        if with_relay:
            relay = self.workdir / "dist" / "relay"
            relay.mkdir(parents=True)
            (relay / "server-bundle.cjs").write_text(f"require({str(FAKE_RELAY)!r});\n")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CONFIG_HOME": str(self.root / "config"),
            "XDG_CACHE_HOME": str(self.root / "cache"),
            "XDG_RUNTIME_DIR": str(runtime),
            "FAKE_RELAY_NO_HTTP": "1",
        })
        self.env.pop("VELMOR_LOG", None)
        self.env.pop("APPIMAGE", None)
        if relay_env:
            self.env.update(relay_env)
        if extra_env:
            self.env.update(extra_env)
        self.args = list(args)
        self.proc = None
        self.stdout = self.root / "stdout.txt"
        self.stderr = self.root / "stderr.txt"

    @property
    def log_dir(self):
        return self.data_home / "velmor"

    @property
    def log_path(self):
        return self.log_dir / "desktop.log"

    def start(self):
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.proc = subprocess.Popen(
                [BINARY, *self.args], cwd=self.workdir, env=self.env,
                stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        return self

    def log_text(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, pattern, timeout=30.0):
        regex = re.compile(pattern)
        def found():
            if self.proc.poll() is not None:
                raise AssertionError(
                    f"program exited ({self.proc.returncode}) before {pattern!r}\n"
                    f"stderr: {self.stderr.read_text(errors='replace')}\nlog:\n{self.log_text()}")
            return regex.search(self.log_text())
        return wait_until(found, timeout, what=f"log line {pattern!r}")

    def stop(self, sig=signal.SIGTERM, timeout=20.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
