"""A burst of window-control actions from the relay leaves the main thread
answering: 50,000 WINDOW_CONTROL events arrive back to back while the test
pings the side panel's window the way a window manager does, and every ping
must come back within a second. Afterwards the panel's placement and the
state file are those of the last actions, and hiding and showing the panel
again keeps its size exactly. Along the way the relay page is reported
finished loading exactly once.
"""

import itertools
import json
import re
import subprocess
import time
import unittest

from harness import (BINARY, SOURCE_DIR, DesktopApp, WindowPinger, find_window, is_mapped, request_close,
                     wait_until, window_geometry)

CALM_RELAY = SOURCE_DIR / "tests" / "fixtures" / "calm-relay.cjs"
BURST = 50_000
CYCLE = ["pin_top", "float", "dock_left", "push_toggle", "hide_below", "dock_right"]


def expected_state(actions, start):
    state = dict(start)
    for action in actions:
        if action == "float":
            state["mode"] = "floating"
        elif action == "dock_left":
            state["mode"] = "dockedLeft"
        elif action == "dock_right":
            state["mode"] = "dockedRight"
        elif action == "pin_top":
            state.update(alwaysOnTop=True, alwaysOnBottom=False)
        elif action == "hide_below":
            state.update(alwaysOnTop=False, alwaysOnBottom=True)
        elif action == "push_toggle":
            state["pushEnabled"] = not state["pushEnabled"]
    return state


class CalmMainThreadTest(unittest.TestCase):
    def test_a_burst_of_window_control_keeps_the_main_loop_answering(self):
        saved = {"mode": "floating", "x": 300.0, "y": 200.0, "width": 500.0, "height": 600.0,
                 "dockedWidth": 450.0, "alwaysOnTop": True, "alwaysOnBottom": False, "pushEnabled": False}
        app = DesktopApp(relay_script=CALM_RELAY)
        self.addCleanup(app.close)
        burst_file = app.root / "burst.json"
        app.env["CALM_RELAY_BURST"] = str(burst_file)
        app.log_dir.mkdir(parents=True)
        app.sidepanel_state_path.write_text(json.dumps(saved, indent=2))
        app.start()
        window = wait_until(lambda: find_window(app.proc.pid, "Velmor"), what="the side panel window")
        wait_until(lambda: window_geometry(window) == (300, 200, 500, 600), what="the saved floating rectangle")

        actions = list(itertools.islice(itertools.cycle(CYCLE), BURST))
        self.assertEqual(actions[-2:], ["pin_top", "float"])  # it ends floating and on top
        expected = expected_state(actions, saved)

        # A second is the bound on an ordinary build. AddressSanitizer makes
        # every allocation several times dearer, so a sanitized build gets
        # more room: it checks memory errors here, not speed.
        with open(f"/proc/{app.proc.pid}/maps") as maps:
            bound = 4.0 if "libasan" in maps.read() else 1.0
        pinger = WindowPinger(window)
        self.addCleanup(pinger.close)
        self.assertLess(pinger.ping(timeout=5), bound, "the main loop is slow before the burst")

        burst_file.write_text(json.dumps({"actions": actions}))
        slowest = 0.0
        pings = 0
        deadline = time.monotonic() + 300
        while "burst-end" not in app.log_text():
            self.assertLess(time.monotonic(), deadline, "the burst did not end")
            self.assertIsNone(app.proc.poll(), "the program ended")
            delay = pinger.ping(timeout=5)
            pings += 1
            slowest = max(slowest, delay)
            self.assertLess(delay, bound, f"ping {pings} took {delay:.2f} s")
            time.sleep(0.05)
        self.assertGreater(pings, 0)

        # The file and the window end up where the last actions put them.
        def state_now():
            try:
                return json.loads(app.sidepanel_state_path.read_text())
            except (FileNotFoundError, ValueError):
                return None
        try:
            wait_until(lambda: state_now() == expected, 60, what="the state file")
        except AssertionError:
            self.fail(f"state file {state_now()}, expected {expected}")
        wait_until(lambda: window_geometry(window) == (300, 200, 500, 600), 30, what="the floating rectangle")
        self.assertLess(pinger.ping(timeout=5), 1.0)

        # Hidden and shown again (a second launch shows it), the panel keeps
        # its size and the file its values, again and again.
        for _ in range(3):
            request_close(window)
            wait_until(lambda: not is_mapped(window), what="the panel to hide")
            subprocess.run([BINARY], cwd=app.workdir, env=app.env, timeout=60, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_until(lambda: is_mapped(window), what="the panel to show again")
            wait_until(lambda: window_geometry(window) == (300, 200, 500, 600), 30, what="the same rectangle")
            self.assertEqual(state_now(), expected)
        self.assertEqual(len(re.findall("ignoring unknown window control action: burst-end", app.log_text())), 1)
        # The relay page finished loading once, and no load was reported
        # finished without a URL; hiding and showing loads nothing.
        log = app.log_text()
        self.assertEqual(len(re.findall(r"(?m)Sidepanel finished loading http://127\.0\.0\.1:3847/sidepanel\.html$",
                                        log)), 1)
        self.assertNotRegex(log, r"(?m)Sidepanel finished loading\s*$")
        self.assertEqual(app.stop(), 0)


if __name__ == "__main__":
    unittest.main()
