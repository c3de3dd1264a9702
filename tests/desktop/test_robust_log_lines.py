"""Text from the relay reaches desktop.log clipped, however long the relay
makes it: a WINDOW_CONTROL whose action is megabytes of text, a NOTIFY_USER
with a megabyte title and thread, a BROWSER_CLOSE_TAB with a megabyte tab and
request id. The log grows by a few lines of bounded length, each clipped text
says how much of it was left out, and the program goes on taking the relay's
next commands.
"""

import json
import re
import unittest

from harness import DESKTOP_RELAY, DesktopApp, SteeredRelay, wait_until

# Long enough that one unclipped copy outweighs everything the test allows
# the log to grow by; short enough to cross the pipe in a moment.
HUGE = 4 << 20
CLIP = 8192
# What the log may grow by: a dozen lines of one clipped text or two each.
GROWTH_BOUND = 256 << 10
LINE_BOUND = 3 * CLIP


def huge_text(prefix):
    return prefix + "x" * (HUGE - len(prefix))


class RelayTextInLogLinesTest(unittest.TestCase):
    def test_huge_relay_texts_are_clipped_in_the_log_and_the_program_carries_on(self):
        app = DesktopApp(relay_script=DESKTOP_RELAY)
        self.addCleanup(app.close)
        relay = SteeredRelay(app)
        app.start()
        app.wait_for_log(r"Sidecar event event=Ready")
        app.wait_for_log(r"Sidepanel window created")
        before = app.log_path.stat().st_size

        action = huge_text("flood-action-")
        relay.send(
            {"windowControl": action},
            {"emit": {"type": "NOTIFY_USER", "title": huge_text("flood-title-"), "body": "body",
                      "threadId": huge_text("flood-thread-")}},
            {"emit": {"type": "BROWSER_CLOSE_TAB", "requestId": huge_text("flood-request-"),
                      "tabId": huge_text("flood-tab-")}},
            # Still taken after the flood: a real action and a marker line.
            {"windowControl": "dock_left"},
            {"windowControl": "after-the-flood"},
        )
        app.wait_for_log(r"ignoring unknown window control action: after-the-flood$", timeout=60)
        wait_until(lambda: "Browser tab closed" in app.log_text(), what="the tab close line")
        self.assertIsNone(app.proc.poll(), "the program ended")

        with open(app.log_path, "rb") as log:
            log.seek(before)
            grown = log.read()
        self.assertLess(len(grown), GROWTH_BOUND, f"the log grew by {len(grown)} bytes")
        lines = grown.decode("utf-8").split("\n")
        longest = max(lines, key=len)
        self.assertLess(len(longest.encode()), LINE_BOUND, longest[:300])

        # The action is cut at the clip, with the length of the rest said.
        control = [line for line in lines if "ignoring unknown window control action: flood-action-" in line]
        self.assertEqual(len(control), 1, control[:1])
        self.assertRegex(control[0], r"action: " + re.escape(action[:CLIP]) + r" \u2026 \[(\d+) more bytes\]$")
        self.assertTrue(control[0].endswith(f"[{HUGE - CLIP} more bytes]"), control[0][-60:])

        # The notification's title and thread, the tab's ids: every line that
        # names them names them clipped (the thread only reaches a line once
        # a notification service has shown it).
        for needle in ("flood-title-", "flood-thread-", "flood-tab-", "flood-request-"):
            for line in (line for line in lines if needle in line):
                self.assertIn(" more bytes]", line, f"{needle}: {line[:200]}")
        self.assertTrue(any("notifications: " in line and "flood-title-" in line for line in lines))
        self.assertTrue(any("Browser tab closed" in line and "flood-tab-" in line for line in lines))

        # The relay's next commands were carried out.
        def mode():
            try:
                return json.loads(app.sidepanel_state_path.read_text()).get("mode")
            except (FileNotFoundError, ValueError):
                return None
        wait_until(lambda: mode() == "dockedLeft", what="the panel docked left")
        self.assertEqual(app.stop(), 0)


if __name__ == "__main__":
    unittest.main()
