"""The Windows installer and the installed program under wine.

WebView2 does not run under wine, so the installed program meets the case of
a machine without the runtime: its window must say so, and everything else
(tray, server, launch links, Quit) must work. Then the silent uninstaller
must take away the files, the shortcut and every registration.

Run by CTest from the windows-tests build through scripts/test-windows.sh,
which gives it the suites' wine prefix, one wineserver, a display and a
loopback of its own (the real server listens on Tessaro's fixed port).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "windows-program"))
from wine_desktop import quit_from_tray, wait_for, wine_user_folder, xdotool  # noqa: E402

SETUP = os.environ["TESSARO_SETUP"]
WINDOW_TEXTS = os.environ["TESSARO_WINDOW_TEXTS"]
READ_SECURITY = os.environ["TESSARO_READ_SECURITY"]
START_LIMIT = 120  # node.exe starts slowly under wine, the first time above all
TITLE = "^Tessaro \u2014 Server$"


INSTALL_DIR = wine_user_folder("AppData", "Local", "Programs", "Tessaro")
INSTALL_DIR_WINDOWS = r"C:\users\%s\AppData\Local\Programs\Tessaro" % os.path.basename(wine_user_folder())
SHORTCUT = wine_user_folder("AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs", "Tessaro.lnk")
DATA_DIR = wine_user_folder("AppData", "Roaming", "com.vormant.tessaro")
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessaro"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
SCHEME_KEY = r"HKCU\Software\Classes\tessaro"


def node_processes():
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().lower()
        except OSError:
            continue
        # Started by the installed program: C:\users\...\Programs\Tessaro\node.exe
        if b"programs\\tessaro\\node.exe" in cmdline:
            found.append(int(pid))
    return found


def drive_c(*parts):
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", *parts)


# Well-known accounts: SYSTEM, the administrators. FILE_ALL_ACCESS.
SYSTEM, ADMINISTRATORS = "S-1-5-18", "S-1-5-32-544"
FULL_ACCESS = 0x1F01FF


def health():
    try:
        with urllib.request.urlopen("http://127.0.0.1:3847/health", timeout=3) as answer:
            return json.loads(answer.read())
    except (OSError, ValueError):
        return None


class InstallerTest(unittest.TestCase):
    def setUp(self):
        # `wine reg` and friends run from a folder of ours (a reg.exe in the
        # working folder would win).
        self.work = tempfile.mkdtemp(prefix="tessaro-package-", dir=os.environ.get("TESSARO_TEST_TMP"))
        self.primary = None

    def tearDown(self):
        if self.primary is not None and self.primary.poll() is None:
            self.primary.kill()
            self.primary.wait(timeout=30)
        shutil.rmtree(self.work, ignore_errors=True)

    def wine(self, *args, limit=120):
        return subprocess.run(["wine", *args], cwd=self.work, capture_output=True, timeout=limit)

    def reg_has(self, key, value=None):
        args = ["reg", "query", key] + (["/v", value] if value else [])
        return self.wine(*args).returncode == 0

    def install(self, *flags):
        result = self.wine(SETUP, "/S", *flags, limit=300)
        self.assertEqual(result.returncode, 0, result.stderr)

    def security(self, windows_path):
        result = self.wine(READ_SECURITY, windows_path)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def uninstall(self, *flags, folder=INSTALL_DIR):
        # The uninstaller runs from a copy of itself and returns at once:
        # done when its own file is gone.
        uninstaller = os.path.join(folder, "uninstall.exe")
        self.assertTrue(os.path.exists(uninstaller))
        self.wine(uninstaller, "/S", *flags)
        wait_for(lambda: not os.path.exists(uninstaller), 120, "the uninstaller's end")
        wait_for(lambda: not self.reg_has(UNINSTALL_KEY), 30, "the uninstall registration to go")

    def window_texts(self):
        result = self.wine(WINDOW_TEXTS)
        return result.stdout.decode("utf-8", "replace") if result.returncode == 0 else ""

    def test_install_run_without_runtime_and_uninstall(self):
        shutil.rmtree(DATA_DIR, ignore_errors=True)
        self.install()
        for name in ("tessaro.exe", "node.exe", "WebView2Loader.dll", "uninstall.exe",
                     os.path.join("resources", "server", "server.cjs")):
            self.assertTrue(os.path.exists(os.path.join(INSTALL_DIR, name)), name)
        self.assertTrue(os.path.exists(SHORTCUT))
        self.assertTrue(self.reg_has(UNINSTALL_KEY, "UninstallString"))
        self.assertFalse(self.reg_has(RUN_KEY, "Tessaro"), "start with Windows is off by default")
        # The default folder keeps what it inherits from the profile: no list
        # of its own (under wine: the one wine builds for any new folder).
        default = self.security(r"C:\users\%s\AppData\Local\Programs\Tessaro" % os.path.basename(
            wine_user_folder()))
        self.assertFalse(default["protected"])
        self.assertEqual(default["dacl"], self.security(r"C:\users\%s\AppData\Local\Programs" % os.path.basename(
            wine_user_folder()))["dacl"])

        # The server waits for a launch link.
        os.makedirs(DATA_DIR, exist_ok=True)
        with open(os.path.join(DATA_DIR, "settings.json"), "w") as f:
            json.dump({"autostartServer": False}, f)
        self.primary = subprocess.Popen(["wine", os.path.join(INSTALL_DIR, "tessaro.exe")], cwd=self.work,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: xdotool("search", "--name", TITLE), START_LIMIT, "the window")
        # No WebView2 Runtime under wine: the window says what is missing and where to get it.
        wait_for(lambda: "WebView2 Runtime is not installed" in self.window_texts(), 60, "the note")
        texts = self.window_texts()
        self.assertIn("The control page cannot be shown", texts)
        self.assertIn("https://developer.microsoft.com/microsoft-edge/webview2/", texts)
        self.assertIsNone(self.primary.poll(), "the program keeps running")
        self.assertIsNone(health())

        # While it runs, neither the installer nor the uninstaller (run in
        # place, so its exit code is its own) replaces or removes its files:
        # both find its single-instance mutex and give up when told to.
        self.assertNotEqual(self.wine(SETUP, "/S", limit=300).returncode, 0, "the installer waits for Quit")
        in_place = self.wine(os.path.join(INSTALL_DIR, "uninstall.exe"), "/S", "_?=" + INSTALL_DIR_WINDOWS)
        self.assertNotEqual(in_place.returncode, 0, "the uninstaller waits for Quit")
        self.assertTrue(os.path.exists(os.path.join(INSTALL_DIR, "tessaro.exe")))

        # A second start with a launch link hands it over and starts the server.
        second = self.wine(os.path.join(INSTALL_DIR, "tessaro.exe"), "tessaro://start", limit=60)
        self.assertEqual(second.returncode, 0)
        wait_for(lambda: health() is not None, START_LIMIT, "the server's health")
        self.assertTrue(self.reg_has(SCHEME_KEY), "the program registered its scheme")

        quit_from_tray()
        self.assertEqual(self.primary.wait(timeout=60), 0)
        wait_for(lambda: health() is None and not node_processes(), 30, "no server left")

        self.uninstall()
        self.assertFalse(os.path.exists(os.path.join(INSTALL_DIR, "tessaro.exe")))
        self.assertFalse(os.path.exists(INSTALL_DIR), "the emptied folder goes too")
        self.assertFalse(os.path.exists(SHORTCUT))
        for key in (UNINSTALL_KEY, SCHEME_KEY):
            self.assertFalse(self.reg_has(key), key)
        self.assertFalse(self.reg_has(RUN_KEY, "Tessaro"))
        # Silent and without /PURGE: the user's settings stay.
        self.assertTrue(os.path.exists(os.path.join(DATA_DIR, "settings.json")))

    def test_a_folder_of_ones_choosing_is_made_private_or_refused(self):
        """A folder chosen outside the profile (C:\\Tessaro and the like)
        would inherit write access for every signed-in account from C:\\: it
        gets an access list of its own instead, for the user, SYSTEM and the
        administrators; a folder owned by another account is refused.

        wine 8 keeps no access list of its own for a file: it maps the list
        onto the unix mode bits and builds one back from them (the owner,
        SYSTEM, and Everyone for what "other" may do). So this reads back
        that nobody but the user and the system is granted anything, not the
        protection flag or the administrators' entry; and a folder of another
        account is one of another unix user, which wine reports as owned by
        S-1-5-7. For a folder that exists already wine maps a new list onto
        the group and owner bits only, so there only the user's own access
        is read back."""
        cases = [
            # name, folder, made before the install, owned by another account, installs
            ("a new folder", "TessaroNew", False, False, True),
            ("an existing folder of the user's", "TessaroMine", True, False, True),
            ("a folder another account owns", "TessaroForeign", True, True, False),
        ]
        for name, folder, exists, foreign, installs in cases:
            with self.subTest(name):
                try:
                    self.install_into(folder, exists, foreign, installs)
                finally:
                    # Whatever happened, the next install finds no trace of this one.
                    self.wine("reg", "delete", UNINSTALL_KEY, "/f")
                    self.wine("reg", "delete", SCHEME_KEY, "/f")
                    self.wine("reg", "delete", RUN_KEY, "/v", "Tessaro", "/f")
                    shutil.rmtree(drive_c(folder), ignore_errors=True)

    def install_into(self, folder, exists, foreign, installs):
        """One silent install into C:\\<folder>, read back and uninstalled."""
        unix_folder = drive_c(folder)
        windows_folder = "C:\\" + folder
        shutil.rmtree(unix_folder, ignore_errors=True)
        if exists:
            os.makedirs(unix_folder)
            with open(os.path.join(unix_folder, "notes.txt"), "w") as f:
                f.write("mine")
        if foreign:
            try:
                os.chown(unix_folder, 65534, 65534)
            except PermissionError:
                self.skipTest("another user's folder needs root to make")
            self.assertNotEqual(self.security(windows_folder)["owner"], self.security(windows_folder)["user"])
        result = self.wine(SETUP, "/S", "/D=" + windows_folder, limit=300)
        if not installs:
            self.assertNotEqual(result.returncode, 0, "refused")
            self.assertFalse(os.path.exists(os.path.join(unix_folder, "tessaro.exe")))
            self.assertFalse(self.reg_has(UNINSTALL_KEY))
            return
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(unix_folder, "tessaro.exe")))
        security = self.security(windows_folder)
        self.assertEqual(security["owner"], security["user"])
        granted = {ace["sid"]: ace for ace in security["dacl"] if ace["type"] == "allow"}
        self.assertEqual(granted.get(security["user"], {}).get("mask"), FULL_ACCESS, security)
        if not exists:
            self.assertTrue(set(granted) <= {SYSTEM, ADMINISTRATORS, security["user"]},
                            "only the user, SYSTEM and the administrators: %s" % security)
        self.uninstall(folder=unix_folder)
        self.assertFalse(os.path.exists(os.path.join(unix_folder, "tessaro.exe")))

    def test_start_with_windows_and_a_purging_uninstall(self):
        self.install("/STARTUP")
        self.assertTrue(self.reg_has(RUN_KEY, "Tessaro"))
        run = self.wine("reg", "query", RUN_KEY, "/v", "Tessaro").stdout.decode("utf-8", "replace")
        self.assertIn("\\Programs\\Tessaro\\tessaro.exe", run)
        os.makedirs(DATA_DIR, exist_ok=True)
        with open(os.path.join(DATA_DIR, "settings.json"), "w") as f:
            f.write("{}")
        # Something of the user's in the install folder is not the uninstaller's to delete.
        with open(os.path.join(INSTALL_DIR, "notes.txt"), "w") as f:
            f.write("mine")
        self.uninstall("/PURGE")
        self.assertFalse(self.reg_has(RUN_KEY, "Tessaro"))
        self.assertFalse(os.path.exists(DATA_DIR))
        self.assertTrue(os.path.exists(os.path.join(INSTALL_DIR, "notes.txt")))
        self.assertFalse(os.path.exists(os.path.join(INSTALL_DIR, "tessaro.exe")))
        shutil.rmtree(INSTALL_DIR, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
