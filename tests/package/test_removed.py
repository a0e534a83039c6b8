"""After `apt-get purge tessaro`: a home in which the packaged program ran
(kept by test_installed.py) holds no registration that starts anything, and
tessaro:// links fail plainly instead. Run by tests/package/run.sh."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from harness import processes_mentioning  # noqa: E402
from test_shell import generic_desktop_env  # noqa: E402

HOME = os.environ.get("TESSARO_KEEP_HOME", "")


class Removed(unittest.TestCase):
    def setUp(self):
        if not HOME or not os.path.isdir(HOME):
            self.skipTest("TESSARO_KEEP_HOME holds no home")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": HOME,
            "XDG_DATA_HOME": os.path.join(HOME, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(HOME, ".config"),
            "XDG_CACHE_HOME": os.path.join(HOME, ".cache"),
        })

    def test_no_registration_is_left_that_starts_anything(self):
        self.assertFalse(os.path.exists("/usr/bin/tessaro"))
        applications = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        left = os.listdir(applications) if os.path.isdir(applications) else []
        self.assertEqual(left, [])
        # The user's choice of handler stays (a package never edits homes) but
        # names an entry that is gone with the package.
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list")) as f:
            self.assertIn("x-scheme-handler/tessaro=com.vormant.tessaro.desktop", f.read())
        for opener, env in ((["gio", "open"], self.env), (["xdg-open"], generic_desktop_env(self.env))):
            opened = subprocess.run([*opener, "tessaro://start"], env=env, capture_output=True, text=True, timeout=20)
            self.assertNotEqual(opened.returncode, 0, opener)
        self.assertFalse(processes_mentioning("tessaro://start"))


if __name__ == "__main__":
    unittest.main()
