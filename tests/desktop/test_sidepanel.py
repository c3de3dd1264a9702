"""The side panel on a real X display: its pages, the session secret, its
placement and stacking, and closing it.

The program always creates the panel for the relay port 3847 and probes that
port when a relay page finishes loading, so the test relay serves there too.
The display has no window manager: there are no frame insets, the work area is
the whole 1920x1080 screen, and the test itself carries out the _NET_WM_STATE
requests that a window manager would.
"""

import json
import re
import secrets
import unittest

from harness import (DESKTOP_RELAY, DesktopApp, port_is_free, NetWmStateKeeper, SteeredRelay, find_window, is_mapped,
                     net_wm_state, request_close, wait_until, window_geometry)

PORT = 3847
PAGE = f"http://127.0.0.1:{PORT}/sidepanel.html"
START_PAGE = "velmor-app://localhost/index.html"
ABOVE, BELOW = "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_BELOW"


def count(pattern, text):
    return len(re.findall(pattern, text, re.MULTILINE))


class SidepanelTest(unittest.TestCase):
    def setUp(self):
        wait_until(lambda: port_is_free(PORT), timeout=60,
                   what=f"port {PORT} to be free (another program listens there)")

    def start(self, **relay_options):
        app = DesktopApp(relay_script=DESKTOP_RELAY)
        self.addCleanup(app.close)
        relay = SteeredRelay(app, **relay_options)
        return app, relay

    def panel(self, app):
        return wait_until(lambda: find_window(app.proc.pid, "Velmor"), what="the mapped side panel window")

    def assert_geometry(self, window, expected):
        last = []
        def matches():
            last[:] = [window_geometry(window)]
            return last[0] == expected
        try:
            wait_until(matches, timeout=20, what="geometry")
        except AssertionError:
            self.fail(f"window geometry {last[0]}, expected {expected}")

    def assert_state_file(self, app, expected):
        last = []
        def matches():
            try:
                last[:] = [json.loads(app.sidepanel_state_path.read_text())]
            except (FileNotFoundError, ValueError):
                return False
            return last[0] == expected
        try:
            wait_until(matches, timeout=20, what="state file")
        except AssertionError:
            self.fail(f"state file {last[0] if last else None}, expected {expected}")

    def test_start_page_then_relay_page_with_the_secret_and_recovery_from_a_dead_port(self):
        nonce = secrets.token_hex(8)
        # Quotes, backslashes, format and template markers, a tab and Latin-1
        # letters: everything a page can still send back in a request header.
        secret = 'k"' + nonce + "'\\ \\\\n {} %s ${x} </script>\t\u00e9\u00df\u00ff\u00a0end"
        app, relay = self.start(hold=True, secret=secret)
        app.start()
        relay.send({"listen": True})

        # Before READY: the start page, nothing asked of the relay's page.
        created = app.wait_for_log(r"INFO velmor_lib::window: Creating sidepanel window .*")
        self.assertIn(f'url="{START_PAGE}"', created.group(0))
        window = self.panel(app)
        self.assert_geometry(window, (1500, 0, 420, 1080))  # no state file: docked right, 420 wide
        self.assertEqual(net_wm_state(window), {ABOVE})
        # The host polls the relay 2 s after it started: the panel has had time
        # to load something by then.
        wait_until(lambda: '{"type":"GET_STATUS"}' in relay.host_commands(), what="the host's first GET_STATUS")
        self.assertEqual(relay.requests("/sidepanel.html"), [])
        self.assertNotRegex(app.log_text(), r"Sidepanel finished loading|nothing listened")

        # READY for a port where nothing listens: the panel lands on its error page.
        relay.send({"close": True}, {"ready": {}})
        app.wait_for_log(re.escape(
            f"WARN velmor_lib::window: Sidepanel finished loading {PAGE} while nothing listened on "
            f"127.0.0.1:{PORT} — the WebView is on its error page; it will be navigated back on the "
            "sidecar's next READY"))
        self.assertEqual(relay.requests("/sidepanel.html"), [])

        # The next READY, with the relay listening, navigates back once.
        relay.send({"listen": True}, {"ready": {}})
        app.wait_for_log(re.escape(f"INFO velmor_lib::window: Sidepanel's last navigation failed; navigating it to {PAGE}"))
        app.wait_for_log("(?m)" + re.escape(f"INFO velmor_lib::window: Sidepanel finished loading {PAGE}") + "$")
        self.assertEqual(len(relay.requests("/sidepanel.html")), 1)

        # The page hands the secret back in x-relay-auth; Node reads header bytes
        # as Latin-1, the page sent the secret's UTF-8 bytes.
        checks = wait_until(lambda: relay.requests("/api/debug-logs"), what="the page's secret check")
        for request in checks:
            self.assertEqual(request["headers"]["x-relay-auth"].encode("latin-1"), secret.encode("utf-8"))

        # A further READY changes nothing: no navigation. The page polls
        # /api/status every 2 s; two more polls leave time for any reload.
        done = relay.send({"ready": {}})
        relay.wait_done(done)
        app.wait_for_log(r"(?s)(Sidecar event event=Ready.*){3}")
        polls = len(relay.requests("/api/status"))
        wait_until(lambda: len(relay.requests("/api/status")) >= polls + 2, what="two more status polls")
        log = app.log_text()
        self.assertEqual(len(relay.requests("/sidepanel.html")), 1)
        self.assertEqual(count(r"navigating it to", log), 1)
        self.assertEqual(count(re.escape(f"Sidepanel finished loading {PAGE}") + "$", log), 1)
        self.assertTrue(is_mapped(window))

        self.assertEqual(app.stop(), 0)
        self.assertIn("relay_session_secret: Some(SessionSecret(<redacted>))", app.log_text())
        for name, text in (("desktop.log", app.log_text()), ("stdout", app.stdout.read_text(errors="replace")),
                           ("stderr", app.stderr.read_text(errors="replace"))):
            with self.subTest(output=name):
                self.assertNotIn(nonce, text)

    def test_placement_and_stacking_follow_window_control_persist_and_closing_only_hides(self):
        saved = {"mode": "floating", "x": 1850.0, "y": 100.0, "width": 500.0, "height": 600.0,
                 "dockedWidth": 480.0, "alwaysOnTop": False, "alwaysOnBottom": True, "pushEnabled": False}
        app, relay = self.start()
        app.log_dir.mkdir(parents=True)
        app.sidepanel_state_path.write_text(json.dumps(saved, indent=2))
        keeper = NetWmStateKeeper()
        self.addCleanup(keeper.close)
        app.start()

        # Only 70 px of the saved rectangle are on the screen: recentred, size kept.
        app.wait_for_log(re.escape(
            "WARN velmor_lib::window: Sidepanel saved position (1850, 100) is offscreen; recentering to (710, 240)"))
        window = self.panel(app)
        self.assert_geometry(window, (710, 240, 500, 600))
        self.assertEqual(net_wm_state(window), {BELOW})
        # The move is the floating panel's new saved position.
        state = dict(saved, x=710.0, y=240.0)
        self.assert_state_file(app, state)
        # The relay's READY on its live port takes the panel to the relay's page.
        app.wait_for_log("(?m)" + re.escape(f"INFO velmor_lib::window: Sidepanel finished loading {PAGE}") + "$")
        self.assertNotIn("nothing listened", app.log_text())

        def stacking_now():
            keeper.pump()  # what a window manager would do with the panel's requests
            return net_wm_state(window)

        steps = [
            ("dock_left", (0, 0, 480, 1080), {"mode": "dockedLeft"}, {BELOW}),
            ("dock_right", (1440, 0, 480, 1080), {"mode": "dockedRight"}, {BELOW}),
            ("float", (710, 240, 500, 600), {"mode": "floating"}, {BELOW}),
            ("pin_top", (710, 240, 500, 600), {"alwaysOnTop": True, "alwaysOnBottom": False}, {ABOVE}),
            ("hide_below", (710, 240, 500, 600), {"alwaysOnTop": False, "alwaysOnBottom": True}, {BELOW}),
        ]
        for action, geometry, changes, stacking in steps:
            with self.subTest(action=action):
                relay.send({"windowControl": action})
                self.assert_geometry(window, geometry)
                state.update(changes)
                self.assert_state_file(app, state)
                wait_until(lambda: stacking_now() == stacking, timeout=20, what=f"_NET_WM_STATE {stacking}")
        self.assertEqual(app.sidepanel_state_path.read_text(), json.dumps(state, indent=2))

        # Closing hides the panel; the program goes on and can show it again
        # (a reset docks it right with the defaults), on the same page.
        request_close(window)
        wait_until(lambda: not is_mapped(window), what="the panel to be hidden")
        self.assertIsNone(app.proc.poll())
        relay.send({"windowControl": "reset"})
        wait_until(lambda: is_mapped(window), what="the panel to be shown again")
        self.assert_geometry(window, (1500, 0, 420, 1080))
        self.assert_state_file(app, {"mode": "dockedRight", "x": 100.0, "y": 100.0, "width": 420.0, "height": 700.0,
                                     "dockedWidth": 420.0, "alwaysOnTop": True, "alwaysOnBottom": False,
                                     "pushEnabled": False})
        self.assertEqual(len(relay.requests("/sidepanel.html")), 1)
        self.assertEqual(app.stop(), 0)


if __name__ == "__main__":
    unittest.main()
