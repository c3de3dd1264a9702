"""Self-update against a loopback HTTPS update server.

The server (tests/fixtures/update-server.cjs) uses a certificate made here and
trusted by the program only through VELMOR_UPDATE_CA_FILE; packages are signed
with a throwaway minisign key whose public half reaches the program through
VELMOR_UPDATE_PUBKEY. Only a build configured with -DVELMOR_TEST_HOOKS=ON
honours those two settings. $APPIMAGE points at a fake AppImage in the test's
folder: the program replaces that file and starts it in its own place.
"""

import base64
import json
import os
import re
import signal
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import SOURCE_DIR, DesktopApp, wait_until
from test_dialogs import dialog_ids
from test_tray import FakeDesktop, TrayItem, port_is_free

PORT = 3847
UPDATE_SERVER = SOURCE_DIR / "tests" / "fixtures" / "update-server.cjs"
ENDPOINT_PATH = "/updates/velmor-desktop/linux-x86_64.json"

# The "new version": reports whether the relay's port was free when it
# started, then ends. Padding makes the download last a few chunks.
NEW_VERSION = """#!/bin/sh
exec /usr/bin/python3 - "$@" <<'PY'
import json, os, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", 3847))
    free = True
except OSError:
    free = False
with open(os.environ["UPDATE_TEST_MARKER"], "w") as out:
    json.dump({"pid": os.getpid(), "port_free": free, "args": sys.argv[1:]}, out)
PY
""" + ("# padding " + "x" * 1000 + "\n") * 2000


def run(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=60)


class UpdateServer:
    def __init__(self, root):
        self.root = root
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
            "-keyout", str(root / "key.pem"), "-out", str(root / "cert.pem"))
        for key in ("update", "other"):
            run("minisign", "-G", "-W", "-p", str(root / f"{key}.pub"), "-s", str(root / f"{key}.key"))
        self.routes = root / "routes.json"
        self.routes.write_text("{}")
        self.proc = subprocess.Popen(
            ["node", str(UPDATE_SERVER), str(self.routes), str(root / "cert.pem"), str(root / "key.pem"),
             str(root / "requests.jsonl")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise AssertionError(f"update server did not start: {line!r}")
        self.port = int(line.split()[1])

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def public_key(self):
        return base64.b64encode((self.root / "update.pub").read_bytes()).decode()

    def sign(self, path, key="update"):
        sig = self.root / "last.minisig"
        run("minisign", "-S", "-s", str(self.root / f"{key}.key"), "-m", str(path), "-x", str(sig))
        return base64.b64encode(sig.read_bytes()).decode()

    def offer(self, version, package, signature, chunked=False, chunk_bytes=65536, delay_ms=40):
        manifest = {"version": version, "notes": "Faster start.", "pub_date": "2026-12-14T12:00:00Z",
                    "platforms": {"linux-x86_64": {"url": self.url("/pkg/Velmor.AppImage"), "signature": signature}}}
        routes = {ENDPOINT_PATH: {"body": json.dumps(manifest)},
                  "/pkg/Velmor.AppImage": {"file": str(package), "chunked": chunked, "chunkBytes": chunk_bytes,
                                           "delayMs": delay_ms}}
        tmp = self.routes.with_suffix(".tmp")
        tmp.write_text(json.dumps(routes))
        os.replace(tmp, self.routes)

    def settings(self):
        return {"VELMOR_UPDATE_ENDPOINT": self.url("/updates/velmor-desktop/{{target}}-{{arch}}.json"),
                "VELMOR_UPDATE_PUBKEY": self.public_key(), "VELMOR_UPDATE_CA_FILE": str(self.root / "cert.pem")}

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)


def press_enter(window):
    """Activates the dialog's default button (the first one) as the keyboard does."""
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=20)
    subprocess.run(["xdotool", "key", "--window", window, "Return"], check=True, timeout=20)


class UpdaterTest(unittest.TestCase):
    def setUp(self):
        if os.environ.get("VELMOR_TEST_HOOKS") != "1":
            self.fail("this build ignores the updater's test-only settings (key, CA file): "
                      "configure it with -DVELMOR_TEST_HOOKS=ON, as scripts/test does")
        wait_until(lambda: port_is_free(PORT), timeout=60, what=f"port {PORT} to be free")
        self.work = Path(tempfile.mkdtemp(prefix="velmor-update-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.work)])
        self.server = UpdateServer(self.work)
        self.addCleanup(self.server.close)
        self.appimage = self.work / "install" / "Velmor.AppImage"
        self.appimage.parent.mkdir()
        self.appimage.write_text("#!/bin/sh\necho old version\n")
        self.appimage.chmod(0o755)
        self.package = self.work / "new.AppImage"
        self.package.write_text(NEW_VERSION)
        self.marker = self.work / "relaunched.json"

    def start_app(self, **extra):
        app = DesktopApp(extra_env={**self.server.settings(), "APPIMAGE": str(self.appimage),
                                    "UPDATE_TEST_MARKER": str(self.marker), **extra})
        self.addCleanup(app.close)
        # The relay serves HTTP on its port, so a relay left running would hold it.
        app.env.pop("FAKE_RELAY_NO_HTTP", None)
        desktop = FakeDesktop(app.root)
        self.addCleanup(desktop.close)
        app.start()
        registered = wait_until(desktop.items, what="the tray icon")
        return app, TrayItem(registered[0]["sender"], registered[0]["path"])

    def test_manual_checks_up_to_date_then_a_tampered_package_is_refused(self):
        app, tray = self.start_app()
        app.wait_for_log(r"Sidecar event event=Ready")

        self.server.offer("0.9.825", self.package, self.server.sign(self.package))
        tray.click("Check for Updates\u2026")
        app.wait_for_log(r"INFO velmor_lib::updater: No updates available \(current 0\.9\.825\) trigger=Manual")
        wait_until(lambda: dialog_ids("You're up to date"), what="the up-to-date dialog")

        # A newer version whose signature belongs to another file.
        other = self.work / "other.AppImage"
        other.write_text("#!/bin/sh\necho something else\n")
        self.server.offer("0.9.826", self.package, self.server.sign(other))
        original = self.appimage.read_bytes()
        tray.click("Check for Updates\u2026")
        question = wait_until(lambda: dialog_ids("Update available"), what="the update question")
        app.wait_for_log(r'Update available version="0\.9\.826" trigger=Manual')
        press_enter(question[0])
        wait_until(lambda: dialog_ids("Update failed"), what="the failure dialog")
        app.wait_for_log(r"ERROR velmor_lib::updater: Update check failed: the update's signature does not match "
                         r"the downloaded file trigger=Manual")
        self.assertEqual(self.appimage.read_bytes(), original)
        self.assertEqual(sorted(p.name for p in self.appimage.parent.iterdir()), ["Velmor.AppImage"])
        self.assertEqual(tray.prop("Title"), "Velmor")
        self.assertNotIn("Update installed", app.log_text())
        self.assertFalse(self.marker.exists())
        # The program runs on, and its relay with it.
        self.assertIsNone(app.proc.poll())
        self.assertFalse(port_is_free(PORT))
        self.assertEqual(app.stop(), 0)

    def test_scheduled_check_installs_a_newer_version_and_restarts_into_it(self):
        self.server.offer("0.9.826", self.package, self.server.sign(self.package), chunked=True)
        app, tray = self.start_app(VELMOR_UPDATE_FIRST_CHECK_DELAY="1")
        started = app.wait_for_log(r"Sidecar process started pid=(\d+)")
        relay_pid = int(started.group(1))
        app.wait_for_log(r"Sidecar event event=Ready")
        self.assertFalse(port_is_free(PORT))

        question = wait_until(lambda: dialog_ids("Update available"), what="the update question")
        app.wait_for_log(r'Update available version="0\.9\.826" trigger=Scheduled')
        press_enter(question[0])

        # Progress shows in the tray while the package arrives in pieces.
        titles = set()

        def progress_seen():
            try:
                title = tray.prop("Title")
            except Exception:  # the program may already have restarted
                return self.marker.exists()
            titles.add(title)
            return self.marker.exists()
        wait_until(progress_seen, timeout=60, interval=0.02, what="the restart into the new version")
        self.assertTrue(any(t.startswith("Velmor \u2014 downloading update\u2026 ") and t.endswith(" MB")
                            for t in titles), titles)

        relaunched = json.loads(wait_until(lambda: self.marker.read_text() or None, what="the marker"))
        # The new version took this process's place, and the relay's port was free for it.
        self.assertEqual(relaunched["pid"], app.proc.pid)
        self.assertTrue(relaunched["port_free"])
        self.assertEqual(self.appimage.read_text(), NEW_VERSION)
        self.assertEqual(self.appimage.stat().st_mode & 0o777, 0o755)
        self.assertEqual(sorted(p.name for p in self.appimage.parent.iterdir()), ["Velmor.AppImage"])
        self.assertEqual(app.proc.wait(timeout=20), 0)
        self.assertFalse(os.path.exists(f"/proc/{relay_pid}"), "the old relay is still running")
        log = app.log_text()
        self.assertLess(log.index("Update downloaded \u2014 launching installer"),
                        log.index("Update installed \u2014 relaunching to run the new version"))


    def test_a_new_version_that_cannot_start_leaves_the_relay_running(self):
        # Correctly signed, but no program: the swap succeeds and the exec fails.
        self.package.write_bytes(b"not a program\n" + b"x" * 200_000)
        self.server.offer("0.9.826", self.package, self.server.sign(self.package))
        app, tray = self.start_app()
        first = int(app.wait_for_log(r"Sidecar process started pid=(\d+)").group(1))
        app.wait_for_log(r"Sidecar event event=Ready")

        tray.click("Check for Updates\u2026")
        question = wait_until(lambda: dialog_ids("Update available"), what="the update question")
        press_enter(question[0])
        wait_until(lambda: dialog_ids("Update failed"), what="the failure dialog")
        app.wait_for_log(r"ERROR velmor_lib::updater: Update check failed: cannot start \S+/Velmor\.AppImage: ")
        self.assertEqual(self.appimage.read_bytes(), self.package.read_bytes())

        # The old relay was stopped for the restart; a new one serves the port again.
        def second_relay():
            pids = [int(p) for p in re.findall(r"Sidecar process started pid=(\d+)", app.log_text())]
            return pids[1] if len(pids) > 1 and app.log_text().count("Sidecar event event=Ready") > 1 else None
        second = wait_until(second_relay, timeout=60, what="the relay to run again")
        self.assertNotEqual(second, first)
        self.assertTrue(os.path.exists(f"/proc/{second}"))
        wait_until(lambda: not port_is_free(PORT), timeout=30, what=f"port {PORT} to be served")
        self.assertFalse(self.marker.exists())
        self.assertIsNone(app.proc.poll())
        # It is supervised again: a crash of the new relay is restarted.
        os.kill(second, signal.SIGKILL)

        def third_relay():
            pids = re.findall(r"Sidecar process started pid=(\d+)", app.log_text())
            return len(pids) > 2
        wait_until(third_relay, timeout=60, what="the crashed relay to be restarted")
        self.assertEqual(app.stop(), 0)


    def test_a_trickling_download_is_abandoned_and_leftovers_of_killed_downloads_go(self):
        # What a host killed mid-download left, and what a running process is writing.
        leftover = self.appimage.parent / ".Velmor.AppImage.update-99999999.tmp"
        leftover.write_bytes(b"p" * 100_000)
        busy = self.appimage.parent / f".Velmor.AppImage.update-{os.getpid()}.tmp"
        busy.write_bytes(b"b" * 100)
        # A byte every 100 ms: never idle, but far below the floor.
        self.server.offer("0.9.826", self.package, self.server.sign(self.package), chunked=True, chunk_bytes=1,
                          delay_ms=100)
        app, tray = self.start_app(VELMOR_UPDATE_MIN_RATE_WINDOW="2")
        app.wait_for_log(r"Sidecar event event=Ready")
        tray.click("Check for Updates\u2026")
        question = wait_until(lambda: dialog_ids("Update available"), what="the update question")
        press_enter(question[0])
        wait_until(lambda: not leftover.exists(), what="the leftover to be removed")
        wait_until(lambda: dialog_ids("Update failed"), timeout=60, what="the failure dialog")
        app.wait_for_log(r"ERROR velmor_lib::updater: Update check failed: the download was abandoned: fewer than "
                         r"1024 bytes a second arrived over 2 seconds trigger=Manual")
        self.assertTrue(busy.exists())
        self.assertEqual(sorted(p.name for p in self.appimage.parent.iterdir()), sorted(["Velmor.AppImage", busy.name]))
        self.assertEqual(tray.prop("Title"), "Velmor")
        # The check is over: another one starts at once.
        self.server.offer("0.9.825", self.package, self.server.sign(self.package))
        tray.click("Check for Updates\u2026")
        wait_until(lambda: dialog_ids("You're up to date"), what="the up-to-date dialog")
        self.assertEqual(app.stop(), 0)


if __name__ == "__main__":
    unittest.main()
