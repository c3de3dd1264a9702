"""A relay that pauses its reading holds nothing up and loses nothing.

A Node relay stops reading its standard input whenever its own event loop is
busy. While it does, the host answers its requests as they come: the replies
wait for it in order, in a queue bounded in bytes, and settled script results
wait in their pages while the results' room is held by the answers that wait
for the pipe. Window controls are applied at once, and the main loop answers
_NET_WM_PING throughout. When the relay reads again, every request has its
answer. A termination signal while it does not read, with results in flight,
ends the program with status 0 within the relay stop's 3 s, and the stop the
host asked for logs no ERROR: what it refused is said once, at INFO.
"""

import json
import re
import signal
import time
import unittest

import test_browser_eval_load as load
from harness import (DESKTOP_RELAY, DesktopApp, SteeredRelay, WindowPinger, find_window, port_is_free, scaled,
                     wait_until, window_geometry)

RELAY_PORT = 3847
MIB = 1 << 20
RESULT_SIZE = 24 * MIB
RESULTS = 16
TAB_LISTS = 2000
# The pause is 30 s; what is proved (the bound holds, nothing is held
# up, everything arrives) holds once every request has reached the host, which
# takes a few seconds: the pause lasts that long and then this much more.
PAUSE_AFTER_REQUESTS = 8.0
STOP_TIMEOUT = 3.0
EXIT_BOUND_LINE = b"did not end within 10 seconds"
STOPPING = "INFO velmor_lib::sidecar: The sidecar is being stopped: commands for it are no longer sent"
DOCKED_RIGHT = (1500, 0, 420, 1080)
FLOATING = (100, 100, 420, 700)


QUEUE_BYTES = 32 * MIB
DROPPED = re.compile(r"WARN velmor_lib::sidecar: Dropped (\d+) commands for the sidecar while it was not reading: "
                     r"they did not fit the (\d+) bytes that may wait for it")


def tab_lists(record):
    """The tab lists in the relay's record, whole."""
    out = []
    with open(record, "rb") as f:
        for raw in f:
            if b'"requestId\\":\\"tabs' not in raw[:4096]:
                continue
            line = json.loads(json.loads(raw)["line"])
            if line.get("requestId", "").startswith("tabs"):
                out.append(line)
    return out


def long_title_page(length):
    """A page whose title is `length` characters long, on a port of its own:
    every tab list and navigation report of its tab carries that title."""
    return load.Page(f"<!doctype html><title>{'T' * length}</title><p>long title".encode(), "/long")


class RelayNotReadingTest(unittest.TestCase):
    def setUp(self):
        wait_until(lambda: port_is_free(RELAY_PORT), timeout=60, what=f"port {RELAY_PORT} to be free")
        self.page = load.Page()
        self.addCleanup(self.page.close)
        self.app = DesktopApp(relay_script=DESKTOP_RELAY)
        self.addCleanup(self.app.close)
        self.relay = SteeredRelay(self.app)
        self.app.start()
        self.app.wait_for_log(r"Sidecar event event=Ready", timeout=60)
        self.replies = load.Replies(self.relay.record)
        with open(f"/proc/{self.app.proc.pid}/maps") as maps:
            self.slow = "libasan" in maps.read()

    def ask(self, event, request_id, timeout=60):
        self.relay.send({"emit": {**event, "requestId": request_id}})
        found = wait_until(lambda: self.replies.for_request(request_id), timeout, what=f"the answer to {request_id}")
        return found[0]

    def open_tab(self):
        created = self.ask({"type": "BROWSER_CREATE_TAB", "url": self.page.url, "active": True, "incognito": False},
                           "create")
        tab = created["tabId"]
        wait_until(lambda: any(r.get("type") == "BROWSER_NAVIGATION_EVENT" and r["tabId"] == tab and
                               not r["isLoading"] and r["title"] == "Plain" for r in self.replies.poll()),
                   60, what=f"tab {tab} to load")
        self.assertEqual(self.ask({"type": "BROWSER_EVAL_SCRIPT", "tabId": tab, "script": "'warm'"}, "warm")["result"],
                         json.dumps("warm"))
        return tab

    def requests(self, tab, results, tab_lists):
        commands = [{"emit": {"type": "BROWSER_EVAL_SCRIPT", "requestId": f"eval{i}", "tabId": tab,
                              "script": f"'x'.repeat({RESULT_SIZE})"}} for i in range(results)]
        commands += [{"emit": {"type": "BROWSER_GET_TABS", "requestId": f"tabs{i}"}} for i in range(tab_lists)]
        return commands

    def handled(self, prefix):
        """Requests with ids starting `prefix` that the host's event loop has taken."""
        return self.app.log_text().count(f'request_id: "{prefix}')

    def test_a_paused_relay_holds_nothing_up_and_gets_every_reply_once_it_reads_again(self):
        app = self.app
        panel = wait_until(lambda: find_window(app.proc.pid, "Velmor"), 60, what="the side panel window")
        wait_until(lambda: window_geometry(panel) == DOCKED_RIGHT, what="the docked panel")
        tab = self.open_tab()
        pinger = WindowPinger(panel)
        self.addCleanup(pinger.close)
        bound = 4.0 if self.slow else 1.0
        time.sleep(2)
        baseline = load.rss_mib(app.proc.pid)
        load.reset_peak_rss(app.proc.pid)
        lines_before = len(app.log_text().splitlines())
        replies = load.Replies(self.relay.record, keep_results=False)
        replies.offset = self.replies.offset

        slowest = 0.0

        def ping():
            nonlocal slowest
            delay = pinger.ping(timeout=5)
            slowest = max(slowest, delay)
            self.assertLess(delay, bound, f"a ping took {delay:.2f} s")

        # The relay stops reading, asks for 16 results of 24 MiB and 2,000 tab
        # lists, then for a window control: the event loop answers each
        # request without waiting on the relay, so the control comes at once.
        self.relay.send({"stdin": "pause"}, *self.requests(tab, RESULTS, TAB_LISTS), {"windowControl": "float"})
        paused = time.monotonic()
        while window_geometry(panel) != FLOATING:
            self.assertLess(time.monotonic() - paused, scaled(20), "the window control waited behind the replies")
            ping()
            time.sleep(0.05)
        applied = time.monotonic() - paused
        while self.handled("tabs") < TAB_LISTS or self.handled("eval") < RESULTS:
            self.assertLess(time.monotonic() - paused, scaled(60), "the host did not take every request")
            ping()
            time.sleep(0.1)
        taken = time.monotonic() - paused
        while time.monotonic() - paused < taken + PAUSE_AFTER_REQUESTS:
            ping()
            time.sleep(0.1)
        pause = time.monotonic() - paused
        self.assertEqual([r for r in replies.poll() if r.get("requestId", "").startswith(("eval", "tabs"))], [],
                         "a reply reached a relay that does not read")
        during = load.peak_rss_mib(app.proc.pid) - baseline
        held = load.rss_mib(app.proc.pid) - baseline

        # Reading again: every request has its answer.
        self.relay.send({"stdin": "resume"})
        resumed = time.monotonic()
        wanted = {f"eval{i}" for i in range(RESULTS)} | {f"tabs{i}" for i in range(TAB_LISTS)}
        while True:
            got = [r for r in replies.poll() if r.get("requestId") in wanted]
            if len(got) >= len(wanted):
                break
            self.assertLess(time.monotonic() - resumed, scaled(300), f"{len(got)} of {len(wanted)} answered")
            self.assertIsNone(app.proc.poll(), "the program ended")
            ping()
            time.sleep(0.05)
        delivered = time.monotonic() - resumed
        growth = load.peak_rss_mib(app.proc.pid) - baseline
        gained = app.log_text().splitlines()[lines_before:]
        # The host's own lines: neither the events it was sent (one INFO line
        # each) nor the relay's standard error, nor the minute's update check
        # (this copy is no AppImage: an ERROR and a WARN of its own).
        other = [line for line in gained if "Sidecar event event=" not in line and " sidecar::stderr: " not in line
                 and " velmor_lib::updater: " not in line]
        print(f"\nwindow control applied {applied:.2f} s after it was asked for; paused {pause:.1f} s; "
              f"all delivered {delivered:.1f} s after the relay read again; slowest ping {slowest:.3f} s; "
              f"peak growth {during:.0f} MiB while paused ({held:.0f} MiB at its end), {growth:.0f} MiB in all; "
              f"{len(other)} log lines besides the events")
        print("\n".join(sorted({re.sub(r"^\S+\s+", "", line)[:160] for line in other})[:10]))

        self.assertEqual(sorted(r["requestId"] for r in got), sorted(wanted))
        results = [r for r in got if r["requestId"].startswith("eval")]
        self.assertEqual({(r["error"], r["result"]) for r in results}, {(None, RESULT_SIZE + 2)})
        for listed in tab_lists(self.relay.record):
            self.assertEqual([t["id"] for t in json.loads(listed["result"])], [tab])
        # In the order they were asked for.
        self.assertEqual([r["requestId"] for r in got if r["requestId"].startswith("tabs")],
                         [f"tabs{i}" for i in range(TAB_LISTS)])
        limit = 600 + (700 if self.slow else 0)
        self.assertLess(growth, limit, f"the host's peak grew by {growth:.0f} MiB")
        self.assertLessEqual(len(other), 5, "\n".join(other[:20]))
        self.assertEqual([line for line in other if " ERROR " in line or "velmor_lib::sidecar" in line
                          or "Failed to send" in line], [])

    def test_only_what_passes_the_queues_bound_is_dropped_and_said_once(self):
        # A relay that does not read and asks for 100 tab lists of a tab whose
        # title is 1 MiB: the first ones fill the 32 MiB that may wait, the
        # rest are dropped, and the host neither waits nor grows past that.
        app = self.app
        page = long_title_page(MIB)
        self.addCleanup(page.close)
        panel = wait_until(lambda: find_window(app.proc.pid, "Velmor"), 60, what="the side panel window")
        created = self.ask({"type": "BROWSER_CREATE_TAB", "url": page.url, "active": True, "incognito": False},
                           "create")
        tab = created["tabId"]
        wait_until(lambda: any(r.get("type") == "BROWSER_NAVIGATION_EVENT" and r["tabId"] == tab and
                               not r["isLoading"] and len(r["title"]) == MIB for r in self.replies.poll()),
                   60, what="the long title")
        pinger = WindowPinger(panel)
        self.addCleanup(pinger.close)
        bound = 4.0 if self.slow else 1.0
        time.sleep(2)
        baseline = load.rss_mib(app.proc.pid)
        load.reset_peak_rss(app.proc.pid)
        asked = 100
        self.relay.send({"stdin": "pause"},
                        *[{"emit": {"type": "BROWSER_GET_TABS", "requestId": f"tabs{i}"}} for i in range(asked)],
                        {"windowControl": "float"})
        paused = time.monotonic()
        slowest = 0.0
        while self.handled("tabs") < asked or window_geometry(panel) != FLOATING:
            self.assertLess(time.monotonic() - paused, scaled(60), "the host did not take every request")
            slowest = max(slowest, pinger.ping(timeout=5))
            time.sleep(0.1)
        self.assertIsNone(DROPPED.search(app.log_text()), "a pause's drops were said before it ended")
        growth = load.peak_rss_mib(app.proc.pid) - baseline

        self.relay.send({"stdin": "resume"})
        said = app.wait_for_log(DROPPED.pattern)
        dropped, queue_bytes = int(said.group(1)), int(said.group(2))
        replies = load.Replies(self.relay.record, keep_results=False)
        wait_until(lambda: [r for r in replies.poll() if r.get("requestId") == f"tabs{asked - dropped - 1}"], 60,
                   what="the last tab list that fit")
        time.sleep(1)
        delivered = [r["requestId"] for r in replies.poll() if r.get("requestId", "").startswith("tabs")]
        print(f"\n{len(delivered)} of {asked} tab lists of 1 MiB delivered, {dropped} dropped; "
              f"peak growth {growth:.0f} MiB; slowest ping {slowest:.3f} s")
        self.assertEqual(queue_bytes, QUEUE_BYTES)
        # What fit arrives, first come first: the ones asked for first.
        self.assertEqual(delivered, [f"tabs{i}" for i in range(asked - dropped)])
        # 32 MiB of lines of a little over 1 MiB wait in the queue, one more
        # is in the writer's hands and part of one in the pipe.
        self.assertIn(len(delivered), range(QUEUE_BYTES // (MIB + 512) - 1, QUEUE_BYTES // MIB + 3))
        self.assertEqual(len(DROPPED.findall(app.log_text())), 1)
        self.assertLess(slowest, bound)
        self.assertLess(growth, 300, f"the host's peak grew by {growth:.0f} MiB")

    def test_a_stop_while_the_relay_does_not_read_is_no_error(self):
        app = self.app
        tab = self.open_tab()
        time.sleep(2)
        baseline = load.rss_mib(app.proc.pid)
        self.relay.send({"stdin": "pause"}, *self.requests(tab, RESULTS, 200))
        wait_until(lambda: self.handled("tabs") >= 200 and self.handled("eval") >= RESULTS, 60,
                   what="the host to take every request")
        # Results in flight: the room's worth is read and waits for the pipe
        # (the writer in the middle of one), the others wait in the page.
        wait_until(lambda: load.rss_mib(app.proc.pid) - baseline > 3 * RESULT_SIZE / MIB, 120, interval=0.5,
                   what="results read out of the page")
        # The room's 96 MiB are held by the answers that wait for the pipe:
        # the other results stay in the page (all 16 would be 384 MiB).
        most = 0.0
        for _ in range(50):
            most = max(most, load.rss_mib(app.proc.pid) - baseline)
            time.sleep(0.2)
        print(f"\nwhile the relay did not read, the host held {most:.0f} MiB more")
        self.assertLess(most, 250, "results were read out of the page past the room")
        lines_before = len(app.log_text().splitlines())
        signalled = time.monotonic()
        app.proc.send_signal(signal.SIGTERM)
        status = app.proc.wait(timeout=30)
        ended = time.monotonic() - signalled
        after = app.log_text().splitlines()[lines_before:]
        print(f"\nSIGTERM ended the program with status {status} after {ended:.2f} s; last lines:\n" +
              "\n".join(after[-6:]))
        self.assertEqual(status, 0)
        self.assertNotIn(EXIT_BOUND_LINE, app.stderr.read_bytes())
        self.assertLess(ended, STOP_TIMEOUT + 3.0)
        self.assertIn("Sidecar did not exit within timeout, killing", app.log_text())
        self.assertEqual([line for line in after if " ERROR " in line and " velmor_lib::updater: " not in line], [])
        self.assertEqual(sum(STOPPING in line for line in after), 1, "\n".join(after))


if __name__ == "__main__":
    unittest.main()
