"""Built-in browser tabs on a real X display, driven by a steered relay.

The relay (tests/fixtures/desktop-relay.cjs) listens on its port 3847 and
records every HTTP request it gets; the test serves its own web pages from a
second port and sends the relay's tab requests as events. One program start
covers the whole tab life (create, navigate, history, activate, list, close),
script evaluation, and the refusals: the relay's own port under its other
spellings (asked by the relay, and tried by a page's script, click and server
redirect) and a download. Others try what a hostile page would: every kind of
request to the relay's port under a loopback alias, the same to a port the
relay announced once (from a tab already open and from later ones, and tabs
opened straight onto the relay's ports under the alias), the configured HTTPS
port when the relay's READY says HTTPS is off, a port announced while two tabs
are open (watched by a preloaded spy on the engine's filter calls: no view is
left without a filter for a moment), a flood of ten thousand announced ports,
a flood of refusals with megabyte-long URLs; and international host names,
and a tab whose request filter cannot be made.
"""

import json
import os
import re
import socket
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

import subprocess
import time
from pathlib import Path

from test_browser_eval_load import rss_mib
from harness import DESKTOP_RELAY, DesktopApp, SteeredRelay, WindowPinger, port_is_free, scaled, wait_until

RELAY_PORT = 3847
RELAY_HTTPS_PORT = 3848  # configured; the relay announces it only while HTTPS is on
ANNOUNCED_PORT = 3851  # outside the configuration: only a STATUS names it
OWN_RELAY = "The built-in browser does not open the app's own relay"
NAVIGATED = "The page navigated or reloaded before the script finished"

PAGES = {
    "/one": "<title>Page One</title><a id=next href='/two'>next</a>",
    # The page's own history calls do nothing: back and forward must not rely on them.
    "/two": ("<title>Page Two</title><p>two</p>"
             "<script>history.back = () => {}; history.forward = () => {}; history.go = () => {};</script>"),
    "/form": ("<title>Form</title><form id=login action='/login'>"
              "<input name=user value='alice'><input type=password name=pw value='hunter2'>"
              "<button type=submit>Go</button></form>"),
    # Every 30 ms a navigation to the relay with a megabyte-long URL, or a download with the longest URL
    # the page server takes.
    "/flood": ("<title>Flood</title><body><script>"
               "const long = 'x'.repeat(1 << 20); const pad = 'y'.repeat(60000); let n = 0;"
               "const timer = setInterval(() => {"
               "  n += 1;"
               "  location.href = n % 2 ? 'http://127.0.0.1:3847/' + n + long : '/file.bin?' + n + pad;"
               "  if (n >= 120) { clearInterval(timer); setTimeout(() => { document.title = 'Flood done'; }, 500); }"
               "}, 30);</script>"),
    "/dl": "<title>Downloads</title><a id=get href='/file.bin'>get</a><a id=text href='/file.txt'>text</a>",
}


# Every way a page sends a request, aimed at each of BASES; the targets' paths start with /by- and end
# in SUFFIX.
REACH_KINDS = ("img", "fetch", "xhr", "ws", "beacon", "redirect", "frame", "sse", "script")
REACH_SCRIPT = """
for (const base of BASES) {
  const to = (kind) => base + '/by-' + kind + SUFFIX;
  new Image().src = to('img');
  fetch(to('fetch'), {mode: 'no-cors', method: 'POST', body: 'x'}).catch(() => {});
  const xhr = new XMLHttpRequest(); xhr.open('GET', to('xhr')); xhr.send();
  try { new WebSocket(to('ws').replace(/^http/, 'ws')); } catch (e) {}
  navigator.sendBeacon(to('beacon'), 'x');
  new Image().src = '/server-redirect?to=' + encodeURIComponent(to('redirect'));
  const frame = document.createElement('iframe'); frame.src = to('frame'); document.body.appendChild(frame);
  new EventSource(to('sse'));
  const script = document.createElement('script'); script.src = to('script'); document.body.appendChild(script);
}
"""
# The same from a page's workers: dedicated, shared and service worker (a service worker needs a
# secure context, which a loopback page is), each way a worker has: /by-{kind}-{way}.
WORKER_KINDS = ("worker", "shared", "sw")
WORKER_WAYS = ("fetch", "xhr", "ws", "sse", "import")
WORKER_SCRIPT = """
const params = new URLSearchParams(location.search);
for (const base of params.getAll('base')) {
  const to = (way) => base + '/by-' + params.get('kind') + '-' + way;
  fetch(to('fetch'), {mode: 'no-cors', method: 'POST', body: 'x'}).catch(() => {});
  if (self.XMLHttpRequest) { const xhr = new XMLHttpRequest(); xhr.open('GET', to('xhr')); xhr.send(); }
  try { new WebSocket(to('ws').replace(/^http/, 'ws')); } catch (e) {}
  if (self.EventSource) new EventSource(to('sse'));
  try { importScripts(to('import')); } catch (e) {}
}
"""


def worker_requests(host_port):
    """What the workers of /workers send to one server: a service worker has no XMLHttpRequest."""
    return {(host_port, f"/by-{kind}-{way}") for kind in WORKER_KINDS for way in WORKER_WAYS
            if not (kind == "sw" and way == "xhr")}
WORKERS_PAGE = """
const query = location.search.slice(1);
new Worker('/worker.js?kind=worker&' + query);
if (window.SharedWorker) new SharedWorker('/worker.js?kind=shared&' + query);
if (navigator.serviceWorker) navigator.serviceWorker.register('/worker.js?kind=sw&' + query).catch(() => {});
"""
# A name that resolves to loopback and that no rule knows: the run's private
# /etc/hosts gets it (run-isolated); without one, "localhost" stands in.
LOOPBACK_ALIAS = "relay-alias.test"
# International names as a browser writes them, and their ASCII form in /etc/hosts.
IDN_ALIASES = {"☃.test": "xn--n3h.test", "xn--ls8h.test": "xn--ls8h.test", "💩.test": "xn--ls8h.test"}


def add_loopback_alias():
    """The alias to use: LOOPBACK_ALIAS when it could be made to resolve to 127.0.0.1, else localhost."""
    if os.environ.get("VELMOR_PRIVATE_HOSTS") != "1" or os.environ.get("VELMOR_IN_NETNS") != "1":
        return "localhost"
    # The engine asks for IPv4 addresses only when the machine has one besides
    # 127.0.0.1 (getaddrinfo's AI_ADDRCONFIG), as every real machine does; the
    # private network namespace gets one from the documentation range.
    subprocess.run(["ip", "addr", "replace", "192.0.2.1/32", "dev", "lo"], check=False, timeout=20,
                   capture_output=True)
    try:
        socket.gethostbyname(LOOPBACK_ALIAS)
    except OSError:
        with open("/etc/hosts", "a", encoding="utf-8") as hosts:
            hosts.write(f"\n127.0.0.1 {LOOPBACK_ALIAS} {' '.join(IDN_ALIASES.values())}\n")
    try:
        found = socket.getaddrinfo(LOOPBACK_ALIAS, 80, socket.AF_INET, socket.SOCK_STREAM, 0, socket.AI_ADDRCONFIG)
    except OSError:
        return "localhost"
    return LOOPBACK_ALIAS if found and found[0][4][0] == "127.0.0.1" else "localhost"


def started_with(ready=None, spy=False):
    """Marks a test whose relay prints READY only when told, with `ready`'s overrides, or whose
    program runs with the filter spy preloaded (tests/fixtures/filter_spy.c)."""
    def mark(test):
        test.start_options = {"ready": ready, "spy": spy}
        return test
    return mark


class FilterSpy:
    """What the preloaded spy wrote: each change to a view's content filters, each compilation."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        try:
            return [line.split() for line in self.path.read_text().splitlines()]
        except FileNotFoundError:
            return []

    def bare_views(self):
        """Removals that left a view that had a filter without any."""
        return [line for line in self.lines() if line[0] == "remove" and line[3] == "0"]

    def most_compiling(self):
        return max([int(line[2]) for line in self.lines() if line[0] == "save"], default=0)

    def compilations(self):
        return [line[1] for line in self.lines() if line[0] == "save"]

    def views_given(self, filter_id):
        return {line[1] for line in self.lines() if line[0] == "add" and line[2] == filter_id}


def sanitized(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return "libasan" in maps.read()


def visible_tab_window(app):
    """The one tab window the program shows, or None."""
    out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(app.proc.pid), "--name",
                          "^Velmor Browser$"], capture_output=True, text=True, timeout=20).stdout.split()
    return int(out[0]) if len(out) == 1 else None


def visible_tab_windows(app):
    """How many tab windows ("Velmor Browser") the program shows."""
    out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(app.proc.pid), "--name",
                          "^Velmor Browser$"], capture_output=True, text=True, timeout=20).stdout
    return len(out.split())


class PageServer:
    """The web: a few pages, a script redirect, a click, a server redirect and a download."""

    def __init__(self):
        outer = self
        self.requests = []
        self.reached = []  # (host, path) of every request to /by-...

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                url = urlparse(self.path)
                outer.requests.append(url.path)
                if url.path.startswith("/by-"):
                    outer.reached.append((self.headers.get("Host", ""), url.path))
                self.send_response(204)
                self.end_headers()

            def do_GET(self):
                url = urlparse(self.path)
                outer.requests.append(url.path)
                if url.path.startswith("/by-"):
                    outer.reached.append((self.headers.get("Host", ""), url.path))
                to = parse_qs(url.query).get("to", [""])[0]
                if url.path in PAGES:
                    return self.reply(PAGES[url.path])
                if url.path == "/worker.js":
                    body = WORKER_SCRIPT.encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/javascript")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return None
                if url.path == "/workers":
                    return self.reply(f"<title>Workers</title><script>{WORKERS_PAGE}</script>")
                if url.path == "/reach":
                    bases = parse_qs(url.query).get("base", [])
                    suffix = parse_qs(url.query).get("suffix", [""])[0]
                    return self.reply(f"<title>Reaching</title><body><script>const BASES = {json.dumps(bases)};"
                                      f"const SUFFIX = {json.dumps(suffix)};{REACH_SCRIPT}</script>")
                if url.path == "/framed":
                    # The reaching page, once on its own and once in a frame of this one.
                    bases = parse_qs(url.query).get("base", [])
                    framed = "/reach?" + url.query + "&suffix=-in-frame"
                    return self.reply(f"<title>Framed</title><body><iframe src={json.dumps(framed)}></iframe>"
                                      f"<script>const BASES = {json.dumps(bases)}; const SUFFIX = '';"
                                      f"{REACH_SCRIPT}</script>")
                if url.path == "/assign":
                    # Once loaded; the title says the call was made.
                    return self.reply(f"<title>Assigning</title><script>const TO = {json.dumps(to)};"
                                      "onload = () => { navigator.sendBeacon('/assign-ran');"
                                      " location.assign(TO); document.title = 'Assigned ' + TO; };"
                                      "</script>")
                if url.path == "/script-redirect":
                    return self.reply(f"<title>Leaving</title><script>location.href = {json.dumps(to)};</script>")
                if url.path == "/click":
                    return self.reply(f"<title>Clicking</title><a id=go href={json.dumps(to)}>go</a>"
                                      "<script>document.getElementById('go').click();</script>")
                if url.path == "/server-redirect":
                    self.send_response(302)
                    self.send_header("Location", to)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return None
                if url.path in ("/file.bin", "/file.txt"):
                    body = b"downloaded bytes\n"
                    self.send_response(200)
                    # A type the view cannot show, and one it could but is told to save.
                    self.send_header("Content-Type", "application/octet-stream" if url.path == "/file.bin" else
                                     "text/plain")
                    self.send_header("Content-Disposition", f"attachment; filename={url.path[1:]}")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    try:
                        self.wfile.write(body)
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # the tab refused it
                    return None
                self.send_error(404)
                return None

            def reply(self, html):
                body = f"<!doctype html><meta charset=utf-8>{html}".encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Recorder:
    """Stands in for the relay's HTTPS server on its port and address: records every request's path."""

    def __init__(self, port, address="127.0.0.1"):
        outer = self
        self.paths = []

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                outer.paths.append(urlparse(self.path).path)
                self.send_response(204)
                self.end_headers()

            do_POST = do_GET

        server_class = ThreadingHTTPServer
        if ":" in address:
            class Ipv6Server(ThreadingHTTPServer):
                address_family = socket.AF_INET6
            server_class = Ipv6Server
        self.server = server_class((address, port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class BrowserTabsTest(unittest.TestCase):
    def setUp(self):
        wait_until(lambda: port_is_free(RELAY_PORT), timeout=60, what=f"port {RELAY_PORT} to be free")
        self.alias = add_loopback_alias()
        self.pages = PageServer()
        self.addCleanup(self.pages.close)
        self.app = DesktopApp(relay_script=DESKTOP_RELAY)
        self.addCleanup(self.app.close)
        options = getattr(getattr(self, self._testMethodName), "start_options", {})
        ready = options.get("ready")
        self.relay = SteeredRelay(self.app, hold=ready is not None)
        if options.get("spy"):
            shim = os.environ.get("VELMOR_FILTER_SPY", "")
            self.assertTrue(Path(shim).is_file(), f"the filter spy is not built: {shim!r}")
            self.spy = FilterSpy(self.app.root / "filter-spy.log")
            self.app.env["LD_PRELOAD"] = shim
            self.app.env["VELMOR_FILTER_SPY_LOG"] = str(self.spy.path)
            # A sanitizer runtime insists on coming first among the libraries.
            self.app.env["ASAN_OPTIONS"] = self.app.env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        self.app.start()
        if ready is not None:
            self.relay.send({"listen": True}, {"ready": ready})
        self.app.wait_for_log(r"Sidecar event event=Ready")
        self.next_id = 0

    # ---- talking to the program as the relay ---------------------------------------

    def replies(self):
        return self.relay.host_replies()

    def ask(self, event, count=1, timeout=30):
        """Sends a tab request; returns the `count` replies that carry its request id."""
        self.next_id += 1
        request_id = f"r{self.next_id}"
        self.relay.send({"emit": {**event, "requestId": request_id}})
        return wait_until(
            lambda: (lambda found: found if len(found) >= count else None)(
                [r for r in self.replies() if r.get("requestId") == request_id or
                 (r["type"] in ("BROWSER_TAB_CLOSED", "BROWSER_TAB_ACTIVATED") and self._after(r, request_id))]),
            timeout, what=f"{count} replies to {event}")

    def _after(self, reply, request_id):
        # The closed/activated notices carry no request id: they come right before its result.
        lines = self.replies()
        index = lines.index(reply)
        return index + 1 < len(lines) and lines[index + 1].get("requestId") == request_id

    def result(self, event, timeout=30):
        replies = self.ask(event, timeout=timeout)
        return replies[-1]

    def eval(self, tab_id, script, timeout=30):
        return self.result({"type": "BROWSER_EVAL_SCRIPT", "tabId": tab_id, "script": script}, timeout)

    def open_workers_tab(self, query, incognito):
        """Opens the workers page with `query` and waits for every request its workers make to the
        page server, under the alias and the literal address; gives the tab's id."""
        pages, alias = self.pages, self.alias
        workers = self.result({"type": "BROWSER_CREATE_TAB", "url": f"{pages.url('/workers')}?{query}",
                               "active": True, "incognito": incognito})
        self.loaded(workers["tabId"], "Workers")
        wanted = worker_requests(f"{alias}:{pages.port}") | worker_requests(f"127.0.0.1:{pages.port}")
        wait_until(lambda: wanted <= set(pages.reached), 30,
                   what=f"every request of the workers ({sorted(wanted - set(pages.reached))} missing)")
        return workers["tabId"]

    def loaded(self, tab_id, title, times=1):
        """Waits until tab `tab_id` reported `times` finished loads titled `title`."""
        def done():
            found = [r for r in self.replies() if r["type"] == "BROWSER_NAVIGATION_EVENT" and r["tabId"] == tab_id
                     and not r["isLoading"] and r["title"] == title]
            return found if len(found) >= times else None
        return wait_until(done, 30, what=f"tab {tab_id} to finish loading {title!r} x{times}")

    def tabs(self):
        reply = self.result({"type": "BROWSER_GET_TABS"})
        self.assertEqual(reply["tabId"], "")
        return json.loads(reply["result"])

    def relay_paths(self):
        return [r["path"] for r in self.relay.requests()]

    # ---- the scenarios ---------------------------------------------------------------

    def test_tabs_end_to_end(self):
        app, pages = self.app, self.pages
        self.assertEqual(self.tabs(), [])

        # Create, then navigate, back, forward and reload through the web view.
        created = self.result({"type": "BROWSER_CREATE_TAB", "url": pages.url("/one"), "active": True,
                               "incognito": False})
        self.assertEqual(created, {"type": "BROWSER_TAB_CREATED", "requestId": created["requestId"], "tabId": "1",
                                   "url": pages.url("/one"), "title": "", "active": True, "index": 0})
        self.loaded("1", "Page One")
        wait_until(lambda: visible_tab_windows(app) == 1, what="the tab's window")
        ok = '{"success":true}'
        self.assertEqual(self.result({"type": "BROWSER_NAVIGATE", "tabId": "1", "url": pages.url("/two")})["result"], ok)
        self.loaded("1", "Page Two")
        self.assertEqual(self.result({"type": "BROWSER_GO_BACK", "tabId": "1"})["result"], ok)
        self.loaded("1", "Page One", times=2)
        self.assertEqual(self.result({"type": "BROWSER_GO_FORWARD", "tabId": "1"})["result"], ok)
        self.loaded("1", "Page Two", times=2)
        self.assertEqual(self.result({"type": "BROWSER_RELOAD", "tabId": "1"})["result"], ok)
        self.loaded("1", "Page Two", times=3)
        self.assertEqual(self.result({"type": "BROWSER_RELOAD", "tabId": "7"})["error"], "Tab not found: 7")

        # A second tab in the background, then activated.
        second = self.result({"type": "BROWSER_CREATE_TAB", "url": pages.url("/form"), "active": False,
                              "incognito": True})
        self.assertEqual((second["tabId"], second["active"], second["index"]), ("2", False, 1))
        self.loaded("2", "Form")
        listed = self.tabs()
        self.assertEqual([(t["id"], t["active"], t["index"], t["status"]) for t in listed],
                         [("1", True, 0, "complete"), ("2", False, 1, "complete")])
        self.assertEqual(listed[0]["url"], pages.url("/two"))
        activated = self.ask({"type": "BROWSER_ACTIVATE_TAB", "tabId": "2"}, count=2)
        self.assertEqual(activated[0], {"type": "BROWSER_TAB_ACTIVATED", "tabId": "2"})
        self.assertEqual(activated[1]["result"], ok)
        self.assertEqual([t["active"] for t in self.tabs()], [False, True])

        # Script evaluation: values, the page's errors, the content script.
        self.assertEqual(self.eval("1", "document.title")["result"], json.dumps("Page Two"))
        value = self.eval("1", "new Promise(r => setTimeout(() => r({a: [1, 2]}), 300))")
        self.assertEqual((value["result"], value["error"]), (json.dumps({"a": [1, 2]}, separators=(",", ":")), None))
        nothing = self.eval("1", "undefined")
        self.assertEqual((nothing["result"], nothing["error"]), (None, None))
        self.assertEqual(self.eval("1", "Promise.reject(new Error('nope'))")["error"], "nope")
        self.assertEqual(self.eval("1", "Promise.reject(0)")["error"], "Eval failed")
        self.assertRegex(self.eval("1", "(")["error"],
                         re.escape("The script could not run (is it a valid JavaScript expression?): completion"))
        self.assertEqual(self.eval("9", "1")["error"], "Tab not found")
        # No native command bridge in a tab.
        self.assertEqual(self.eval("1", "typeof window.__velmorShell + ' ' + "
                                        "typeof (window.webkit && window.webkit.messageHandlers.velmorShell)")["result"],
                         json.dumps("undefined undefined"))
        snapshot = json.loads(json.loads(self.eval("2", "window.__xq_exec('getDOMSnapshot')")["result"]))
        fields = {f["name"]: f for f in snapshot["forms"][0]["fields"]}
        self.assertEqual(fields["user"].get("value"), "alice")
        self.assertEqual(fields["pw"]["type"], "password")
        self.assertNotIn("value", fields["pw"])
        content = json.loads(json.loads(self.eval("2", "window.__xq_exec('getPageContent')")["result"]))
        self.assertNotIn("hunter2", content["html"])
        self.assertEqual(json.loads(json.loads(self.eval("2", "window.__xq_exec('nope')")["result"])),
                         {"error": "Unknown command: nope"})

        # A page that reloads while its script runs.
        self.next_id += 1
        pending_id = f"r{self.next_id}"
        self.relay.send({"emit": {"type": "BROWSER_EVAL_SCRIPT", "requestId": pending_id, "tabId": "2",
                                  "script": "new Promise(() => {})"}})
        app.wait_for_log(r"Sidecar event event=BrowserEvalScript .*" + pending_id)
        self.result({"type": "BROWSER_RELOAD", "tabId": "2"})
        reloaded = wait_until(lambda: [r for r in self.replies() if r.get("requestId") == pending_id], 30,
                              what="the pending script's answer")
        self.assertEqual(reloaded[0]["error"], NAVIGATED)
        self.loaded("2", "Form", times=2)

        # The relay's own port, however the relay spells it, is refused.
        tabs_before = self.tabs()
        for spelling in ("http://2130706433:3847/x", "http://0x7f.1:3847/x", "http://[::ffff:127.0.0.1]:3847/x",
                         "http://localhost.:3847/x", "http://0177.0.0.1:3847/x"):
            refused = self.result({"type": "BROWSER_CREATE_TAB", "url": spelling, "active": True, "incognito": False})
            self.assertEqual((refused["type"], refused["tabId"], refused["error"]),
                             ("BROWSER_EVAL_RESULT", "", OWN_RELAY), spelling)
            moved = self.result({"type": "BROWSER_NAVIGATE", "tabId": "1", "url": spelling})
            self.assertEqual(moved["error"], OWN_RELAY, spelling)
        self.assertEqual(self.tabs(), tabs_before)

        # ... and so is a page's own way there: script, click, server redirect.
        for path, target in (("/script-redirect", "http://0x7f000001:3847/by-script"),
                             ("/click", "http://[::ffff:7f00:1]:3847/by-click"),
                             ("/server-redirect", "http://127.1:3847/by-redirect")):
            self.result({"type": "BROWSER_NAVIGATE", "tabId": "1", "url": f"{pages.url(path)}?to={target}"})
            suffix = target.rsplit("/", 1)[1]
            app.wait_for_log(r"WARN velmor_lib: Blocked a built-in browser navigation: http://\S+:3847/" + suffix)
        self.assertFalse([p for p in self.relay_paths() if p.startswith("/by-")], self.relay_paths())
        self.assertEqual(self.eval("1", "location.port")["result"], json.dumps(str(pages.port)))

        # A download is refused and nothing is written.
        self.result({"type": "BROWSER_NAVIGATE", "tabId": "1", "url": pages.url("/dl")})
        self.loaded("1", "Downloads")
        for link, path in (("get", "/file.bin"), ("text", "/file.txt")):
            self.eval("1", f"document.getElementById('{link}').click()")
            app.wait_for_log(re.escape(f"WARN velmor_lib: Refused a download in a built-in browser tab: {pages.url(path)}"))
        self.assertIn("/file.txt", pages.requests)
        written = [p for p in app.root.rglob("*") if p.name.startswith("file.") or p.suffix == ".download"]
        self.assertEqual(written, [])

        # Popups open nothing.
        self.eval("1", "window.open('https://example.com/popup') === null")
        app.wait_for_log(re.escape("WARN velmor_lib: Denied a popup from a built-in browser tab: https://example.com/popup"))
        self.assertEqual(visible_tab_windows(app), 1)

        # Closing the active tab shows the other one.
        closed = self.ask({"type": "BROWSER_CLOSE_TAB", "tabId": "2"}, count=2)
        self.assertEqual(closed[0], {"type": "BROWSER_TAB_CLOSED", "tabId": "2"})
        self.assertEqual(closed[1]["result"], ok)
        self.assertEqual([(t["id"], t["active"]) for t in self.tabs()], [("1", True)])
        wait_until(lambda: visible_tab_windows(app) == 1, what="tab 1's window shown again")
        self.assertEqual(self.eval("2", "1")["error"], "Tab not found")
        self.assertTrue(any(p.name.endswith(".browser-tabs") and p.is_dir() for p in app.data_home.iterdir()))

    def test_no_request_of_a_page_reaches_the_relay(self):
        """Every kind of request of a page and its workers, to the relay's port under an alias and a literal."""
        alias = self.alias
        pages = self.pages
        # The relay says HTTPS is off (no port) before the tabs open; its
        # configured HTTPS port is kept out of their reach all the same.
        https = Recorder(RELAY_HTTPS_PORT)
        self.addCleanup(https.close)
        self.relay.send({"emit": {"type": "STATUS", "isRunning": True, "extensionConnected": False, "clientCount": 0,
                                  "httpsEnabled": False, "httpsPort": None, "certFingerprint": None}})
        relay_bases = [f"http://{alias}:{RELAY_PORT}", f"http://127.0.0.1:{RELAY_PORT}",
                       f"http://{alias}:{RELAY_HTTPS_PORT}", f"http://127.0.0.1:{RELAY_HTTPS_PORT}"]
        # The same requests to the page server under the same names show that each one is made.
        control_bases = [f"http://{alias}:{pages.port}", f"http://127.0.0.1:{pages.port}"]
        query = "&".join(f"base={b}" for b in relay_bases + control_bases)
        # The page itself comes through the alias: the engine resolves it.
        created = self.result({"type": "BROWSER_CREATE_TAB", "url": f"http://{alias}:{pages.port}/reach?{query}",
                               "active": True, "incognito": False})
        self.assertEqual(created["tabId"], "1", created)
        self.loaded("1", "Reaching")
        wanted = {(f"{host}:{pages.port}", f"/by-{kind}") for host in (alias, "127.0.0.1") for kind in REACH_KINDS}
        wait_until(lambda: wanted <= set(pages.reached), 30,
                   what=f"every request to the page server ({sorted(wanted - set(pages.reached))} missing)")
        # Workers, from a page in a secure context, in an incognito tab (the other web context).
        self.open_workers_tab(query, incognito=True)

        # Top-level navigations under the alias: by script and by a server redirect.
        for path, target in (("/script-redirect", f"http://{alias}:{RELAY_PORT}/by-navigation"),
                             ("/server-redirect", f"http://{alias}:{RELAY_PORT}/by-navigation-redirect")):
            self.result({"type": "BROWSER_NAVIGATE", "tabId": "1", "url": f"{pages.url(path)}?to={target}"})
            if path == "/script-redirect":
                # The page's own navigation may start after the relay's next one, and a newer
                # navigation takes the place of one under way: let the page's end first. Under
                # the alias only the request filter knows the name, and the load ends as failed;
                # localhost (where no alias can be made) is refused before it starts, and said.
                refused = re.compile(r"WARN velmor_lib: Blocked a built-in browser navigation: "
                                     + re.escape(target) + "$", re.M)
                wait_until(lambda: any(r["type"] == "BROWSER_NAVIGATION_EVENT" and r["tabId"] == "1"
                                       and r["url"] == target and not r["isLoading"] for r in self.replies())
                           or refused.search(self.app.log_text()),
                           30, what=f"the page's navigation to {target} to end")
            self.result({"type": "BROWSER_NAVIGATE", "tabId": "1", "url": pages.url("/one")})
            self.loaded("1", "Page One", times=2 if path == "/server-redirect" else 1)
        # One more round trip through the tab, then nothing may have reached the relay.
        self.assertEqual(self.eval("1", "document.title")["result"], json.dumps("Page One"))
        self.assertEqual(sorted({p for p in self.relay_paths() if p.startswith("/by-")}), [])
        self.assertEqual(sorted(set(https.paths)), [])

    def test_every_announced_port_stays_out_of_reach(self):
        """A port the relay announced once is refused in the tab already open and in every later one,
        after a STATUS that names no port, over IPv4 and IPv6, from every kind of load."""
        alias, pages = self.alias, self.pages
        announced = [Recorder(ANNOUNCED_PORT), Recorder(ANNOUNCED_PORT, "::1")]
        for recorder in announced:
            self.addCleanup(recorder.close)
        first = self.result({"type": "BROWSER_CREATE_TAB", "url": pages.url("/one"), "active": True,
                             "incognito": False})
        self.assertEqual(first["tabId"], "1", first)
        self.loaded("1", "Page One")
        # The port comes with one STATUS and is gone from the next, as the development relay answers.
        status = {"type": "STATUS", "isRunning": True, "extensionConnected": False, "clientCount": 0,
                  "certFingerprint": None}
        self.relay.send({"emit": {**status, "httpsEnabled": True, "httpsPort": ANNOUNCED_PORT}})
        self.relay.send({"emit": {**status, "httpsEnabled": False, "httpsPort": None}})

        # Tabs opened straight onto the relay's ports under the alias, which only the filter refuses:
        # it must be in the view before the first load. A tab straight onto the page server shows the
        # name is reached.
        for port in (RELAY_PORT, ANNOUNCED_PORT, pages.port):
            opened = self.result({"type": "BROWSER_CREATE_TAB", "url": f"http://{alias}:{port}/by-straight",
                                  "active": False, "incognito": port == ANNOUNCED_PORT})
            if alias == LOOPBACK_ALIAS:
                self.assertEqual(opened["type"], "BROWSER_TAB_CREATED", opened)
        wait_until(lambda: (f"{alias}:{pages.port}", "/by-straight") in pages.reached, 30,
                   what="the tab opened straight onto the page server")
        self.assertEqual([p for p in self.relay_paths() + announced[0].paths if p == "/by-straight"], [])

        bases = [f"http://{host}:{ANNOUNCED_PORT}" for host in (alias, "127.0.0.1", "[::1]")]
        controls = [f"http://{alias}:{pages.port}", f"http://127.0.0.1:{pages.port}"]
        query = "&".join(f"base={b}" for b in bases + controls)
        # The tab that was open before the announcement: its page and a frame of it.
        self.result({"type": "BROWSER_NAVIGATE", "tabId": "1", "url": f"{pages.url('/framed')}?{query}"})
        self.loaded("1", "Framed")
        wanted = {(f"{host}:{pages.port}", f"/by-{kind}{suffix}") for host in (alias, "127.0.0.1")
                  for kind in REACH_KINDS for suffix in ("", "-in-frame")}
        wait_until(lambda: wanted <= set(pages.reached), 30,
                   what=f"every request of the open tab ({sorted(wanted - set(pages.reached))} missing)")
        # location.assign in the open tab, to each spelling of the announced port.
        # The page tells the page server it is about to assign; the refused
        # load then leaves it where it was or, on a slow machine, on a blank
        # document: either way not on the announced port.
        for base in bases:
            ran = pages.requests.count("/assign-ran")
            self.result({"type": "BROWSER_NAVIGATE", "tabId": "1",
                         "url": f"{pages.url('/assign')}?to={base}/by-assign"})
            wait_until(lambda before=ran: pages.requests.count("/assign-ran") > before, 30,
                       what=f"the page to assign {base}")
            assigned = json.dumps(f"Assigned {base}/by-assign")
            wait_until(lambda want=assigned: self.eval("1", "document.title")["result"] == want
                       or self.eval("1", "location.href")["result"] == json.dumps("about:blank"), 30, interval=0.3,
                       what=f"the assign of {base} to end")
        # A later tab's workers.
        workers = self.open_workers_tab(query, incognito=False)
        href = json.loads(self.eval("1", "location.href")["result"])
        self.assertNotEqual(urlparse(href).port, ANNOUNCED_PORT, href)
        self.assertEqual(self.eval(workers, "document.title")["result"], json.dumps("Workers"))
        self.assertEqual([sorted(set(recorder.paths)) for recorder in announced], [[], []])
        self.assertEqual(sorted({p for p in self.relay_paths() if p.startswith("/by-")}), [])

    def reach_from(self, tab, bases, suffix):
        """Navigates open tab `tab` to the reaching page aimed at `bases` and at the page server, and
        waits until every request to the page server came: those to `bases` were made too."""
        self.result({"type": "BROWSER_NAVIGATE", "tabId": tab, "url": self.reach_url(bases, suffix)})
        self.wait_reached(suffix)

    def reach_url(self, bases, suffix):
        controls = [f"http://{self.alias}:{self.pages.port}", f"http://127.0.0.1:{self.pages.port}"]
        query = "&".join(f"base={b}" for b in bases + controls)
        return f"{self.pages.url('/reach')}?{query}&suffix={suffix}"

    def wait_reached(self, suffix):
        pages = self.pages
        wanted = {(f"{host}:{pages.port}", f"/by-{kind}{suffix}") for host in (self.alias, "127.0.0.1")
                  for kind in REACH_KINDS}
        wait_until(lambda: wanted <= set(pages.reached), 30,
                   what=f"every request to the page server ({sorted(wanted - set(pages.reached))} missing)")

    def store_files(self):
        store = self.app.data_home / "dev.velmor.desktop.browser-tabs" / "request-filters"
        return sorted(p.name for p in store.iterdir()) if store.is_dir() else []

    @started_with(ready={"httpsPort": 0})
    def test_the_configured_https_port_is_guarded_when_ready_says_https_is_off(self):
        """The relay's READY says HTTPS is off: its configured HTTPS port is out of reach all the
        same, from the first tab on, with no other event before."""
        alias, pages = self.alias, self.pages
        self.app.wait_for_log(r"Sidecar event event=Ready \{ port: 3847, https_port: 0,")
        https = Recorder(RELAY_HTTPS_PORT)
        self.addCleanup(https.close)
        # Straight onto the port under the alias, which only the filter refuses, and the literal;
        # the same onto the page server shows the tabs load.
        for port in (RELAY_HTTPS_PORT, pages.port):
            for host in (alias, "127.0.0.1"):
                self.result({"type": "BROWSER_CREATE_TAB", "url": f"http://{host}:{port}/by-straight",
                             "active": False, "incognito": False})
        wait_until(lambda: {(f"{h}:{pages.port}", "/by-straight") for h in (alias, "127.0.0.1")}
                   <= set(pages.reached), 30, what="the tabs opened straight onto the page server")
        bases = [f"http://{host}:{RELAY_HTTPS_PORT}" for host in (alias, "127.0.0.1")]
        created = self.result({"type": "BROWSER_CREATE_TAB", "url": self.reach_url(bases, ""), "active": True,
                               "incognito": False})
        self.loaded(created["tabId"], "Reaching")
        self.wait_reached("")
        self.assertEqual(sorted(set(https.paths)), [])

    @started_with(spy=True)
    def test_an_announced_port_reaches_every_open_tab_without_a_gap(self):
        """Two tabs are open when the relay announces a port: each one's page is kept off it (its
        images and fetches, which no navigation check sees), the new filter went into each view
        before the old one left it, and the store keeps only the filter in use."""
        alias = self.alias
        announced = Recorder(ANNOUNCED_PORT)
        self.addCleanup(announced.close)
        # A filter an earlier run left in the store, named the way the ports once named it.
        store = self.app.data_home / "dev.velmor.desktop.browser-tabs" / "request-filters"
        store.mkdir(parents=True)
        (store / "ContentRuleList-relay-ports-3847-3848").write_bytes(b"left by an earlier run")
        for tab in ("1", "2"):
            created = self.result({"type": "BROWSER_CREATE_TAB", "url": self.pages.url("/one"), "active": True,
                                   "incognito": False})
            self.assertEqual(created["tabId"], tab, created)
            self.loaded(tab, "Page One")
        self.assertEqual(len(self.spy.compilations()), 1, self.spy.lines())
        status = {"type": "STATUS", "isRunning": True, "extensionConnected": False, "clientCount": 0,
                  "certFingerprint": None}
        self.relay.send({"emit": {**status, "httpsEnabled": True, "httpsPort": ANNOUNCED_PORT}})
        # A tab asked for after the announcement is built with the filter of its port, which the
        # open tabs were given in the same step.
        third = self.result({"type": "BROWSER_CREATE_TAB", "url": self.pages.url("/one"), "active": False,
                             "incognito": False})
        self.assertEqual(third["tabId"], "3", third)
        self.loaded("3", "Page One")
        bases = [f"http://{host}:{ANNOUNCED_PORT}" for host in (alias, "127.0.0.1")]
        for tab in ("1", "2", "3"):
            self.reach_from(tab, bases, f"-tab{tab}")
        self.assertEqual(sorted(set(announced.paths)), [])
        compiled = self.spy.compilations()
        self.assertEqual(len(compiled), 2, self.spy.lines())
        self.assertEqual(len(self.spy.views_given(compiled[-1])), 3, self.spy.lines())
        self.assertEqual(self.spy.bare_views(), [], "a view was left without a filter")
        self.assertEqual(self.spy.most_compiling(), 1)
        wait_until(lambda: self.store_files() == [f"ContentRuleList-{compiled[-1]}"], 30,
                   what=f"only the filter in use in the store ({self.store_files()})")

    @started_with(spy=True)
    def test_a_flood_of_announced_ports(self):
        """Ten thousand STATUS lines, each with a new port, while two tabs are open: the main loop
        answers within 1 s throughout, a tab asked for after them opens and loads, the last port
        is out of reach of the open and the new tab, the 64 newest are kept and the one before
        them let go, a few log lines, one compilation at a time, and the memory comes back."""
        app, alias = self.app, self.alias
        flood, first = 10_000, 40_000
        last = first + flood - 1
        oldest_kept = last - 63  # 64 announced ports are kept besides the configured ones
        recorders = {port: Recorder(port) for port in (last, oldest_kept, oldest_kept - 1)}
        for recorder in recorders.values():
            self.addCleanup(recorder.close)
        for tab in ("1", "2"):
            created = self.result({"type": "BROWSER_CREATE_TAB", "url": self.pages.url("/one"), "active": True,
                                   "incognito": False})
            self.assertEqual(created["tabId"], tab, created)
            self.loaded(tab, "Page One")
        slow = sanitized(app.proc.pid)
        bound = 4.0 if slow else 1.0
        window = wait_until(lambda: visible_tab_window(app), what="the active tab's window")
        pinger = WindowPinger(window)
        self.addCleanup(pinger.close)
        self.assertLess(pinger.ping(timeout=5), bound, "the main loop is slow before the flood")
        time.sleep(2)
        baseline = rss_mib(app.proc.pid)
        lines_before = len(app.log_text().splitlines())

        status = {"type": "STATUS", "isRunning": True, "extensionConnected": False, "clientCount": 0,
                  "httpsEnabled": True, "certFingerprint": None}
        started = time.monotonic()
        self.relay.send({"emit": [{**status, "httpsPort": first + n} for n in range(flood)]})
        # The relay's next request comes after the ten thousand lines.
        bases = [f"http://{host}:{port}" for port in recorders for host in (alias, "127.0.0.1")]
        self.next_id += 1
        request_id = f"r{self.next_id}"
        self.relay.send({"emit": {"type": "BROWSER_CREATE_TAB", "url": self.pages.url("/two"),
                                  "active": True, "incognito": False, "requestId": request_id}})
        pings = []
        settled = None
        while settled is None or time.monotonic() < settled + 2:
            self.assertLess(time.monotonic() - started, scaled(120), "no answer to the tab asked for")
            self.assertIsNone(app.proc.poll(), "the program ended")
            pings.append(pinger.ping(timeout=5))
            self.assertLess(pings[-1], bound, f"a ping took {pings[-1]:.2f} s during the flood")
            if settled is None and any(r.get("requestId") == request_id for r in self.replies()):
                settled = time.monotonic()
            time.sleep(0.05)
        took = settled - started
        created = [r for r in self.replies() if r.get("requestId") == request_id][-1]
        self.assertEqual(created["type"], "BROWSER_TAB_CREATED", created)
        flood_lines = app.log_text().splitlines()[lines_before:]

        # The new tab and one that was open before: the last port and the oldest kept are out of
        # reach, the one before them is let go.
        self.loaded(created["tabId"], "Page Two")
        self.reach_from(created["tabId"], bases, "-new")
        self.reach_from("1", bases, "-open")
        self.assertEqual(sorted(set(recorders[last].paths)), [])
        self.assertEqual(sorted(set(recorders[oldest_kept].paths)), [])
        self.assertIn("/by-img-open", recorders[oldest_kept - 1].paths)
        self.assertIn("/by-img-new", recorders[oldest_kept - 1].paths)

        warned = [line for line in flood_lines if "The relay announced more than 64 ports" in line]
        self.assertEqual(len(warned), 1, flood_lines[:5])
        self.assertIn(f"port={first}", warned[0])
        self.assertLessEqual(len(flood_lines), 10, "\n".join(flood_lines[:20]))
        self.assertEqual(self.spy.most_compiling(), 1)
        self.assertEqual(self.spy.bare_views(), [], "a view was left without a filter")
        wait_until(lambda: len(self.store_files()) == 1, 30, what=f"one filter in the store ({self.store_files()})")
        # A sanitized build keeps up to 256 MiB of freed blocks in quarantine.
        limit = baseline + 100 + (256 if slow else 0)
        try:
            wait_until(lambda: rss_mib(app.proc.pid) < limit, 60, interval=0.5, what="the host's memory to come back")
        except AssertionError:
            self.fail(f"RSS {rss_mib(app.proc.pid):.0f} MiB, baseline {baseline:.0f} MiB")
        print(f"flood of {flood} ports: {took:.2f} s to the new tab, {len(pings)} pings, slowest "
              f"{max(pings):.3f} s, {len(self.spy.compilations())} compilations, {len(flood_lines)} log lines, "
              f"RSS {baseline:.0f} MiB before, {rss_mib(app.proc.pid):.0f} MiB after")

    def test_international_host_names_open(self):
        """Names that the URL Standard's UTS 46 accepts (symbols, emoji) open like the engine reads them."""
        for host, ascii_host in IDN_ALIASES.items():
            url = f"http://{host}:{self.pages.port}/one"
            created = self.result({"type": "BROWSER_CREATE_TAB", "url": url, "active": True, "incognito": False})
            self.assertEqual((created["type"], created.get("url")), ("BROWSER_TAB_CREATED", url), created)
            if self.alias != LOOPBACK_ALIAS:
                continue  # no private /etc/hosts: the name cannot be made to resolve
            self.loaded(created["tabId"], "Page One")
            self.assertEqual(self.eval(created["tabId"], "location.hostname")["result"], json.dumps(ascii_host))

    def test_no_tab_without_its_request_filter(self):
        """A filter that cannot be compiled and stored fails the tab loudly instead of opening it unguarded."""
        tab_data = self.app.data_home / "dev.velmor.desktop.browser-tabs"
        tab_data.mkdir(parents=True, exist_ok=True)
        (tab_data / "request-filters").write_text("a file where the filters' directory belongs\n")
        refused = self.result({"type": "BROWSER_CREATE_TAB", "url": self.pages.url("/one"), "active": True,
                               "incognito": False})
        self.assertEqual(refused["type"], "BROWSER_EVAL_RESULT")
        self.assertRegex(refused["error"], r"^Failed to create webview: the tabs' request filter is missing: .+")
        self.app.wait_for_log(r"ERROR velmor_lib: Failed to create browser tab webview: "
                              r"the tabs' request filter is missing: ")
        self.assertEqual(self.tabs(), [])
        self.assertEqual(visible_tab_windows(self.app), 0)
        self.assertNotIn("/one", self.pages.requests)

    def test_a_flooding_page_cannot_fill_the_log(self):
        """Refusals with megabyte-long URLs every 30 ms, from a page and from the relay: the log grows little."""
        app = self.app
        before = app.log_path.stat().st_size
        started = time.monotonic()
        created = self.result({"type": "BROWSER_CREATE_TAB", "url": self.pages.url("/flood"), "active": True,
                               "incognito": False})
        self.assertEqual(created["tabId"], "1", created)
        self.loaded("1", "Flood")
        # Popups need a user's gesture, which the relay's script has: a hundred from one.
        popups = self.eval("1", "(() => { const big = 'x'.repeat(1 << 20);"
                                "for (let i = 0; i < 100; i += 1) window.open('https://example.com/' + i + big);"
                                "return 0; })()")
        self.assertEqual(popups["result"], "0", popups)
        wait_until(lambda: self.eval("1", "document.title")["result"] == json.dumps("Flood done"), 120, interval=0.5,
                   what="the page to finish its flood")
        # What was left out is said once the second is over, without a further refusal.
        summary = app.wait_for_log(r"WARN velmor_lib: Left out (\d+) more refusal lines of a built-in browser tab "
                                   r'tab_id="1"')
        # The relay's own invalid URL of a megabyte.
        bad = "http://[" + "x" * (1 << 20)
        refused = self.result({"type": "BROWSER_CREATE_TAB", "url": bad, "active": True, "incognito": False})
        self.assertEqual(refused["error"], f"Not a valid URL (invalid IPv6 address): {bad}")
        app.wait_for_log(r"WARN velmor_lib: Refused to open a built-in browser tab: Not a valid URL")

        text = app.log_text()
        kinds = ("Blocked a built-in browser navigation: http://127.0.0.1:3847/",
                 "Denied a popup from a built-in browser tab: https://example.com/",
                 f"Refused a download in a built-in browser tab: {self.pages.url('/file.bin?')}")
        # Which kinds the tab's few lines went to depends on timing; each carries its URL clipped.
        written = [line for line in text.splitlines() if any(kind in line for kind in kinds)]
        self.assertTrue(written)
        for line in written:
            self.assertRegex(line[-40:], r" \u2026 \[\d+ more bytes\]$")
        left_out = sum(int(n) for n in re.findall(r"Left out (\d+) more refusal lines", text))
        # The budget: a burst of ten, then a line each half second of the
        # flood, however many refusals came. How many navigations a slow
        # machine turns into refusals varies (a newer one cancels an older);
        # the hundred popups of one script are each refused, written or counted.
        budget = 10 + 2 * (time.monotonic() - started) + 2
        self.assertLessEqual(len(written), budget, summary)
        self.assertGreaterEqual(left_out + len(written), 100, summary)
        self.assertGreater(left_out, 0, summary)
        for line in text.splitlines():
            self.assertLess(len(line.encode()), 9000, line[:300])
        # Unclipped and unlimited this was hundreds of megabytes; the relay's own event line is clipped too.
        self.assertLess(app.log_path.stat().st_size - before, 1_000_000)


if __name__ == "__main__":
    unittest.main()
