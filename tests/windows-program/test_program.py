"""The real tessaro.exe under wine: start-up with its server environment and
user folder, the scheme registration, second starts, Quit from the tray, a
killed Tessaro, a primary that does not answer, a hand-over pipe someone
else made first, and second starts during a slow set-up.

Run by CTest from the windows-tests build (see CMakeLists.txt) with the
suite's wine prefix, one wineserver and a display (scripts/test-windows.sh,
which also gives the run a loopback of its own: the fixture server listens
on Tessaro's fixed port); each test lays out an install tree of its own
(tessaro.exe, node.exe, resources with a fixture server that reports to this
harness over loopback).
"""
import json
import os
import queue
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from wine_desktop import quit_from_tray, wait_for, wine_user_folder, xdotool

EXE = os.environ["TESSARO_EXE"]
# The program with its set-up held until a file "open-setup" appears beside it.
SLOW_SETUP_EXE = os.environ["TESSARO_SLOW_SETUP_EXE"]
# The Windows platform tests, which double as a helper that squats on the pipe.
PLATFORM_TESTS_EXE = os.environ["TESSARO_PLATFORM_TESTS_EXE"]
NODE_EXE = os.environ["TESSARO_NODE_EXE"]
SOURCE = os.environ["TESSARO_SOURCE_DIR"]
PREFIX = os.environ["WINEPREFIX"]
HERE = os.path.dirname(os.path.abspath(__file__))
START_LIMIT = 120  # node.exe starts slowly under wine, the first time above all


DOCUMENTS = wine_user_folder("Documents")
DATA_DIR = os.path.join(wine_user_folder(os.path.join("AppData", "Roaming")), "com.vormant.tessaro")


def windows_path(unix_path):
    return "Z:" + unix_path.replace("/", "\\")


class Reports:
    """What fixture servers report, one JSON line at a time; a closed
    connection becomes {"event": "closed"}: the server process is gone."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.events = queue.Queue()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._read, args=(connection,), daemon=True).start()

    def _read(self, connection):
        with connection, connection.makefile("r", encoding="utf-8") as lines:
            for line in lines:
                self.events.put(json.loads(line))
        self.events.put({"event": "closed"})

    def next(self, event, limit=START_LIMIT):
        deadline = time.monotonic() + limit
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r report within %s s" % (event, limit))
            try:
                record = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if record["event"] == event:
                return record

    def close(self):
        self.listener.close()


def processes_under(folder):
    """Unix pids of wine processes whose command line names a file in
    `folder`, by its Windows or its unix path."""
    needles = (windows_path(folder).lower(), folder.lower())
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace").lower()
        except OSError:
            continue
        if any(needle in cmdline for needle in needles):
            found.append(int(pid))
    return found


class WindowsProgramTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tessaro-wine-", dir=os.environ.get("TESSARO_TEST_TMP"))
        self.tree = os.path.join(self.root, "Tessaro install")
        os.makedirs(self.tree)
        shutil.copy2(EXE, os.path.join(self.tree, "tessaro.exe"))
        os.link(NODE_EXE, os.path.join(self.tree, "node.exe"))
        shutil.copytree(os.path.join(SOURCE, "resources"), os.path.join(self.tree, "resources"))
        shutil.copy2(os.path.join(HERE, "fixture_server.cjs"), os.path.join(self.tree, "resources", "server", "server.cjs"))
        for folder in (os.path.join(DOCUMENTS, "Tessaro"), DATA_DIR):
            shutil.rmtree(folder, ignore_errors=True)
        self.reports = Reports()
        self.env = dict(os.environ, FIXTURE_REPORT_PORT=str(self.reports.port))
        self.primary = None

    def tearDown(self):
        for pid in processes_under(self.tree):
            try:
                os.kill(pid, signal.SIGCONT)
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.primary is not None:
            self.primary.wait(timeout=30)
            self.primary.stderr.close()
        self.reports.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, *arguments):
        return subprocess.Popen(["wine", os.path.join(self.tree, "tessaro.exe"), *arguments], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=self.root)

    def start_primary(self, *arguments, autostart=True):
        if not autostart:
            os.makedirs(DATA_DIR, exist_ok=True)
            with open(os.path.join(DATA_DIR, "settings.json"), "w") as f:
                json.dump({"autostartServer": False}, f)
        self.primary = self.start(*arguments)
        # Ready once its window exists (the guard listens from then on).
        wait_for(lambda: xdotool("search", "--name", "^Tessaro \u2014 Server$"), START_LIMIT, "the window")

    def second_start(self, *arguments, limit=30):
        began = time.monotonic()
        second = self.start(*arguments)
        out, err = second.communicate(timeout=limit)
        return second.returncode, err.decode("utf-8", "replace"), time.monotonic() - began

    def tessaro_pid(self):
        def is_tessaro(pid):
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return b"tessaro.exe" in f.read()

        pids = [p for p in processes_under(self.tree) if is_tessaro(p)]
        self.assertEqual(len(pids), 1, "one tessaro.exe")
        return pids[0]

    def test_a_start_runs_the_server_installs_the_user_folder_registers_the_scheme_and_quits_with_zero(self):
        self.start_primary()
        started = self.reports.next("start")
        env = started["env"]
        self.assertEqual(env["KVX_PACKAGED"], "1")
        self.assertEqual(env["KVX_PORT"], "3847")
        self.assertEqual(env["KVX_VERSION"], "1.0.0")
        self.assertEqual(env["NODE_ENV"], "production")
        self.assertRegex(env["KVX_INTERNAL_SECRET"], "^[0-9a-f]{48}$")
        self.assertRegex(env["KVX_DATA_DIR"], r"^C:\\users\\[^\\]+\\AppData\\Roaming\\com\.vormant\.tessaro$")
        self.assertNotIn("KVX_BROWSER_PATH", env)
        self.assertEqual(started["argv"][1].lower(),
                         windows_path(os.path.join(self.tree, "resources", "server", "server.cjs")).lower())

        # The user folder, with the read-me texts exactly as shipped (CRLF line ends).
        readmes = {
            os.path.join(DOCUMENTS, "Tessaro", "READ ME FIRST.txt"): 605,
            os.path.join(DOCUMENTS, "Tessaro", "Figma plugin", "READ ME - how to install.txt"): 473,
            os.path.join(DOCUMENTS, "Tessaro", "Chrome extension", "READ ME - how to install.txt"): 496,
        }
        for path, size in readmes.items():
            with open(path, "rb") as f:
                text = f.read()
            self.assertEqual(len(text), size, path)
            self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), path)
            self.assertNotIn(b"\r\r", text, path)
        self.assertTrue(os.path.exists(os.path.join(DOCUMENTS, "Tessaro", "Figma plugin", "manifest.json")))
        with open(os.path.join(DATA_DIR, "installed-version.txt")) as f:
            self.assertEqual(f.read(), "1.0.0")

        # The per-user scheme, read back from the registry.
        query = subprocess.run(["wine", "reg", "query", r"HKCU\Software\Classes\tessaro\shell\open\command", "/ve"],
                               capture_output=True, cwd=self.root, env=self.env)
        command = query.stdout.decode("utf-8", "replace")
        self.assertIn('"%s" "%%1"' % windows_path(os.path.join(self.tree, "tessaro.exe")), command)
        protocol = subprocess.run(["wine", "reg", "query", r"HKCU\Software\Classes\tessaro", "/v", "URL Protocol"],
                                  capture_output=True, cwd=self.root, env=self.env)
        self.assertEqual(protocol.returncode, 0)

        # A second start hands over and ends with 0; the server stays the one.
        code, err, took = self.second_start("tessaro://start")
        self.assertEqual(code, 0, err)
        print("\nsecond-start hand-off (whole wine start, warm wineserver): %.2f s" % took)
        with open("/proc/%d/status" % self.tessaro_pid()) as f:
            rss = [line for line in f if line.startswith("VmRSS")][0].split()[1]
        print("idle memory of tessaro.exe (VmRSS under wine): %s KiB" % rss)

        quit_from_tray()
        self.assertEqual(self.primary.wait(timeout=60), 0)
        self.assertTrue(self.reports.next("shutdown", 10)["secretMatched"], "the server was asked to stop with the secret")
        self.reports.next("closed", 10)
        wait_for(lambda: not processes_under(self.tree), 20, "no process of the install tree left")

    def test_b_an_address_from_a_second_start_starts_the_server_and_a_killed_tessaro_takes_it_along(self):
        self.start_primary(autostart=False)
        code, err, _ = self.second_start("tessaro://start/")
        self.assertEqual(code, 0, err)
        self.reports.next("start")
        # Killed without warning: the job object ends the server with it.
        os.kill(self.tessaro_pid(), signal.SIGKILL)
        self.primary.wait(timeout=30)
        self.reports.next("closed", 30)
        wait_for(lambda: not processes_under(self.tree), 30, "no server outlives Tessaro")

    def test_c_a_second_start_gives_up_on_a_primary_that_does_not_answer(self):
        self.start_primary(autostart=False)
        pid = self.tessaro_pid()
        os.kill(pid, signal.SIGSTOP)
        try:
            code, err, took = self.second_start("tessaro://show", limit=60)
        finally:
            os.kill(pid, signal.SIGCONT)
        self.assertNotEqual(code, 0)
        self.assertIn("the running Tessaro did not answer", err)
        print("\nsecond start gave up after %.1f s (its limit is 5 s)" % took)

    def read_error_line(self, process, limit):
        """The next line `process` writes to its error stream, or None."""
        deadline = time.monotonic() + limit
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([process.stderr], [], [], left)[0]:
                return None
            byte = os.read(process.stderr.fileno(), 1)
            if not byte:
                return None
            line += byte
        return line.decode("utf-8", "replace").strip()

    def test_d_a_pipe_made_first_by_another_program_is_reported_not_run_deaf(self):
        squatter = subprocess.Popen(["wine", PLATFORM_TESTS_EXE, "--squat-on-the-pipe"], env=self.env, cwd=self.root,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            self.assertEqual(squatter.stdout.readline().strip(), b"ready")
            self.start_primary(autostart=False)
            line = self.read_error_line(self.primary, 30)
            self.assertIsNotNone(line, "the primary says that later starts cannot reach it")
            self.assertTrue(line.startswith("tessaro: another program already holds the hand-over pipe"), line)
            self.assertIsNone(self.primary.poll(), "and runs on")
        finally:
            squatter.stdin.close()
            squatter.wait(timeout=30)
            squatter.stdout.close()

    def test_e_a_second_start_during_a_slow_set_up_is_kept_and_handled_after_it(self):
        shutil.copy2(SLOW_SETUP_EXE, os.path.join(self.tree, "tessaro.exe"))
        # The window exists before the set-up step, which now waits for the test.
        self.start_primary(autostart=False)
        code, err, took = self.second_start("tessaro://start", limit=60)
        self.assertEqual(code, 0, err)
        print("\nsecond start during a held set-up ended with 0 after %.2f s" % took)
        with open(os.path.join(self.tree, "open-setup"), "w"):
            pass
        started = self.reports.next("start")
        self.assertEqual(started["env"]["KVX_PORT"], "3847", "the kept start request started the server")

    def test_f_closing_the_console_it_was_started_from_does_not_end_it(self):
        os.makedirs(DATA_DIR, exist_ok=True)
        with open(os.path.join(DATA_DIR, "settings.json"), "w") as f:
            json.dump({"autostartServer": False}, f)
        starter = subprocess.Popen(["wine", PLATFORM_TESTS_EXE, "--start-from-console",
                                    windows_path(os.path.join(self.tree, "tessaro.exe"))],
                                   env=self.env, cwd=self.root, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        try:
            self.assertEqual(starter.stdout.readline().strip(), b"started")
            # Set up: the user folder is installed (step 6) just before the tray is made.
            wait_for(lambda: os.path.exists(os.path.join(DATA_DIR, "installed-version.txt")), START_LIMIT, "the set-up")
            wait_for(lambda: xdotool("search", "--name", "^Wine System Tray$"), 30, "the tray icon")
            starter.stdin.write(b"close\n")
            starter.stdin.flush()
            self.assertEqual(starter.stdout.readline().strip(), b"running", "the console's end is not ours")
            # Still there, and it ends the orderly way, with 0.
            quit_from_tray()
            self.assertEqual(starter.stdout.readline().strip(), b"exit 0")
        finally:
            starter.stdin.close()
            starter.stdout.close()
            try:
                starter.wait(timeout=150)
            except subprocess.TimeoutExpired:
                starter.kill()
                starter.wait()

    def test_g_ctrl_w_and_ctrl_q_typed_into_the_window_hide_it_and_quit_after_an_orderly_stop(self):
        """The keyboard as the user types: X key events into the focused
        window, which wine turns into key messages for it (this tree has no
        WebView2: the note holds the window, and takes no focus itself)."""
        title = "^Tessaro \u2014 Server$"

        def type_into_window(keys):
            window = xdotool("search", "--onlyvisible", "--name", title)[0]
            xdotool("windowfocus", "--sync", window)
            xdotool("key", "--clearmodifiers", keys)

        self.start_primary()
        self.reports.next("start")
        type_into_window("ctrl+w")
        wait_for(lambda: not xdotool("search", "--onlyvisible", "--name", title), 30, "the window hidden by Ctrl+W")
        self.assertIsNone(self.primary.poll(), "hidden, not ended")

        code, err, _ = self.second_start("tessaro://show")
        self.assertEqual(code, 0, err)
        wait_for(lambda: xdotool("search", "--onlyvisible", "--name", title), 30, "the window shown again")
        type_into_window("ctrl+q")
        self.assertEqual(self.primary.wait(timeout=60), 0)
        self.assertTrue(self.reports.next("shutdown", 10)["secretMatched"], "the server was asked to stop first")
        self.reports.next("closed", 10)
        wait_for(lambda: not processes_under(self.tree), 20, "no process of the install tree left")


if __name__ == "__main__":
    unittest.main(verbosity=2)
