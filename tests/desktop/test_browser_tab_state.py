"""What a tab's flags do to the other tabs, on a real X display.

One program start, driven by the steered relay (tests/fixtures/desktop-relay.cjs)
as in test_browser_tabs.py. The tab pages come from the test's own server on
127.0.0.2 (a loopback address of its own, never the relay's ports), which sets
cookies and notes the Cookie header of every request it gets.

- Windows follow the active tab: a new tab made active hides the window of the
  tab that was active, a new background tab is built hidden, activation swaps
  them back.
- An incognito tab shares no cookies with the normal tabs, in either direction,
  and leaves none in the tabs' cookie store on disk.
"""

import json
import sqlite3
import subprocess
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

from harness import DESKTOP_RELAY, DesktopApp, SteeredRelay, port_is_free, wait_until

RELAY_PORT = 3847
OK = '{"success":true}'


class CookieServer:
    """/set?name=value answers with that cookie; every page is titled by its
    path and query, and the Cookie header of each request is noted."""

    def __init__(self):
        outer = self
        self.seen = []  # (path with query, Cookie header or "")

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                url = urlparse(self.path)
                outer.seen.append((self.path, self.headers.get("Cookie", "")))
                if url.path == "/favicon.ico":
                    self.send_error(404)
                    return
                body = f"<!doctype html><meta charset=utf-8><title>{url.path[1:]} {url.query}</title>".encode()
                self.send_response(200)
                if url.path == "/set":
                    for name, values in parse_qs(url.query).items():
                        self.send_header("Set-Cookie", f"{name}={values[0]}; Path=/; Max-Age=86400")
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.2", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.2:{self.port}{path}"

    def cookie_header(self, path):
        """The Cookie header of the last request for `path` (with its query)."""
        found = [cookie for seen, cookie in self.seen if seen == path]
        return found[-1] if found else None

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def map_state(window_id):
    """"IsViewable", "IsUnMapped" or "IsUnviewable"; None when the window is gone."""
    out = subprocess.run(["xwininfo", "-id", str(window_id)], capture_output=True, text=True, timeout=20)
    for line in out.stdout.splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return None


class BrowserTabStateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        wait_until(lambda: port_is_free(RELAY_PORT), timeout=60, what=f"port {RELAY_PORT} to be free")
        cls.pages = CookieServer()
        cls.app = DesktopApp(relay_script=DESKTOP_RELAY)
        cls.relay = SteeredRelay(cls.app)
        try:
            cls.app.start()
            cls.app.wait_for_log(r"Sidecar event event=Ready")
        except BaseException:
            cls.tearDownClass()
            raise
        cls.next_id = 0

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.pages.close()

    def setUp(self):
        # Each scenario starts with no tab and leaves none behind.
        self.assertEqual(self.tabs(), [])
        self.addCleanup(self.close_all)

    # ---- talking to the program as the relay ---------------------------------------

    def replies(self):
        return self.relay.host_replies()

    def result(self, event, timeout=30):
        type(self).next_id += 1
        request_id = f"s{self.next_id}"
        self.relay.send({"emit": {**event, "requestId": request_id}})
        return wait_until(lambda: next((r for r in self.replies() if r.get("requestId") == request_id), None),
                          timeout, what=f"the reply to {event}")

    def tabs(self):
        return json.loads(self.result({"type": "BROWSER_GET_TABS"})["result"])

    def create(self, path, active, incognito=False):
        reply = self.result({"type": "BROWSER_CREATE_TAB", "url": self.pages.url(path), "active": active,
                             "incognito": incognito})
        self.assertEqual(reply["type"], "BROWSER_TAB_CREATED", reply)
        return reply

    def close_all(self):
        for tab in self.tabs():
            self.assertEqual(self.result({"type": "BROWSER_CLOSE_TAB", "tabId": tab["id"]})["result"], OK)

    def open_page(self, tab_id, path):
        """Navigates tab `tab_id` to `path` and waits until that page has loaded."""
        title = f"{urlparse(path).path[1:]} {urlparse(path).query}"
        before = len(self.loads(tab_id, title))
        self.assertEqual(self.result({"type": "BROWSER_NAVIGATE", "tabId": tab_id, "url": self.pages.url(path)})
                         ["result"], OK)
        wait_until(lambda: len(self.loads(tab_id, title)) > before, what=f"tab {tab_id} to load {path}")

    def loads(self, tab_id, title):
        return [r for r in self.replies() if r["type"] == "BROWSER_NAVIGATION_EVENT" and r["tabId"] == tab_id
                and not r["isLoading"] and r["title"] == title]

    def cookies(self, tab_id):
        """The cookie names the page in tab `tab_id` sees."""
        reply = self.result({"type": "BROWSER_EVAL_SCRIPT", "tabId": tab_id, "script": "document.cookie"})
        self.assertIsNone(reply["error"], reply)
        text = json.loads(reply["result"])
        return sorted(part.split("=", 1)[0].strip() for part in text.split(";") if part.strip())

    def shown_windows(self):
        """The ids of the tab windows ("Velmor Browser") that are on screen."""
        out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.app.proc.pid),
                              "--name", "^Velmor Browser$"], capture_output=True, text=True, timeout=20).stdout
        return {int(w) for w in out.split()}

    def only_shown(self, what):
        """Waits until exactly one tab window is shown; returns its id."""
        shown = wait_until(lambda: (lambda s: s if len(s) == 1 else None)(self.shown_windows()), 30, what=what)
        return next(iter(shown))

    # ---- the scenarios ---------------------------------------------------------------

    def test_windows_follow_the_active_tab(self):
        # The first tab is active even when not asked to be, and shown.
        first = self.create("/page?first", active=False)
        self.assertTrue(first["active"], first)
        first_window = self.only_shown("the first tab's window")

        # A new active tab: its window is shown and the first one's is hidden (not closed).
        second = self.create("/page?second", active=True)
        self.assertTrue(second["active"], second)
        second_window = wait_until(lambda: (lambda s: next(iter(s)) if s and first_window not in s else None)(
            self.shown_windows()), 30, what="the new active tab's window shown instead of the first one's")
        self.assertNotEqual(second_window, first_window)
        wait_until(lambda: map_state(first_window) == "IsUnMapped", 30, what="the first tab's window hidden")
        self.assertEqual(self.shown_windows(), {second_window})
        self.assertEqual([(t["id"], t["active"]) for t in self.tabs()],
                         [(first["tabId"], False), (second["tabId"], True)])

        # A new background tab shows nothing and hides nothing.
        third = self.create("/page?third", active=False)
        self.assertFalse(third["active"], third)
        wait_until(lambda: self.loads(third["tabId"], "page third"), what="the background tab to load")
        self.assertEqual(self.shown_windows(), {second_window})
        self.assertEqual(map_state(first_window), "IsUnMapped")

        # Activating the first tab again swaps the two windows back.
        self.assertEqual(self.result({"type": "BROWSER_ACTIVATE_TAB", "tabId": first["tabId"]})["result"], OK)
        wait_until(lambda: self.shown_windows() == {first_window}, 30, what="the first tab's window shown again")
        self.assertEqual(map_state(second_window), "IsUnMapped")

    def test_incognito_tabs_share_no_cookies(self):
        normal = self.create("/set?kept=1", active=True)["tabId"]
        wait_until(lambda: self.loads(normal, "set kept=1"), what="the normal tab to load")
        # The page itself sets one too: both ways a cookie is made count. Every cookie here
        # outlives the session, so one kept by the normal tabs' store shows on disk.
        self.assertEqual(self.result({"type": "BROWSER_EVAL_SCRIPT", "tabId": normal,
                                      "script": "document.cookie = 'scripted=1; path=/; max-age=86400'"})["error"], None)
        self.assertEqual(self.cookies(normal), ["kept", "scripted"])

        # The incognito tab starts without the normal tab's cookies: on the wire and in the page.
        private = self.create("/show?private-first", active=True, incognito=True)["tabId"]
        wait_until(lambda: self.loads(private, "show private-first"), what="the incognito tab to load")
        self.assertEqual(self.pages.cookie_header("/show?private-first"), "")
        self.assertEqual(self.cookies(private), [])

        # Its own cookies work there ...
        self.open_page(private, "/set?secret=1")
        self.assertEqual(self.result({"type": "BROWSER_EVAL_SCRIPT", "tabId": private,
                                      "script": "document.cookie = 'hidden=1; path=/; max-age=86400'"})["error"], None)
        self.assertEqual(self.cookies(private), ["hidden", "secret"])
        self.open_page(private, "/show?private-again")
        self.assertEqual(sorted(self.pages.cookie_header("/show?private-again").replace(" ", "").split(";")),
                         ["hidden=1", "secret=1"])

        # ... and reach neither the normal tab nor a new normal one, which still have theirs.
        self.open_page(normal, "/show?normal-after")
        self.assertEqual(sorted(self.pages.cookie_header("/show?normal-after").replace(" ", "").split(";")),
                         ["kept=1", "scripted=1"])
        self.assertEqual(self.cookies(normal), ["kept", "scripted"])
        fresh = self.create("/show?fresh-normal", active=True)["tabId"]
        wait_until(lambda: self.loads(fresh, "show fresh-normal"), what="the new normal tab to load")
        self.assertEqual(self.cookies(fresh), ["kept", "scripted"])

        # Closing the incognito tab leaves nothing of it in the tabs' cookie store on disk,
        # where the normal tabs' cookies are.
        self.assertEqual(self.result({"type": "BROWSER_CLOSE_TAB", "tabId": private})["result"], OK)
        store = next(self.app.data_home.glob("*.browser-tabs/data/cookies.sqlite"), None)
        self.assertIsNotNone(store, list(self.app.data_home.rglob("*")))

        def stored_names():
            db = sqlite3.connect(f"file:{store}?mode=ro", uri=True, timeout=10)
            try:
                return sorted(row[0] for row in db.execute("SELECT name FROM moz_cookies"))
            finally:
                db.close()
        wait_until(lambda: stored_names() == ["kept", "scripted"], 30, what="the normal tabs' cookies stored")
        self.assertEqual(stored_names(), ["kept", "scripted"])


if __name__ == "__main__":
    unittest.main()
