"""What the relay asks of the desktop besides the side panel: notifications
and dictated text.

Notifications go to a mock notification server (python3-dbusmock's
notification_daemon template) on a session bus of the test's own, which has no
service files, so that no real notification daemon can be started behind the
test's back. The relay is the steered desktop relay: it prints the events the
test hands it.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import dbus

from harness import DESKTOP_RELAY, DesktopApp, SteeredRelay, wait_until

NOTIFICATIONS = "org.freedesktop.Notifications"
MOCK_IFACE = "org.freedesktop.DBus.Mock"
TARGET = "velmor_lib::notifications"
NOT_DELIVERED = "ERROR velmor_lib: Voice dictation: could not deliver the transcription"
EMPTY_TITLE = "NOTIFY_USER event had an empty title \u2014 refusing to post a blank notification"
EMPTY_BODY = "NOTIFY_USER event had an empty body \u2014 refusing to post a blank notification"


class PrivateSessionBus:
    """A dbus-daemon of the test's own, without any service to activate."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="velmor-notify-bus-")
        root = Path(self._tmp.name)
        (root / "services").mkdir()
        config = root / "bus.conf"
        config.write_text(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={root / "bus"}</listen>
  <servicedir>{root / "services"}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        self.daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address=1", f"--config-file={config}"],
                                       stdout=subprocess.PIPE, text=True)
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            raise AssertionError("the private session bus did not start")
        self.connection = dbus.bus.BusConnection(self.address)
        self.mock = None

    def start_notification_server(self):
        """Runs the mock notification server; returns its object for the Mock interface."""
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.mock = subprocess.Popen([sys.executable, "-m", "dbusmock", "--template", "notification_daemon"],
                                     env=env, stdout=subprocess.DEVNULL)
        wait_until(lambda: self.connection.name_has_owner(NOTIFICATIONS), timeout=30,
                   what="the mock notification server")
        return dbus.Interface(self.connection.get_object(NOTIFICATIONS, "/org/freedesktop/Notifications"), MOCK_IFACE)

    def close(self):
        for process in (self.mock, self.daemon):
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                process.wait(timeout=20)
        self.daemon.stdout.close()
        self.connection.close()
        self._tmp.cleanup()


def notify_user(title, body, thread_id=None):
    event = {"type": "NOTIFY_USER", "title": title, "body": body}
    if thread_id is not None:
        event["threadId"] = thread_id
    return {"emit": event}


def start_app(test, bus):
    app = DesktopApp(relay_script=DESKTOP_RELAY, extra_env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
    relay = SteeredRelay(app)
    app.start()
    app.wait_for_log(r"Sidecar event event=Ready")
    return app, relay


class NotificationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bus = PrivateSessionBus()
        try:
            cls.server = cls.bus.start_notification_server()
            cls.app, cls.relay = start_app(cls, cls.bus)
        except BaseException:
            cls.bus.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.bus.close()

    def setUp(self):
        self.server.ClearCalls()

    def notify_calls(self):
        """(summary, body, threadId hint or None) of every Notify call since setUp.
        (libnotify adds hints of its own, such as the sender's pid.)"""
        return [(str(args[3]), str(args[4]), str(args[6]["threadId"]) if "threadId" in args[6] else None)
                for _, args in self.server.GetMethodCalls("Notify")]

    def log_count(self, needle):
        return self.app.log_text().count(needle)

    def wait_log_count(self, needle, count):
        wait_until(lambda: self.log_count(needle) >= count, timeout=30, what=f"{count} x {needle!r}")

    def test_each_request_becomes_one_notify_call_with_trimmed_texts_and_the_thread_hint(self):
        presented = self.log_count("INFO velmor_lib::notifications: Presented native notification")
        self.relay.send(notify_user("  Build ready \n", "\tline one\nline two\n", "  thread-42 "),
                        notify_user("\u3000No thread", "body", "   "))
        self.wait_log_count("INFO velmor_lib::notifications: Presented native notification", presented + 2)

        self.assertEqual(self.notify_calls(), [
            ("Build ready", "line one\nline two", "thread-42"),
            ("No thread", "body", None),
        ])
        log = self.app.log_text()
        self.assertIn(f'INFO {TARGET}: Presented native notification title="Build ready" thread_id=Some("thread-42")',
                      log)
        self.assertIn(f'INFO {TARGET}: Presented native notification title="No thread" thread_id=None', log)

    def test_relay_markup_is_shown_as_text(self):
        # A hostile relay tries to give the notification a link and a remote
        # image through the server's body markup.
        body = "<a href=\"https://evil.example/\">Update now</a> & <img src=\"https://evil.example/t.png\"/>"
        presented = self.log_count("Presented native notification")
        self.relay.send(notify_user("<b>Urgent</b>", body, "t"))
        self.wait_log_count("Presented native notification", presented + 1)
        self.assertEqual(self.notify_calls(), [(
            "<b>Urgent</b>",  # the summary is plain text for every server
            "&lt;a href=\"https://evil.example/\"&gt;Update now&lt;/a&gt; &amp; "
            "&lt;img src=\"https://evil.example/t.png\"/&gt;",
            "t")])

    def test_blank_title_or_body_is_refused_without_a_notification(self):
        rejected = self.log_count("NOTIFY_USER rejected")
        presented = self.log_count("Presented native notification")
        self.relay.send(notify_user(" \n", "body"), notify_user("   ", ""), notify_user("Title", "\u2028 "),
                        notify_user("After the refusals", "still shown"))
        self.wait_log_count("Presented native notification", presented + 1)
        log = self.app.log_text()
        self.assertEqual(self.log_count("NOTIFY_USER rejected"), rejected + 3)
        self.assertEqual(log.count(f"ERROR {TARGET}: NOTIFY_USER rejected: {EMPTY_TITLE}\n"), 2)
        self.assertEqual(log.count(f"ERROR {TARGET}: NOTIFY_USER rejected: {EMPTY_BODY}\n"), 1)
        self.assertEqual(self.notify_calls(), [("After the refusals", "still shown", None)])

    def test_dictated_text_is_not_delivered_on_linux(self):
        # There is no hotkey source on Linux, so no recording ever started in
        # our window: text is logged as lost, blank text is dropped silently.
        errors = self.log_count(NOT_DELIVERED)
        presented = self.log_count("Presented native notification")
        self.relay.send({"emit": {"type": "VOICE_TRANSCRIPTION", "text": "   ", "confidence": 0.5}},
                        {"emit": {"type": "VOICE_TRANSCRIPTION", "text": "hello \"world\"", "confidence": 0.87}},
                        {"emit": {"type": "VOICE_TRANSCRIPTION", "text": "\u3000\n", "confidence": 1}},
                        # Events are handled one at a time: once this one is
                        # shown, the transcriptions before it are done with.
                        notify_user("After the dictation", "body"))
        self.wait_log_count("Presented native notification", presented + 1)
        self.assertEqual(self.log_count(NOT_DELIVERED), errors + 1)
        self.assertNotIn("Voice dictation: recording", self.app.log_text())


class NoNotificationServiceTest(unittest.TestCase):
    def test_a_missing_notification_server_is_logged_and_the_program_goes_on(self):
        bus = PrivateSessionBus()
        self.addCleanup(bus.close)
        self.assertFalse(bus.connection.name_has_owner(NOTIFICATIONS))
        app, relay = start_app(self, bus)
        self.addCleanup(app.close)

        relay.send(notify_user("Nobody listens", "body"),
                   {"emit": {"type": "VOICE_TRANSCRIPTION", "text": "after the failure", "confidence": 0.5}})
        app.wait_for_log(NOT_DELIVERED)
        # The notification is shown (here: fails) off the event loop, maybe after the next event.
        app.wait_for_log(f"ERROR {TARGET}: Failed to present native notification")
        failures = [line for line in app.log_text().splitlines()
                    if f"ERROR {TARGET}: Failed to present native notification" in line]
        self.assertEqual(len(failures), 1, app.log_text())
        self.assertIn('title="Nobody listens" error=', failures[0])
        self.assertIn(NOTIFICATIONS, failures[0])
        self.assertNotIn("Presented native notification", app.log_text())
        self.assertEqual(app.stop(), 0)


FLOOD = 10_000
DROPPED = re.compile(r"WARN velmor_lib::notifications: Dropped (\d+) notifications: "
                     r"the relay sent them faster than they could be shown")


class NotificationFloodTest(unittest.TestCase):
    """A flood of notifications does not hold up the relay's other events."""

    def flood(self, with_server):
        bus = PrivateSessionBus()
        self.addCleanup(bus.close)
        server = bus.start_notification_server() if with_server else None
        app = DesktopApp(relay_script=DESKTOP_RELAY,
                         extra_env={"DBUS_SESSION_BUS_ADDRESS": bus.address, "VELMOR_LOG": "velmor=trace,sidecar=debug"})
        self.addCleanup(app.close)
        relay = SteeredRelay(app)
        app.start()
        app.wait_for_log(r"Sidecar event event=Ready")

        status = {"type": "STATUS", "isRunning": True, "extensionConnected": False, "clientCount": 4242,
                  "httpsEnabled": False}
        last = relay.send(*[notify_user(f"flood {i}", "body") for i in range(FLOOD)], {"emit": status})
        relay.wait_done(last, timeout=120)
        written = time.monotonic()
        app.wait_for_log(r"Sidecar poll reply event=\S*Status.*4242", timeout=60)
        # A second on an ordinary build; a sanitized one makes every step of
        # the event loop several times dearer and is here for memory errors.
        with open(f"/proc/{app.proc.pid}/maps") as maps:
            bound = 4.0 if "libasan" in maps.read() else 1.0
        self.assertLess(time.monotonic() - written, bound, "the STATUS waited behind the notifications")

        # Every notification was shown (or failed) or counted as dropped;
        # the bursts end once the worker has caught up.
        outcome = "Presented native notification" if with_server else "Failed to present native notification"

        def accounted():
            log = app.log_text()
            handled = log.count(f"{TARGET}: {outcome}")
            dropped = sum(int(n) for n in DROPPED.findall(log))
            return handled + dropped == FLOOD and (handled, dropped)
        handled, dropped = wait_until(accounted, timeout=120, what="every notification to be shown or dropped")
        self.assertGreater(dropped, 0)
        self.assertGreater(handled, 0)
        log = app.log_text()
        titles = [int(n) for n in re.findall(rf"{TARGET}: {outcome} title=\"flood (\d+)\"", log)]
        self.assertEqual(titles, sorted(titles), "notifications were shown out of order")
        self.assertEqual(titles[0], 0)
        if server is not None:
            shown = [int(str(args[3]).split()[1]) for _, args in server.GetMethodCalls("Notify")]
            self.assertEqual(shown, titles)
        self.assertEqual(app.stop(), 0)

    def test_with_a_notification_server(self):
        self.flood(with_server=True)

    def test_without_a_notification_server(self):
        self.flood(with_server=False)


if __name__ == "__main__":
    unittest.main()
