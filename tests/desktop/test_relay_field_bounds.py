"""Megabyte fields in the relay's browser requests, each under the 64 MiB line
limit: a navigation to the relay's own port with a 60 MiB path, a new tab
with a 60 MiB URL, a script for a 60 MiB tab id. Each is answered at once
with the error naming the field and its bound, the main loop keeps answering
_NET_WM_PING within a second while they are read, no tab is made, and the
host's memory comes back afterwards. The bounds sit exactly where the docs
say: a field at its bound goes on to the usual checks, one byte more is
refused.
"""

import json
import time
import unittest

from test_browser_eval_load import PageAndRelayTest, peak_rss_mib, rss_mib, window_named
from harness import WindowPinger, scaled, wait_until

RELAY_PORT = 3847
MIB = 1 << 20
HUGE = 60 * MIB
URL_LIMIT = 2 * MIB
TAB_ID_LIMIT = 64
URL_TOO_LONG = "Field `url` is longer than 2 MiB"
TAB_ID_TOO_LONG = "Field `tabId` is longer than 64 bytes"
OWN_RELAY = "The built-in browser does not open the app's own relay"
# What the host may still hold 20 s after the burst, over what it held before.
GIVEN_BACK_MIB = 150


def replies(relay):
    """The host's reply lines, each small: a line carrying a huge field whole is kept as its length."""
    out = []
    for line in relay.host_commands():
        if len(line) > MIB:
            out.append({"tooLong": len(line)})
            continue
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


class RelayFieldBoundsTest(PageAndRelayTest):
    def command(self, event):
        self.next_id += 1
        request_id = f"r{self.next_id}"
        return request_id, {"emit": {**event, "requestId": request_id}}

    def answers(self, ids):
        wanted = set(ids)
        return {r["requestId"]: r for r in replies(self.relay) if r.get("requestId") in wanted}

    def ask(self, event, timeout=60):
        request_id, command = self.command(event)
        self.relay.send(command)
        found = wait_until(lambda: self.answers([request_id]), timeout, what=f"the answer to {request_id}")
        return found[request_id]

    def tab_ids(self):
        listed = self.ask({"type": "BROWSER_GET_TABS"})
        return [tab["id"] for tab in json.loads(listed["result"])]

    def test_megabyte_fields_are_refused_at_once_and_the_memory_comes_back(self):
        app = self.app
        created = self.ask({"type": "BROWSER_CREATE_TAB", "url": self.page.url, "active": True, "incognito": False})
        self.assertEqual(created["type"], "BROWSER_TAB_CREATED", created)
        tab = created["tabId"]
        window = wait_until(lambda: window_named(app.proc.pid, "Velmor Browser"), what="the tab's window")
        pinger = WindowPinger(window)
        self.addCleanup(pinger.close)
        bound = 4.0 if self.slow else 1.0
        self.assertLess(pinger.ping(timeout=5), bound, "the main loop is slow before the burst")
        time.sleep(2)
        pid = app.proc.pid
        baseline = rss_mib(pid)
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from here

        relay_url = f"http://127.0.0.1:{RELAY_PORT}/"
        burst = [
            self.command({"type": "BROWSER_NAVIGATE", "tabId": tab,
                          "url": relay_url + "a" * (HUGE - len(relay_url))}),
            self.command({"type": "BROWSER_CREATE_TAB", "url": "https://example.org/" + "b" * HUGE,
                          "active": True, "incognito": False}),
            self.command({"type": "BROWSER_EVAL_SCRIPT", "tabId": "9" * HUGE, "script": "1"}),
        ]
        ids = [request_id for request_id, _ in burst]
        started = time.monotonic()
        self.relay.send(*(command for _, command in burst))
        slowest = 0.0
        while len(self.answers(ids)) < len(ids):
            self.assertLess(time.monotonic() - started, scaled(120), f"answered: {sorted(self.answers(ids))}")
            self.assertIsNone(app.proc.poll(), "the program ended")
            delay = pinger.ping(timeout=10)
            slowest = max(slowest, delay)
            self.assertLess(delay, bound, f"a ping took {delay:.2f} s during the burst")
            time.sleep(0.05)
        answered = time.monotonic()
        peak = peak_rss_mib(pid) - baseline
        got = self.answers(ids)
        self.assertEqual([(got[i]["type"], got[i]["error"], got[i]["result"]) for i in ids],
                         [("BROWSER_EVAL_RESULT", URL_TOO_LONG, None),
                          ("BROWSER_EVAL_RESULT", URL_TOO_LONG, None),
                          ("BROWSER_EVAL_RESULT", TAB_ID_TOO_LONG, None)])
        # The refused tab id is not sent back either.
        self.assertEqual([got[i]["tabId"] for i in ids], [tab, "", ""])

        # Memory: given back within 20 s of the answers.
        limit = baseline + GIVEN_BACK_MIB + (256 if self.slow else 0)
        while rss_mib(pid) >= limit and time.monotonic() - answered < 20:
            time.sleep(0.25)
        resident = rss_mib(pid)
        print(f"burst answered in {answered - started:.1f} s; slowest ping {slowest:.3f} s; "
              f"peak growth {peak:.0f} MiB; resident {resident - baseline:+.0f} MiB after "
              f"{time.monotonic() - answered:.1f} s (baseline {baseline:.0f} MiB)")
        self.assertLess(resident, limit, f"RSS {resident:.0f} MiB, baseline {baseline:.0f} MiB")

        # No tab was made, the open one is where it was, and one WARN per
        # refusal says why, in a short line.
        self.assertEqual(self.tab_ids(), [tab])
        log = app.log_text()
        for tag, field in (("BROWSER_NAVIGATE", URL_TOO_LONG), ("BROWSER_CREATE_TAB", URL_TOO_LONG),
                           ("BROWSER_EVAL_SCRIPT", TAB_ID_TOO_LONG)):
            self.assertEqual(log.count(f"WARN velmor_lib: Refused a {tag} event from the sidecar: "
                                       f"{field[0].lower()}{field[1:]}"), 1, tag)
        self.assertLess(max(len(line) for line in log.splitlines()), 64 * 1024)

        # The bounds are exact: at the bound the usual checks answer, one
        # byte more is the field's refusal.
        at_bound = relay_url + "a" * (URL_LIMIT - len(relay_url))
        self.assertEqual(self.ask({"type": "BROWSER_NAVIGATE", "tabId": tab, "url": at_bound})["error"], OWN_RELAY)
        self.assertEqual(self.ask({"type": "BROWSER_NAVIGATE", "tabId": tab, "url": at_bound + "a"})["error"],
                         URL_TOO_LONG)
        self.assertEqual(self.ask({"type": "BROWSER_EVAL_SCRIPT", "tabId": "9" * TAB_ID_LIMIT,
                                   "script": "1"})["error"], "Tab not found")
        self.assertEqual(self.ask({"type": "BROWSER_EVAL_SCRIPT", "tabId": "9" * (TAB_ID_LIMIT + 1),
                                   "script": "1"})["error"], TAB_ID_TOO_LONG)
        # And the tab still works.
        self.assertEqual(self.ask({"type": "BROWSER_EVAL_SCRIPT", "tabId": tab, "script": "document.title"})["result"],
                         json.dumps("Plain"))
        self.assertLess(pinger.ping(timeout=5), bound)
        self.assertEqual(app.stop(), 0)


if __name__ == "__main__":
    unittest.main()
