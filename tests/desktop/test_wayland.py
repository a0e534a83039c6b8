"""The real program under a headless Wayland compositor (weston), with no X
display at all: its window, tray, actions and hand-off. Run through
run_wayland.sh. The compositor has no keyboard and nothing outside it can ask
a Wayland window to close, so closing is left to the X11 groups; the window
is read through the accessibility bus."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import WAYLAND, ShellTestCase, wait_for  # noqa: E402

TRAY_LABELS = ["Open Tessaro", "Restart server", "Quit"]


class WaylandSession(ShellTestCase):
    def test_window_tray_actions_and_hand_off(self):
        self.assertTrue(WAYLAND and not os.environ.get("DISPLAY") and os.environ.get("WAYLAND_DISPLAY"),
                        "not under a Wayland compositor alone")
        watcher = self.start_watcher()
        self.launch()
        self.assertEqual(self.x11.windows(), [1])
        item = watcher.wait_for_item()
        self.assertEqual([p.get("label") for _, p in watcher.menu(item)], TRAY_LABELS)
        self.fixture_starts(1)

        # Second starts hand over and end with 0; one window stays.
        for args in ((), ("tessaro://start",), ("tessaro://show",)):
            second = self.second_start(*args)
            self.assertEqual((second.returncode, second.stderr), (0, ""), args)
        self.assertEqual(self.x11.windows(), [1])
        self.assertEqual(len(self.reports.of("start")), 1)
        restarted = self.second_start("--restart-server")
        self.assertEqual((restarted.returncode, restarted.stderr), (0, ""))
        self.fixture_starts(2)

        # The tray's items take the same actions.
        watcher.click(item, "Restart server")
        self.fixture_starts(3)
        watcher.click(item, "Open Tessaro")
        self.assertTrue(wait_for(lambda: self.x11.windows() == [1], 10))

        # A screen with the window on it.
        shot = subprocess.run(["weston-screenshooter"], cwd=self.root, env=self.env, capture_output=True,
                              text=True, timeout=30)
        self.assertEqual(shot.returncode, 0, shot.stderr)
        shots = [name for name in os.listdir(self.root) if name.endswith(".png")]
        self.assertEqual(len(shots), 1, shots)

        # The application's own quit, at the name a desktop asks.
        quit_call = self.gdbus_call("com.vormant.tessaro", "/com/vormant/tessaro", "org.gtk.Actions.Activate",
                                    "quit", "[]", "{}")
        self.assertEqual(quit_call.returncode, 0, quit_call.stderr)
        self.assertEqual(self.wait_exit(), 0, self.stderr())
        self.assertEqual(self.shutdown_reports(3), [True, True, True])
        self.assertTrue(wait_for(lambda: not self.server_pids(), 5))


if __name__ == "__main__":
    unittest.main()
