"""The side panel's placement reaches its state file, whatever lay in its
place and whatever the disk did meanwhile.

- A file the program cannot use (a link, one it cannot read, one larger than
  a state file can be) gives the defaults with one WARN naming it, and the
  next placement change puts a record in its place: a link is replaced
  itself, and the file it pointed to stays as it was. Only a directory is
  left where it is, and the saves it takes are said in one more WARN.
- A move made just before SIGTERM is in the file after the program ended;
  a write that hangs holds the exit for a bounded time only.
- A change made while the disk is full is written later: with the next
  change, or when the program ends. The data directory is a small tmpfs
  whose inodes the test uses up (the log file, which exists already, still
  takes its lines), so the program's write fails with ENOSPC as on a full
  disk. The mount lives in a mount namespace of the test process's own.
"""

import ctypes
import ctypes.util
import json
import os
import re
import signal
import subprocess
import unittest

from harness import DESKTOP_RELAY, DesktopApp, SteeredRelay, find_window, wait_until, window_geometry

STATE_FILE = "sidepanel-state.json"
DEFAULTS = {"mode": "dockedRight", "x": 100.0, "y": 100.0, "width": 420.0, "height": 700.0, "dockedWidth": 420.0,
            "alwaysOnTop": True, "alwaysOnBottom": False, "pushEnabled": False}
FLOATING = {"mode": "floating", "x": 300.0, "y": 200.0, "width": 500.0, "height": 600.0, "dockedWidth": 450.0,
            "alwaysOnTop": True, "alwaysOnBottom": False, "pushEnabled": False}


def read_state(app):
    """The record in the state file, or None while there is none (or none that parses)."""
    try:
        # Non-blocking: a FIFO in the file's place, before the program replaces it, has no writer.
        with open(os.open(app.sidepanel_state_path, os.O_RDONLY | os.O_NONBLOCK), encoding="utf-8") as state:
            return json.loads(state.read())
    except (OSError, ValueError):
        return None


def lines_naming(app, text):
    return [line for line in app.log_text().splitlines() if text in line]


class StateSavesTest(unittest.TestCase):
    def start(self, app, relay_options=None):
        relay = SteeredRelay(app, **(relay_options or {}))
        app.start()
        window = wait_until(lambda: find_window(app.proc.pid, "Velmor"), 60, what="the side panel window")
        app.wait_for_log(r"Sidecar event event=Ready", timeout=60)
        return relay, window

    def new_app(self):
        app = DesktopApp(relay_script=DESKTOP_RELAY)
        self.addCleanup(app.close)
        app.log_dir.mkdir(parents=True, exist_ok=True)
        return app

    def assert_state(self, app, expected, timeout=30):
        try:
            wait_until(lambda: read_state(app) == expected, timeout, what="the state file")
        except AssertionError:
            self.fail(f"state file {read_state(app)}, expected {expected}")

    def test_a_file_that_cannot_be_used_is_replaced_by_the_next_change(self):
        valid = json.dumps(dict(FLOATING, mode="dockedLeft"), indent=2)

        def link_to_file(path, outside):
            outside.write_text(valid)
            path.symlink_to(outside)

        def link_to_directory(path, outside):
            outside.mkdir()
            path.symlink_to(outside)

        def no_permission(path, outside):
            path.write_text(valid)
            path.chmod(0)

        forms = [
            ("a link to a file outside the data directory", link_to_file),
            ("a link to a directory", link_to_directory),
            ("a dangling link", lambda path, outside: path.symlink_to(outside)),
            ("a FIFO", lambda path, outside: os.mkfifo(path)),
            ("no permission", no_permission),
            ("larger than the read limit", lambda path, outside: path.write_text(valid + " " * 100_000)),
            ("a directory", lambda path, outside: (path / "inside").mkdir(parents=True)),
        ]
        for form, put in forms:
            with self.subTest(form=form), DesktopApp(relay_script=DESKTOP_RELAY) as app:
                app.log_dir.mkdir(parents=True)
                path, outside = app.sidepanel_state_path, app.root / "outside"
                put(path, outside)
                if form == "no permission" and os.access(path, os.R_OK):
                    continue  # root reads anything
                before = (outside.read_bytes(), outside.stat().st_mtime_ns) if outside.is_file() else None
                relay, window = self.start(app)
                relay.send({"windowControl": "float"})
                if form == "a directory":
                    wait_until(lambda: window_geometry(window) == (100, 100, 420, 700), 30,
                               what="the floating rectangle")
                    self.assertTrue((path / "inside").is_dir())
                else:
                    self.assert_state(app, dict(DEFAULTS, mode="floating"))
                    self.assertFalse(path.is_symlink())
                if before is not None:
                    self.assertEqual((outside.read_bytes(), outside.stat().st_mtime_ns), before)
                if outside.is_dir():
                    self.assertEqual(list(outside.iterdir()), [])
                if form == "a directory":
                    # More saves than the one the float asked for: each is given up.
                    relay.send({"windowControl": "dock_left"})
                    wait_until(lambda: window_geometry(window) != (100, 100, 420, 700), 30, what="the docked panel")
                    relay.send({"windowControl": "float"})
                    wait_until(lambda: window_geometry(window) == (100, 100, 420, 700), 30,
                               what="the floating rectangle again")
                self.assertEqual(app.stop(), 0)
                naming = lines_naming(app, STATE_FILE)
                self.assertIn("Sidepanel state file unreadable, using defaults: ", naming[0])
                if form == "a directory":
                    # The saves given up there are said once, naming the file.
                    saves = lines_naming(app, "Failed to save sidepanel state")
                    self.assertEqual(len(naming), 2, "\n".join(naming))
                    self.assertEqual(len(saves), 1, "\n".join(saves))
                    self.assertTrue(saves[0].endswith(
                        f"WARN velmor_lib::window: Failed to save sidepanel state: {path}: Is a directory (os error 21)"),
                        saves[0])
                else:
                    self.assertEqual(len(naming), 1, "\n".join(naming))
                    self.assertNotIn("Failed to save sidepanel state", app.log_text())
                self.assertEqual([p.name for p in app.log_dir.iterdir() if p.name.startswith(STATE_FILE)],
                                 [STATE_FILE])

    def test_a_move_just_before_sigterm_is_saved(self):
        app = self.new_app()
        app.sidepanel_state_path.write_text(json.dumps(FLOATING, indent=2))
        _, window = self.start(app)
        wait_until(lambda: window_geometry(window) == (300, 200, 500, 600), 30, what="the saved rectangle")
        # Stopped, the program sees the move and the signal together when it
        # goes on: the move is about the last thing it handles.
        os.kill(app.proc.pid, signal.SIGSTOP)
        try:
            subprocess.run(["xdotool", "windowmove", str(window), "640", "360"], check=True, timeout=20)
            os.kill(app.proc.pid, signal.SIGTERM)
        finally:
            os.kill(app.proc.pid, signal.SIGCONT)
        self.assertEqual(app.proc.wait(timeout=60), 0)
        self.assertEqual(read_state(app), dict(FLOATING, x=640.0, y=360.0))

    def test_leaving_waits_for_a_hung_write_only_so_long(self):
        app = self.new_app()
        app.sidepanel_state_path.write_text(json.dumps(FLOATING, indent=2))
        _, window = self.start(app)
        wait_until(lambda: window_geometry(window) == (300, 200, 500, 600), 30, what="the saved rectangle")
        # A FIFO where the writer makes its temporary file: opening it for
        # writing waits for a reader that never comes, as a write to a disk
        # that stopped answering waits.
        os.mkfifo(app.log_dir / f"{STATE_FILE}.{app.proc.pid}.tmp")
        subprocess.run(["xdotool", "windowmove", str(window), "640", "360"], check=True, timeout=20)
        wait_until(lambda: "velmor-state" in thread_names(app.proc.pid), 30, what="the state writer at work")
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.proc.wait(timeout=60), 0)
        self.assertIn("WARN velmor_lib::window: Leaving without the sidepanel state saved: "
                      f"{app.sidepanel_state_path} (still being written after 2000 ms)", app.log_text())
        self.assertEqual(read_state(app), FLOATING)

    def test_a_change_made_while_the_disk_is_full_is_written_later(self):
        app = self.new_app()
        mount_small_tmpfs(self, app.log_dir)
        app.sidepanel_state_path.write_text(json.dumps(FLOATING, indent=2))
        relay, window = self.start(app)
        wait_until(lambda: window_geometry(window) == (300, 200, 500, 600), 30, what="the saved rectangle")
        failed = r"WARN velmor_lib::window: Failed to save sidepanel state: No space left on device \(os error 28\)"

        # Full: the change fails and the file keeps the old record.
        fillers = fill_inodes(app.log_dir / "filler")
        relay.send({"windowControl": "hide_below"})
        app.wait_for_log(failed)
        self.assertEqual(read_state(app), FLOATING)

        # Room again: the next change writes itself and the one that failed.
        for filler in fillers:
            os.unlink(filler)
        relay.send({"windowControl": "push_toggle"})
        expected = dict(FLOATING, alwaysOnTop=False, alwaysOnBottom=True, pushEnabled=True)
        self.assert_state(app, expected)

        # Full again, and room only once the program is asked to end: the
        # change is written on the way out.
        fillers = fill_inodes(app.log_dir / "filler-again")
        failures = len(re.findall(failed, app.log_text()))
        relay.send({"windowControl": "dock_left"})
        wait_until(lambda: window_geometry(window) == (0, 0, 450, 1080), 30, what="the panel docked left")
        wait_until(lambda: len(re.findall(failed, app.log_text())) > failures, 30, what="the failed save")
        self.assertEqual(read_state(app), expected)
        os.kill(app.proc.pid, signal.SIGSTOP)
        try:
            os.kill(app.proc.pid, signal.SIGTERM)
            for filler in fillers:
                os.unlink(filler)
        finally:
            os.kill(app.proc.pid, signal.SIGCONT)
        self.assertEqual(app.proc.wait(timeout=60), 0)
        self.assertEqual(read_state(app), dict(expected, mode="dockedLeft"))
        self.assertNotIn("Leaving without the sidepanel state saved", app.log_text())


def thread_names(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:
            pass  # the thread ended meanwhile
    return names


# ---------------------------------------------------------------------------
# A small file system for one test, seen by the test and the program it
# starts, and by nobody else.

_CLONE_NEWNS = 0x00020000
_MS_REC, _MS_PRIVATE = 0x4000, 1 << 18
_MNT_DETACH = 2
_in_own_namespace = False


def _libc():
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
    libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
    return libc


def mount_small_tmpfs(test, where):
    """Mounts a tmpfs of a few hundred inodes at `where`, or skips the test without the right to."""
    global _in_own_namespace
    libc = _libc()
    if not _in_own_namespace:
        # Private mounts: nothing mounted here shows outside this process and its children.
        if libc.unshare(_CLONE_NEWNS) != 0 or libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None) != 0:
            test.skipTest(f"cannot make a mount namespace: {os.strerror(ctypes.get_errno())}")
        _in_own_namespace = True
    if libc.mount(b"tmpfs", str(where).encode(), b"tmpfs", 0, b"size=64m,nr_inodes=400,mode=0755") != 0:
        test.skipTest(f"cannot mount a tmpfs: {os.strerror(ctypes.get_errno())}")
    # Cleanups run last-in first-out: unmounted before the app's directory goes.
    test.addCleanup(lambda: libc.umount2(str(where).encode(), _MNT_DETACH))


def fill_inodes(directory):
    """Creates empty files in `directory` until the file system has no inode left; returns their paths."""
    directory.mkdir()
    made = []
    while True:
        path = directory / str(len(made))
        try:
            path.touch()
        except OSError as full:
            if full.errno != 28:
                raise
            return made
        made.append(path)


if __name__ == "__main__":
    unittest.main()
