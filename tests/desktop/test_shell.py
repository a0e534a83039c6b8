"""End-to-end tests of the Linux desktop shell. Run each class under its own
display and session bus: xvfb-run -a dbus-run-session -- python3 -m unittest."""
import glob
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ShellTestCase, all_command_lines, page_log, wait_for  # noqa: E402

TRAY_LABELS = ["Open Tessaro", "Restart server", "Quit"]


class FreshStart(ShellTestCase):
    """A first start with autostart on: state, server, tray, window, link registration."""

    def test_first_start_sets_everything_up_and_quits_cleanly(self):
        watcher = self.start_watcher()
        self.launch()
        item = watcher.wait_for_item()

        # The server: started once, by path, with its environment.
        start = self.fixture_starts(1)[0]
        self.assertEqual(start["argv"][1:], [self.script])
        self.assertEqual(os.path.realpath(start["argv"][0]), os.path.realpath(os.path.join(self.tree, "bin", "node")))
        env = start["env"]
        self.assertEqual({k: env.get(k) for k in ("KVX_PACKAGED", "KVX_PORT", "KVX_VERSION", "NODE_ENV", "KVX_DATA_DIR")},
                         {"KVX_PACKAGED": "1", "KVX_PORT": "3847", "KVX_VERSION": "1.0.0", "NODE_ENV": "production",
                          "KVX_DATA_DIR": self.data_dir})
        self.assertNotIn("KVX_BROWSER_PATH", env)
        secret = env["KVX_INTERNAL_SECRET"]
        self.assertRegex(secret, r"^[0-9a-f]{48}$")

        # Data folder and user folder.
        self.assertTrue(os.path.isdir(self.data_dir))
        user_root = os.path.join(self.home, "Documents", "Tessaro")
        for sub in ("Figma plugin", "Chrome extension"):
            self.assertTrue(os.path.isdir(os.path.join(user_root, sub)), sub)

        # The tray: identity, image and the three plain items.
        props = watcher.properties(item)
        self.assertEqual(props["Id"], "main-tray")
        self.assertEqual(props["Title"], "Tessaro \u2014 rendering server")
        self.assertTrue(os.path.isfile(props["IconName"]), props["IconName"])
        with open(props["IconName"], "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")), (32, 32))
        menu = watcher.menu(item)
        self.assertEqual([p.get("label") for _, p in menu], TRAY_LABELS)
        for _, p in menu:
            self.assertTrue(p.get("visible", True) and p.get("enabled", True), p)

        # The window: title, size, minimum size, 32 x 32 icon.
        window = self.window()
        self.assertTrue(self.x11.viewable(window))
        info = self.x11.info(window)
        self.assertEqual((info["Width"], info["Height"]), ("1040", "760"))
        self.assertIn("program specified minimum size: 760 by 560", self.x11.prop(window, "WM_NORMAL_HINTS"))
        self.assertIn('"Tessaro \u2014 Server"', self.x11.prop(window, "_NET_WM_NAME"))
        self.assertIn("Icon (32 x 32)", self.x11.prop(window, "_NET_WM_ICON"))

        # tessaro:// is registered to this very program (its path has spaces).
        entry_path = os.path.join(self.env["XDG_DATA_HOME"], "applications", "com.vormant.tessaro.desktop")
        with open(entry_path) as f:
            entry = f.read()
        self.assertIn('Exec="%s" %%u\n' % self.program, entry)
        self.assertIn("MimeType=x-scheme-handler/tessaro;\n", entry)
        self.assertIn("NoDisplay=true\n", entry)
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list")) as f:
            self.assertIn("x-scheme-handler/tessaro=com.vormant.tessaro.desktop", f.read())

        # Server output reaches the page verbatim, however it is written.
        hostile = 'hostile ");window.__pwned=1;//</script>\u2028\u2029 \'`${1}` \\" \u00e9'
        self.assertTrue(wait_for(lambda: any(line.endswith(hostile) for line in page_log()), 10), page_log())

        # An opened link reaches the running instance: the server already runs.
        opened = subprocess.run(["gio", "open", "tessaro://start"], env=self.env, capture_output=True, text=True,
                                timeout=20)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        self.assertTrue(wait_for(lambda: any("already running" in line for line in page_log()), 10))
        self.assertEqual(len(self.reports.of("start")), 1)
        self.assertEqual(len(self.x11.windows()), 1)

        # The secret is on no command line and in no file of the sandbox.
        self.assertFalse([c for c in all_command_lines() if secret.encode() in c])
        for path in glob.glob(os.path.join(self.root, "**"), recursive=True):
            if os.path.isfile(path) and not os.path.islink(path) and os.path.getsize(path) < 50_000_000:
                with open(path, "rb") as f:
                    self.assertNotIn(secret.encode(), f.read(), path)
        self.assertFalse(any(secret in line for line in page_log()))

        # Quit: orderly stop with the right secret, exit code 0, nothing left.
        watcher.click(item, "Quit")
        self.assertEqual(self.wait_exit(), 0, self.stderr())
        self.assertEqual(self.shutdown_reports(1), [True])
        self.assertTrue(wait_for(lambda: not self.server_pids(), 5), "the server outlived Tessaro")


class AutostartOff(ShellTestCase):
    autostart = False

    def test_nothing_starts_until_a_link_asks(self):
        watcher = self.start_watcher()
        self.launch()
        watcher.wait_for_item()
        time.sleep(1.5)
        self.assertEqual(self.reports.of("start"), [])

        # A second start with a start link hands over, ends with 0 and starts the server.
        second = self.second_start("tessaro://START//")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.fixture_starts(1)
        self.assertTrue(wait_for(lambda: "Started by the Figma plugin." in "\n".join(page_log()), 10))
        # ...and a link whose action means nothing changes nothing.
        self.assertEqual(self.second_start("tessaro://start?x=1").returncode, 0)
        time.sleep(1)
        self.assertEqual(len(self.reports.of("start")), 1)
        self.assertEqual(len(self.x11.windows()), 1)

    def test_first_start_by_a_link_starts_the_server(self):
        self.launch("tessaro://launch")
        self.fixture_starts(1)
        self.assertTrue(wait_for(lambda: "Started by the Figma plugin." in "\n".join(page_log()), 10))


class FailedAutostart(ShellTestCase):
    sidecar = False

    def test_a_missing_runtime_logs_one_error_and_keeps_running(self):
        self.launch()
        lines = wait_for(page_log, 10)
        failures = [line for line in lines if "sidecar missing: " in line]
        self.assertEqual(len(failures), 1, lines)
        self.assertIn(os.path.join(self.tree, "bin", "node"), failures[0])
        self.assertEqual(self.reports.of("start"), [])
        self.assertIsNone(self.primary.poll())


class MissingResources(ShellTestCase):
    def test_an_install_without_its_server_says_so(self):
        # The build machine's sources still hold a server.cjs: the program
        # must not reach for it.
        os.remove(self.script)
        self.launch()
        expected = "Server bundle not found at %s. Reinstall the app." % self.script
        self.assertTrue(wait_for(lambda: any(line.endswith(expected) for line in page_log()), 10), page_log())
        self.assertEqual(self.reports.of("start"), [])
        self.assertIsNone(self.primary.poll())


class SilentDisplay:
    """An X display on the loopback that takes Tessaro's connection and
    never answers it: Tessaro waits inside the toolkit's start until the
    test refuses the display, which the toolkit then cannot open."""

    def __init__(self, test):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        test.addCleanup(self.listener.close)
        for number in range(50, 100):
            try:
                self.listener.bind(("127.0.0.1", 6000 + number))
                break
            except OSError:
                continue
        else:
            test.skipTest("no free X display number on the loopback")
        self.listener.listen(4)
        self.name = "127.0.0.1:%d" % number
        self.connections = []
        test.addCleanup(self.refuse)

    def wait_for_connection(self, timeout=60):
        self.listener.settimeout(timeout)
        connection, _ = self.listener.accept()
        self.connections.append(connection)

    def refuse(self):
        for connection in self.connections:
            connection.close()
        self.connections = []
        self.listener.close()


class StartBeforeTheDisplay(ShellTestCase):
    """The server is spawned before the toolkit opens the display, and every
    way out before the set-up step takes it over takes it down with what it
    started, leaving the exit as it was."""

    def start_on_silent_display(self, autostart):
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "settings.json"), "w") as f:
            json.dump({"browserPath": None, "autostartServer": autostart}, f)
        display = SilentDisplay(self)
        env = {k: v for k, v in self.env.items() if k != "WAYLAND_DISPLAY"}
        env.update(DISPLAY=display.name, GDK_BACKEND="x11", FIXTURE_HELPER="1")
        self.stderr_path = os.path.join(self.root, "primary.stderr")
        with open(self.stderr_path, "w") as stderr:
            self.primary = subprocess.Popen([self.program], env=env, cwd=self.root, stdout=subprocess.DEVNULL,
                                            stderr=stderr, start_new_session=True)
        display.wait_for_connection()
        return display

    def test_each_way_out_before_the_set_up_step_leaves_no_server(self):
        cases = [
            # autostart, how it ends, exit status
            (True, "display refused", 1),
            (True, "SIGTERM", -signal.SIGTERM),
            (True, "SIGINT", -signal.SIGINT),
            (False, "display refused", 1),
        ]
        for autostart, ending, status in cases:
            with self.subTest(autostart=autostart, ending=ending):
                if self.primary and self.primary.poll() is None:
                    # A case that failed left its Tessaro waiting, which
                    # would take the next start's arguments.
                    os.killpg(self.primary.pid, signal.SIGKILL)
                    self.primary.wait(10)
                starts_before = len(self.reports.of("start"))
                helpers_before = len(self.reports.of("helper"))
                display = self.start_on_silent_display(autostart)
                # Tessaro now waits for the display.
                if autostart:
                    self.assertTrue(wait_for(lambda: len(self.reports.of("helper")) > helpers_before, 30),
                                    "the server did not start before the display answered")
                    self.assertEqual(len(self.reports.of("start")), starts_before + 1)
                    self.assertTrue(self.server_pids())
                else:
                    self.assertIsNone(self.primary.poll(), self.stderr())
                    self.assertEqual(len(self.reports.of("start")), starts_before, "started with autostart off")
                    self.assertEqual(self.server_pids(), [])
                if ending == "display refused":
                    display.refuse()
                else:
                    os.kill(self.primary.pid, getattr(signal, ending))
                self.assertEqual(self.wait_exit(), status, self.stderr())
                if ending == "display refused":
                    self.assertIn("tessaro: cannot open the display", self.stderr())
                self.assertTrue(wait_for(lambda: not self.server_pids(), 10),
                                "left running: %s" % self.server_pids())
                self.assertEqual(len(self.reports.of("start")), starts_before + (1 if autostart else 0))

    def test_a_shell_library_that_cannot_be_loaded_leaves_no_server(self):
        if not self.tree:
            self.skipTest("needs a tree of its own")
        os.remove(os.path.join(self.tree, "bin", "libtessaro-shell.so"))
        self.stderr_path = os.path.join(self.root, "primary.stderr")
        with open(self.stderr_path, "w") as stderr:
            self.primary = subprocess.Popen([self.program], env=dict(self.env, FIXTURE_HELPER="1"), cwd=self.root,
                                            stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=True)
        self.assertEqual(self.wait_exit(), 1, self.stderr())
        self.assertIn("tessaro: could not load the desktop shell", self.stderr())
        self.assertTrue(wait_for(lambda: not self.server_pids(), 10), "left running: %s" % self.server_pids())


class StartUpLog(ShellTestCase):
    """The log of a first start by a link, with autostart on: what the
    set-up step logs, then the server's own lines in the order written."""

    def test_the_set_up_steps_entries_come_before_the_servers_lines(self):
        lines = [{"stream": "stdout", "text": "early line %d" % n} for n in range(3)]
        self.env["FIXTURE_LINES"] = json.dumps(lines)
        self.launch("tessaro://start")
        self.fixture_starts(1)
        expected = ["Launch requested from the Figma plugin \u2014 already running.", "Server fixture listening",
                    "early line 0", "early line 1", "early line 2"]

        def positions():
            shown = page_log()
            found = [next((i for i, line in enumerate(shown) if line.endswith(text)), None) for text in expected]
            return found if None not in found else None
        found = wait_for(positions, 30, 0.5)
        self.assertTrue(found, page_log())
        self.assertEqual(found, sorted(found), page_log())
        self.assertEqual(len(self.reports.of("start")), 1)


class WindowAndSecondStart(ShellTestCase):
    def launch_and_hide(self):
        """Tessaro running its server, its window closed into the tray: a
        tray host shows the icon, so the close hides the window."""
        watcher = self.start_watcher()
        self.launch()
        watcher.wait_for_item()
        self.fixture_starts(1)
        window = self.window()
        self.x11.request_close(window)
        self.assertTrue(wait_for(lambda: not self.x11.viewable(window), 10), "the window stayed visible")
        return window

    def test_close_hides_and_a_second_start_shows_again(self):
        window = self.launch_and_hide()
        time.sleep(0.5)
        self.assertIsNone(self.primary.poll(), "closing the window ended Tessaro")
        self.assertTrue(self.server_pids(), "closing the window stopped the server")

        # A start link while hidden keeps the window hidden.
        self.assertEqual(self.second_start("tessaro://start").returncode, 0)
        time.sleep(1)
        self.assertFalse(self.x11.viewable(window))

        # A plain second start shows it: same window, no second one.
        second = self.second_start()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertTrue(wait_for(lambda: self.x11.viewable(window), 10))
        self.assertEqual(self.x11.windows(), [window])
        self.assertEqual(len(self.reports.of("start")), 1)

    def test_killing_tessaro_takes_the_server_with_it(self):
        self.launch()
        self.fixture_starts(1)
        self.assertTrue(self.server_pids())
        os.kill(self.primary.pid, signal.SIGKILL)
        self.primary.wait(10)
        self.assertTrue(wait_for(lambda: not self.server_pids(), 10), "the server outlived a killed Tessaro")

    def test_help_and_version_answer_without_a_desktop_or_the_running_one(self):
        window = self.launch_and_hide()

        bare = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        cases = [
            ("--version", "Tessaro 1.0.0"),
            ("--help", "Usage: tessaro [tessaro://ACTION]"),
        ]
        for option, first_line in cases:
            for name, env in (("desktop", self.env), ("no display, no session bus", bare)):
                with self.subTest(option=option, env=name):
                    answer = self.second_start(option, env=env)
                    self.assertEqual(answer.returncode, 0, answer.stderr)
                    self.assertEqual(answer.stderr, "")
                    self.assertEqual(answer.stdout.splitlines()[0], first_line, answer.stdout)
                    if option == "--help":
                        for listed in ("--version", "--quit", "--restart-server"):
                            self.assertIn(listed, answer.stdout)

        # Hand-overs are taken in order: once this start link is answered, an
        # option handed over before it would have shown the window.
        self.assertEqual(self.second_start("tessaro://start").returncode, 0)
        self.assertFalse(self.x11.viewable(window), "an option reached the running Tessaro")
        self.assertIsNone(self.primary.poll())


class TrayActions(ShellTestCase):
    def test_open_restart_and_quit_from_the_tray(self):
        watcher = self.start_watcher()
        self.launch()
        item = watcher.wait_for_item()
        first = self.fixture_starts(1)[0]
        window = self.window()
        self.x11.request_close(window)
        self.assertTrue(wait_for(lambda: not self.x11.viewable(window), 10))

        watcher.click(item, "Open Tessaro")
        self.assertTrue(wait_for(lambda: self.x11.viewable(window), 10))

        watcher.click(item, "Restart server")
        second = self.fixture_starts(2)[1]
        self.assertEqual(self.shutdown_reports(1), [True])
        self.assertNotEqual(first["pid"], second["pid"])
        # A secret of its own for every server: one seen once is worth nothing later.
        self.assertNotEqual(first["env"]["KVX_INTERNAL_SECRET"], second["env"]["KVX_INTERNAL_SECRET"])
        self.assertTrue(wait_for(lambda: len(self.server_pids()) == 1, 10))

        watcher.click(item, "Quit")
        self.assertEqual(self.wait_exit(), 0, self.stderr())
        self.assertEqual(self.shutdown_reports(2), [True, True])
        self.assertTrue(wait_for(lambda: not self.server_pids(), 5))


class Registration(ShellTestCase):
    """A link opened while Tessaro is not running starts it from its registration."""
    autostart = False
    opener = ["gio", "open"]

    def opener_env(self):
        return self.env

    def test_a_link_starts_the_registered_program(self):
        watcher = self.start_watcher()
        self.launch()
        item = watcher.wait_for_item()
        watcher.click(item, "Quit")
        self.assertEqual(self.wait_exit(), 0, self.stderr())

        # Not running now: the system starts it from the registration. gio
        # returns at once; xdg-open's generic mode waits for the program and
        # ends with its status. The started program inherits the opener's
        # streams; don't read them.
        opener = subprocess.Popen(self.opener + ["tessaro://start"], env=self.opener_env(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: opener.poll() is None and os.killpg(opener.pid, signal.SIGKILL))
        self.fixture_starts(1)
        self.assertTrue(wait_for(lambda: self.x11.windows(), 20))
        item = watcher.wait_for_item(count=2)
        watcher.click(item, "Quit")
        self.assertTrue(wait_for(lambda: not self.server_pids() and not self.x11.windows(), 15))
        self.assertEqual(opener.wait(20), 0)


def generic_desktop_env(env):
    """A session without GNOME, KDE or another desktop xdg-open knows: it then
    reads the desktop entry itself rather than handing over to gio."""
    env = dict(env)
    for key in ("KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "DESKTOP_SESSION",
                "LXQT_SESSION_CONFIG", "DESKTOP", "BROWSER"):
        env.pop(key, None)
    env["XDG_CURRENT_DESKTOP"] = "X-Generic"
    return env


class GenericDesktopRegistration(Registration):
    """xdg-open's generic mode runs the first word of Exec as the program: it
    cannot read a quoted path, so a path that needs no quotes has none."""
    plain_path = True
    opener = ["xdg-open"]

    def opener_env(self):
        return generic_desktop_env(self.env)


class PackagedEntry(ShellTestCase):
    """A system-wide entry of Tessaro's id, as the .deb installs, is the
    handler when it starts this very program; one for another program is not."""
    autostart = False

    def test_the_users_entry_gives_way_only_to_one_for_this_program(self):
        system = os.path.join(self.root, "system share")
        os.makedirs(os.path.join(system, "applications"))
        self.env["XDG_DATA_DIRS"] = system + ":/usr/local/share:/usr/share"
        packaged = os.path.join(system, "applications", "com.vormant.tessaro.desktop")
        own = os.path.join(self.env["XDG_DATA_HOME"], "applications", "com.vormant.tessaro.desktop")
        watcher = self.start_watcher()

        for count, (exec_line, own_entry_kept) in enumerate((
                ("/usr/bin/true %u", True),
                ('"%s" %%u' % self.program, False)), start=1):
            with open(packaged, "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=Tessaro\nExec=%s\n"
                        "MimeType=x-scheme-handler/tessaro;\n" % exec_line)
            self.launch()
            item = watcher.wait_for_item(count=count)
            self.assertEqual(os.path.exists(own), own_entry_kept, exec_line)
            with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list")) as f:
                self.assertIn("x-scheme-handler/tessaro=com.vormant.tessaro.desktop", f.read())
            watcher.click(item, "Quit")
            self.assertEqual(self.wait_exit(), 0, self.stderr())

        # The system entry alone now starts the program for a link.
        opened = subprocess.run(["gio", "open", "tessaro://start"], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, timeout=20)
        self.assertEqual(opened.returncode, 0)
        self.fixture_starts(1)
        watcher.click(watcher.wait_for_item(count=3), "Quit")
        self.assertTrue(wait_for(lambda: not self.server_pids() and not self.x11.windows(), 15))


class NoSessionBus(ShellTestCase):
    autostart = False

    def test_the_lock_keeps_a_single_instance(self):
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-bus")
        self.launch()
        second = self.second_start("tessaro://start")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.fixture_starts(1)
        self.assertEqual(len(self.x11.windows()), 1)
        self.assertIsNone(self.primary.poll())


if __name__ == "__main__":
    unittest.main()
