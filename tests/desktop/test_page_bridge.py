"""The side panel's native command bridge as its page sees it, and the host
disclosure the page and the relay receive.

One program run serves the whole file: the relay is tests/fixtures/bridge-relay.cjs,
whose side-panel page runs tests/fixtures/bridge-probe.js. The tests queue
JavaScript jobs for that page and read back what the jobs returned; the file
choosers are driven with xdotool like a user would.
"""

import base64
import json
import re
import shutil
import subprocess
import time
import unittest
from pathlib import Path

from harness import SOURCE_DIR, DesktopApp, scaled, wait_until

FIXTURES = SOURCE_DIR / "tests" / "fixtures"
VERSION = "0.9.825"
ACL = "Command {} not allowed by ACL"


def _xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20).stdout


class BridgeApp(DesktopApp):
    """The program with the bridge relay: a page that runs the test's jobs, a
    desktop URL handler that records what it is asked to open, and file
    choosers that open on the working directory."""

    def __init__(self):
        super().__init__(relay_script=FIXTURES / "bridge-relay.cjs")
        self.jobs = self.root / "bridge-jobs.jsonl"
        self.report = self.root / "bridge-report.jsonl"
        self.relay_record = self.root / "relay-record.json"
        self.opened = self.root / "opened-uris.txt"
        self.env.update({
            "BRIDGE_RELAY_PROBE": str(FIXTURES / "bridge-probe.js"),
            "BRIDGE_RELAY_JOBS": str(self.jobs),
            "BRIDGE_RELAY_REPORT": str(self.report),
            "BRIDGE_RELAY_RECORD": str(self.relay_record),
            # The chooser's settings come from a key file of our own (see below),
            # never from the user's dconf database.
            "GSETTINGS_BACKEND": "keyfile",
        })
        # A bundled resource directory would take get_app_build's file.
        self.env.pop("APPDIR", None)
        self._install_url_recorder()
        # Without a folder of its own the GTK chooser opens on "Recent", where a
        # typed folder cannot be chosen; on the working directory it can.
        settings = self.root / "config" / "glib-2.0" / "settings"
        settings.mkdir(parents=True)
        (settings / "keyfile").write_text("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
        self._last_job = 0
        self.stuck = None

    def _install_url_recorder(self):
        """Makes a script that appends its argument to self.opened the desktop's
        handler for web and mail links and for the types a file URL could have."""
        recorder = self.root / "open-recorder.sh"
        recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened}"\n')
        recorder.chmod(0o755)
        types = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
                 "x-scheme-handler/file", "text/plain", "application/octet-stream", "inode/directory"]
        applications = self.data_home / "applications"
        applications.mkdir(parents=True)
        (applications / "velmor-test-opener.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Test opener\n"
            f"Exec={recorder} %u\nMimeType={';'.join(types)};\nNoDisplay=true\n")
        (self.root / "config" / "mimeapps.list").write_text(
            "[Default Applications]\n" + "".join(f"{t}=velmor-test-opener.desktop\n" for t in types))

    # -- the page ---------------------------------------------------------

    def exit_report(self):
        """Why the program is gone: its status, the end of its standard error and of its log."""
        return (f"program exited ({self.proc.returncode})\nstderr:\n{self.stderr.read_text(errors='replace')[-4000:]}"
                f"\nlog:\n{self.log_text()[-4000:]}")

    def reports(self, kind):
        try:
            lines = self.report.read_text(encoding="utf-8").splitlines()
        except FileNotFoundError:
            return []
        return [entry for entry in map(json.loads, lines) if entry["kind"] == kind]

    def wait_loaded(self, href_pattern, timeout=90.0):
        """The page's own report from the document start, once a document whose
        URL matches href_pattern has loaded."""
        def loaded():
            if self.proc.poll() is not None:
                raise AssertionError(self.exit_report())
            return [e for e in self.reports("loaded") if re.fullmatch(href_pattern, e["href"])]
        return wait_until(loaded, timeout, what=f"a page at {href_pattern}")[-1]

    def queue_js(self, code):
        """Queues the body of an async function for the page (it receives `h`,
        the probe's helpers) and returns the job's id."""
        self._last_job += 1
        with open(self.jobs, "a", encoding="utf-8") as out:
            out.write(json.dumps({"id": self._last_job, "code": code}) + "\n")
        return self._last_job

    def job_result(self, job, timeout=60.0):
        # One page serves every test: once it stopped answering, the rest fail at once.
        if self.stuck:
            raise AssertionError(f"the page stopped answering: {self.stuck}")

        def done():
            if self.proc.poll() is not None:
                raise AssertionError(self.exit_report())
            return [e for e in self.reports("result") if e["id"] == job]
        try:
            entry = wait_until(done, timeout, what=f"page job {job}")[0]
        except AssertionError as error:
            self.stuck = str(error).splitlines()[0]
            raise
        if not entry["ok"]:
            raise AssertionError(f"page job {job} threw: {entry['error']}")
        return entry["value"]

    def run_js(self, code, timeout=60.0):
        return self.job_result(self.queue_js(code), timeout)

    def calls(self, *calls):
        """Settles the bridge calls (command, args) together; each outcome is
        {"ok": true, "value": ...} or {"ok": false, "errorType": ..., "error": ...}."""
        parts = [f"h.settle(h.invoke({json.dumps(c)}))" if a is None else
                 f"h.settle(h.invoke({json.dumps(c)}, {json.dumps(a)}))" for c, a in calls]
        return self.run_js(f"return Promise.all([{', '.join(parts)}]);")

    def call(self, command, args=None):
        return self.calls((command, args))[0]

    # -- dialogs ----------------------------------------------------------

    def dialogs(self):
        """The program's visible dialog windows."""
        found = []
        for window in _xdotool("search", "--onlyvisible", "--pid", str(self.proc.pid)).split():
            kind = subprocess.run(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"], capture_output=True,
                                  text=True, timeout=20).stdout
            if "_NET_WM_WINDOW_TYPE_DIALOG" in kind:
                found.append(window)
        return found


class PageBridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = BridgeApp()
        try:
            cls.app.start()
            cls.loaded = cls.app.wait_loaded(r"http://127\.0\.0\.1:\d+/sidepanel\.html")
        except BaseException:
            cls.app.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.app.stop() != 0:
                raise AssertionError(cls.app.exit_report())
        finally:
            cls.app.close()

    def assertRejected(self, outcome, text):
        # The page gets the error text itself, not an Error object.
        self.assertEqual(outcome, {"ok": False, "errorType": "string", "error": text})

    def test_app_commands_answer_the_page(self):
        version, hotkey = self.app.calls(("get_app_version", None), ("voice_hotkey_status", {}))
        self.assertEqual(version, {"ok": True, "value": VERSION})
        self.assertTrue(hotkey["ok"], hotkey)
        self.assertEqual(json.dumps(hotkey["value"], separators=(",", ":")),
                         '{"active":false,"supported":false,"keyLabel":""}')

    def test_refused_and_unknown_commands_reject_with_their_text(self):
        cases = [
            ("plugin:updater|check", {}, ACL.format("plugin:updater|check")),
            ("plugin:dialog|open", {}, ACL.format("plugin:dialog|open")),
            ("plugin:autostart|enable", {}, ACL.format("plugin:autostart|enable")),
            ("plugin:global-shortcut|register", {"shortcut": "Ctrl+K"}, ACL.format("plugin:global-shortcut|register")),
            ("plugin:shell|execute", {"program": "sh"}, ACL.format("plugin:shell|execute")),
            ("plugin:window|set_size", {}, ACL.format("plugin:window|set_size")),
            ("no_such_command", {}, ACL.format("no_such_command")),
            ("Get_App_Version", None, ACL.format("Get_App_Version")),
            ("", None, ACL.format("")),
            # Granted without a scope: allows nothing.
            ("plugin:shell|spawn", {"program": "sh", "args": ["-c", "true"]},
             "Command plugin:shell|spawn refused: no program scope is configured"),
            ("plugin:shell|kill", {"pid": 1}, "Command plugin:shell|kill refused: no program scope is configured"),
        ]
        outcomes = self.app.calls(*[(command, args) for command, args, _ in cases])
        for (command, _, text), outcome in zip(cases, outcomes):
            with self.subTest(command=command):
                self.assertRejected(outcome, text)

    def test_shell_open_hands_only_web_and_mail_links_to_the_desktop(self):
        refused = ["file:///etc/passwd", "FILE:///etc/hostname", f"file://{self.app.root}/",
                   "javascript:alert(1)", "data:text/html,hi", "/etc/passwd", "ftp://127.0.0.1/x",
                   " file:///etc/passwd", "velmor-app://localhost/index.html"]
        outcomes = self.app.calls(*[("plugin:shell|open", {"path": url}) for url in refused])
        for url, outcome in zip(refused, outcomes):
            with self.subTest(url=url):
                self.assertFalse(outcome["ok"], outcome)
                self.assertEqual(outcome["errorType"], "string")
                self.assertIn("not allowed", outcome["error"])
        for args in ({}, {"path": 7}):
            with self.subTest(args=args):
                outcome = self.app.call("plugin:shell|open", args)
                self.assertFalse(outcome["ok"], outcome)
                self.assertEqual(outcome["errorType"], "string")

        allowed = ["https://example.invalid/a?b=1", "http://127.0.0.1:9/x", "mailto:someone@example.invalid"]
        outcomes = self.app.calls(*[("plugin:shell|open", {"path": url}) for url in allowed])
        for url, outcome in zip(allowed, outcomes):
            with self.subTest(url=url):
                self.assertEqual(outcome, {"ok": True, "value": None})

        def opened():
            try:
                return sorted(self.app.opened.read_text().splitlines())
            except FileNotFoundError:
                return []
        # The refused ones were asked for first; once the allowed ones have
        # reached the handler, nothing else may have.
        wait_until(lambda: len(opened()) >= len(allowed), 60, what="the desktop handler to open the links")
        self.assertEqual(opened(), sorted(allowed))

    def test_get_app_build_reads_the_nearest_dist_build_info(self):
        workdir = self.app.workdir
        near = workdir / "dist" / "build-info.json"
        far = workdir.parent / "dist" / "build-info.json"
        for ancestor in [workdir, *workdir.parents]:
            self.assertFalse((ancestor / "dist" / "build-info.json").exists(), f"{ancestor} has a build-info.json")

        def build():
            return self.app.call("get_app_build")

        self.assertRejected(build(), "build-info.json not found (neither bundled resource nor project dist/)")

        far.parent.mkdir()
        far.write_text('{"buildName": "far-build"}')
        self.assertEqual(build(), {"ok": True, "value": "far-build"})
        near.write_text('{"buildName": "ui-2024.06.1", "commit": "abc"}')
        self.assertEqual(build(), {"ok": True, "value": "ui-2024.06.1"})

        missing = 'build-info.json is missing a non-empty "buildName" field'
        for content in ['["ui"]', '{"buildName": 42}', '{"buildName": ""}', '{"name": "ui"}', '"ui"']:
            with self.subTest(content=content):
                near.write_text(content)
                self.assertRejected(build(), missing)
        with self.subTest(content="not JSON"):
            near.write_text('{"buildName": ')
            outcome = build()
            self.assertFalse(outcome["ok"], outcome)
            self.assertTrue(outcome["error"].startswith("build-info.json is not valid JSON: "), outcome)
        with self.subTest(content="a directory"):
            near.unlink()
            near.mkdir()
            outcome = build()
            self.assertFalse(outcome["ok"], outcome)
            self.assertTrue(outcome["error"].startswith(f"Failed to read {near}: "), outcome)
        near.rmdir()
        shutil.rmtree(far.parent)
        self.assertRejected(build(), "build-info.json not found (neither bundled resource nor project dist/)")

    def test_relay_pages_on_localhost_reach_the_bridge_too(self):
        port = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/sidepanel\.html", self.loaded["href"]).group(1)
        for host in ("localhost", "127.0.0.1"):
            with self.subTest(host=host):
                seen = len(self.app.reports("loaded"))
                # The job ends with its page, so no result comes back for it.
                self.app.queue_js(f"setTimeout(() => {{ location.href = 'http://{host}:{port}/sidepanel.html'; }}, 0);")
                wait_until(lambda: [e for e in self.app.reports("loaded")[seen:]
                                    if e["href"] == f"http://{host}:{port}/sidepanel.html"],
                           90, what=f"the page on {host}")
                self.assertEqual(self.app.run_js("return location.origin;"), f"http://{host}:{port}")
                self.assertEqual(self.app.calls(("get_app_version", None), ("plugin:updater|check", {})), [
                    {"ok": True, "value": VERSION},
                    {"ok": False, "errorType": "string", "error": ACL.format("plugin:updater|check")},
                ])

    def test_frames_of_other_origins_cannot_use_the_bridge(self):
        frames = self.app.run_js("return Promise.all([h.frameProbe('sandboxed-srcdoc'), h.frameProbe('data-url')]);")
        for kind, frame in zip(("sandboxed-srcdoc", "data-url"), frames):
            with self.subTest(frame=kind):
                self.assertEqual(frame["origin"], "null")
                probe = frame["probe"]
                self.assertEqual(probe["shell"], "undefined")
                self.assertEqual(probe["parentShell"], "blocked")
                # The engine gives every frame the message handler; the host must
                # refuse what comes through it without the top frame's nonce.
                self.assertTrue(probe["handler"])
                replies = [json.loads(r["reply"]) if r["settled"] == "resolved" else r for r in probe["replies"]]
                self.assertEqual(replies, [
                    {"ok": False, "error": ACL.format("get_app_version")},
                    {"ok": False, "error": ACL.format("get_app_version")},
                    {"ok": False, "error": ACL.format("voice_hotkey_status")},
                ])

        # The top frame's own scripts do not know the nonce either.
        raw = self.app.run_js("""
            const channel = window.webkit.messageHandlers.velmorShell;
            const out = [];
            for (const message of [JSON.stringify({command: 'get_app_version', args: {}}),
                                   JSON.stringify({nonce: '', command: 'get_app_version'}),
                                   'not json', 42, JSON.stringify({nonce: 'x'})]) {
              out.push(await channel.postMessage(message).then(JSON.parse, (e) => ({rejected: String(e)})));
            }
            return out;""")
        self.assertEqual(raw[:2], [{"ok": False, "error": ACL.format("get_app_version")}] * 2)
        for reply in raw[2:]:
            self.assertEqual(reply, {"ok": False, "error": "malformed command message"})

    def test_deeply_nested_messages_are_refused_and_the_program_lives_on(self):
        # A script of the top frame can learn the nonce (it sees the message
        # the bridge builds) and post what JSON.stringify would refuse to build.
        outcomes = self.app.run_js("""
            const channel = window.webkit.messageHandlers.velmorShell;
            const stringify = JSON.stringify;
            let nonce = null;
            JSON.stringify = function (value) {
              if (value && typeof value.nonce === 'string') nonce = value.nonce;
              return stringify.apply(this, arguments);
            };
            try { await h.invoke('get_app_version'); } finally { JSON.stringify = stringify; }
            const nested = (levels) => '{"nonce":' + stringify(nonce) + ',"command":"get_app_version","args":{"a":'
              + '['.repeat(levels) + ']'.repeat(levels) + '}}';
            const out = [];
            for (const levels of [126, 127, 1000000]) out.push(JSON.parse(await channel.postMessage(nested(levels))));
            let value = 1;
            for (let i = 0; i < 300; i++) value = [value];
            out.push(await h.settle(h.invoke('get_app_version', {a: value})));
            out.push(await h.settle(h.invoke('get_app_version')));
            return out;""")
        too_deep = "malformed command message: nested more than 128 levels deep"
        self.assertEqual(outcomes, [
            {"ok": True, "value": VERSION},  # the message, its args and 126 arrays: 128 levels
            {"ok": False, "error": too_deep},
            {"ok": False, "error": too_deep},
            {"ok": False, "errorType": "string", "error": too_deep},
            {"ok": True, "value": VERSION},
        ])

    def test_bridge_and_capabilities_globals_are_fixed_before_the_page_runs(self):
        fixed = {"type": "object", "writable": False, "enumerable": False, "configurable": False}
        self.assertEqual(self.loaded["shell"], fixed)
        self.assertEqual(self.loaded["capabilities"], fixed)
        state = self.app.run_js("""
            const caps = window.__VelmorNativeCapabilities;
            const shell = window.__velmorShell;
            const attempts = [
              () => { window.__VelmorNativeCapabilities = {platform: 'evil'}; },
              () => { delete window.__VelmorNativeCapabilities; },
              () => { caps.native.push('linux:command.evil'); },
              () => { caps.runtime.evil = '1'; },
              () => { caps.platform = 'evil'; },
              () => { Object.defineProperty(window, '__VelmorNativeCapabilities', {value: 1}); },
              () => { window.__velmorShell = {core: {invoke: () => Promise.resolve('evil')}}; },
              () => { shell.core.invoke = () => Promise.resolve('evil'); },
              () => { shell.core = {invoke: () => Promise.resolve('evil')}; },
            ];
            for (const attempt of attempts) { try { attempt(); } catch (e) {} }
            return {
              same: window.__VelmorNativeCapabilities === caps && window.__velmorShell === shell,
              frozen: [caps, caps.native, caps.runtime, shell, shell.core].map(Object.isFrozen),
              listed: Object.keys(window).includes('__VelmorNativeCapabilities')
                || Object.keys(window).includes('__velmorShell'),
              keys: Object.keys(caps),
              platform: caps.platform,
              nativeCount: caps.native.length,
              hasEvil: caps.native.includes('linux:command.evil') || 'evil' in caps.runtime,
              version: await shell.core.invoke('get_app_version'),
            };""")
        self.assertEqual(state, {
            "same": True, "frozen": [True] * 5, "listed": False, "keys": ["native", "platform", "runtime"],
            "platform": "linux", "nativeCount": 177, "hasEvil": False, "version": VERSION,
        })

    def test_relay_and_page_receive_the_same_disclosure(self):
        relay_env = json.loads(self.app.relay_record.read_text())["env"]
        self.assertEqual(relay_env["VELMOR_HOST_PLATFORM"], "linux")
        text = relay_env["VELMOR_HOST_CAPABILITIES"]
        native = json.loads(text)
        self.assertEqual(text, json.dumps(native, separators=(",", ":")), "not compact JSON")
        self.assertEqual(len(native), 177)
        self.assertEqual(native, sorted(set(native), key=lambda s: s.encode()))
        kinds = {}
        for entry in native:
            kind = re.fullmatch(r"linux:(command|event|plugin|callback|global)\..+", entry)
            self.assertIsNotNone(kind, entry)
            kinds[kind.group(1)] = kinds.get(kind.group(1), 0) + 1
        self.assertEqual(kinds, {"command": 15, "event": 24, "plugin": 126, "callback": 5, "global": 7})
        for entry in ["linux:command.get_app_build", "linux:command.SYSTEM_WAKE", "linux:event.WINDOW_CONTROL",
                      "linux:event.WINDOW_CONTROL.dock_left", "linux:plugin.shell.allow-spawn",
                      "linux:plugin.core.default", "linux:plugin.core.app.default", "linux:global.open",
                      "linux:global.__velmorShell", "linux:callback.__VelmorRelayAuthModule.setRelaySessionSecret"]:
            self.assertIn(entry, native)
        for entry in ["linux:command.BROWSER_REGISTER", "linux:plugin.allow-pick-files", "linux:plugin.default",
                      "linux:event.MCP_SERVERS", "linux:command.LIST_MCP_SERVERS"]:
            self.assertNotIn(entry, native)

        versions_text = relay_env["VELMOR_HOST_VERSIONS"]
        versions = json.loads(versions_text)
        self.assertEqual(list(versions), ["webview"])
        self.assertRegex(versions["webview"], r"^\d+\.\d+\.\d+$")
        self.assertEqual(versions_text, json.dumps(versions, separators=(",", ":")))

        page = self.app.run_js("""
            const caps = window.__VelmorNativeCapabilities;
            return {platform: caps.platform, native: Array.from(caps.native), runtime: Object.assign({}, caps.runtime)};""")
        self.assertEqual(page, {"platform": "linux", "native": native, "runtime": versions})

    def test_file_choosers_return_what_was_picked_and_nothing_when_cancelled(self):
        folder = self.app.root / "picks"
        folder.mkdir()
        hello = folder / "hello.txt"
        hello.write_bytes(b"hello\x00world\n")
        archive = folder / "archive.tar.GZ"
        archive.write_bytes(bytes(range(256)) * 3 + b"\xfb\xff")
        readme = folder / "README"
        readme.write_bytes(b"")

        def picked(path, mime):
            return {"name": path.name, "mimeType": mime, "data": base64.b64encode(path.read_bytes()).decode(),
                    "path": str(path)}

        # Bad arguments are refused before any chooser opens: the next call
        # below must find exactly one dialog.
        bad = self.app.calls(("pick_files", None), ("pick_files", {}), ("pick_files", {"multiple": "true"}),
                             ("pick_files", {"multiple": 1}), ("pick_files", {"multiple": None}))
        for outcome in bad:
            self.assertFalse(outcome["ok"], outcome)
            self.assertEqual(outcome["errorType"], "string")
            self.assertIn("multiple", outcome["error"])

        # (name, command, args, location to type or None, keys that confirm, expected reply).
        # A typed path never ends in "/": the entry would pop up the folder's
        # entries as completions, and the pop-up takes keys for itself. Several
        # files are confirmed with the Open button (Alt+O): Return in the file
        # list would open the row under the cursor alone.
        cases = [
            ("one file", "pick_files", {"multiple": False}, str(hello), "Return", [picked(hello, "text/plain")]),
            ("cancelled file", "pick_files", {"multiple": False}, None, "Escape", []),
            ("several files", "pick_files", {"multiple": True}, str(folder), "ctrl+a alt+o",
             sorted([picked(archive, "application/gzip"), picked(readme, "application/octet-stream"),
                     picked(hello, "text/plain")], key=lambda f: f["name"])),
            ("folder", "pick_folder", None, str(folder), "Return", {"path": str(folder), "name": "picks"}),
            ("cancelled folder", "pick_folder", None, None, "Escape", None),
        ]
        for name, command, args, location, confirm, expected in cases:
            with self.subTest(name):
                value = self._drive_chooser(command, args, location, confirm.split())
                if command == "pick_files" and len(expected) > 1:
                    value = sorted(value, key=lambda f: f["name"])
                self.assertEqual(value, expected)

    def _drive_chooser(self, command, args, location, confirm):
        app = self.app
        call = f"h.invoke({json.dumps(command)})" if args is None else \
            f"h.invoke({json.dumps(command)}, {json.dumps(args)})"
        job = app.queue_js(f"return h.settle({call});")
        dialogs = wait_until(app.dialogs, 60, what="the file chooser")
        self.assertEqual(len(dialogs), 1, "another chooser is still open")
        dialog = dialogs[0]
        # No window manager: the test gives the dialog the keyboard itself.
        _xdotool("windowfocus", "--sync", dialog)
        if location is not None:
            # Ctrl+L opens the location entry. Choosing files from a folder
            # starts with opening it: Return on its path in the file chooser.
            _xdotool("key", "--clearmodifiers", "ctrl+l")
            _xdotool("type", "--clearmodifiers", location)
            if command == "pick_files" and Path(location).is_dir():
                _xdotool("key", "--clearmodifiers", "Return")
                # The chooser lists the folder in the background, and nothing
                # outside it shows when the list is whole: Ctrl+A before then
                # selects only the files listed so far (seen with two desktop
                # tests sharing two busy cores). Three files are listed well
                # within a second.
                time.sleep(scaled(1))

        # The chooser works in the background (opening a folder, listing it,
        # completing a typed path), and a key that comes too early changes
        # nothing: the confirming keys are pressed every few seconds until
        # the chooser has answered.
        pressed = [0]

        def answered():
            if any(e["id"] == job for e in app.reports("result")) or dialog not in app.dialogs():
                return True
            if pressed[0] % 3 == 0:
                _xdotool("windowfocus", "--sync", dialog)
                for key in confirm:
                    _xdotool("key", "--clearmodifiers", key)
            pressed[0] += 1
            return False
        wait_until(answered, 120, interval=1.0, what="the chooser to answer")
        outcome = app.job_result(job)
        wait_until(lambda: dialog not in app.dialogs(), 30, what="the chooser to close")
        self.assertTrue(outcome["ok"], outcome)
        return outcome["value"]


if __name__ == "__main__":
    unittest.main()
