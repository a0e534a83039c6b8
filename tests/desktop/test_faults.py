"""Faults met by the real program: racing starts, a port held by another
program, output that is not text, a data folder that cannot be resolved. Run
each class under its own display and session bus, as test_shell.py's."""
import base64
import errno
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import INSTALL_TREE, ShellTestCase, page_log, wait_for  # noqa: E402
from wd import Driver, port_open  # noqa: E402

ROUNDS = 3


def wait_for_log(predicate, timeout=30):
    """Waits until predicate(lines of the page's log copy) holds; returns
    whether it did and the lines last seen, for the failure message."""
    seen = []

    def check():
        # The page can be slow to appear on a loaded machine; wait for it longer.
        seen[:] = page_log(timeout=90)
        return predicate(seen)

    return wait_for(check, timeout, 0.5), seen


class RacingStartsBase(ShellTestCase):
    """Two starts at the same moment with nothing running yet, several times:
    one becomes the primary, the other hands over and ends with 0."""

    def start_pair(self):
        pair = []
        for i in range(2):
            with open(os.path.join(self.root, "start-%d.stderr" % i), "w") as stderr:
                pair.append(subprocess.Popen([self.program], env=self.env, cwd=self.root, stdout=subprocess.DEVNULL,
                                             stderr=stderr, start_new_session=True))
        self.assertTrue(wait_for(lambda: any(p.poll() is not None for p in pair) and self.x11.windows(), 60),
                        "no start handed over to the other: %s" % [p.poll() for p in pair])
        ended = [p for p in pair if p.poll() is not None]
        self.assertEqual(len(ended), 1, "both starts ended")
        self.assertEqual(ended[0].returncode, 0)
        primary = next(p for p in pair if p is not ended[0])
        self.primary = primary
        return primary

    def check_one_of_everything(self, round_number, primary):
        starts = round_number + 1
        self.fixture_starts(starts)
        self.assertTrue(wait_for(lambda: len(self.server_pids()) == 1, 20), "not exactly one server")
        # Anything a second primary would have made would be there by now.
        time.sleep(1)
        self.assertIsNone(primary.poll(), "the primary ended")
        self.assertEqual(len(self.x11.windows()), 1)
        self.assertEqual(len(self.reports.of("start")), starts)
        self.assertEqual(len(self.server_pids()), 1)


class RacingStarts(RacingStartsBase):
    def test_exactly_one_primary_each_round(self):
        watcher = self.start_watcher()
        for round_number in range(ROUNDS):
            primary = self.start_pair()
            item = watcher.wait_for_item(count=round_number + 1)
            self.check_one_of_everything(round_number, primary)
            watcher.pump_until(lambda: False, 0.2)
            self.assertEqual(len(watcher.items), round_number + 1, "one tray item per round")

            watcher.click(item, "Quit")
            self.assertEqual(primary.wait(30), 0)
            self.assertTrue(wait_for(lambda: not self.server_pids() and not self.x11.windows(), 15))


class RacingStartsNoSessionBus(RacingStartsBase):
    """Without a session bus the per-user lock decides; a primary that was
    killed leaves its socket behind, which the next round must get past."""

    def test_exactly_one_primary_each_round(self):
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-bus")
        for round_number in range(ROUNDS):
            primary = self.start_pair()
            self.check_one_of_everything(round_number, primary)
            os.kill(primary.pid, signal.SIGKILL)
            primary.wait(10)
            self.assertTrue(wait_for(lambda: not self.server_pids() and not self.x11.windows(), 15))


class PortTaken(ShellTestCase):
    """The bundled server on a port another program holds."""

    def test_the_log_names_the_port_and_the_program_keeps_running(self):
        shutil.copy2(os.path.join(INSTALL_TREE, "share", "tessaro", "resources", "server", "server.cjs"), self.script)
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        try:
            holder.bind(("127.0.0.1", 3847))
            holder.listen(4)
            ours = True
        except OSError as error:
            if error.errno != errno.EADDRINUSE:
                raise
            ours = False  # held by another program already: the same fault

        self.launch()
        # The copy writes each entry as its time, its tag and the rest of its text.
        told = ["Server port 3847 on 127.0.0.1 is already in use; is another copy running?",
                "Server Port 3847 is already in use \u2014 is another copy running?"]
        self.assertTrue(*wait_for_log(lambda lines: all(any(line.endswith(t) for line in lines) for t in told)))
        self.assertTrue(wait_for(lambda: not self.server_pids(), 10))
        self.assertIsNone(self.primary.poll(), "Tessaro ended")
        if ours:
            probe = socket.create_connection(("127.0.0.1", 3847), timeout=5)
            probe.close()

    def hold_the_port(self, command, env=None):
        """Starts a program that listens on 127.0.0.1:3847 and waits until it does."""
        holder = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(holder.wait, 10)
        self.addCleanup(holder.kill)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", 3847), timeout=1).close()
                return True
            except OSError:
                return False
        if not wait_for(lambda: listening() or holder.poll() is not None, 20) or holder.poll() is not None:
            self.skipTest("port 3847 is not free here (no private loopback?)")
        return holder

    def wait_for_shown_line(self, told, timeout=60):
        """Waits until the window's log shows a line ending with `told` (its
        time, tag and message joined by spaces, as Copy writes them). Read
        from the page's list itself where WebDriver can attach, one session
        for the whole wait; through the Copy button otherwise."""
        if harness.PAGE_CHANNEL != "webdriver":
            self.assertTrue(*wait_for_log(lambda lines: any(line.endswith(told) for line in lines), timeout))
            return
        inspector = self.env["WEBKIT_INSPECTOR_SERVER"]
        port = int(inspector.rpartition(":")[2])
        self.assertTrue(wait_for(lambda: port_open(port), timeout, 0.1), "WebKit's inspector never listened")
        driver = Driver(inspector, os.path.join(self.root, "driver.log"))
        seen = []
        try:
            page = driver.new_session({"alwaysMatch": {"browserName": "Tessaro"}})
            try:
                def shown():
                    seen[:] = page.execute("""
                        return Array.from(document.querySelectorAll('#log > .line'),
                                          (line) => Array.from(line.children, (part) => part.textContent).join(' '));""")
                    return any(line.endswith(told) for line in seen)
                if not wait_for(shown, timeout, 0.5):
                    status = page.execute("return document.getElementById('statusText').textContent")
                    self.fail("not shown: %r among %r (status %r)" % (told, seen, status))
            finally:
                page.delete()
        finally:
            driver.stop()

    def test_the_log_names_the_program_that_holds_the_port(self):
        holder = self.hold_the_port([sys.executable, "-c", HOLD_PORT])
        self.launch()
        name = os.path.basename(os.path.realpath(sys.executable))
        self.wait_for_shown_line("Server Port 3847 is held by %s (process %d)." % (name, holder.pid))
        self.assertIsNone(self.primary.poll(), "Tessaro ended")

    def test_an_earlier_server_of_ours_on_the_port_is_named_as_such(self):
        # What a server outliving its Tessaro would be: our node running our script.
        node = os.path.join(self.tree, "bin", "node")
        holder = self.hold_the_port([node, self.script], env=dict(self.env, KVX_PORT="3847"))
        self.launch()
        self.wait_for_shown_line("Server Port 3847 is held by an earlier Tessaro rendering server (%s, process %d)." % (
            os.path.basename(os.path.realpath(node)), holder.pid))
        self.assertIsNone(self.primary.poll(), "Tessaro ended")


# Listens on 127.0.0.1:3847 until killed.
HOLD_PORT = """
import signal, socket
s = socket.socket()
s.bind(("127.0.0.1", 3847))
s.listen()
signal.pause()
"""


class InvalidOutput(ShellTestCase):
    """Bytes that are not UTF-8 reach the page as replacement characters, both
    when the page fetches the log and when entries are pushed to it."""

    def test_replacement_characters_on_the_page_and_in_the_copy(self):
        self.env["FIXTURE_EXTRA_STDOUT_BASE64"] = base64.b64encode(
            b"not text \xff\xfe here \xe2\x82 and \xed\xa0\x80 end\n").decode()
        shown = "not text \ufffd\ufffd here \ufffd and \ufffd\ufffd\ufffd end"
        watcher = self.start_watcher()
        self.launch()
        item = watcher.wait_for_item()
        self.assertTrue(*wait_for_log(lambda lines: any(line.endswith(shown) for line in lines)))

        # A second server prints it again while the page is open: pushed this time.
        watcher.click(item, "Restart server")
        self.fixture_starts(2)
        self.assertTrue(*wait_for_log(lambda lines: sum(line.endswith(shown) for line in lines) == 2))
        self.assertIsNone(self.primary.poll())


class UnresolvedDataFolder(ShellTestCase):
    """A relative XDG_DATA_HOME cannot be trusted: the working folder serves
    as the data folder, and the program runs as usual."""

    def test_the_working_folder_is_the_data_folder(self):
        self.env["XDG_DATA_HOME"] = "relative/data"
        self.launch()
        start = self.fixture_starts(1)[0]
        self.assertEqual(start["env"]["KVX_DATA_DIR"], "")
        self.assertTrue(*wait_for_log(lambda lines: any(line.endswith("Server fixture listening") for line in lines)))
        with open(os.path.join(self.root, "installed-version.txt")) as f:
            self.assertEqual(f.read(), "1.0.0")
        self.assertFalse(os.path.exists(os.path.join(self.root, "relative")))
        self.assertIn("[DeepLink] could not register tessaro://: the user's data folder is unknown\n", self.stderr())
        self.assertTrue(os.path.isfile(os.path.join(self.home, "Documents", "Tessaro", "Figma plugin",
                                                    "manifest.json")))


class QuitDuringFlood(ShellTestCase):
    """Quit while the server floods its output faster than the window can take
    it, so log lines are waiting for the page: Tessaro still ends with 0 and
    leaves no server behind."""

    def test_quit_ends_cleanly_while_lines_wait_for_the_page(self):
        # Far more lines a second than the page is sent, and long enough to
        # outlast the quit however fast the program reads: 25 s at this rate.
        self.env.update({"FIXTURE_FLOOD_LINES": "5000000", "FIXTURE_FLOOD_RATE": "200000"})
        watcher = self.start_watcher()
        self.launch()
        item = watcher.wait_for_item()
        self.fixture_starts(1)
        # Well into the flood, and far from its end.
        time.sleep(2)
        self.assertFalse(self.reports.of("flood-done"), "the flood ended before the quit")
        watcher.click(item, "Quit")
        self.assertEqual(self.wait_exit(30), 0, self.stderr())
        self.assertTrue(wait_for(lambda: not self.server_pids(), 5))


class QuitWhileBusy(ShellTestCase):
    """Quit, or SIGTERM, while another operation is in flight, with a server
    that is slow to stop: Tessaro ends with 0, starts no server once the exit
    has begun, and leaves none behind."""

    def _shutdown_requested(self):
        # The server was asked to end; a stop now waits for it.
        self.assertTrue(wait_for(lambda: len(self.reports.of("shutdown")) > self.shutdowns_before, 20),
                        "no shutdown request reached the server")

    def _restart(self, item):
        self.watcher.click(item, "Restart server")

    def _quit(self, item):
        self.watcher.click(item, "Quit")

    def _sigterm(self, item):
        os.kill(self.primary.pid, signal.SIGTERM)

    def _launch_link(self, item):
        self.assertEqual(self.second_start("tessaro://start").returncode, 0)

    def test_every_interleaving_ends_with_0_and_no_server(self):
        waiting = lambda item: self._shutdown_requested()  # noqa: E731
        cases = [
            # name, FIXTURE_SHUTDOWN, steps
            ("restart, then quit; the server ignores the shutdown", "ignore", [self._restart, waiting, self._quit]),
            ("restart, then quit; the server ends 1.5 s after the request", "1500",
             [self._restart, waiting, self._quit]),
            ("restart, then SIGTERM", "ignore", [self._restart, waiting, self._sigterm]),
            ("quit, then restart", "ignore", [self._quit, waiting, self._restart]),
            ("quit, then a launch link", "ignore", [self._quit, waiting, self._launch_link]),
        ]
        watcher = self.start_watcher()
        for number, (name, shutdown, steps) in enumerate(cases):
            with self.subTest(name):
                self.env["FIXTURE_SHUTDOWN"] = shutdown
                starts_before = len(self.reports.of("start"))
                self.shutdowns_before = len(self.reports.of("shutdown"))
                self.launch()
                item = watcher.wait_for_item(count=number + 1)
                self.fixture_starts(starts_before + 1)
                began = time.monotonic()
                for step in steps:
                    step(item)
                self.assertEqual(self.wait_exit(30), 0, self.stderr())
                print("%s: ended %.2f s after the first step" % (name, time.monotonic() - began), file=sys.stderr)
                self.assertTrue(wait_for(lambda: not self.server_pids(), 5), "a server was left")
                self.assertEqual(len(self.reports.of("start")), starts_before + 1,
                                 "a server was started during the exit")


class SecondStartWithoutAnswer(ShellTestCase):
    """A running Tessaro that cannot answer (stopped here with SIGSTOP): a
    second start gives up after its time limit, says why on stderr and ends
    with a failure, with and without a session bus."""

    def test_the_second_start_gives_up(self):
        for name, bus in (("session bus", None), ("no session bus", "unix:path=" + os.path.join(self.root, "no-bus"))):
            with self.subTest(name):
                if bus:
                    self.env["DBUS_SESSION_BUS_ADDRESS"] = bus
                starts_before = len(self.reports.of("start"))
                self.launch()
                # The automatic start comes near the end of start-up; the
                # SIGTERM below follows it by the whole time limit.
                self.fixture_starts(starts_before + 1)
                os.kill(self.primary.pid, signal.SIGSTOP)
                try:
                    began = time.monotonic()
                    second = self.second_start("tessaro://start")
                    took = time.monotonic() - began
                finally:
                    os.kill(self.primary.pid, signal.SIGCONT)
                print("%s: the second start gave up after %.2f s" % (name, took), file=sys.stderr)
                self.assertNotEqual(second.returncode, 0)
                self.assertIn("the running Tessaro did not answer", second.stderr)
                self.assertIsNone(self.primary.poll(), "the running Tessaro ended")
                os.kill(self.primary.pid, signal.SIGTERM)
                self.assertEqual(self.wait_exit(), 0, self.stderr())


class TrayImageUnwritable(ShellTestCase):
    """The tray image cannot be written to the runtime folder (a file stands
    where its folder goes): the tray comes up without an image and the
    program runs as usual."""

    def test_the_tray_has_no_image_and_works(self):
        with open(os.path.join(self.env["XDG_RUNTIME_DIR"], "com.vormant.tessaro"), "w") as f:
            f.write("not a folder")
        watcher = self.start_watcher()
        self.launch()
        item = watcher.wait_for_item()
        self.assertEqual(watcher.properties(item)["IconName"], "")
        self.fixture_starts(1)
        watcher.click(item, "Quit")
        self.assertEqual(self.wait_exit(), 0, self.stderr())
        self.assertTrue(wait_for(lambda: not self.server_pids(), 5))


if __name__ == "__main__":
    unittest.main()
