"""Second launches, hub-install links and the AppImage scheme registration on a
real X display and a private session bus.

A second start of the program hands its command line to the running instance
and ends; the running instance shows the side panel, forwards hub-install links
into the panel's page and switches to the installed relay. The test relay's
page reports each install it receives back over HTTP, so the tests see what the
page got and how (its function, or the request parked for it).
"""

import json
import os
import re
import signal
import socket
import stat
import subprocess
import time
import unittest

from harness import (BINARY, SOURCE_DIR, DesktopApp, find_window, is_mapped, record_entries, request_close,
                     wait_until)

LAUNCH_RELAY = SOURCE_DIR / "tests" / "fixtures" / "launch-relay.cjs"
PAGE_LOADED = r"Sidepanel finished loading http://127.0.0.1:3847/sidepanel.html"


def launch_app(args=(), hold=False, extra_env=None, steps=False):
    app = DesktopApp(relay_script=LAUNCH_RELAY, args=args, extra_env=extra_env)
    app.record = app.root / "relay-record.jsonl"
    app.env["LAUNCH_RELAY_RECORD"] = str(app.record)
    app.hold = app.root / "relay-go"
    if hold:
        app.env["LAUNCH_RELAY_HOLD"] = str(app.hold)
    app.steps = app.root / "page-steps.jsonl"
    if steps:
        app.env["LAUNCH_RELAY_STEPS"] = str(app.steps)
    return app


def page_step(app, **step):
    """Has the relay's page take a step (navigate, see the relay fixture)."""
    with open(app.steps, "a", encoding="utf-8") as out:
        out.write(json.dumps(step) + "\n")


def relay_entries(app, kind):
    return record_entries(app.record, kind)


def installs(app):
    """The installs the page received, in the order it received them."""
    entries = sorted(relay_entries(app, "install"), key=lambda e: e["seq"])
    return [(e["via"], e["packageId"], e["packageName"]) for e in entries]


def installs_by_page(app):
    """(page, how, package id) of every install: the page that received it, numbered as the relay served it."""
    return [(e["page"], e["via"], e["packageId"]) for e in relay_entries(app, "install")]


def launch_again(app, *args):
    """Starts the program a second time with the first one's environment; returns its exit status."""
    return subprocess.run([BINARY, *args], cwd=app.workdir, env=app.env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60).returncode


def log_positions(app, *needles):
    text = app.log_text()
    positions = [text.find(n) for n in needles]
    for needle, at in zip(needles, positions):
        assert at >= 0, f"{needle!r} not in the log:\n{text}"
    return positions


class SecondLaunchTest(unittest.TestCase):
    def test_second_launch_shows_the_hidden_panel_and_leaves_one_instance_running(self):
        with launch_app() as app:
            app.start()
            app.wait_for_log(PAGE_LOADED)
            app.wait_for_log(r"INFO velmor_lib: AppImage velmor:// scheme registration outcome=NotAnAppImage")
            panel = wait_until(lambda: find_window(app.proc.pid, "Velmor"), what="the side panel")
            request_close(panel)
            wait_until(lambda: not is_mapped(panel), what="the panel hidden")

            self.assertEqual(launch_again(app), 0)
            app.wait_for_log(r"INFO velmor_lib: Another instance was launched; this one acts for it "
                             r"steps=\[ShowWindow\]\n")
            wait_until(lambda: is_mapped(panel), what="the panel shown again")
            log = app.log_text()
            # The second process only handed over: no set-up, no relay, no panel of its own.
            self.assertEqual(log.count("Another instance is running; handing this launch over to it"), 1)
            self.assertEqual(log.count("Resolved sidecar config"), 1)
            self.assertEqual(log.count("Creating sidepanel window"), 1)
            self.assertEqual(len(relay_entries(app, "start")), 1)
            self.assertIsNone(app.proc.poll())

            # The first instance goes on logging into the same desktop.log.
            size = app.log_path.stat().st_size
            self.assertEqual(launch_again(app), 0)
            wait_until(lambda: app.log_text().count("this one acts for it") == 2, what="the second hand-over")
            self.assertGreater(app.log_path.stat().st_size, size)
            self.assertEqual(sorted(p.name for p in app.log_dir.glob("desktop.log*")), ["desktop.log"])
            self.assertEqual(len(relay_entries(app, "start")), 1)
            self.assertEqual(app.stop(), 0)

    def test_links_and_installed_version_run_in_command_line_order(self):
        with launch_app() as app:
            app.start()
            app.wait_for_log(PAGE_LOADED)
            # The last link tries to break out of the delivery script's string literals.
            hostile = "velmor://hub/install/x'\");window.__pwned=1;//?name=%3C/script%3E\\\"\u2028"
            self.assertEqual(launch_again(app, "velmor://hub/install/alpha?name=Alpha+One%21", "https://example.com/",
                                          "--use-installed-version", "velmor://hub/install/beta",
                                          "velmor://hub/Install/nope", hostile), 0)
            app.wait_for_log(r"Use the installed version: current publish condemned")
            app.wait_for_log(
                r'steps=\[ShowWindow, ForwardHubLink\("velmor://hub/install/alpha\?name=Alpha\+One%21"\), '
                r'ForwardHubLink\("velmor://hub/install/beta"\), ForwardHubLink\("velmor://hub/Install/nope"\), '
                r'ForwardHubLink\(".*"\), UseInstalledVersion\]')
            positions = log_positions(
                app,
                "Another instance was launched; this one acts for it",
                "Sidepanel window exists; showing it",
                'velmor://hub/install received \u2014 packageId=alpha name=Some("Alpha One!")',
                "velmor://hub/install received \u2014 packageId=beta name=None",
                "WARN velmor_lib: Ignoring unrecognized velmor:// URL: velmor://hub/Install/nope",
                "Use the installed version: current publish condemned")
            self.assertEqual(positions, sorted(positions))

            # Every hub link reached the ready page at once, in order, its text intact; the relay was restarted.
            wait_until(lambda: len(installs(app)) == 3, what="three installs")
            self.assertEqual(installs(app), [("function", "alpha", "Alpha One!"), ("function", "beta", None),
                                             ("function", "x'\");window.__pwned=1;", "</script>\\\"\u2028")])
            wait_until(lambda: len(relay_entries(app, "start")) == 2, what="the installed relay's start")
            self.assertEqual(app.stop(), 0)

    def test_links_wait_for_the_panel_document_and_only_the_newest_is_delivered(self):
        with launch_app(hold=True, steps=True) as app:
            app.start()
            app.wait_for_log(r"Sidepanel window created")
            self.assertEqual(launch_again(app, "velmor://hub/install/older"), 0)
            self.assertEqual(launch_again(app, "velmor://hub/install/newer?name="), 0)
            app.wait_for_log(r"packageId=newer")
            self.assertEqual(installs(app), [])

            app.hold.write_text("")  # the relay listens and reports READY
            app.wait_for_log(PAGE_LOADED)
            wait_until(lambda: installs(app), what="the install")
            # A later hand-over delivers nothing again.
            self.assertEqual(launch_again(app), 0)
            app.wait_for_log(r"Sidepanel window exists; showing it")
            self.assertEqual(installs(app), [("function", "newer", "")])
            self.assertNotIn("Could not deliver", app.log_text())

            # The panel reloads: from the start of the load the old document
            # takes no link, the new one gets it once it has loaded.
            released = app.root / "reload-answered"
            page_step(app, goto="/sidepanel.html", holdUntil=str(released))
            wait_until(lambda: relay_entries(app, "held"), what="the reload under way")
            self.assertEqual(launch_again(app, "velmor://hub/install/during-reload"), 0)
            app.wait_for_log(r"packageId=during-reload")
            released.write_text("")
            wait_until(lambda: len(installs_by_page(app)) == 2, what="the install after the reload")
            self.assertEqual(installs_by_page(app)[1], (2, "function", "during-reload"))

            # Another page of the relay's port is no side-panel document: a
            # link waits until the side panel's page is back.
            page_step(app, goto="/other.html")
            app.wait_for_log(re.escape("Sidepanel finished loading http://127.0.0.1:3847/other.html"))
            self.assertEqual(launch_again(app, "velmor://hub/install/while-other"), 0)
            app.wait_for_log(r"packageId=while-other")
            page_step(app, goto="/sidepanel.html")
            wait_until(lambda: len(installs_by_page(app)) == 3, what="the install back on the side panel's page")
            self.assertEqual(installs_by_page(app)[2], (3, "function", "while-other"))
            self.assertNotIn("Could not deliver", app.log_text())
            self.assertEqual(app.stop(), 0)

    def test_links_far_past_the_clip_leave_clipped_lines(self):
        # The longest one argument can be (the kernel's bound on an argument,
        # 128 KiB with its NUL): sixteen times the log's clip of outside text.
        longest = (128 << 10) - 1
        clip = 8192
        unrecognized = "velmor://hub/Install/" + "u" * (longest - len("velmor://hub/Install/"))
        package = "velmor://hub/install/" + "p" * (longest - len("velmor://hub/install/"))
        with launch_app() as app:
            app.start()
            app.wait_for_log(PAGE_LOADED)
            before = app.log_path.stat().st_size
            self.assertEqual(launch_again(app, unrecognized), 0)
            app.wait_for_log(r"Ignoring unrecognized velmor:// URL: velmor://hub/Install/u")
            self.assertEqual(launch_again(app, package), 0)
            app.wait_for_log(r"velmor://hub/install received \u2014 packageId=ppp")
            with open(app.log_path, "rb") as log:
                log.seek(before)
                lines = log.read().decode("utf-8").split("\n")
            for line in lines:
                self.assertLess(len(line.encode()), 3 * clip, line[:200])

            ignored = [line for line in lines if "Ignoring unrecognized velmor:// URL: " in line]
            self.assertEqual(len(ignored), 1)
            self.assertTrue(ignored[0].endswith(
                unrecognized[:clip] + f" \u2026 [{len(unrecognized) - clip} more bytes]"), ignored[0][-100:])
            received = [line for line in lines if "velmor://hub/install received" in line]
            self.assertEqual(len(received), 1)
            package_id = package[len("velmor://hub/install/"):]
            self.assertTrue(received[0].endswith(
                f"packageId={package_id[:clip]} \u2026 [{len(package_id) - clip} more bytes] name=None"),
                received[0][-100:])
            # The hand-over lines name both links, clipped with the steps.
            handed = [line for line in lines if "this one acts for it" in line]
            self.assertEqual(len(handed), 2)
            for line in handed:
                self.assertIn(" more bytes]", line[-100:])
            self.assertIsNone(app.proc.poll())
            self.assertEqual(app.stop(), 0)

    def test_cold_start_from_a_link_delivers_it(self):
        with launch_app(args=["velmor://hub/install/cold?name=Cold+Start"]) as app:
            app.start()
            wait_until(lambda: installs(app), what="the install")
            self.assertEqual(installs(app), [("function", "cold", "Cold Start")])
            self.assertEqual(app.log_text().count("velmor://hub/install received"), 1)
            self.assertEqual(app.stop(), 0)


def exec_arguments(value):
    """Splits an Exec value the way the desktop-entry format defines it: the key
    file's string escapes first, then the quoting of arguments. Field codes
    ("%u", "%%") are left as written."""
    unescaped, i = "", 0
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value) and value[i + 1] in escapes:
            unescaped += escapes[value[i + 1]]
            i += 2
        else:
            unescaped += value[i]
            i += 1
    args, current, quoted, i = [], None, False, 0
    while i < len(unescaped):
        c = unescaped[i]
        if quoted:
            if c == "\\" and i + 1 < len(unescaped) and unescaped[i + 1] in '"`$\\':
                current += unescaped[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                current += c
        elif c == '"':
            quoted, current = True, current or ""
        elif c == " ":
            if current is not None:
                args.append(current)
            current = None
        else:
            current = (current or "") + c
        i += 1
    if current is not None:
        args.append(current)
    return args


class SchemeRegistrationTest(unittest.TestCase):
    def test_appimage_entry_is_written_once_then_current_and_registered_every_start(self):
        with launch_app() as app:
            tools = app.root / "tools"
            tools.mkdir()
            calls = app.root / "tool-calls"
            for name in ("xdg-mime", "update-desktop-database"):
                script = tools / name
                script.write_text("#!/bin/sh\nprintf '%s' \"$(basename \"$0\")\" >> \"$VELMOR_TOOL_CALLS\"\n"
                                  "for a in \"$@\"; do printf ' [%s]' \"$a\" >> \"$VELMOR_TOOL_CALLS\"; done\n"
                                  "echo >> \"$VELMOR_TOOL_CALLS\"\n")
                script.chmod(script.stat().st_mode | stat.S_IXUSR)
            # A path that tries to end its quoted argument early and add one of its own.
            appimage = app.root / "My Apps" / 'Velmor \\" --evil "$HOME`id` 100%u.AppImage'
            app.env.update({"PATH": f"{tools}:{os.environ['PATH']}", "APPIMAGE": str(appimage),
                            "VELMOR_TOOL_CALLS": str(calls)})
            entry = app.data_home / "applications" / "velmor-appimage.desktop"
            once = ("xdg-mime [default] [velmor-appimage.desktop] [x-scheme-handler/velmor]\n"
                    f"update-desktop-database [{entry.parent}]\n")

            app.start()
            app.wait_for_log(r"INFO velmor_lib: AppImage velmor:// scheme registration outcome=Written\n")
            self.assertEqual(calls.read_text(), once)
            exec_line = re.search(r"^Exec=(.*)$", entry.read_text(), re.M).group(1)
            self.assertEqual(exec_arguments(exec_line), [str(appimage).replace("%", "%%"), "%u"])
            self.assertIn("MimeType=x-scheme-handler/velmor;\n", entry.read_text())
            self.assertEqual(app.stop(), 0)

            app.start()
            app.wait_for_log(r"INFO velmor_lib: AppImage velmor:// scheme registration outcome=AlreadyCurrent\n")
            self.assertEqual(calls.read_text(), once + once)
            self.assertEqual(app.stop(), 0)

            # A path with a line break cannot be put in the entry: nothing is written or registered.
            written = entry.read_text()
            app.env["APPIMAGE"] = str(app.root / "Velmor\nExec=evil.AppImage")
            app.start()
            app.wait_for_log(r"WARN velmor_lib: AppImage velmor:// scheme registration failed: the AppImage path "
                             r"holds a line break and cannot be put in a desktop entry\n")
            app.wait_for_log(PAGE_LOADED)
            self.assertEqual(entry.read_text(), written)
            self.assertEqual(calls.read_text(), once + once)
            self.assertEqual(app.stop(), 0)


class NoSessionBusTest(unittest.TestCase):
    def test_without_a_session_bus_the_program_runs_alone_and_says_so(self):
        with launch_app() as app:
            app.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={app.root / 'no-bus'}"
            app.start()
            app.wait_for_log(r"WARN velmor_lib: No session bus; running as a single process without the "
                             r"single-instance guard")
            app.wait_for_log(PAGE_LOADED)
            self.assertEqual(app.stop(), 0)


# Long enough for a process that only has to leave, even on a busy machine
# under the sanitizer; far shorter than the 20 s bound on a hand-over, which
# would end a second launch without any signal.
PROMPT_END = 10.0
HAND_OVER_LINE = b"Velmor Desktop is already running but did not answer within 20 seconds; giving up.\n"


def start_again(app):
    """Starts a second process with the first one's environment, without waiting for it."""
    return subprocess.Popen([BINARY], cwd=app.workdir, env=app.env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def wait_for_start(app, marker_mtime):
    """Waits until a new process has rewritten the start marker: it is past its first steps."""
    marker = app.log_dir / "debug-started.txt"
    wait_until(lambda: marker.stat().st_mtime_ns != marker_mtime, what="the second process's start")


def end_within(test, proc, bound):
    """The process's exit status, what it wrote to stderr (when piped) and how long it took to end."""
    started = time.monotonic()
    try:
        _, err = proc.communicate(timeout=bound)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        test.fail(f"the process did not end within {bound}s")
    return proc.returncode, err, time.monotonic() - started


class TerminationSignalTest(unittest.TestCase):
    """Ctrl-C, SIGTERM and a closed terminal end the program wherever it waits."""

    def test_a_second_launch_to_a_stopped_instance_ends_on_each_signal(self):
        with launch_app() as app:
            app.start()
            app.wait_for_log(PAGE_LOADED)
            os.kill(app.proc.pid, signal.SIGSTOP)
            try:
                for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                    with self.subTest(signal=sig.name):
                        mtime = (app.log_dir / "debug-started.txt").stat().st_mtime_ns
                        second = start_again(app)
                        wait_for_start(app, mtime)
                        time.sleep(0.5)  # into its wait for the stopped instance
                        second.send_signal(sig)
                        status, err, _ = end_within(self, second, PROMPT_END)
                        self.assertEqual((status, err), (0, b""))
            finally:
                os.kill(app.proc.pid, signal.SIGCONT)
            # The stopped instance was never replaced: it goes on, and ends as always.
            self.assertEqual(app.log_text().count("Resolved sidecar config"), 1)
            self.assertEqual(app.stop(), 0)

    def test_a_hand_over_that_is_not_answered_ends_with_one_line(self):
        with launch_app() as app:
            app.start()
            app.wait_for_log(PAGE_LOADED)
            os.kill(app.proc.pid, signal.SIGSTOP)
            try:
                second = start_again(app)
                status, err, waited = end_within(self, second, 90.0)
            finally:
                os.kill(app.proc.pid, signal.SIGCONT)
            self.assertEqual((status, err), (1, HAND_OVER_LINE))
            self.assertGreaterEqual(waited, 19.0)
            # Not started as a second instance beside the stopped one.
            self.assertEqual(app.log_text().count("Resolved sidecar config"), 1)
            self.assertEqual(len(relay_entries(app, "start")), 1)
            self.assertEqual(app.stop(), 0)

    def test_a_start_that_hangs_before_its_main_loop_ends_on_sigterm(self):
        """Two hangs: the set-up waiting for a desktop tool that never returns, and a
        session bus that takes the connection but never answers."""

        def tool_that_hangs(app):
            tools = app.root / "tools"
            tools.mkdir()
            started = app.root / "xdg-mime-started"
            script = tools / "xdg-mime"
            script.write_text(f"#!/bin/sh\necho $$ > '{started}'\nexec sleep 600\n")
            script.chmod(script.stat().st_mode | stat.S_IXUSR)
            app.env.update({"PATH": f"{tools}:{os.environ['PATH']}",
                            "APPIMAGE": str(app.root / "Velmor.AppImage")})
            app.start()
            pid = int(wait_until(lambda: started.exists() and started.read_text().strip(), what="xdg-mime"))
            return lambda: os.kill(pid, signal.SIGKILL)

        def silent_bus(app):
            path = app.root / "silent-bus"
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(str(path))
            listener.listen(4)
            app.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={path}"
            app.start()
            listener.settimeout(60)
            connection, _ = listener.accept()  # the program now waits for the bus's answer
            return lambda: (connection.close(), listener.close())

        for name, hang in (("desktop tool", tool_that_hangs), ("session bus", silent_bus)):
            with self.subTest(hang=name), launch_app() as app:
                release = hang(app)
                try:
                    time.sleep(0.5)
                    self.assertIsNone(app.proc.poll())
                    app.proc.send_signal(signal.SIGTERM)
                    status, _, _ = end_within(self, app.proc, PROMPT_END)
                finally:
                    release()
                self.assertEqual(status, 0)
                self.assertNotIn("Resolved sidecar config", app.log_text())
                self.assertIn("Ending on a termination signal that the main loop does not take signal=SIGTERM",
                              app.log_text())


if __name__ == "__main__":
    unittest.main()
