"""Dialogs the relay's failures and the start options raise, as real windows."""

import json
import subprocess
import unittest

from harness import DesktopApp, wait_until


def dialog_ids(title):
    """Visible dialog windows with exactly this title (the side panel, a normal
    window, is titled "Velmor" too)."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           capture_output=True, text=True)
    dialogs = []
    for window in found.stdout.split():
        kind = subprocess.run(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"], capture_output=True, text=True)
        if "_NET_WM_WINDOW_TYPE_DIALOG" in kind.stdout:
            dialogs.append(window)
    return dialogs


class DialogTest(unittest.TestCase):
    def test_relay_error_shows_one_server_error_dialog_per_cooldown(self):
        events = [{"type": "ERROR", "error": "disk full"}, {"type": "ERROR", "error": "second failure"}]
        with DesktopApp(relay_env={"FAKE_RELAY_SCENARIO": "scripted",
                                   "FAKE_RELAY_EVENTS": json.dumps(events)}) as app:
            app.start()
            app.wait_for_log(r"Suppressing server-error dialog \(one per cooldown window\): second failure")
            dialogs = wait_until(lambda: dialog_ids("Velmor Server Error"), what="the server-error dialog")
            self.assertEqual(len(dialogs), 1)
            self.assertEqual(app.stop(), 0)

    def test_use_installed_version_at_start_shows_its_dialog_before_the_config_line(self):
        with DesktopApp(args=["--use-installed-version"]) as app:
            app.start()
            app.wait_for_log(r"Resolved sidecar config")
            log = app.log_text()
            warn = log.index("WARN velmor_lib: Launched with --use-installed-version: current publish condemned "
                             "choice=InstalledVersionChoice { sidecar: None, ui: None }")
            self.assertLess(warn, log.index("Resolved sidecar config"))
            wait_until(lambda: dialog_ids("Velmor"), what="the installed-version dialog")
            self.assertEqual(app.stop(), 0)

    def test_without_the_option_no_installed_version_step(self):
        with DesktopApp() as app:
            app.start()
            app.wait_for_log(r"Sidecar event event=Ready")
            self.assertNotIn("--use-installed-version", app.log_text())
            self.assertEqual(dialog_ids("Velmor"), [])
            self.assertEqual(app.stop(), 0)


if __name__ == "__main__":
    unittest.main()
