"""Home Hub's sleep inhibitor and wake detection against a mock systemd-logind.

python3-dbusmock's logind template plays logind on the private system bus
(DBUS_SYSTEM_BUS_ADDRESS, given by the test command): it hands out inhibitor
descriptors, lists them until the descriptor is closed, and emits
PrepareForSleep on request. The Home Hub items are clicked in the tray menu the
way a panel does (see test_tray.py), and the steered relay records every
command it receives.
"""

import json
import os
import re
import subprocess
import sys
import unittest
from pathlib import Path

import dbus
import dbusmock
import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import test_tray as tray_desktop  # noqa: E402  (module import: its TestCase stays out of this file's suite)
from harness import DESKTOP_RELAY, DesktopApp, SteeredRelay, wait_until  # noqa: E402

LOGIN1 = "org.freedesktop.login1"
LOGIN1_PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
INHIBITOR = ("sleep", "velmor", "Home Hub - keeping server available", "block")
LISTENING = r"Power monitor: listening for systemd-logind PrepareForSleep signals"
WAKE_LINE = "Power monitor: system wake detected via PrepareForSleep(false)"


class MockLogind:
    """dbusmock's logind on the system bus; stopped with the test."""

    def __init__(self, test):
        self.proc, self.pid = dbusmock.DBusTestCase.spawn_server_template(
            "logind", {}, stdout=subprocess.DEVNULL, system_bus=True)
        test.addCleanup(self.close)
        bus = dbus.SystemBus(private=True)
        test.addCleanup(bus.close)
        self.obj = bus.get_object(LOGIN1, LOGIN1_PATH)

    def inhibitors(self):
        return [tuple(str(x) for x in entry[:4]) for entry in self.obj.ListInhibitors(dbus_interface=MANAGER)]

    def prepare_for_sleep(self, start):
        self.obj.EmitSignal(MANAGER, "PrepareForSleep", "b", [dbus.Boolean(start)],
                            dbus_interface=dbusmock.MOCK_IFACE)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def forge_prepare_for_sleep(app_pid):
    """PrepareForSleep(false) from a connection that is not logind: broadcast,
    and sent straight to each of the program's own system-bus connections."""
    bus = Gio.DBusConnection.new_for_address_sync(
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    try:
        def daemon(method, args, reply):
            return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                 args, GLib.VariantType(reply), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        targets = []
        for name in daemon("ListNames", None, "(as)"):
            if not name.startswith(":"):
                continue
            try:
                pid = daemon("GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")
            except GLib.Error:
                continue
            if pid == app_pid:
                targets.append(name)
        assert targets, "the program has no system-bus connection to forge a signal to"
        for destination in [None, *targets]:
            bus.emit_signal(destination, LOGIN1_PATH, MANAGER, "PrepareForSleep", GLib.Variant("(b)", (False,)))
        bus.flush_sync(None)
        return targets
    finally:
        bus.close_sync(None)


def dialog_ids(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           capture_output=True, text=True)
    return found.stdout.split()


def press(window, key):
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=10)
    subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True, timeout=10)


def wake_commands(relay):
    return [line for line in relay.host_commands() if json.loads(line).get("type") == "SYSTEM_WAKE"]


class PowerTest(unittest.TestCase):
    def start_app(self, settings=None, extra_env=None):
        app = DesktopApp(relay_script=DESKTOP_RELAY, extra_env=extra_env)
        self.addCleanup(app.close)
        relay = SteeredRelay(app)
        if settings is not None:
            app.log_dir.mkdir(parents=True, exist_ok=True)
            (app.log_dir / "home-hub-settings.json").write_text(json.dumps(settings))
        return app, relay

    def tray_of(self, app):
        desktop = tray_desktop.FakeDesktop(app.root)
        self.addCleanup(desktop.close)
        app.start()
        registered = wait_until(desktop.items, what="the tray icon to register")
        return tray_desktop.TrayItem(registered[0]["sender"], registered[0]["path"])

    def settings(self, app):
        return json.loads((app.log_dir / "home-hub-settings.json").read_text())

    def test_persisted_choice_is_retaken_released_by_switch_off_and_taken_again(self):
        logind = MockLogind(self)
        app, _ = self.start_app({"homeHubEnabled": True, "preventSleep": True})
        tray = self.tray_of(app)

        # Held from start-up, before anyone clicked anything, exactly once.
        wait_until(lambda: logind.inhibitors() == [INHIBITOR], what=f"the inhibitor; have {logind.inhibitors()}")
        toggle = tray.wait_for("Enable Home Hub Mode")
        self.assertEqual(toggle["props"].get("toggle-state"), 1)

        tray.click("Enable Home Hub Mode")  # off: released, the choice kept
        wait_until(lambda: logind.inhibitors() == [], what="the inhibitor to be released")
        self.assertEqual(self.settings(app), {"launchAtLogin": False, "preventSleep": True, "homeHubEnabled": False})
        wait_until(lambda: tray.find("Enable Home Hub Mode")["props"].get("toggle-state") == 0,
                   what="the switch to show off")

        tray.click("Enable Home Hub Mode")  # on again: re-taken without asking
        wait_until(lambda: logind.inhibitors() == [INHIBITOR], what="the inhibitor to be taken again")
        self.assertTrue(self.settings(app)["homeHubEnabled"])
        self.assertFalse((app.home / ".config" / "autostart").exists())

        # The process's end drops it too.
        self.assertEqual(app.stop(), 0)
        wait_until(lambda: logind.inhibitors() == [], what="the inhibitor to go with the process")

    def test_an_edit_made_outside_the_program_shows_at_the_next_menu_rebuild(self):
        app, relay = self.start_app({"homeHubEnabled": False})
        tray = self.tray_of(app)
        app.wait_for_log(r"Sidecar event event=Ready")
        wait_until(lambda: relay.host_commands(), what="the relay to run")
        self.assertEqual(tray.wait_for("Enable Home Hub Mode")["props"].get("toggle-state"), 0)
        (app.log_dir / "home-hub-settings.json").write_text(json.dumps({"homeHubEnabled": True}))
        # The sidebar's item flips with each rebuild of the menu.
        shown = tray.find("Hide Sidebar") is not None
        tray.click("Hide Sidebar" if shown else "Show Sidebar")
        tray.wait_for("Show Sidebar" if shown else "Hide Sidebar")
        wait_until(lambda: tray.find("Enable Home Hub Mode")["props"].get("toggle-state") == 1,
                   what="the switch to show the edited record")
        self.assertEqual(app.stop(), 0)

    def test_prevent_sleep_asks_before_taking_and_releases_without_asking(self):
        logind = MockLogind(self)
        app, _ = self.start_app({"homeHubEnabled": True, "launchAtLogin": True})
        tray = self.tray_of(app)
        wait_until(lambda: tray.find("Prevent System Sleep")["props"].get("enabled", True),
                   what="Prevent System Sleep to be enabled")

        tray.click("Prevent System Sleep")
        dialog = wait_until(lambda: dialog_ids("Prevent System Sleep"), what="the confirmation")[0]
        press(dialog, "Escape")  # closed without an answer: nothing changes
        wait_until(lambda: not dialog_ids("Prevent System Sleep"), what="the confirmation to close")

        tray.click("Prevent System Sleep")
        dialog = wait_until(lambda: dialog_ids("Prevent System Sleep"), what="the confirmation again")[0]
        press(dialog, "Return")  # Enable is the default button
        wait_until(lambda: self.settings(app).get("preventSleep"), what="preventSleep to be saved")
        self.assertEqual(logind.inhibitors(), [INHIBITOR])
        self.assertEqual(self.settings(app), {"launchAtLogin": True, "preventSleep": True, "homeHubEnabled": True})
        wait_until(lambda: tray.find("Prevent System Sleep")["props"].get("toggle-state") == 1,
                   what="the item to show the inhibitor")

        tray.click("Prevent System Sleep")  # off: no dialog
        wait_until(lambda: logind.inhibitors() == [], what="the inhibitor to be released")
        wait_until(lambda: self.settings(app).get("preventSleep") is False, what="preventSleep false")
        self.assertEqual(dialog_ids("Prevent System Sleep"), [])

    def test_only_logind_reports_a_resume_and_each_resume_is_sent_once(self):
        logind = MockLogind(self)
        app, relay = self.start_app()
        app.start()
        app.wait_for_log(LISTENING)
        wait_until(lambda: relay.host_commands(), what="the relay to take commands")
        # No Home Hub: wakes are reported all the same.

        forged_to = forge_prepare_for_sleep(app.proc.pid)
        self.assertTrue(forged_to)
        logind.prepare_for_sleep(True)  # going to sleep: nothing
        logind.prepare_for_sleep(False)
        wait_until(lambda: len(wake_commands(relay)) >= 1, what="SYSTEM_WAKE at the relay")
        logind.prepare_for_sleep(False)
        wait_until(lambda: len(wake_commands(relay)) >= 2, what="the second SYSTEM_WAKE")

        self.assertEqual(app.stop(), 0)
        # Everything the relay got before it stopped: one command per resume.
        self.assertEqual(len(wake_commands(relay)), 2, relay.host_commands())
        self.assertEqual(app.log_text().count(WAKE_LINE), 2, app.log_text())
        self.assertNotIn("failed to parse PrepareForSleep", app.log_text())

    def test_without_logind_start_up_warns_and_runs_on(self):
        # The system bus exists but nobody owns logind's name.
        app, relay = self.start_app({"homeHubEnabled": True, "preventSleep": True})
        app.start()
        app.wait_for_log(r"WARN velmor_lib::power: Failed to re-acquire sleep prevention on startup: "
                         r"Failed to acquire sleep inhibitor: ")
        # The monitor listens anyway: logind may appear later under its name.
        app.wait_for_log(LISTENING)
        wait_until(lambda: relay.host_commands(), what="the relay to run")
        self.assertEqual(app.stop(), 0)

    def test_without_a_system_bus_everything_else_works(self):
        app, relay = self.start_app({"homeHubEnabled": True, "preventSleep": True},
                                    extra_env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/velmor-no-bus"})
        app.start()
        app.wait_for_log(r"WARN velmor_lib::power::linux_impl: Power monitor: failed to connect to system D-Bus: ")
        app.wait_for_log(r"WARN velmor_lib::power: Failed to re-acquire sleep prevention on startup: "
                         r"Failed to connect to system D-Bus: ")
        wait_until(lambda: relay.host_commands(), what="the relay to run")
        self.assertEqual(app.log_text().count("Power monitor:"), 1, app.log_text())
        self.assertEqual(app.stop(), 0)


    def test_a_huge_settings_file_is_neither_read_nor_held(self):
        # 1 GiB, sparse: read whole it would cost as much memory, and the tray
        # would read it again on every menu rebuild.
        app, relay = self.start_app()
        app.log_dir.mkdir(parents=True, exist_ok=True)
        path = app.log_dir / "home-hub-settings.json"
        with open(path, "wb") as out:
            out.truncate(1 << 30)
        tray = self.tray_of(app)
        app.wait_for_log(r"Sidecar event event=Ready")
        wait_until(lambda: relay.host_commands(), what="the relay to run")
        toggle = tray.wait_for("Enable Home Hub Mode")
        self.assertEqual(toggle["props"].get("toggle-state"), 0)
        # By now the start-up's sleep-prevention step, the tray's set-up and
        # READY have each asked for the record.
        status = (Path("/proc") / str(app.proc.pid) / "status").read_text()
        peak_kib = int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1))
        self.assertLess(peak_kib, 700 * 1024, status)
        warning = "WARN velmor_lib::power: Home Hub settings file corrupted, using defaults: 1073741824 bytes, " \
                  "more than the 65536 it can have"
        self.assertEqual(app.log_text().count("Home Hub settings file corrupted"), 1, app.log_text())
        self.assertIn(warning, app.log_text())
        self.assertEqual(path.stat().st_size, 1 << 30)  # left as it is

        # A save replaces it, and the next read sees the saved record.
        tray.click("Enable Home Hub Mode")
        wait_until(lambda: path.stat().st_size < 1000 and self.settings(app)["homeHubEnabled"],
                   what="the settings to be saved")
        wait_until(lambda: tray.find("Enable Home Hub Mode")["props"].get("toggle-state") == 1,
                   what="the switch to show on")
        self.assertEqual(app.log_text().count("Home Hub settings file corrupted"), 1)
        self.assertEqual(app.stop(), 0)


if __name__ == "__main__":
    unittest.main()
