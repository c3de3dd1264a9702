"""run-isolated ends a test at once, with one line that says why, when the
loopback of the test's network namespace cannot be brought up: every test
that talks to the relay would otherwise wait for its deadline against a dead
127.0.0.1. An `ip` that fails stands first on PATH; the test's own command
must not run."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

RUN_ISOLATED = Path(__file__).resolve().parent / "run-isolated"


def can_make_network_namespace():
    try:
        return subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=30).returncode == 0
    except OSError:
        return False


@unittest.skipUnless(can_make_network_namespace(), "no right to make a network namespace")
class LoopbackFailureTest(unittest.TestCase):
    def test_a_failing_ip_ends_the_test_with_one_line(self):
        cases = [
            ("ip says why", 'echo "RTNETLINK answers: Operation not permitted" >&2; echo more >&2; exit 2',
             "RTNETLINK answers: Operation not permitted"),
            ("ip says nothing", "exit 1", "ip failed"),
        ]
        for name, body, why in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                tmp = Path(tmp)
                (tmp / "bin").mkdir()
                ip = tmp / "bin" / "ip"
                ip.write_text(f"#!/bin/sh\n{body}\n")
                ip.chmod(0o755)
                ran = tmp / "ran"
                env = {k: v for k, v in os.environ.items() if k not in ("VELMOR_IN_NETNS", "VELMOR_NO_NETNS")}
                env["PATH"] = f"{tmp / 'bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}"
                result = subprocess.run([str(RUN_ISOLATED), "touch", str(ran)], env=env, capture_output=True,
                                        text=True, timeout=60)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr,
                                 "run-isolated: cannot bring loopback up in the test's network namespace "
                                 f"({why}; scripts/install-deps installs iproute2)\n")
                self.assertFalse(ran.exists(), "the test's command ran")


if __name__ == "__main__":
    unittest.main()
