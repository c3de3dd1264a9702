"""The tray icon as a panel sees it: the menu read over dbusmenu, items clicked
with dbusmenu events, the icon image, and what each action does.

A small fake desktop (tests/fixtures/fake_tray_desktop.py) plays the panel's
StatusNotifierWatcher and the settings portal's colour scheme on the private
session bus; the relay (tests/fixtures/tray-relay.cjs) answers STATUS,
SYNC_STATUS and the tray's HTTP poll with what the test writes into its state
file.
"""

import json
import os
import secrets
import statistics
import subprocess
import sys
import unittest
from pathlib import Path
from urllib.parse import unquote, urlparse

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from harness import (BINARY, SOURCE_DIR, DesktopApp, find_window, is_mapped, port_is_free,  # noqa: E402
                     record_entries, wait_until)

PORT = 3847
TRAY_RELAY = SOURCE_DIR / "tests" / "fixtures" / "tray-relay.cjs"
FAKE_DESKTOP = SOURCE_DIR / "tests" / "fixtures" / "fake_tray_desktop.py"
RESOURCES = SOURCE_DIR / "resources"

READ_CLIPBOARD = (
    "import sys, gi\n"
    "gi.require_version('Gtk', '3.0')\n"
    "from gi.repository import Gtk, Gdk\n"
    "text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()\n"
    "sys.stdout.write(text or '')\n")


def read_clipboard():
    return subprocess.run([sys.executable, "-c", READ_CLIPBOARD], capture_output=True, text=True, timeout=20).stdout


class FakeDesktop:
    """The watcher and portal process; `items()` lists what registered."""

    def __init__(self, root, scheme="0"):
        self.record = root / "tray-items.jsonl"
        self.scheme = root / "color-scheme"
        self.scheme.write_text(scheme)
        self.proc = subprocess.Popen([sys.executable, str(FAKE_DESKTOP), str(self.record), str(self.scheme)],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.proc.stdout.close()
        if line.strip() != "ready":
            self.close()
            raise AssertionError(f"the fake desktop did not start: {line!r}")

    def items(self):
        try:
            return [json.loads(line) for line in self.record.read_text().splitlines() if line.strip()]
        except FileNotFoundError:
            return []

    def set_dark(self, dark):
        self.scheme.write_text("1" if dark else "0")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class TrayItem:
    """The program's StatusNotifierItem and its dbusmenu, read as a panel does."""

    def __init__(self, sender, path):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.sender, self.path = sender, path

    def _call(self, path, iface, method, args, reply_type):
        return self.bus.call_sync(self.sender, path, iface, method, args,
                                  GLib.VariantType(reply_type) if reply_type else None,
                                  Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def prop(self, name):
        return self._call(self.path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")[0]

    def icon_bytes(self):
        return (Path(self.prop("IconThemePath")) / (self.prop("IconName") + ".png")).read_bytes()

    def layout(self):
        """The menu as a list of (label, props, children) with separators as None."""
        _, root = self._call(self.prop("Menu"), "com.canonical.dbusmenu", "GetLayout",
                             GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")

        def convert(node):
            node_id, props, children = node
            return {"id": node_id, "props": props, "children": [convert(c) for c in children]}
        return convert(root)["children"]

    def labels(self, items=None):
        items = self.layout() if items is None else items
        return [i["props"].get("label") for i in items if i["props"].get("type") != "separator"]

    def find(self, label, items=None):
        for item in self.layout() if items is None else items:
            if item["props"].get("label") == label:
                return item
            found = self.find(label, item["children"])
            if found:
                return found
        return None

    def wait_for(self, label, timeout=20.0):
        return wait_until(lambda: self.find(label), timeout, what=f"tray item {label!r}; menu: {self.labels_deep()}")

    def labels_deep(self):
        out = []

        def walk(items):
            for i in items:
                if i["props"].get("type") != "separator":
                    out.append(i["props"].get("label"))
                walk(i["children"])
        try:
            walk(self.layout())
        except GLib.Error as e:
            return [str(e)]
        return out

    def click(self, label):
        # A menu rebuilt between reading the layout and the click (a status
        # change, a poll) gives its entries new ids, and the old id is refused;
        # a panel reads the new layout and the user clicks again, and so do we.
        for attempt in range(5):
            item = self.wait_for(label)
            try:
                self._call(self.prop("Menu"), "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (item["id"], "clicked", GLib.Variant("s", ""), 0)), None)
                return
            except GLib.Error as e:
                if "does not refer to a menu item" not in str(e) or attempt == 4:
                    raise


def menu_rows(items, depth=0):
    """The menu as a panel shows it, one row per entry: (depth, kind, label, state), kind "item", "check",
    "sub" or "sep"; state "on" or "off" (enabled or not), a check's mark after it."""
    rows = []
    for item in items:
        props = item["props"]
        if props.get("type") == "separator":
            rows.append((depth, "sep", None, None))
            continue
        state = "on" if props.get("enabled", True) else "off"
        if props.get("toggle-type") == "checkmark":
            kind = "check"
            state += " checked" if props.get("toggle-state") == 1 else " unchecked"
        elif props.get("children-display") == "submenu" or item["children"]:
            kind = "sub"
        else:
            kind = "item"
        rows.append((depth, kind, props.get("label"), state))
        rows.extend(menu_rows(item["children"], depth + 1))
    return rows


def fresh_relay_menu(address, wake_on_lan):
    """Every entry of the menu, in order, while the relay runs and has reported nothing yet."""
    sep = (0, "sep", None, None)
    return [
        (0, "item", "Status: Running on port 3847", "off"),
        (0, "item", "Server: 0.1.0", "off"),
        (0, "item", "Extension: Disconnected", "off"),
        (0, "item", "Sync: Not synced", "off"),
        (0, "item", "Mode: Standalone Server", "off"),
        (0, "item", "Clients: 0", "off"),
        (0, "item", "Storage: --", "off"),
        sep,
        (0, "sub", "Browsers: None", "on"),
        (1, "item", "No browsers connected", "off"),
        sep,
        (0, "item", f"Network: {address}:3847", "on"),
        (0, "item", "Hide Sidebar", "on"),
        sep,
        (0, "sub", "Home Hub", "on"),
        (1, "check", "Enable Home Hub Mode", "on unchecked"),
        (1, "sep", None, None),
        (1, "check", "Launch at Login", "on unchecked"),
        (1, "check", "Prevent System Sleep", "off unchecked"),
        (1, "sep", None, None),
        (1, "item", wake_on_lan, "off"),
        sep,
        (0, "item", "Open in Browser (HTTPS)", "off"),
        (0, "item", "Open in Browser (HTTP)", "on"),
        sep,
        (0, "item", "Restart Server", "on"),
        (0, "item", "Use the Installed Version", "on"),
        sep,
        (0, "item", "View Logs", "on"),
        (0, "item", "Copy Debug Log", "on"),
        sep,
        (0, "item", "HTTPS: Not available", "off"),
        sep,
        (0, "item", "Use Settings in app to manage data", "off"),
        sep,
        (0, "item", "Check for Updates\u2026", "on"),
        sep,
        (0, "item", "Quit Velmor", "on"),
    ]


def install_url_recorder(app):
    """Makes a script that appends its argument to the returned file the desktop's handler for web links and
    folders, as the program's opener finds it."""
    opened = app.root / "opened-uris.txt"
    recorder = app.root / "open-recorder.sh"
    recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    recorder.chmod(0o755)
    types = ["x-scheme-handler/http", "x-scheme-handler/https", "inode/directory"]
    applications = app.data_home / "applications"
    applications.mkdir(parents=True, exist_ok=True)
    (applications / "velmor-test-opener.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Test opener\n"
        f"Exec={recorder} %u\nMimeType={';'.join(types)};\nNoDisplay=true\n")
    (app.root / "config" / "mimeapps.list").write_text(
        "[Default Applications]\n" + "".join(f"{t}=velmor-test-opener.desktop\n" for t in types))
    return opened


def opened_uris(path):
    try:
        return path.read_text().splitlines()
    except FileNotFoundError:
        return []


def as_path(uri):
    """A folder the handler was given, as a URI or a path."""
    return unquote(urlparse(uri).path) if uri.startswith("file://") else uri


def launch_again(app):
    """A second start of the program with the first one's environment: it hands over and ends."""
    return subprocess.run([BINARY], cwd=app.workdir, env=app.env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60).returncode


def write_state(path, **state):
    tmp = path.with_suffix(".tmp")
    tmp.write_text(json.dumps(state))
    os.replace(tmp, path)


class TrayTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        wait_until(lambda: port_is_free(PORT), timeout=60, what=f"port {PORT} to be free")

    def test_menu_follows_the_relay_and_every_action_acts(self):
        secret = "tray-secret-" + secrets.token_hex(16)
        app = DesktopApp(relay_script=TRAY_RELAY)
        self.addCleanup(app.close)
        desktop = FakeDesktop(app.root)
        self.addCleanup(desktop.close)
        state_file, record = app.root / "relay-state.json", app.root / "relay-record.jsonl"
        write_state(state_file)
        # A proxy that nobody serves: requests to the local relay must never
        # take it (the debug-log header is derived from the session secret).
        dead_proxy = "http://127.0.0.1:9"
        app.env.update({"TRAY_RELAY_STATE": str(state_file), "TRAY_RELAY_RECORD": str(record),
                        "FAKE_RELAY_SESSION_SECRET": secret, "http_proxy": dead_proxy, "HTTP_PROXY": dead_proxy,
                        "all_proxy": dead_proxy, "ALL_PROXY": dead_proxy})
        for name in ("no_proxy", "NO_PROXY"):
            app.env.pop(name, None)
        opened = install_url_recorder(app)
        app.start()

        registered = wait_until(desktop.items, what="the tray icon to register with the watcher")
        tray = TrayItem(registered[0]["sender"], registered[0]["path"])
        self.assertEqual(tray.prop("Title"), "Velmor")

        # After READY, before any report: the defaults of a fresh relay, every
        # entry of the menu. In the test's own network namespace only loopback
        # is up: no address of this machine, no hardware address.
        tray.wait_for("Status: Running on port 3847")
        if os.environ.get("VELMOR_IN_NETNS") == "1":
            address, wake_on_lan = "127.0.0.1", "Wake-on-LAN: 127.0.0.1"
        else:
            labels = tray.labels_deep()
            address = next(label for label in labels if label.startswith("Network: "))[len("Network: "):-len(":3847")]
            wake_on_lan = next(label for label in labels if label.startswith("Wake-on-LAN: "))
        expected_menu = fresh_relay_menu(address, wake_on_lan)
        try:
            wait_until(lambda: menu_rows(tray.layout()) == expected_menu, timeout=10, what="the fresh menu")
        except AssertionError:
            self.assertEqual(menu_rows(tray.layout()), expected_menu)
        self.assertEqual(tray.icon_bytes(), (RESOURCES / "tray-idle-light.png").read_bytes())

        # The network address goes to the clipboard; the browser items open
        # the relay's pages and View Logs the log folder with the desktop's
        # handlers.
        tray.click(f"Network: {address}:3847")
        wait_until(lambda: read_clipboard() == f"http://{address}:3847", what="the http address on the clipboard")
        tray.click("Open in Browser (HTTP)")
        wait_until(lambda: "http://localhost:3847" in opened_uris(opened), what="the http page opened")
        tray.click("View Logs")
        wait_until(lambda: any(as_path(u) == str(app.log_dir) for u in opened_uris(opened)),
                   what=f"the log folder opened; opened: {opened_uris(opened)}")

        # HTTPS on, on a port of its own: the address and the page take it.
        write_state(state_file, status={"httpsEnabled": True, "httpsPort": 4443})
        for label in ("Status: Running on port 3847 (HTTPS: 4443)", f"Network: {address}:4443 (HTTPS)",
                      "Certificate: Unknown..."):
            tray.wait_for(label)
        self.assertTrue(tray.find("Open in Browser (HTTPS)")["props"].get("enabled", True))
        tray.click(f"Network: {address}:4443 (HTTPS)")
        wait_until(lambda: read_clipboard() == f"https://{address}:4443", what="the https address on the clipboard")
        tray.click("Open in Browser (HTTPS)")
        wait_until(lambda: "https://localhost:4443" in opened_uris(opened), what="the https page opened")
        self.assertEqual(len(opened_uris(opened)), 3, opened_uris(opened))
        write_state(state_file)
        tray.wait_for("Status: Running on port 3847")

        # STATUS and SYNC_STATUS (asked every 2 s) and the HTTP poll (every 3 s).
        write_state(state_file,
                    status={"extensionConnected": True, "clientCount": 2},
                    sync={"extensionBuild": "1.4.2", "threadsCount": 12, "skillsCount": 3, "hasSettings": True},
                    browsers={"browsers": [{"id": "b1", "type": "chrome", "name": "Chrome", "isActive": True,
                                            "tabCount": 2}], "activeBrowserId": "b1", "count": 1},
                    storage={"threads": {"activeCount": 4}, "total": {"sizeBytes": 1536}},
                    session={"authenticated": True, "tier": "pro"})
        for label in ("Extension: Connected", "Clients: 2", "Sync: 1.4.2 [12t/3s/cfg]", "Mode: Server + Relay",
                      "Storage: 1.5 KB (4 threads, 0 attachments, 0 skills)", "Browsers: 1 connected",
                      "Chrome (2 tabs)"):
            tray.wait_for(label)
        # The poll never sends the session's authentication.
        polled = [e for e in record_entries(record, "http") if e["path"].startswith("/api/browsers")]
        self.assertTrue(polled)
        self.assertTrue(all("x-relay-auth" not in e["headers"] for e in polled))
        wait_until(lambda: tray.icon_bytes() == (RESOURCES / "tray-connected-light.png").read_bytes(),
                   what="the connected image")

        # The desktop switches to a dark scheme: the white image follows.
        desktop.set_dark(True)
        wait_until(lambda: tray.icon_bytes() == (RESOURCES / "tray-connected-dark.png").read_bytes(), timeout=15,
                   what="the dark connected image")

        # Show/Hide Sidebar toggles the panel and the item's label.
        window = wait_until(lambda: find_window(app.proc.pid, "Velmor"), what="the side panel")
        tray.click("Hide Sidebar")
        wait_until(lambda: not is_mapped(window), what="the panel to hide")
        tray.click("Show Sidebar")
        wait_until(lambda: is_mapped(window), what="the panel to show again")
        tray.wait_for("Hide Sidebar")

        # A second launch shows the hidden panel, and the menu follows.
        tray.click("Hide Sidebar")
        tray.wait_for("Show Sidebar")
        self.assertEqual(launch_again(app), 0)
        wait_until(lambda: is_mapped(window), what="the panel shown by the second launch")
        tray.wait_for("Hide Sidebar")

        # Copy Debug Log: the relay's report, authenticated, without the secret.
        tray.click("Copy Debug Log")
        app.wait_for_log(r"Copied debug log to clipboard")
        report = wait_until(lambda: read_clipboard() or None, what="the report on the clipboard")
        self.assertTrue(report.startswith("=== Velmor Unified Debug Log ==="), report[:200])
        self.assertIn("session opened with secret [redacted]", report)
        self.assertNotIn(secret, report)
        # (The relay's own side-panel page asks too, with the secret itself.)
        asked = [e["headers"].get("x-relay-auth", "") for e in record_entries(record, "http")
                 if e["path"] == "/api/debug-logs" and e["headers"].get("x-relay-auth", "").startswith("relayv2_")]
        self.assertEqual(len(asked), 1)
        self.assertRegex(asked[0], r"^relayv2_bmF0aXZlLXNoZWxs:_[0-9a-f]{32}$")

        # The relay refuses: the report falls back to the program's own log,
        # which holds the relay's careless line, and still not the secret.
        write_state(state_file, **dict(json.loads(state_file.read_text()), debugLogsStatus=500))
        tray.click("Copy Debug Log")
        report = wait_until(lambda: (lambda t: t if t.startswith("=== Velmor Debug Log ===") else None)(
            read_clipboard()), what="the fallback report on the clipboard")
        self.assertIn("=== desktop.log ===", report)
        self.assertIn("session opened with secret [redacted]", report)
        self.assertNotIn(secret, report)
        self.assertIn(secret, app.log_text())  # it was there to leak

        # The HTTP poll asks every 3 seconds (counted from the end of a round of
        # requests, so a busy machine stretches the gaps a little).
        def browser_polls():
            return [e["t"] / 1000 for e in record_entries(record, "http") if e["path"] == "/api/browsers"]
        wait_until(lambda: len(browser_polls()) >= 5, timeout=30, what="five rounds of the HTTP poll")
        polls = browser_polls()
        gaps = [b - a for a, b in zip(polls, polls[1:])]
        self.assertGreaterEqual(min(gaps), 2.9, gaps)
        self.assertLess(statistics.median(gaps), 3.8, gaps)

        # Restart Server: STOP to the first relay, a second relay process.
        tray.click("Restart Server")
        wait_until(lambda: len(record_entries(record, "start")) == 2, what="a second relay process")
        self.assertTrue(any('"STOP"' in e["line"] for e in record_entries(record, "stdin")))
        app.wait_for_log(r"Server restarted, driving new event loop")
        tray.wait_for("Status: Running on port 3847")

        # Use the Installed Version: the current publish is condemned and the
        # relay started again.
        tray.click("Use the Installed Version")
        app.wait_for_log(r"WARN velmor_lib: Use the installed version: current publish condemned")
        wait_until(lambda: len(record_entries(record, "start")) == 3, what="a third relay process")
        wait_until(lambda: app.log_text().count("Server restarted, driving new event loop") == 2,
                   what="the third relay's event loop")
        tray.wait_for("Status: Running on port 3847")

        # Quit: STOP to the running relay, and the program ends with status 0.
        stops = sum('"STOP"' in e["line"] for e in record_entries(record, "stdin"))
        tray.click("Quit Velmor")
        self.assertEqual(app.proc.wait(timeout=30), 0)
        self.assertEqual(sum('"STOP"' in e["line"] for e in record_entries(record, "stdin")), stops + 1)

    def test_a_silent_portal_does_not_hold_the_tray(self):
        # The settings portal takes calls and never answers: every rebuild
        # asks it, and the menu and its actions still work.
        app = DesktopApp(relay_script=TRAY_RELAY)
        self.addCleanup(app.close)
        desktop = FakeDesktop(app.root, scheme="silent")
        self.addCleanup(desktop.close)
        app.start()
        registered = wait_until(desktop.items, what="the tray icon to register with the watcher")
        tray = TrayItem(registered[0]["sender"], registered[0]["path"])
        tray.wait_for("Status: Running on port 3847")
        window = wait_until(lambda: find_window(app.proc.pid, "Velmor"), what="the side panel")
        tray.click("Hide Sidebar")
        wait_until(lambda: not is_mapped(window), timeout=10, what="the panel to hide")
        tray.wait_for("Show Sidebar", timeout=10)
        self.assertEqual(tray.icon_bytes(), (RESOURCES / "tray-idle-light.png").read_bytes())
        self.assertEqual(app.stop(), 0)

    def test_icon_registers_when_the_indicator_gets_its_bus_late(self):
        # The watcher is up before the program, and the indicator library's
        # own session bus connection arrives after its watch of the watcher
        # has answered (a busy machine does this now and then): the library
        # alone never registers then. The icon must still reach the panel,
        # once, with its menu.
        shim = os.environ.get("VELMOR_LATE_INDICATOR_BUS", "")
        self.assertTrue(Path(shim).is_file(), f"the late-bus preload is not built: {shim!r}")
        app = DesktopApp(relay_script=TRAY_RELAY)
        self.addCleanup(app.close)
        desktop = FakeDesktop(app.root)
        self.addCleanup(desktop.close)
        app.env["LD_PRELOAD"] = shim
        # A sanitizer runtime insists on coming first among the libraries.
        app.env["ASAN_OPTIONS"] = app.env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        app.start()
        registered = wait_until(desktop.items, what="the tray icon to register with the watcher")
        tray = TrayItem(registered[0]["sender"], registered[0]["path"])
        tray.wait_for("Status: Running on port 3847")
        self.assertEqual(tray.prop("Title"), "Velmor")
        self.assertEqual(tray.icon_bytes(), (RESOURCES / "tray-idle-light.png").read_bytes())
        self.assertEqual({(i["sender"], i["path"]) for i in desktop.items()},
                         {(registered[0]["sender"], registered[0]["path"])})
        self.assertIn("publishing it again", app.log_text())
        self.assertEqual(app.stop(), 0)

    def test_starts_without_a_tray_host(self):
        # No StatusNotifierWatcher on the bus: the icon falls back quietly.
        with DesktopApp() as app:
            app.start()
            app.wait_for_log(r"Sidecar started, listening for events")
            wait_until(lambda: find_window(app.proc.pid, "Velmor"), what="the side panel")
            self.assertIsNone(app.proc.poll())
            self.assertNotIn("failed to build tray icon", app.stderr.read_text(errors="replace"))
            self.assertEqual(app.stop(), 0)


if __name__ == "__main__":
    unittest.main()
