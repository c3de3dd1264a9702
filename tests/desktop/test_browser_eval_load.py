"""Tab script evaluation under load, on a real X display with a steered relay.

A result or a thrown error of tens of megabytes either arrives whole or fails
at once with the size error, its log line clipped, while the main loop keeps answering _NET_WM_PING and the host's
memory comes back afterwards. Many large results at once are all answered
while the bytes the host holds stay bounded. A page's failure text reaches
the relay whole, a NUL and a lone surrogate too. A thousand scripts that never settle are each
answered (the ones over the limits at once, the others when their tabs
close), on a fixed number of threads, and the tab list stays quick meanwhile.
A tab whose first load fails reports the address that failed.
"""

import json
import os
import socket
import subprocess
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import DESKTOP_RELAY, DesktopApp, SteeredRelay, WindowPinger, port_is_free, scaled, wait_until

RELAY_PORT = 3847
TOO_LARGE = "The script's result is too large to send (more than 48 MiB)"
TOO_LONG_LINE = "The script's result is too large to send (more than 63 MiB as written in the relay's line)"
CLOSED = "The tab closed before the script finished"
PER_TAB = 16
IN_ALL = 64
MIB = 1 << 20


class Page:
    """One page on a port of its own: a plain one unless `body` is given."""

    def __init__(self, body=b"<!doctype html><title>Plain</title><p>plain</p>", path="/plain"):
        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}{path}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Replies:
    """The host's lines as the relay recorded them, read on from where the last read ended.
    With keep_results=False a result is kept as its length only."""

    def __init__(self, record, keep_results=True):
        self.record = record
        self.keep_results = keep_results
        self.offset = 0
        self.lines = []

    def poll(self):
        try:
            with open(self.record, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except FileNotFoundError:
            return self.lines
        whole = chunk.rfind(b"\n") + 1
        self.offset += whole
        for raw in chunk[:whole].split(b"\n"):
            if not raw:
                continue
            entry = json.loads(raw)
            if entry["kind"] == "stdin":
                try:
                    line = json.loads(entry["line"])
                except ValueError:
                    continue
                if not self.keep_results and isinstance(line.get("result"), str):
                    line["result"] = len(line["result"])
                self.lines.append(line)
        return self.lines

    def for_request(self, request_id):
        return [r for r in self.poll() if r.get("requestId") == request_id]


def window_named(pid, name):
    """The program's visible window whose title is exactly `name`, or None."""
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "."],
                         capture_output=True, text=True, timeout=20).stdout.split()
    named = [w for w in ids if subprocess.run(["xdotool", "getwindowname", w], capture_output=True, text=True,
                                              timeout=20).stdout.strip() == name]
    return int(named[0]) if len(named) == 1 else None


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def reset_peak_rss(pid):
    # Writing 5 to clear_refs sets the process's peak RSS back to its RSS.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class PageAndRelayTest(unittest.TestCase):
    """The program with a steered relay that is ready, and a page server for its tabs."""

    def setUp(self):
        wait_until(lambda: port_is_free(RELAY_PORT), timeout=60, what=f"port {RELAY_PORT} to be free")
        self.page = Page()
        self.addCleanup(self.page.close)
        self.app = DesktopApp(relay_script=DESKTOP_RELAY)
        self.addCleanup(self.app.close)
        self.relay = SteeredRelay(self.app)
        self.app.start()
        self.app.wait_for_log(r"Sidecar event event=Ready")
        self.next_id = 0
        with open(f"/proc/{self.app.proc.pid}/maps") as maps:
            # A sanitized build makes every allocation dearer: it checks memory errors here, not speed.
            self.slow = "libasan" in maps.read()


class BrowserEvalLoadTest(PageAndRelayTest):
    def setUp(self):
        super().setUp()
        self.replies = Replies(self.relay.record)

    def send(self, event):
        self.next_id += 1
        request_id = f"r{self.next_id}"
        self.relay.send({"emit": {**event, "requestId": request_id}})
        return request_id

    def answer(self, request_id, timeout=60):
        found = wait_until(lambda: self.replies.for_request(request_id), timeout, what=f"the answer to {request_id}")
        self.assertEqual(len(found), 1, found)
        return found[0]

    def ask(self, event, timeout=60):
        return self.answer(self.send(event), timeout)

    def open_tab(self, active):
        created = self.ask({"type": "BROWSER_CREATE_TAB", "url": self.page.url, "active": active, "incognito": False})
        self.assertEqual(created["type"], "BROWSER_TAB_CREATED", created)
        tab = created["tabId"]
        wait_until(lambda: any(r.get("type") == "BROWSER_NAVIGATION_EVENT" and r["tabId"] == tab and
                               not r["isLoading"] and r["title"] == "Plain" for r in self.replies.poll()),
                   60, what=f"tab {tab} to load")
        return tab

    def test_large_results_keep_the_main_loop_answering(self):
        app = self.app
        tab = self.open_tab(True)
        window = wait_until(lambda: window_named(app.proc.pid, "Velmor Browser"), what="the tab's window")
        pinger = WindowPinger(window)
        self.addCleanup(pinger.close)
        bound = 4.0 if self.slow else 1.0
        self.assertLess(pinger.ping(timeout=5), bound, "the main loop is slow before the scripts")
        self.assertEqual(self.ask({"type": "BROWSER_EVAL_SCRIPT", "tabId": tab, "script": "'warm'"})["result"],
                         json.dumps("warm"))
        time.sleep(2)
        baseline = rss_mib(app.proc.pid)

        cases = (
            # (script, expected result length or None, expected error or None)
            ("'x'.repeat(50 * 1024 * 1024)", None, TOO_LARGE),              # refused by the page
            ("'\"'.repeat(20 * 1024 * 1024)", None, TOO_LONG_LINE),         # 40 MiB of JSON, 80 MiB once escaped
            ("'ab'.repeat(4 * 1024 * 1024) + 'end'", 8 * MIB + 5, None),    # arrives whole
            # A thrown error's text is carried like a value: whole within the
            # limit, else the size error; its log line is clipped either way.
            ("({get v() { throw new Error('y'.repeat(3e7)); }}).v", None, "y" * 30_000_000),
            ("Promise.reject(new Error('z'.repeat(50 * 1024 * 1024)))", None, TOO_LARGE),
        )
        for script, length, error in cases:
            request_id = self.send({"type": "BROWSER_EVAL_SCRIPT", "tabId": tab, "script": script})
            started = time.monotonic()
            slowest = 0.0
            while not self.replies.for_request(request_id):
                self.assertLess(time.monotonic() - started, 120, f"no answer to {script}")
                self.assertIsNone(app.proc.poll(), "the program ended")
                delay = pinger.ping(timeout=5)
                slowest = max(slowest, delay)
                self.assertLess(delay, bound, f"a ping took {delay:.2f} s during {script}")
                time.sleep(0.05)
            reply = self.answer(request_id)
            self.assertTrue(reply["error"] == error, f"{script}: {str(reply['error'])[:80]}")
            if length is None:
                self.assertIsNone(reply["result"], script)
            else:
                value = json.loads(reply["result"])
                self.assertEqual((len(value), value[:4], value[-3:]), (length - 2, "abab", "end"), script)
            print(f"{script}: {time.monotonic() - started:.2f} s, slowest ping {slowest:.3f} s")

        # The relay's own ids are bounded: a megabyte tab id closes nothing,
        # is answered with its field's refusal and writes one short line.
        closed = self.ask({"type": "BROWSER_CLOSE_TAB", "tabId": "t" * MIB})
        self.assertEqual((closed["error"], closed["tabId"]), ("Field `tabId` is longer than 64 bytes", ""))
        app.wait_for_log(r"Refused a BROWSER_CLOSE_TAB event from the sidecar: field `tabId` is longer than 64 bytes")
        app.wait_for_log(r"Built-in browser script failed: yyyy")
        longest = max(len(line) for line in app.log_text().splitlines())
        self.assertLess(longest, 64 * 1024, "a log line carries the page's or the relay's text whole")

        # The copies are gone again once the results have left.
        # A sanitized build keeps up to 256 MiB of freed blocks in quarantine
        # (its default) before it reuses them: the release build checks this.
        limit = baseline + 120 + (256 if self.slow else 0)
        try:
            wait_until(lambda: rss_mib(app.proc.pid) < limit, 60, interval=0.5, what="the host's memory to come back")
        except AssertionError:
            self.fail(f"RSS {rss_mib(app.proc.pid):.0f} MiB, baseline {baseline:.0f} MiB")
        self.assertLess(pinger.ping(timeout=5), bound)

    def test_many_large_results_hold_bounded_bytes_in_the_host(self):
        # 64 results of 24 MiB over four tabs, all at once: the host reads a
        # settled one out of its page only when there is room for its bytes,
        # so its memory grows by a bounded amount (1.7 GB and more when every
        # result was read at once), and in slices of 4 MiB, so the main loop
        # keeps answering within a second (up to 2.3 s with each read whole).
        # A sanitized build, three times slower and more, reads 16 of them:
        # four times the host's room still, in a quarter of the time.
        app = self.app
        tabs = [self.open_tab(i == 0) for i in range(4)]
        window = wait_until(lambda: window_named(app.proc.pid, "Velmor Browser"), what="the tab's window")
        pinger = WindowPinger(window)
        self.addCleanup(pinger.close)
        bound = 4.0 if self.slow else 1.0
        self.assertEqual(self.ask({"type": "BROWSER_EVAL_SCRIPT", "tabId": tabs[0], "script": "'warm'"})["result"],
                         json.dumps("warm"))
        time.sleep(2)
        baseline = rss_mib(app.proc.pid)
        reset_peak_rss(app.proc.pid)
        replies = Replies(self.relay.record, keep_results=False)
        replies.offset = self.replies.offset

        size = 24 * MIB
        ids = []
        commands = []
        for i in range(16 if self.slow else IN_ALL):
            self.next_id += 1
            ids.append(f"r{self.next_id}")
            commands.append({"emit": {"type": "BROWSER_EVAL_SCRIPT", "requestId": ids[-1], "tabId": tabs[i % 4],
                                      "script": f"'x'.repeat({size})"}})
        started = time.monotonic()
        self.relay.send(*commands)
        wanted = set(ids)
        slowest = 0.0
        while True:
            got = [r for r in replies.poll() if r.get("requestId") in wanted]
            if len(got) >= len(ids):
                break
            self.assertLess(time.monotonic() - started, scaled(300), f"{len(got)} of {len(ids)} answered")
            self.assertIsNone(app.proc.poll(), "the program ended")
            delay = pinger.ping(timeout=5)
            slowest = max(slowest, delay)
            self.assertLess(delay, bound, f"a ping took {delay:.2f} s with {len(got)} of {len(ids)} answered")
            time.sleep(0.05)
        took = time.monotonic() - started
        growth = peak_rss_mib(app.proc.pid) - baseline
        print(f"{len(ids)} x 24 MiB: {took:.1f} s, peak growth {growth:.0f} MiB, slowest ping {slowest:.3f} s")
        self.assertEqual(sorted(r["requestId"] for r in got), sorted(wanted))
        self.assertEqual({(r["error"], r["result"]) for r in got}, {(None, size + 2)})
        # 96 MiB of results held at once, and the copies while slices cross
        # over from the page (the engine frees its own only when it collects);
        # a sanitized build keeps freed blocks in quarantine (256 MiB by
        # default) and every block larger.
        limit = 600 + (700 if self.slow else 0)
        self.assertLess(growth, limit, f"the host's peak grew by {growth:.0f} MiB")

    def test_failure_texts_reach_the_relay_whole(self):
        tab = self.open_tab(True)
        cases = (
            ("Promise.reject('a\\u0000b')", None, "a\x00b"),
            ("Promise.reject(new Error('x\\ud800y'))", None, "x\ufffdy"),
            ("Promise.reject(new Error('\\ud83d\\ude00 end'))", None, "\U0001F600 end"),
            # Values were never cut: their JSON text escapes both already.
            ("'a\\u0000b\\ud800'", json.dumps("a\x00b\ud800"), None),
        )
        for script, result, error in cases:
            reply = self.ask({"type": "BROWSER_EVAL_SCRIPT", "tabId": tab, "script": script})
            self.assertEqual((reply["result"], reply["error"]), (result, error), script)

    def test_never_settling_scripts_are_bounded_and_all_answered(self):
        app = self.app
        tabs = [self.open_tab(i == 0) for i in range(5)]
        self.assertEqual(self.ask({"type": "BROWSER_EVAL_SCRIPT", "tabId": tabs[0], "script": "1"})["result"], "1")
        time.sleep(1)
        baseline = thread_count(app.proc.pid)
        window = wait_until(lambda: window_named(app.proc.pid, "Velmor Browser"), what="the tab's window")
        pinger = WindowPinger(window)
        self.addCleanup(pinger.close)
        bound = 4.0 if self.slow else 1.0

        # A thousand in the first tab, the rest of the overall limit in the
        # next three, and one more tab's worth that finds no room at all.
        plan = [tabs[0]] * 1000 + [t for t in tabs[1:4] for _ in range(PER_TAB)] + [tabs[4]] * PER_TAB
        never = "new Promise(() => {})"
        commands = []
        ids = []
        for tab in plan:
            self.next_id += 1
            ids.append((f"r{self.next_id}", tab))
            commands.append({"emit": {"type": "BROWSER_EVAL_SCRIPT", "requestId": ids[-1][0], "tabId": tab,
                                      "script": never}})
        self.relay.send(*commands)

        refused_here = 1000 - PER_TAB
        refused_overall = PER_TAB
        most_threads = baseline

        def refusals():
            nonlocal most_threads
            most_threads = max(most_threads, thread_count(app.proc.pid))
            wanted = {request_id for request_id, _ in ids}
            return [r for r in self.replies.poll() if r.get("requestId") in wanted]

        answered = wait_until(lambda: (lambda got: got if len(got) >= refused_here + refused_overall else None)(
            refusals()), 120, what="the refusals over the limits")
        texts = {}
        for reply in answered:
            texts.setdefault((reply["tabId"], reply["error"]), 0)
            texts[(reply["tabId"], reply["error"])] += 1
        self.assertEqual(texts, {
            (tabs[0], f"Too many scripts are running in this tab (the limit is {PER_TAB})"): refused_here,
            (tabs[4], f"Too many scripts are running in the built-in browser (the limit is {IN_ALL})"): refused_overall,
        })

        # The ones in flight keep polling; the host stays quick meanwhile.
        for _ in range(20):
            most_threads = max(most_threads, thread_count(app.proc.pid))
            self.assertLess(pinger.ping(timeout=5), bound)
            time.sleep(0.1)
        started = time.monotonic()
        listed = self.ask({"type": "BROWSER_GET_TABS"})
        self.assertLess(time.monotonic() - started, 10 if self.slow else 3)
        self.assertEqual(len(json.loads(listed["result"])), 5)
        # A thread per run would add 64. The engine may start a few helpers of
        # its own meanwhile (its collector's, on its first collection).
        self.assertLessEqual(most_threads - baseline, 16, f"threads: {baseline} before, {most_threads} at most")

        # Closing the tabs answers every run still in flight, each once.
        for tab in tabs:
            self.ask({"type": "BROWSER_CLOSE_TAB", "tabId": tab})
        wanted = {request_id for request_id, _ in ids}

        def all_answered():
            got = [r for r in self.replies.poll() if r.get("requestId") in wanted]
            return got if len(got) >= len(ids) else None

        final = wait_until(all_answered, 60, what="an answer to every request")
        self.assertEqual(sorted(r["requestId"] for r in final), sorted(wanted))
        closed = [r for r in final if r["error"] == CLOSED]
        self.assertEqual(len(closed), IN_ALL)
        self.assertTrue(all(r["result"] is None for r in final))

    def test_failed_first_load_reports_its_own_url(self):
        # Nothing listens on a port that was free a moment ago.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            url = f"http://127.0.0.1:{s.getsockname()[1]}/nothing"
        created = self.ask({"type": "BROWSER_CREATE_TAB", "url": url, "active": True, "incognito": False})
        tab = created["tabId"]
        finished = wait_until(lambda: [r for r in self.replies.poll() if r.get("type") == "BROWSER_NAVIGATION_EVENT"
                                       and r["tabId"] == tab and not r["isLoading"]], 60, what="the failed load's end")
        reports = [r["url"] for r in self.replies.poll() if r.get("type") == "BROWSER_NAVIGATION_EVENT"]
        self.assertEqual(set(reports), {url}, reports)
        self.assertEqual(finished[0]["url"], url)
        listed = json.loads(self.ask({"type": "BROWSER_GET_TABS"})["result"])
        self.assertEqual([(t["id"], t["url"]) for t in listed], [(tab, url)])


if __name__ == "__main__":
    unittest.main()
