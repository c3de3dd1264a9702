"""A relay that stops reading its standard input holds the program up once, and
only for the send wait.

The relay stops reading and asks for the tab list a thousand times, then asks
for a window control. The replies fill the pipe; the next one waits the send
wait (10 s) for room, and from then on every reply fails at once, with one
ERROR for the whole burst, so the window control is applied about 10 s after
it was asked for, and later events are handled as they arrive. When the relay
reads again, the count of failures left out of the log is given once, and
replies reach it again. A termination signal while it does not read ends the
program within the relay stop's own 3 s, with status 0.
"""

import re
import signal
import time
import unittest

from harness import DESKTOP_RELAY, DesktopApp, SteeredRelay, find_window, scaled, wait_until, window_geometry

SEND_WAIT = 10.0
STOP_TIMEOUT = 3.0
EXIT_BOUND_LINE = b"did not end within 10 seconds"
REFUSED = ("ERROR velmor_lib: Failed to send a built-in browser reply to the sidecar: "
           "sidecar is not reading its commands")
LEFT_OUT = re.compile(r"WARN velmor_lib::sidecar: Left out (\d+) more failed sends to the sidecar "
                      r"while it was not reading")
DOCKED_RIGHT = (1500, 0, 420, 1080)
FLOATING = (100, 100, 420, 700)
DOCKED_LEFT = (0, 0, 420, 1080)


def tab_requests(prefix, count):
    return [{"emit": {"type": "BROWSER_GET_TABS", "requestId": f"{prefix}{i}"}} for i in range(count)]


class RelayNotReadingTest(unittest.TestCase):
    def test_a_relay_that_stops_reading_holds_the_program_once_and_a_signal_ends_it_cleanly(self):
        app = DesktopApp(relay_script=DESKTOP_RELAY)
        self.addCleanup(app.close)
        relay = SteeredRelay(app)
        app.start()
        window = wait_until(lambda: find_window(app.proc.pid, "Velmor"), 60, what="the side panel window")
        app.wait_for_log(r"Sidecar event event=Ready", timeout=60)
        wait_until(lambda: window_geometry(window) == DOCKED_RIGHT, what="the docked panel")

        def refused():
            return app.log_text().count(REFUSED)

        def answered():
            return [r["requestId"] for r in relay.host_replies() if "requestId" in r]

        # A thousand replies do not fit: one of them waits the send wait, the
        # rest fail at once, and the window control comes right after.
        relay.send({"stdin": "pause"}, *tab_requests("a", 1000), {"windowControl": "float"})
        asked = time.monotonic()
        applied = None
        while applied is None and time.monotonic() - asked < SEND_WAIT + scaled(5.0):
            if window_geometry(window) == FLOATING:
                applied = time.monotonic() - asked
            time.sleep(0.05)
        self.assertIsNotNone(applied, "the window control waited behind the replies")
        print(f"\nwindow control applied {applied:.2f} s after it was asked for")
        self.assertGreaterEqual(applied, SEND_WAIT - 0.5)
        self.assertEqual(refused(), 1)

        # Still not reading: more replies fail at once, without a wait and
        # without another ERROR, and the next window control follows at once.
        relay.send(*tab_requests("b", 100), {"windowControl": "dock_left"})
        asked = time.monotonic()
        wait_until(lambda: window_geometry(window) == DOCKED_LEFT, 30, interval=0.05, what="the panel docked left")
        self.assertLess(time.monotonic() - asked, SEND_WAIT / 2)
        self.assertEqual(refused(), 1)
        self.assertIsNone(LEFT_OUT.search(app.log_text()))

        # Reading again: what was queued arrives, the count of the failures
        # left out of the log is given once, and replies go through again.
        relay.send({"stdin": "resume"})
        left_out = int(app.wait_for_log(LEFT_OUT.pattern).group(1))
        relay.send(*tab_requests("c", 1))
        wait_until(lambda: "c0" in answered(), 30, what="a reply after the relay reads again")
        delivered = [i for i in answered() if i[0] in "ab"]
        self.assertEqual(len(delivered), len(set(delivered)))
        self.assertGreater(len(delivered), 0)
        self.assertEqual(left_out, 1100 - len(delivered) - 1, "every failure but the logged one is counted")
        self.assertEqual(len(LEFT_OUT.findall(app.log_text())), 1)
        self.assertEqual(refused(), 1)

        # It stops reading again; a signal comes while the program may still
        # be waiting for room. The relay gets its 3 s and is then killed.
        relay.send({"stdin": "pause"}, *tab_requests("d", 1000))

        def handled_d():
            return app.log_text().count('request_id: "d')

        last, since = handled_d(), time.monotonic()
        while time.monotonic() - since < 1.0 and refused() < 2:
            time.sleep(0.1)
            now = handled_d()
            if now != last or now == 0:
                last, since = now, time.monotonic()
        signalled = time.monotonic()
        app.proc.send_signal(signal.SIGTERM)
        status = app.proc.wait(timeout=30)
        ended = time.monotonic() - signalled
        print(f"SIGTERM ended the program with status {status} after {ended:.2f} s")
        self.assertEqual(status, 0)
        self.assertNotIn(EXIT_BOUND_LINE, app.stderr.read_bytes())
        self.assertLess(ended, STOP_TIMEOUT + 3.0)
        self.assertIn("Sidecar did not exit within timeout, killing", app.log_text())


if __name__ == "__main__":
    unittest.main()
