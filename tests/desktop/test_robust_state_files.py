"""No state file on disk can stop the program from starting.

Each broken form is put in place of the side panel's state and of the relay's
over-the-air state (a publish with three boot attempts, once with
--use-installed-version): the program must reach READY with the packaged
relay, say once which file it could not use, and change nothing outside its
data directory.
"""

import json
import os
import unittest

from harness import DesktopApp

DEPTH = 10 ** 6

OTA_STATE = {
    "current": {"publishId": "pub-1", "channel": "stable"},
    "attempts": {"pub-1": 3},
    "highWater": {"stable": 4},
    "lastPollAttemptAt": "2026-12-01T10:00:00.000Z",
    "bad": ["old-1"],
}
SIDEPANEL_STATE = {"visible": True, "width": 420, "height": 800}


def broken_forms(valid_text):
    """(name, how to put it at a path) for every broken form of a valid JSON text."""
    valid = valid_text.encode()

    def deep(path, outside):
        path.write_bytes(valid[:-1] + b', "deep": ' + b"[" * DEPTH + b"]" * DEPTH + b"}")

    def symlink(path, outside):
        outside.write_bytes(valid)
        path.symlink_to(outside)

    return [
        ("a directory", lambda path, outside: path.mkdir()),
        ("10^6-deep nesting", deep),
        ("invalid UTF-8", lambda path, outside: path.write_bytes(valid[:-1] + b', "x": "\xff\xfe"}')),
        ("a byte-order mark", lambda path, outside: path.write_bytes(b"\xef\xbb\xbf" + valid)),
        ("truncation", lambda path, outside: path.write_bytes(valid[: len(valid) // 2])),
        ("a symlink to a file outside the data directory", symlink),
    ]


class BrokenStateFilesTest(unittest.TestCase):
    def check_start(self, where, args=()):
        for form, put in broken_forms(json.dumps(SIDEPANEL_STATE if where == "sidepanel" else OTA_STATE)):
            with self.subTest(file=where, form=form, args=args), DesktopApp(args=args) as app:
                if where == "sidepanel":
                    path, name = app.sidepanel_state_path, "sidepanel-state.json"
                else:
                    path = app.log_dir / "relay-data" / "sidecar-ota" / "state.json"
                    name = "sidecar-ota/state.json"
                path.parent.mkdir(parents=True, exist_ok=True)
                outside = app.root / "outside.json"
                put(path, outside)
                outside_before = outside.read_bytes() if outside.exists() else None
                outside_mtime = outside.stat().st_mtime_ns if outside.exists() else None

                app.start()
                app.wait_for_log(r"INFO velmor_lib::sidecar: Spawning packaged sidecar", timeout=60)
                app.wait_for_log(r"Sidecar event event=Ready", timeout=60)
                self.assertEqual(app.stop(), 0)

                log = app.log_text()
                naming = [line for line in log.splitlines() if name in line]
                if where == "sidepanel" and form == "a directory":
                    # A placement the start saved is given up there, in one WARN of its own.
                    given_up = [line for line in naming if "Failed to save sidepanel state: " in line]
                    self.assertLessEqual(len(given_up), 1, "\n".join(naming))
                    naming = [line for line in naming if line not in given_up]
                self.assertEqual(len(naming), 1, "\n".join(naming))
                if where == "ota":
                    self.assertIn('reason="no sidecar bundle activated"', log)
                    self.assertLess(log.index(name), log.index("no sidecar bundle activated"))
                if outside_before is not None:
                    self.assertEqual(outside.read_bytes(), outside_before)
                    self.assertEqual(outside.stat().st_mtime_ns, outside_mtime)
                    if where == "ota":
                        self.assertTrue(os.path.islink(path), "the link itself was replaced")
                    elif not path.is_symlink():
                        # A save of the panel's placement replaces the link itself.
                        self.assertIn('"mode"', path.read_text())

    def test_broken_sidepanel_state(self):
        self.check_start("sidepanel")

    def test_broken_over_the_air_state(self):
        self.check_start("ota")

    def test_broken_over_the_air_state_with_use_installed_version(self):
        self.check_start("ota", args=("--use-installed-version",))


if __name__ == "__main__":
    unittest.main()
