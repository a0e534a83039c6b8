"""Smoke tests of the installed package: the real /usr/bin/tessaro with the
real server it ships, in a sandbox home, under its own display and session
bus (tests/desktop/run_isolated.sh). Run by tests/package/run.sh."""
import json
import os
import shutil
import signal
import subprocess
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from harness import ShellTestCase, page_log, processes_mentioning, wait_for  # noqa: E402
from test_shell import TRAY_LABELS, generic_desktop_env  # noqa: E402

PROGRAM_DIR = "/usr/libexec/tessaro"
SERVER_SCRIPT = "/usr/share/tessaro/resources/server/server.cjs"
PACKAGED_ENTRY = "/usr/share/applications/com.vormant.tessaro.desktop"
ALREADY = "Launch requested from the Figma plugin \u2014 already running."


def health():
    try:
        with urllib.request.urlopen("http://127.0.0.1:3847/health", timeout=2) as answer:
            return json.load(answer)
    except OSError:
        return None


class InstalledProgram(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.script = SERVER_SCRIPT
        self.applications = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        self.mimeapps = os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list")

    def open_link(self, opener, env):
        """Opens tessaro://start; gio returns at once, xdg-open's generic mode
        when the program it started (or its hand-over) ends."""
        process = subprocess.Popen([*opener, "tessaro://start"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: process.poll() is None and os.killpg(process.pid, signal.SIGKILL))
        return process

    def quit_from_tray(self, watcher, item):
        watcher.click(item, "Quit")
        self.assertTrue(wait_for(lambda: not self.server_pids() and not self.x11.windows(), 20),
                        "Tessaro or its server outlived Quit")
        self.assertIsNone(health())

    def test_start_tray_links_and_quit(self):
        # A registration left by a build tree, which the package must replace.
        os.makedirs(self.applications)
        stale = os.path.join(self.applications, "com.vormant.tessaro.desktop")
        with open(stale, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Tessaro\nExec=/work/old/build/src/app/gtk/tessaro %u\n"
                    "MimeType=x-scheme-handler/tessaro;\nNoDisplay=true\n")

        watcher = self.start_watcher()
        self.launch()
        item = watcher.wait_for_item()
        self.assertEqual([p.get("label") for _, p in watcher.menu(item)], TRAY_LABELS)

        # The shipped server runs on Debian's node, through the link beside the program.
        self.assertTrue(wait_for(health, 30), "the server does not answer /health")
        pids = self.server_pids()
        self.assertEqual(len(pids), 1)
        self.assertEqual(os.path.realpath("/proc/%d/exe" % pids[0]), os.path.realpath("/usr/bin/node"))
        self.assertEqual(os.readlink(os.path.join(PROGRAM_DIR, "node")), "../../bin/node")
        lines = page_log()
        self.assertTrue(any("listening on http://127.0.0.1:3847" in line for line in lines), lines)

        # The packaged entry is the handler: the user has no entry of their own.
        self.assertFalse(os.path.exists(stale), "the build tree's entry still hides the package's")
        with open(self.mimeapps) as f:
            self.assertIn("x-scheme-handler/tessaro=com.vormant.tessaro.desktop", f.read())
        with open(PACKAGED_ENTRY) as f:
            self.assertIn("\nExec=/usr/bin/tessaro %u\n", f.read())

        # Links while it runs hand over to it, through gio and xdg-open's generic mode.
        for opener, env in ((["gio", "open"], self.env), (["xdg-open"], generic_desktop_env(self.env))):
            process = self.open_link(opener, env)
            self.assertEqual(process.wait(20), 0, opener)
        self.assertTrue(wait_for(lambda: sum(line.endswith(ALREADY) for line in page_log()) == 2, 10), page_log())
        self.assertEqual(len(self.x11.windows()), 1)

        watcher.click(item, "Quit")
        self.assertEqual(self.wait_exit(), 0, self.stderr())
        self.assertTrue(wait_for(lambda: not self.server_pids(), 10), "the server outlived Tessaro")
        self.assertIsNone(health())

        # Not running: each opener starts the packaged program from its entry.
        for count, (opener, env) in enumerate(((["gio", "open"], self.env),
                                               (["xdg-open"], generic_desktop_env(self.env))), start=2):
            process = self.open_link(opener, env)
            self.assertTrue(wait_for(lambda: self.x11.windows() and health(), 30), opener)
            self.quit_from_tray(watcher, watcher.wait_for_item(count=count))
            self.assertEqual(process.wait(20), 0, opener)
        self.assertFalse(processes_mentioning("/usr/bin/tessaro"))

        # What the program left in the home, for the check after the purge.
        keep = os.environ.get("TESSARO_KEEP_HOME")
        if keep:
            shutil.copytree(self.home, keep, symlinks=True)


if __name__ == "__main__":
    unittest.main()
