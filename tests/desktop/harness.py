"""Runs the real velmor-desktop binary for desktop tests.

The test command gives the process an X display and private D-Bus buses; each
run here gets its own HOME and XDG directories in a temporary folder, and a
working directory whose dist/relay/server-bundle.cjs is the fake relay (or
another relay script the test names). The X helpers at the end look at and
poke the program's windows the way a window manager or the user would.

Every wait here (wait_until, wait_for_log, stop, a process's wait, the X
helpers, a ping's answer) lasts TIME_SCALE times the time it names, which is
what a quiet machine needs for a release build. The test command sets the
scale from the cores there are and the build (see VELMOR_TEST_TIME_SCALE in
CMakeLists.txt); a slow or busy machine only makes a test take longer, never
fail. A bound that is the behaviour itself ("a ping is answered within 1 s")
is an assertion on a measured time, and is never scaled.
"""

import ctypes
import ctypes.util
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("VELMOR_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BINARY = os.environ.get("VELMOR_BINARY", str(SOURCE_DIR / "build" / "release" / "velmor-desktop"))
FAKE_RELAY = SOURCE_DIR / "tests" / "fixtures" / "fake-relay.cjs"
# Steered by the test while it runs: see the comment at its top.
DESKTOP_RELAY = SOURCE_DIR / "tests" / "fixtures" / "desktop-relay.cjs"


def _time_scale():
    try:
        value = float(os.environ.get("VELMOR_TIME_SCALE", "1"))
    except ValueError:
        return 1.0
    return value if value >= 1.0 else 1.0


TIME_SCALE = _time_scale()


def scaled(seconds):
    """How long to wait on this machine for what takes up to `seconds` on a quiet one."""
    return seconds * TIME_SCALE


def wait_until(predicate, timeout=30.0, interval=0.1, what="condition"):
    timeout = scaled(timeout)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout:g}s waiting for {what}")


def port_is_free(port):
    """True when 127.0.0.1:port can be bound, as Node binds it (a port whose
    connections are in TIME_WAIT counts as free)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


class _Process(subprocess.Popen):
    """A Popen whose wait(timeout) follows the machine's time scale."""

    def wait(self, timeout=None):
        return super().wait(None if timeout is None else scaled(timeout))


class DesktopApp:
    def __init__(self, relay_env=None, args=(), extra_env=None, with_relay=True, relay_script=FAKE_RELAY):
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
            (relay / "server-bundle.cjs").write_text(f"require({str(relay_script)!r});\n")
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

    @property
    def sidepanel_state_path(self):
        return self.log_dir / "sidepanel-state.json"

    def start(self, new_session=False):
        """new_session: the program leads a process group of its own, as in a terminal's foreground."""
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.proc = _Process(
                [BINARY, *self.args], cwd=self.workdir, env=self.env,
                stdout=out, stderr=err, stdin=subprocess.DEVNULL, start_new_session=new_session)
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
        try:
            return wait_until(found, timeout, what=f"log line {pattern!r}")
        except AssertionError as timed_out:
            if str(timed_out).startswith("program exited"):
                raise
            # What the program got to, for the one who reads the failure.
            tail = "\n".join(self.log_text().splitlines()[-40:])
            raise AssertionError(f"{timed_out}\nlog (last lines):\n{tail}") from None

    def stop(self, sig=signal.SIGTERM, timeout=20.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        # The web engine's helper processes end a moment after the program
        # (when they notice it has gone) and may still write into the
        # directories meanwhile.
        for _ in range(50):
            try:
                self._tmp.cleanup()
                return
            except OSError:
                time.sleep(0.2)
        self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def record_entries(path, kind=None):
    """The JSON lines a test relay appended to its record file, those of `kind` only when given."""
    try:
        # Split at line feeds only: splitlines() would also split at U+2028 inside a record.
        lines = Path(path).read_text(encoding="utf-8").split("\n")
    except FileNotFoundError:
        return []
    # A line still being written has no newline yet and does not parse.
    out = []
    for line in lines:
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        if kind is None or entry["kind"] == kind:
            out.append(entry)
    return out


class SteeredRelay:
    """Steers tests/fixtures/desktop-relay.cjs for an app made with relay_script=DESKTOP_RELAY
    (before app.start()) through its control file, and reads its record file."""

    def __init__(self, app, hold=False, secret=None, port=None):
        self.control = app.root / "relay-control.jsonl"
        self.record = app.root / "relay-record.jsonl"
        env = {"DESKTOP_RELAY_CONTROL": str(self.control), "DESKTOP_RELAY_RECORD": str(self.record)}
        if hold:
            env["DESKTOP_RELAY_HOLD"] = "1"
        if secret is not None:
            env["FAKE_RELAY_SESSION_SECRET"] = secret
        if port is not None:
            env["DESKTOP_RELAY_PORT"] = str(port)
        app.env.update(env)
        self._sent = 0

    def send(self, *commands):
        """Queues commands; returns the index of the last, for wait_done."""
        with open(self.control, "a", encoding="utf-8") as out:
            for command in commands:
                out.write(json.dumps(command) + "\n")
        self._sent += len(commands)
        return self._sent - 1

    def entries(self, kind=None):
        return record_entries(self.record, kind)

    def requests(self, path_prefix=""):
        return [e for e in self.entries("http") if e["path"].startswith(path_prefix)]

    def host_commands(self):
        return [e["line"] for e in self.entries("stdin")]

    def host_replies(self):
        """The host's command lines that parse as JSON, in order."""
        out = []
        for line in self.host_commands():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def wait_done(self, index, timeout=30.0):
        wait_until(lambda: any(e["index"] >= index for e in self.entries("done")), timeout,
                   what=f"relay control command {index}")


# ---------------------------------------------------------------------------
# X11: the test display has no window manager, so windows sit exactly where
# the program puts them, and nobody but the test sends them WM messages.

def _xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=scaled(20))


def find_window(pid, name, visible_only=True):
    """The id of the program's top-level window titled `name`, or None."""
    args = ["search", "--pid", str(pid), "--name", f"^{re.escape(name)}$"]
    if visible_only:
        args.insert(1, "--onlyvisible")
    ids = _xdotool(*args).stdout.split()
    return int(ids[0]) if len(ids) == 1 else None


def window_geometry(window_id):
    """(x, y, width, height) of a window, relative to the root window."""
    out = _xdotool("getwindowgeometry", "--shell", str(window_id)).stdout
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


def is_mapped(window_id):
    out = subprocess.run(["xwininfo", "-id", str(window_id)], capture_output=True, text=True,
                         timeout=scaled(20)).stdout
    return "Map State: IsViewable" in out


def net_wm_state(window_id):
    """The atoms in a window's _NET_WM_STATE, e.g. {"_NET_WM_STATE_ABOVE"}."""
    out = subprocess.run(["xprop", "-id", str(window_id), "_NET_WM_STATE"], capture_output=True, text=True,
                         timeout=scaled(20)).stdout
    return set(re.findall(r"_NET_WM_STATE_[A-Z_]+", out))


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


_CLIENT_MESSAGE = 33
_SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
_XA_ATOM = 4
_PROP_MODE_REPLACE = 0
_libx11 = None


def _x11():
    global _libx11
    if _libx11 is None:
        lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        d, w, a, ul, i = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int
        for name, restype, argtypes in (
                ("XOpenDisplay", d, [ctypes.c_char_p]),
                ("XCloseDisplay", i, [d]),
                ("XFlush", i, [d]),
                ("XDefaultRootWindow", w, [d]),
                ("XSelectInput", i, [d, w, ctypes.c_long]),
                ("XPending", i, [d]),
                ("XNextEvent", i, [d, ctypes.POINTER(_XEvent)]),
                ("XSendEvent", i, [d, w, i, ctypes.c_long, ctypes.POINTER(_XEvent)]),
                ("XInternAtom", a, [d, ctypes.c_char_p, i]),
                ("XGetWindowProperty", i, [d, w, a, ctypes.c_long, ctypes.c_long, i, a, ctypes.POINTER(a),
                                           ctypes.POINTER(i), ctypes.POINTER(ul), ctypes.POINTER(ul),
                                           ctypes.POINTER(ctypes.c_void_p)]),
                ("XChangeProperty", i, [d, w, a, a, i, i, ctypes.c_void_p, i]),
                ("XFree", i, [ctypes.c_void_p])):
            getattr(lib, name).restype = restype
            getattr(lib, name).argtypes = argtypes
        _libx11 = lib
    return _libx11


class _Display:
    def __init__(self):
        self.x = _x11()
        self.handle = self.x.XOpenDisplay(None)
        if not self.handle:
            raise AssertionError("cannot open the X display")

    def atom(self, name):
        return self.x.XInternAtom(self.handle, name.encode(), False)

    def close(self):
        self.x.XCloseDisplay(self.handle)


def request_close(window_id):
    """Asks a window to close as a window manager does (WM_PROTOCOLS / WM_DELETE_WINDOW).

    `xdotool windowclose` would destroy the X window instead, which is no close request."""
    display = _Display()
    try:
        event = _XEvent()
        event.xclient.type = _CLIENT_MESSAGE
        event.xclient.window = window_id
        event.xclient.message_type = display.atom("WM_PROTOCOLS")
        event.xclient.format = 32
        event.xclient.data[0] = display.atom("WM_DELETE_WINDOW")
        event.xclient.data[1] = 0  # CurrentTime
        if not display.x.XSendEvent(display.handle, window_id, False, 0, ctypes.byref(event)):
            raise AssertionError("XSendEvent failed")
        display.x.XFlush(display.handle)
    finally:
        display.close()


class NetWmStateKeeper:
    """Plays the window manager's part for _NET_WM_STATE, and nothing else.

    A mapped window asks for "always above/below" with _NET_WM_STATE client
    messages to the root window, and only the window manager writes the
    property. Without one on the test display, pump() carries the requests out
    so that net_wm_state() shows what the program asked for."""

    def __init__(self):
        self.display = _Display()
        x, d = self.display.x, self.display.handle
        self.root = x.XDefaultRootWindow(d)
        self.net_wm_state = self.display.atom("_NET_WM_STATE")
        x.XSelectInput(d, self.root, _SUBSTRUCTURE_NOTIFY_MASK)
        x.XFlush(d)

    def _read(self, window_id):
        x, d = self.display.x, self.display.handle
        actual_type, actual_format = ctypes.c_ulong(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if x.XGetWindowProperty(d, window_id, self.net_wm_state, 0, 64, False, _XA_ATOM, ctypes.byref(actual_type),
                                ctypes.byref(actual_format), ctypes.byref(count), ctypes.byref(after),
                                ctypes.byref(data)) != 0 or not data.value:
            return []
        try:
            # Format-32 items come back as C longs.
            return list(ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[:count.value])
        finally:
            x.XFree(data)

    def pump(self):
        """Carries out the requests that arrived so far; returns how many."""
        x, d = self.display.x, self.display.handle
        handled = 0
        event = _XEvent()
        while x.XPending(d):
            x.XNextEvent(d, ctypes.byref(event))
            message = event.xclient
            if event.type != _CLIENT_MESSAGE or message.message_type != self.net_wm_state:
                continue
            atoms = self._read(message.window)
            action = message.data[0]  # 0 remove, 1 add, 2 toggle
            for atom in (message.data[1] & 0xFFFFFFFF, message.data[2] & 0xFFFFFFFF):
                if atom == 0:
                    continue
                present = atom in atoms
                if action == 0 or (action == 2 and present):
                    atoms = [a for a in atoms if a != atom]
                elif not present:
                    atoms.append(atom)
            values = (ctypes.c_ulong * max(1, len(atoms)))(*atoms)
            x.XChangeProperty(d, message.window, self.net_wm_state, _XA_ATOM, 32, _PROP_MODE_REPLACE, values,
                              len(atoms))
            handled += 1
        x.XFlush(d)
        return handled

    def close(self):
        self.display.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class WindowPinger:
    """Pings a window with _NET_WM_PING, as a window manager does to tell a
    hung program: the toolkit answers from the program's main loop, so the
    round trip shows how long that loop takes to get to new events."""

    def __init__(self, window_id):
        self.window = window_id
        self.display = _Display()
        x, d = self.display.x, self.display.handle
        self.root = x.XDefaultRootWindow(d)
        self.protocols = self.display.atom("WM_PROTOCOLS")
        self.ping_atom = self.display.atom("_NET_WM_PING")
        self.serial = 0
        # The answer is sent to the root window for its substructure listeners.
        x.XSelectInput(d, self.root, _SUBSTRUCTURE_NOTIFY_MASK)
        x.XFlush(d)

    def ping(self, timeout=5.0):
        """Seconds until the answer came; fails after `timeout` (scaled). The
        caller judges the time it returns against the bound it promises."""
        timeout = scaled(timeout)
        x, d = self.display.x, self.display.handle
        self.serial += 1
        event = _XEvent()
        event.xclient.type = _CLIENT_MESSAGE
        event.xclient.window = self.window
        event.xclient.message_type = self.protocols
        event.xclient.format = 32
        event.xclient.data[0] = self.ping_atom
        event.xclient.data[1] = self.serial  # stands for the timestamp; comes back unchanged
        event.xclient.data[2] = self.window
        started = time.monotonic()
        if not x.XSendEvent(d, self.window, False, 0, ctypes.byref(event)):
            raise AssertionError("XSendEvent failed")
        x.XFlush(d)
        reply = _XEvent()
        while time.monotonic() - started < timeout:
            while x.XPending(d):
                x.XNextEvent(d, ctypes.byref(reply))
                message = reply.xclient
                if (reply.type == _CLIENT_MESSAGE and message.message_type == self.protocols
                        and message.data[0] & 0xFFFFFFFF == self.ping_atom and message.data[1] == self.serial):
                    return time.monotonic() - started
            time.sleep(0.005)
        raise AssertionError(f"no answer to _NET_WM_PING within {timeout:g} s")

    def close(self):
        self.display.close()
