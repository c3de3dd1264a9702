import re
import signal
import subprocess
import time
import unittest

from harness import DesktopApp, wait_until


START_PAGE = "velmor-app://localhost/index.html"
RELAY_PAGE = "http://127.0.0.1:3847/sidepanel.html"


def log_position(text, pattern):
    found = re.search(pattern, text, re.MULTILINE)
    assert found, f"{pattern!r} not in the log:\n{text}"
    return found.start()


class StartupTest(unittest.TestCase):
    def test_writes_marker_and_log_then_exits_cleanly_on_signals(self):
        # The fake relay reports READY as soon as it runs.
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name), DesktopApp() as app:
                app.start()
                app.wait_for_log(r"INFO velmor_lib: Resolved sidecar config")
                app.wait_for_log(r"INFO velmor_lib: Sidecar event event=Ready")
                marker = (app.log_dir / "debug-started.txt").read_text()
                self.assertEqual(marker, f'Log dir: "{app.log_dir}"\n')

                # The panel is made on its starting page before the relay is
                # spawned, so the READY finds it and takes it to the relay's page
                # (where this relay serves nothing: the panel's error page).
                app.wait_for_log(r"Sidepanel finished loading " + re.escape(RELAY_PAGE))
                log = app.log_text()
                created = re.search(r"INFO velmor_lib::window: Creating sidepanel window .*", log).group(0)
                self.assertIn(f'url="{START_PAGE}"', created)
                self.assertLess(log_position(log, r"INFO velmor_lib::window: Sidepanel window created"),
                                log_position(log, r"INFO velmor_lib::sidecar: Spawning (packaged sidecar|sidecar from)"))

                started = time.monotonic()
                self.assertEqual(app.stop(sig), 0)
                self.assertLess(time.monotonic() - started, 15)
                # The relay was asked to stop and ended by itself, not killed.
                self.assertRegex(app.log_text(), r"INFO velmor_lib::sidecar: Sidecar exited gracefully status=")
                self.assertNotIn("Sidecar did not exit within timeout", app.log_text())

    def test_log_directory_that_is_a_file_aborts_before_any_window(self):
        with DesktopApp() as app:
            app.log_dir.parent.mkdir(parents=True, exist_ok=True)
            app.log_dir.write_text("not a directory")
            app.start()
            code = app.proc.wait(timeout=30)
            self.assertNotEqual(code, 0)
            stderr = app.stderr.read_text()
            self.assertTrue(stderr.startswith(f"cannot open {app.log_dir}/desktop.log: "), stderr)

    def test_marker_is_rewritten_with_one_line(self):
        with DesktopApp() as app:
            app.log_dir.mkdir(parents=True)
            (app.log_dir / "debug-started.txt").write_text("old\nlines\n")
            app.start()
            app.wait_for_log(r"Resolved sidecar config")
            self.assertEqual((app.log_dir / "debug-started.txt").read_text().count("\n"), 1)
            self.assertEqual(app.stop(), 0)


if __name__ == "__main__":
    unittest.main()
