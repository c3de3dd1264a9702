"""Every top-level navigation of the side panel goes through its policy,
however the page starts it: a script, a clicked link, a frame reaching for the
top, a server redirect. A hostile relay page tries each target below both
ways; afterwards the relay page must still be there, the refusal must be
logged once (or the target handed to the desktop's URL handler once), and no
refused page may have been shown. Frames keep loading what they like.

One program run serves the whole file (the bridge relay: its page runs the
JavaScript jobs the test queues). Another site is played by a server on
127.0.0.2, which counts the requests it gets and whose pages report back
when they are shown.
"""

import http.server
import re
import socket
import subprocess
import threading
import unittest

from harness import find_window, wait_until
from test_page_bridge import BridgeApp

PAGE_RE = r"http://127\.0\.0\.1:\d+/sidepanel\.html(\?again-\w+)?"
WARN = "WARN velmor_lib::window: Blocked navigation with disallowed scheme or host: {}"
INFO = "INFO velmor_lib::window: Intercepted external navigation, opening in system browser: {}"


class _Site(http.server.ThreadingHTTPServer):
    """An HTTP server that records each request path. Its pages fetch
    /shown when a browser shows them; /redirect?to=URL answers 302."""

    daemon_threads = True

    def __init__(self, host):
        self.paths = []
        self.lock = threading.Lock()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with site.lock:
                    site.paths.append(self.path)
                if self.path.startswith("/redirect?to="):
                    self.send_response(302)
                    self.send_header("Location", self.path[len("/redirect?to="):])
                    self.end_headers()
                    return
                body = b"<!doctype html><p>elsewhere</p><script>fetch('/shown?' + location.pathname)</script>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        super().__init__((host, 0), Handler)
        self.handle_error = lambda *args: None  # a browser that stops a load closes its connection
        self.origin = f"http://{host}:{self.server_address[1]}"
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def requested(self, prefix):
        with self.lock:
            return [p for p in self.paths if p.startswith(prefix)]


class NavigationPolicyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.elsewhere = _Site("127.0.0.2")   # another origin: not a local host by the panel's rule
        cls.local = _Site("127.0.0.1")       # a local page: allowed, and it can redirect
        cls.app = BridgeApp()
        try:
            cls.app.start()
            cls.app.wait_loaded(PAGE_RE)
            cls.window = wait_until(lambda: find_window(cls.app.proc.pid, "Velmor"), what="the side panel")
        except BaseException:
            cls.app.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.app.stop()
        finally:
            cls.app.close()
            cls.elsewhere.shutdown()
            cls.local.shutdown()

    # -- helpers ------------------------------------------------------------

    def js(self, code, attempts=4, timeout=15.0):
        """Runs a page job. A page that left for a moment and came back from
        the history cache can lose a job it had fetched: it is queued again."""
        for _ in range(attempts):
            job = self.app.queue_js(code)

            def done(job=job):
                self.assertIsNone(self.app.proc.poll(), "the program ended")
                return [e for e in self.app.reports("result") if e["id"] == job]
            try:
                entry = wait_until(done, timeout, what=f"page job {job}")[0]
            except AssertionError:
                continue
            if not entry["ok"]:
                raise AssertionError(f"page job {job} threw: {entry['error']}")
            return entry["value"]
        raise AssertionError(f"the page stopped answering: {code[:80]}")

    def opened(self):
        try:
            return self.app.opened.read_text().splitlines()
        except FileNotFoundError:
            return []

    def log_count(self, line):
        return len(re.findall("(?m)" + re.escape(line) + "$", self.app.log_text()))

    def navigate(self, how, target):
        """Has the relay page navigate to `target` the way `how` says."""
        # The navigating jobs are not waited for: a load stopped as it starts
        # takes the page's requests under way with it, the job's answer too.
        if how == "script":
            self.app.queue_js(f"setTimeout(() => {{ location.href = {target!r}; }}, 0);")
        elif how == "click":
            # A link over the whole page, clicked by the (X) user.
            self.js(f"""
                const a = document.createElement('a');
                a.id = 'nav-link';
                a.href = {target!r};
                a.textContent = 'go';
                a.style.cssText = 'position:fixed;inset:0;display:block;z-index:9999;background:#eee';
                document.body.appendChild(a);
                return true;""")
            subprocess.run(["xdotool", "mousemove", "--window", str(self.window), "200", "300", "click", "1"],
                           check=True, timeout=20)
        elif how == "frame":
            # A frame of the page's own origin reaches for the top.
            self.app.queue_js(f"""
                const f = document.createElement('iframe');
                f.srcdoc = '<script>top.location.href = ' + JSON.stringify({target!r}) + '<\\/script>';
                document.body.appendChild(f);""")
        else:
            raise AssertionError(how)

    def assert_page_stayed(self, loads_before):
        """The same relay document still runs jobs, and nothing else loaded."""
        href = self.js("document.getElementById('nav-link')?.remove(); return location.href;")
        self.assertRegex(href, "^" + PAGE_RE + "$")
        self.assertEqual(len(self.app.reports("loaded")), loads_before, "the relay page was loaded again")

    # -- tests --------------------------------------------------------------

    def test_refused_targets_are_logged_once_and_the_relay_page_stays(self):
        cases = [
            ("about:blank", "about:blank"),
            ("data", "data:text/html,<p>refused</p>"),
            ("javascript-free data", "data:text/plain,plain"),
        ]
        for name, target in cases:
            for how in ("script", "click", "frame"):
                with self.subTest(target=name, how=how):
                    loads = len(self.app.reports("loaded"))
                    line = WARN.format(target)
                    before = self.log_count(line)
                    self.navigate(how, target)
                    wait_until(lambda: self.log_count(line) > before, 30, what=f"the WARN for {target}")
                    # A document that needs no request may commit before the
                    # stop arrives; the panel then goes back to the relay page.
                    href = self.js("return location.href;")
                    self.assertRegex(href, "^" + PAGE_RE + "$")
                    if how == "click" or target != "about:blank":
                        self.assert_page_stayed(loads)
                    self.assertEqual(self.log_count(line), before + 1)
        self.assertEqual(self.opened(), [])

    def test_file_urls_never_load(self):
        # The engine itself refuses a web page's navigation to a local file,
        # before any policy is asked: no log line, and the page stays.
        for how in ("script", "click"):
            with self.subTest(how=how):
                loads = len(self.app.reports("loaded"))
                self.navigate(how, "file:///etc/hostname")
                self.assert_page_stayed(loads)
        self.assertNotIn("file:", "".join(self.opened()))

    def test_web_and_mail_targets_go_to_the_system_browser_and_are_never_shown(self):
        cases = [
            ("another origin", self.elsewhere.origin + "/page-{how}"),
            ("unreachable host", "http://192.0.2.1/page-{how}"),
            ("mail", "mailto:someone-{how}@example.invalid"),
            ("redirect to another origin", self.local.origin + "/redirect?to=" + self.elsewhere.origin + "/moved-{how}"),
        ]
        for name, pattern in cases:
            for how in ("script", "click", "frame"):
                with self.subTest(target=name, how=how):
                    target = pattern.format(how=how)
                    final = target.split("/redirect?to=")[-1]
                    loads = len(self.app.reports("loaded"))
                    opened_before = len(self.opened())
                    line = INFO.format(final)
                    self.navigate(how, target)
                    wait_until(lambda: final in self.opened()[opened_before:], 30,
                               what=f"the desktop handler to get {final}")
                    self.assert_page_stayed(loads)
                    self.assertEqual(self.opened()[opened_before:], [final])
                    self.assertEqual(self.log_count(line), 1)
                    if name.startswith("redirect"):
                        # A redirect of the top-level load is decided before
                        # its request: the other site saw nothing.
                        self.assertEqual(self.elsewhere.requested(f"/moved-{how}"), [])
                    elif how == "click":
                        # So is a clicked link.
                        self.assertEqual(self.elsewhere.requested(f"/page-{how}"), [])
        # Whatever request the engine sent before a scripted navigation was
        # stopped, no page of the other site was ever shown.
        self.assertEqual(self.elsewhere.requested("/shown?/page-") + self.elsewhere.requested("/shown?/moved-"), [])

    def test_the_relay_page_itself_and_local_pages_load(self):
        loaded = self.app.reports("loaded")[-1]["href"]
        for how in ("script", "click"):
            with self.subTest(how=how):
                target = f"{loaded.split('?')[0]}?again-{how}"
                seen = len(self.app.reports("loaded"))
                self.navigate(how, target)
                wait_until(lambda: [e for e in self.app.reports("loaded")[seen:] if e["href"] == target], 60,
                           what="the relay page to load again")
                self.assertNotIn(target, self.app.log_text().replace(f"Sidepanel finished loading {target}", ""))

    def test_frames_load_other_origins_without_a_decision(self):
        before = self.app.log_text().count("Blocked navigation") + self.app.log_text().count("Intercepted external")
        loads = len(self.app.reports("loaded"))
        shown = self.js(f"""
            const load = (src) => new Promise((resolve) => {{
                const f = document.createElement('iframe');
                f.onload = () => resolve(src);
                f.src = src;
                document.body.appendChild(f);
            }});
            const srcs = [{self.elsewhere.origin + '/framed'!r}, 'about:blank', 'data:text/html,<p>framed</p>'];
            return Promise.all(srcs.map(load));""")
        self.assertEqual(len(shown), 3)
        wait_until(lambda: self.elsewhere.requested("/shown?/framed"), 30, what="the framed page to run")
        after = self.app.log_text().count("Blocked navigation") + self.app.log_text().count("Intercepted external")
        self.assertEqual(after, before)
        self.assertEqual(len(self.app.reports("loaded")), loads)
        self.assertEqual(self.opened(), [o for o in self.opened() if "framed" not in o])


if __name__ == "__main__":
    unittest.main()
