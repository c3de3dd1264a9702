"""Text from the relay reaches desktop.log clipped, however long the relay
makes it: a WINDOW_CONTROL whose action is megabytes of text, a NOTIFY_USER
with a megabyte title and thread, a BROWSER_CLOSE_TAB with a megabyte tab and
request id are refused for their fields' bounds in one short line each, and
a URL within its bound but far longer than a log line is clipped where the
refused tab is logged. The log grows by a few lines of bounded length, each
clipped text says how much of it was left out, and the program goes on
taking the relay's next commands.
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
        # Within the URL's bound (2 MiB), far past a log line's clip.
        url = "flood-url-" + "u" * ((1 << 20) - len("flood-url-"))
        relay.send(
            {"windowControl": action},
            {"emit": {"type": "NOTIFY_USER", "title": huge_text("flood-title-"), "body": "body",
                      "threadId": huge_text("flood-thread-")}},
            {"emit": {"type": "BROWSER_CLOSE_TAB", "requestId": huge_text("flood-request-"),
                      "tabId": huge_text("flood-tab-")}},
            {"emit": {"type": "BROWSER_CLOSE_TAB", "requestId": "close", "tabId": huge_text("flood-tab-")}},
            {"emit": {"type": "BROWSER_CREATE_TAB", "requestId": "create", "url": url, "active": True,
                      "incognito": False}},
            # Still taken after the flood: a real action and a marker line.
            {"windowControl": "dock_left"},
            {"windowControl": "after-the-flood"},
        )
        app.wait_for_log(r"(?m)ignoring unknown window control action: after-the-flood$", timeout=60)
        self.assertIsNone(app.proc.poll(), "the program ended")

        with open(app.log_path, "rb") as log:
            log.seek(before)
            grown = log.read()
        self.assertLess(len(grown), GROWTH_BOUND, f"the log grew by {len(grown)} bytes")
        lines = grown.decode("utf-8").split("\n")
        longest = max(lines, key=len)
        self.assertLess(len(longest.encode()), LINE_BOUND, longest[:300])

        # Each megabyte field is refused for its bound in one line that names
        # the field, not its text.
        for refusal in ("Refused a WINDOW_CONTROL event from the sidecar: field `action` is longer than 1 KiB",
                        "Refused a NOTIFY_USER event from the sidecar: field `title` is longer than 4 KiB",
                        "Failed to parse IPC event: field `requestId` is longer than 1 KiB",
                        "Refused a BROWSER_CLOSE_TAB event from the sidecar: field `tabId` is longer than 64 bytes"):
            self.assertEqual(sum(refusal in line for line in lines), 1, refusal)
        self.assertFalse(any("ignoring unknown window control action: flood-action-" in line for line in lines))

        # The URL is cut at the clip, with the length of the rest said.
        refused = [line for line in lines if "Refused to open a built-in browser tab: " in line]
        self.assertEqual(len(refused), 1, [line[:200] for line in refused])
        self.assertRegex(refused[0], re.escape(url[:CLIP - 200]) + r"u* \u2026 \[(\d+) more bytes\]$")

        # No line carries the relay's text unclipped.
        for needle in ("flood-action-", "flood-title-", "flood-thread-", "flood-tab-", "flood-request-", "flood-url-"):
            for line in (line for line in lines if needle in line):
                self.assertIn(" more bytes]", line, f"{needle}: {line[:200]}")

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
