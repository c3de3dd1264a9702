"""The relay process cannot outlive, flood or confuse the host.

A relay that ignores the end of its input dies with a host killed by SIGKILL;
Ctrl-C in a terminal (SIGINT to the whole foreground group) stops the relay
the graceful way; and a relay that writes huge lines and floods its standard
error leaves the host's memory and log files bounded. A termination signal
ends the program within its bound even while the relay's start backs off.
"""

import os
import re
import signal
import time
import unittest
import urllib.request
from pathlib import Path

from harness import DesktopApp, wait_until

ROBUST_RELAY = Path(__file__).resolve().parents[1] / "fixtures" / "robust-relay.cjs"
MiB = 1024 * 1024
LOG_CAP = 50_000_000


def relay_pid(app):
    match = app.wait_for_log(r"Sidecar process started pid=(\d+)")
    return int(match.group(1))


def is_running(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state != "Z"


def memory_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


class RelayLifetimeTest(unittest.TestCase):
    def test_relay_that_ignores_end_of_input_dies_with_a_killed_host(self):
        with DesktopApp(relay_script=ROBUST_RELAY,
                        relay_env={"ROBUST_RELAY_SCENARIO": "ignore-eof", "FAKE_RELAY_NO_HTTP": "0"}) as app:
            app.start()
            pid = relay_pid(app)
            app.wait_for_log(r"Sidecar event event=Ready")
            self.assertTrue(is_running(pid))
            app.proc.kill()
            app.proc.wait(timeout=10)
            wait_until(lambda: not is_running(pid), timeout=2.0, interval=0.05, what="the relay to end with its host")

        # The port is free again: a new start's relay serves its page on it.
        with DesktopApp(relay_env={"FAKE_RELAY_NO_HTTP": "0"}) as app:
            app.start()
            app.wait_for_log(r"Sidecar event event=Ready \{ port: 3847")
            with urllib.request.urlopen("http://127.0.0.1:3847/", timeout=10) as reply:
                self.assertEqual(reply.status, 200)
                self.assertIn("text/html", reply.headers.get("Content-Type", ""))
            self.assertEqual(app.stop(), 0)

    def test_ctrl_c_to_the_foreground_group_stops_the_relay_with_stop(self):
        with DesktopApp() as app:
            app.start(new_session=True)  # the display and buses stay outside its group
            pid = relay_pid(app)
            app.wait_for_log(r"Sidecar event event=Ready")
            self.assertNotEqual(os.getpgid(pid), os.getpgid(app.proc.pid))
            os.killpg(app.proc.pid, signal.SIGINT)
            self.assertEqual(app.proc.wait(timeout=20), 0)
            log = app.log_text()
            self.assertIn('Sidecar exited gracefully status="exit status: 0"', log)
            self.assertNotIn(" ERROR ", log)
            for trouble in ("unexpectedly", "Retrying", "restarted"):
                self.assertNotIn(trouble, log)
            self.assertFalse(is_running(pid))


    def test_ctrl_c_at_any_moment_of_the_start_ends_the_program_cleanly(self):
        # The web engine launches its helper processes in the same group; a
        # helper that a Ctrl-C kills mid-launch made the engine abort the
        # whole program. Each moment is a fresh start.
        moments = [
            r"INFO velmor_lib: AppImage velmor:// scheme registration",  # set-up hook, before any window
            r"Creating sidepanel window",
            r"Sidecar process started",  # the engine is launching its helpers now
            r"Sidecar event event=Ready",
            r"Sidepanel finished loading",
        ]
        for moment in moments:
            with self.subTest(moment=moment), DesktopApp(relay_env={"FAKE_RELAY_NO_HTTP": "0"}) as app:
                app.start(new_session=True)
                app.wait_for_log(moment)
                os.killpg(app.proc.pid, signal.SIGINT)
                self.assertEqual(app.proc.wait(timeout=20), 0, app.stderr.read_text(errors="replace"))
                log = app.log_text()
                self.assertNotIn(" ERROR ", log)
                self.assertNotIn("unexpectedly", log)
                match = re.search(r"Sidecar process started pid=(\d+)", log)
                if match:
                    wait_until(lambda: not is_running(int(match.group(1))), timeout=10, what="the relay's end")


class ExitBoundTest(unittest.TestCase):
    def test_a_signal_ends_the_program_while_the_relay_start_backs_off(self):
        # The relay's data directory cannot be made, so every start fails and
        # the supervision loop backs off holding the relay manager (for 16 s
        # after the fourth failure); the stop that a signal asks for waits
        # for it. The program still ends within its 10 s bound on the end.
        with DesktopApp() as app:
            app.log_dir.mkdir(parents=True)
            (app.log_dir / "relay-data").write_text("a file where the directory belongs")
            app.start()
            app.wait_for_log(r"Retrying sidecar start delay=16s", timeout=90)
            signalled = time.monotonic()
            app.proc.send_signal(signal.SIGTERM)
            status = app.proc.wait(timeout=60)
            waited = time.monotonic() - signalled
            self.assertEqual(status, 1)
            self.assertEqual(app.stderr.read_bytes().splitlines()[-1],
                             b"Velmor Desktop did not end within 10 seconds of the request to end; ending now.")
            self.assertGreaterEqual(waited, 9.5)
            self.assertLess(waited, 15.0)
            self.assertIn("WARN velmor_lib: Ending; the program ends within 10 seconds", app.log_text())


class RelayFloodTest(unittest.TestCase):
    def test_huge_lines_and_a_stderr_flood_leave_memory_and_logs_bounded(self):
        with DesktopApp(relay_script=ROBUST_RELAY,
                        # 160 MiB of standard error rotate the log three times;
                        # a full gigabyte only makes the test slower.
                        relay_env={"ROBUST_RELAY_SCENARIO": "flood", "ROBUST_RELAY_STDERR_BYTES": str(160 * MiB)},
                        extra_env={"VELMOR_LOG": "velmor=trace,sidecar=debug"}) as app:
            go = app.root / "go"
            app.env["ROBUST_RELAY_GO"] = str(go)
            app.start()
            app.wait_for_log(r"Sidecar event event=Ready")
            host = app.proc.pid
            peak_before = memory_kib(host, "VmHWM")
            resident_before = memory_kib(host, "VmRSS")
            go.touch()

            def flood_done():
                text = "\n".join(p.read_text(errors="replace") for p in app.log_dir.glob("desktop.log*"))
                return "client_count: 104" in text and "flood done" in text
            wait_until(flood_done, timeout=180, interval=0.5, what="the end of the flood")

            logs = sorted(app.log_dir.glob("desktop.log*"))
            text = "\n".join(p.read_text(errors="replace") for p in logs)
            # The line just under the limit and the STATUS lines after the
            # dropped ones arrive; the one just over it does not.
            for count in (101, 103, 104):
                self.assertIn(f"client_count: {count},", text)
            self.assertNotIn("client_count: 102,", text)
            limit = 64 * MiB
            for length in (limit + 1, 200 * MiB):
                self.assertEqual(
                    len(re.findall(rf" WARN velmor_lib::sidecar: Dropped a {length} byte line from the sidecar's "
                                   rf"standard output: longer than the {limit} byte limit", text)), 1, length)

            # A line just under the limit is held a few times over while it
            # is read, parsed and applied; nothing grows with the 200 MiB line
            # or the flood, and the room is given back afterwards.
            # Under AddressSanitizer freed blocks sit in its quarantine and
            # every block carries red zones, so memory figures say nothing
            # there; the release build checks them.
            with open(f"/proc/{host}/maps") as maps:
                sanitized = "libasan" in maps.read()
            if not sanitized:
                peak_growth = memory_kib(host, "VmHWM") - peak_before
                self.assertLess(peak_growth, 6 * limit // 1024, "peak memory grew by KiB")
                self.assertLess(memory_kib(host, "VmRSS") - resident_before, 96 * 1024, "memory was not given back")

            self.assertGreater(len(logs), 2, "the flood should have rotated the log")
            for path in logs:
                self.assertLessEqual(path.stat().st_size, LOG_CAP + 64 * 1024, path)

            started = time.monotonic()
            self.assertEqual(app.stop(signal.SIGTERM, timeout=10), 0)
            # The relay gets 3 s to stop; a sanitized build is slower at all else.
            self.assertLess(time.monotonic() - started, 8.0 if sanitized else 4.0)


if __name__ == "__main__":
    unittest.main()
