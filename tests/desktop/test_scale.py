"""Docking on a scaled display: GTK works in logical pixels, so the panel's
geometry must come out scaled exactly once."""

import subprocess
import unittest

from harness import DesktopApp, wait_until


def panel_geometry():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Velmor$"],
                           capture_output=True, text=True).stdout.split()
    if not found:
        return None
    info = subprocess.run(["xwininfo", "-id", found[0]], capture_output=True, text=True).stdout
    fields = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
            int(fields["Width"]), int(fields["Height"]))


class ScaleTest(unittest.TestCase):
    def test_docked_right_at_scale_two_fills_the_right_edge(self):
        # 1920 x 1080 physical is 960 x 540 logical at scale 2: the 420-wide
        # panel docks at logical x 540, physical 1080, 840 pixels wide.
        with DesktopApp(extra_env={"GDK_SCALE": "2"}) as app:
            app.start()
            app.wait_for_log(r"Sidepanel window created")
            geometry = wait_until(lambda: (g := panel_geometry()) and g == (1080, 0, 840, 1080) and g,
                                  timeout=30, what="the docked geometry at scale 2")
            self.assertEqual(geometry, (1080, 0, 840, 1080))
            self.assertEqual(app.stop(), 0)


if __name__ == "__main__":
    unittest.main()
