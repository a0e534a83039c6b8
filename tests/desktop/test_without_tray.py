"""The real program on desktops with and without a tray host: closing the
window, the application's actions on the session bus, the desktop's own Quit,
the desktop entry's actions, the hand-off options and the notifications. Run
each class under its own display and session bus, most with openbox on the
display so that minimising and focus are real."""
import ctypes
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ShellTestCase, page_log, processes_mentioning, wait_for  # noqa: E402

APP_ID = "com.vormant.tessaro"
APP_PATH = "/com/vormant/tessaro"
ACTIONS = ["quit", "restart-server", "show"]
# Longer than a tray host's change must last to count.
PAST_SETTLE = 4


def files_under(root):
    found = set()
    for folder, dirs, files in os.walk(root):
        found.update(os.path.join(folder, name) for name in dirs + files)
    return found


class XEmbedTray:
    """A test-side XEmbed tray: owns _NET_SYSTEM_TRAY_S0 and announces it on
    the root window as a tray does; closing it ends the owner window."""

    def __init__(self):
        x = self.x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XCreateSimpleWindow.restype = ctypes.c_ulong
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
            [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = x.XOpenDisplay(None)
        root = x.XDefaultRootWindow(self.display)
        selection = x.XInternAtom(self.display, b"_NET_SYSTEM_TRAY_S0", 0)
        self.window = x.XCreateSimpleWindow(self.display, root, 0, 0, 1, 1, 0, 0, 0)
        x.XSetSelectionOwner(self.display, selection, self.window, 0)

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                        ("message_type", ctypes.c_ulong), ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                        ("pad", ctypes.c_long * 12)]

        event = ClientMessage()
        event.type = 33  # ClientMessage
        event.window = root
        event.message_type = x.XInternAtom(self.display, b"MANAGER", 0)
        event.format = 32
        event.data[0] = 0
        event.data[1] = selection
        event.data[2] = self.window
        x.XSendEvent(self.display, root, 0, 1 << 17, ctypes.byref(event))  # StructureNotifyMask
        x.XSync(self.display, 0)

    def close(self):
        if self.display:
            self.x.XDestroyWindow(self.display, self.window)
            self.x.XSync(self.display, 0)
            self.x.XCloseDisplay(self.display)
            self.display = None


class DesktopTestCase(ShellTestCase):
    window_manager = True

    def shown_window(self):
        # A search can miss while other windows come and go (the tray's
        # fallback icon, the window manager's own): ask again.
        wait_for(lambda: len(self.x11.windows()) == 1, 15)
        window = self.window()
        self.assertTrue(wait_for(lambda: self.x11.viewable(window), 15), "the window was never shown")
        return window

    def restore(self, window):
        """Open Tessaro, as a plain second start asks for it."""
        self.assertEqual(self.second_start().returncode, 0)
        self.assertTrue(wait_for(lambda: self.x11.viewable(window) and self.x11.wm_state(window) == "Normal", 10),
                        "the window did not come back")

    def close_until_hidden(self, window, timeout=30):
        """Closes the window until it hides rather than minimises: a host
        that has just come counts only once its coming has lasted."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.x11.request_close(window)
            wait_for(lambda: self.x11.withdrawn(window) or self.x11.minimised(window), 10)
            if self.x11.withdrawn(window):
                return
            self.restore(window)
        self.fail("closing the window never hid it")

    def gapplication(self, *args):
        return subprocess.run(["gapplication", *args], env=self.env, capture_output=True, text=True, timeout=20)

    def launch_desktop_action(self, action):
        """Runs the user's desktop entry's action the way GNOME Shell does."""
        entry = os.path.join(self.env["XDG_DATA_HOME"], "applications", APP_ID + ".desktop")
        code = ("import sys, gi; gi.require_version('Gio', '2.0'); from gi.repository import Gio; "
                "info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1]); "
                "assert sys.argv[2] in info.list_actions(), info.list_actions(); "
                "info.launch_action(sys.argv[2], None)")
        launched = subprocess.run(["/usr/bin/python3", "-c", code, entry, action], env=self.env,
                                  capture_output=True, text=True, timeout=20)
        self.assertEqual(launched.returncode, 0, launched.stderr)

    def sync_notifications(self):
        """Every message the program sent before this point has reached the
        fake notification service once this returns."""
        self.gdbus_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                        "org.freedesktop.Notifications.GetServerInformation")


class NoTrayHost(DesktopTestCase):
    """No watcher, no XEmbed tray: a close minimises, and says so once."""

    def test_close_minimises_tells_once_and_the_notice_buttons_work(self):
        notices = self.start_notifications()
        self.launch()
        self.fixture_starts(1)
        window = self.shown_window()

        self.x11.request_close(window)
        self.assertTrue(wait_for(lambda: self.x11.minimised(window), 10), "the window was not minimised")
        notice = notices.wait_notified(1)[0]
        self.assertEqual(notice["summary"], "Tessaro is still running")
        self.assertIn("minimised", notice["body"])
        self.assertIn("Quit", notice["body"])
        self.assertEqual(notice["buttons"].keys(), {"Open Tessaro", "Quit"})
        self.assertTrue(notice["default"], "a click on the bubble does nothing")
        with open(os.path.join(self.data_dir, "notices-shown")) as f:
            self.assertEqual(f.read(), "closed-without-tray\n")
        self.assertIsNone(self.primary.poll(), "closing the window ended Tessaro")
        self.assertTrue(self.server_pids(), "closing the window stopped the server")

        # Its buttons are the application's actions.
        notices.press(notice, "Open Tessaro")
        self.assertTrue(wait_for(lambda: self.x11.viewable(window) and not self.x11.minimised(window), 10),
                        "Open Tessaro did not bring the window back")
        self.x11.request_close(window)
        self.assertTrue(wait_for(lambda: self.x11.minimised(window), 10))
        self.assertEqual(self.gapplication("action", APP_ID, "quit").returncode, 0)
        self.assertEqual(self.wait_exit(), 0, self.stderr())
        self.sync_notifications()
        self.assertEqual(notices.count(), 1, "the notice came twice")

        # Remembered across runs: the next run's first close says nothing.
        self.launch()
        window = self.shown_window()
        self.x11.request_close(window)
        self.assertTrue(wait_for(lambda: self.x11.minimised(window), 10))
        self.assertEqual(self.gapplication("action", APP_ID, "quit").returncode, 0)
        self.assertEqual(self.wait_exit(), 0, self.stderr())
        self.sync_notifications()
        self.assertEqual(notices.count(), 1, "the notice came again in a later run")

    def test_the_notices_quit_button_quits(self):
        notices = self.start_notifications()
        self.launch()
        self.fixture_starts(1)
        self.x11.request_close(self.shown_window())
        notices.press(notices.wait_notified(1)[0], "Quit")
        self.assertEqual(self.wait_exit(), 0, self.stderr())
        self.assertEqual(self.shutdown_reports(1), [True])
        self.assertTrue(wait_for(lambda: not self.server_pids(), 5), "the server outlived Tessaro")

    def test_ctrl_w_closes_and_ctrl_q_quits(self):
        self.launch()
        self.fixture_starts(1)
        window = self.shown_window()

        def press(keys):
            subprocess.run(["xdotool", "windowactivate", "--sync", str(window)], env=self.env, timeout=20)
            subprocess.run(["xdotool", "key", "--clearmodifiers", keys], env=self.env, timeout=20, check=True)

        press("ctrl+w")
        self.assertTrue(wait_for(lambda: self.x11.minimised(window), 10), "Ctrl+W did not close the window")
        self.assertIsNone(self.primary.poll())
        self.restore(window)
        press("ctrl+q")
        self.assertEqual(self.wait_exit(), 0, self.stderr())
        self.assertEqual(self.shutdown_reports(1), [True])
        self.assertTrue(wait_for(lambda: not self.server_pids(), 5))


class DesktopQuit(DesktopTestCase):
    """GNOME Shell's Quit: it reads the window's properties and activates
    "quit" at that unique name and path."""

    def test_the_desktops_quit_ends_tessaro_in_order(self):
        self.launch()
        self.fixture_starts(1)
        window = self.shown_window()
        identity = self.bus_identity(window)
        self.assertEqual(identity["_GTK_APPLICATION_ID"], APP_ID)
        self.assertEqual(identity["_GTK_APPLICATION_OBJECT_PATH"], APP_PATH)
        unique, path = identity["_GTK_UNIQUE_BUS_NAME"], identity["_GTK_APPLICATION_OBJECT_PATH"]
        self.assertRegex(unique or "", r"^:\d+\.\d+$")

        described = self.gdbus_call(unique, path, "org.gtk.Actions.DescribeAll")
        self.assertEqual(described.returncode, 0, described.stderr)
        # Each enabled, without a parameter, without a state.
        found = re.findall(r"'([a-z-]+)': \(true, (?:signature )?'', (?:@av )?\[\]\)", described.stdout)
        self.assertEqual(sorted(found), ACTIONS, described.stdout)

        # Minimised, it is still the Shell's to quit.
        self.x11.request_close(window)
        self.assertTrue(wait_for(lambda: self.x11.minimised(window), 10))
        quit_call = self.gdbus_call(unique, path, "org.gtk.Actions.Activate", "quit", "[]", "{}")
        self.assertEqual(quit_call.returncode, 0, quit_call.stderr)
        self.assertEqual(self.wait_exit(), 0, self.stderr())
        self.assertEqual(self.shutdown_reports(1), [True])
        self.assertTrue(wait_for(lambda: not self.server_pids(), 5), "the server outlived Tessaro")


class ApplicationActions(DesktopTestCase):
    """The three actions through gapplication and the desktop entry's actions
    as the Shell launches them, with a tray host, so a close hides."""

    def test_gapplication_and_the_desktop_entry_run_the_actions(self):
        watcher = self.start_watcher()
        self.launch()
        watcher.wait_for_item()
        first = self.fixture_starts(1)[0]
        window = self.shown_window()

        self.close_until_hidden(window)
        self.assertEqual(self.gapplication("action", APP_ID, "show").returncode, 0)
        self.assertTrue(wait_for(lambda: self.x11.viewable(window), 10), "show did not show the window")

        self.assertEqual(self.gapplication("action", APP_ID, "restart-server").returncode, 0)
        second = self.fixture_starts(2)[1]
        self.assertNotEqual(first["pid"], second["pid"])
        self.assertEqual(self.shutdown_reports(1), [True])

        # The entry's actions, as a desktop lists and runs them.
        entry = os.path.join(self.env["XDG_DATA_HOME"], "applications", APP_ID + ".desktop")
        validated = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True, timeout=20)
        self.assertEqual((validated.returncode, validated.stdout), (0, ""), validated.stderr)
        self.launch_desktop_action("restart-server")
        self.fixture_starts(3)
        self.assertEqual(self.shutdown_reports(2), [True, True])
        self.assertEqual(self.x11.windows(), [window])
        self.launch_desktop_action("quit")
        self.assertEqual(self.wait_exit(), 0, self.stderr())
        self.assertEqual(self.shutdown_reports(3), [True, True, True])
        self.assertTrue(wait_for(lambda: not self.server_pids(), 5))


class HandOffOptions(ShellTestCase):
    """--quit and --restart-server: for the running instance only, with and
    without a session bus; links can do neither."""

    def no_bus(self):
        return dict(self.env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.root, "no-bus"))

    def test_with_nothing_running_an_option_starts_nothing(self):
        before = files_under(self.root)
        for option in ("--quit", "--restart-server"):
            for bus in (True, False):
                with self.subTest(option=option, bus=bus):
                    ended = self.second_start(option, env=self.env if bus else self.no_bus())
                    self.assertEqual((ended.returncode, ended.stderr), (0, ""))
                    self.assertEqual(files_under(self.root) - before, set(), "the option wrote something")
                    self.assertEqual(self.x11.windows(), [])
                    self.assertEqual(self.reports.of("start"), [])
                    self.assertEqual(processes_mentioning(self.tree), [])

    def check_options_reach_the_running_instance(self, env):
        self.env = env
        self.launch()
        self.fixture_starts(1)
        # Beside another argument an option is a mistake, and does nothing.
        misuse = self.second_start("--quit", "tessaro://start")
        self.assertEqual(misuse.returncode, 2)
        self.assertIn("--quit takes no other arguments", misuse.stderr)
        # No link quits or restarts anything.
        for link in ("tessaro://quit", "tessaro://--quit", "tessaro://restart-server", "tessaro://--restart-server"):
            self.assertEqual(self.second_start(link).returncode, 0, link)
        self.assertIsNone(self.primary.poll(), "a link or a misused option ended Tessaro")
        self.assertEqual(self.shutdown_reports(0, 0), [])

        restarted = self.second_start("--restart-server")
        self.assertEqual((restarted.returncode, restarted.stderr), (0, ""))
        self.fixture_starts(2)
        self.assertEqual(self.shutdown_reports(1), [True])
        self.assertEqual(len(self.x11.windows()), 1)
        quit_start = self.second_start("--quit")
        self.assertEqual((quit_start.returncode, quit_start.stderr), (0, ""))
        self.assertEqual(self.wait_exit(), 0, self.stderr())
        self.assertEqual(self.shutdown_reports(2), [True, True])
        self.assertTrue(wait_for(lambda: not self.server_pids(), 5))
        self.assertEqual(len(self.reports.of("start")), 2)

    def test_options_reach_the_running_instance_over_the_bus(self):
        self.check_options_reach_the_running_instance(self.env)

    def test_options_reach_the_running_instance_without_a_bus(self):
        self.check_options_reach_the_running_instance(self.no_bus())


class ServerEndsByItself(DesktopTestCase):
    """An end of the server nobody asked for is told while the window is not
    in front, once per run, in the log's words, and taken back when a server
    runs again."""
    autostart = False
    ENDED = "Tessaro: the rendering server stopped"

    def setUp(self):
        super().setUp()
        # The first close's notice was shown in an earlier run.
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "notices-shown"), "w") as f:
            f.write("closed-without-tray\n")

    def start_minimised(self):
        notices = self.start_notifications()
        self.launch()
        window = self.shown_window()
        self.x11.request_close(window)
        self.assertTrue(wait_for(lambda: self.x11.minimised(window), 10))
        return notices, window

    def restart(self, count):
        self.assertEqual(self.gapplication("action", APP_ID, "restart-server").returncode, 0)
        return self.fixture_starts(count)[-1]

    def kill_server(self, start):
        os.kill(start["pid"], signal.SIGKILL)

    def test_each_end_is_told_in_the_logs_words(self):
        port_text = "Port 3847 is already in use \u2014 is another copy running?"
        for cause, text in (("killed", "Server was terminated."), ("port taken", port_text)):
            with self.subTest(cause=cause):
                notices, _ = self.start_minimised()
                if cause == "killed":
                    self.kill_server(self.restart(1))
                else:
                    holder = socket.socket()
                    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    holder.bind(("127.0.0.1", 3847))
                    holder.listen(1)
                    self.addCleanup(holder.close)
                    # The server ends at once, often before its start report is out.
                    self.assertEqual(self.gapplication("action", APP_ID, "restart-server").returncode, 0)
                notice = notices.wait_notified(1)[0]
                self.assertEqual((notice["summary"], notice["body"]), (self.ENDED, text))
                self.assertEqual(notice["buttons"].keys(), {"Restart server", "Open Tessaro"})
                self.assertEqual(self.gapplication("action", APP_ID, "quit").returncode, 0)
                self.assertEqual(self.wait_exit(), 0, self.stderr())
                self.notifications.close()
                self.notifications = None

    def test_once_a_run_taken_back_and_never_in_front(self):
        notices, window = self.start_minimised()
        first = self.restart(1)
        secret = first["env"]["KVX_INTERNAL_SECRET"]
        self.kill_server(first)
        notice = notices.wait_notified(1)[0]
        self.assertEqual((notice["summary"], notice["body"]), (self.ENDED, "Server was terminated."))
        for field in ("summary", "body"):
            self.assertNotIn(secret, notice[field])
            self.assertNotIn(self.script, notice[field])

        # A server runs again: the notice is taken back.
        self.kill_server(self.restart(2))
        notices.wait_closed(notice["id"])
        # Only one notice for each run: the killed second run's.
        second = notices.wait_notified(2)[1]
        self.assertEqual(second["body"], "Server was terminated.")

        # Its buttons: Restart server, then Open Tessaro on the next one.
        notices.press(second, "Restart server")
        self.kill_server(self.fixture_starts(3)[2])
        third = notices.wait_notified(3)[2]
        notices.press(third, "Open Tessaro")
        self.assertTrue(wait_for(lambda: self.x11.viewable(window) and not self.x11.minimised(window), 10))
        # The focus is given before the window manager says so.
        self.assertTrue(wait_for(lambda: self.x11.active(window), 10), "the window never came to the front")

        # With the window in front the log says it, and nothing else does.
        self.kill_server(self.restart(4))
        self.assertTrue(wait_for(lambda: sum("Server was terminated." in line for line in page_log()) >= 4, 20),
                        page_log())
        self.sync_notifications()
        self.assertEqual(notices.count(), 3, "a notice came while the window was in front")
        # An orderly stop and Quit are asked for: no notice either.
        self.restart(5)
        self.assertEqual(self.gapplication("action", APP_ID, "quit").returncode, 0)
        self.assertEqual(self.wait_exit(), 0, self.stderr())
        self.sync_notifications()
        self.assertEqual(notices.count(), 3)


class TrayHostComesAndGoes(DesktopTestCase):
    """The tray host followed while running: a close hides only while one
    shows the icon, a blink changes nothing, and a hidden window comes back
    minimised when the host goes."""

    def test_a_status_notifier_host(self):
        watcher = self.start_watcher()
        self.launch()
        watcher.wait_for_item()
        window = self.shown_window()
        self.close_until_hidden(window)

        # A lock screen's blink: the watcher goes and comes back at once.
        gone = watcher.blink(items=1)
        # Nothing may change: watched for well past the time a change must
        # last, from the moment the program has seen the host back.
        came_back = wait_for(lambda: not self.x11.withdrawn(window), PAST_SETTLE, 0.1)
        self.assertFalse(came_back, "a blink of the host (gone %.2f s) brought the window back" % gone)

        # The host goes for good: the window comes back, minimised.
        watcher.unregister_host()
        self.assertTrue(wait_for(lambda: self.x11.minimised(window), 15), "the window stayed out of reach")

        # A host again: the next close hides again.
        watcher.register_host()
        self.restore(window)
        self.close_until_hidden(window)

        # The watcher itself goes away: back, minimised.
        watcher.drop_name()
        self.assertTrue(wait_for(lambda: self.x11.minimised(window), 15), "the window stayed out of reach")
        self.assertIsNone(self.primary.poll())

    def test_an_xembed_tray(self):
        tray = XEmbedTray()
        self.addCleanup(tray.close)
        self.launch()
        window = self.shown_window()
        self.close_until_hidden(window)
        tray.close()
        self.assertTrue(wait_for(lambda: self.x11.minimised(window), 15), "the window stayed out of reach")
        self.assertIsNone(self.primary.poll())


if __name__ == "__main__":
    unittest.main()
