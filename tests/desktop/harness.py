"""Runs the real Tessaro program from a copy of its install tree in a sandbox
of its own (HOME and XDG folders), with a fixture rendering server, and looks
at it only from outside: X11 window properties, the tray over D-Bus, the page
through WebKitWebDriver (or, in a build that lets no WebDriver client in,
through the accessibility bus), processes through /proc."""
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "webdriver"))
from wd import Driver, WebDriverError, free_port, port_open  # noqa: E402

INSTALL_TREE = os.environ.get("TESSARO_INSTALL_TREE", "")
# An installed program to run as it is, with its own server (a package's
# /usr/bin/tessaro), instead of a copy of INSTALL_TREE.
PROGRAM = os.environ.get("TESSARO_PROGRAM", "")
TITLE = "Tessaro \u2014 Server"
# "webdriver" where the installed program lets WebDriver clients in (the ci
# build): its page is then read through WebKit's own automation, which is
# ready once the page is. The accessibility bus is the fallback for other
# builds; there the page's part of the tree can fail to show on a loaded
# machine (the web process never takes the name the tree points at).
PAGE_CHANNEL = os.environ.get("TESSARO_PAGE_CHANNEL", "accessibility")


def wait_for(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


class Reports:
    """What fixture servers report over the socket: one JSON object per line."""

    def __init__(self, path):
        self.records = []
        self._lock = threading.Lock()
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(path)
        self._server.listen(16)
        self._server.settimeout(0.2)
        self._stop = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self._server.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        buffer = b""
        with conn:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                buffer += chunk
                while b"\n" in buffer:
                    line, buffer = buffer.split(b"\n", 1)
                    record = json.loads(line)
                    record["received"] = time.monotonic()
                    with self._lock:
                        self.records.append(record)

    def of(self, event):
        with self._lock:
            return [r for r in self.records if r["event"] == event]

    def close(self):
        self._stop = True
        self._server.close()


class X11:
    """Window state through Xlib itself (ctypes), as a window manager sees it."""

    def __init__(self):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    def windows(self):
        """Ids of top-level windows titled like Tessaro's main window."""
        for _ in range(5):
            found = subprocess.run(["xdotool", "search", "--name", "^" + TITLE + "$"],
                                   capture_output=True, text=True, timeout=10)
            # A window that went away during the search (a window manager's
            # frame, the tray's fallback icon) ends it with an X error:
            # search again rather than answer with nothing.
            if "X Error" not in found.stderr:
                break
        return [int(w) for w in found.stdout.split()]

    def info(self, window):
        out = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True, timeout=10).stdout
        fields = {}
        for line in out.splitlines():
            if ":" in line:
                key, _, value = line.strip().partition(":")
                fields[key.strip()] = value.strip()
        return fields

    def viewable(self, window):
        return self.info(window).get("Map State") == "IsViewable"

    def prop(self, window, name):
        return subprocess.run(["xprop", "-id", str(window), name], capture_output=True, text=True,
                              timeout=10).stdout

    def wm_state(self, window):
        """ICCCM's WM_STATE as the window manager set it: "Normal", "Iconic",
        "Withdrawn", or "" where it set none."""
        out = self.prop(window, "WM_STATE")
        for line in out.splitlines():
            if "window state:" in line:
                return line.split(":", 1)[1].strip()
        return ""

    def minimised(self, window):
        """Minimised as an EWMH window manager shows it: iconic and hidden,
        but still managed (in the window list, the dash and Alt+Tab)."""
        return (self.wm_state(window) == "Iconic"
                and "_NET_WM_STATE_HIDDEN" in self.prop(window, "_NET_WM_STATE"))

    def withdrawn(self, window):
        """Hidden by the program itself: not viewable and not managed."""
        return not self.viewable(window) and self.wm_state(window) in ("Withdrawn", "")

    def active(self, window):
        """The window manager has given `window` the focus."""
        out = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], capture_output=True, text=True,
                             timeout=10).stdout
        return "window id" in out and int(out.split("#")[-1].split(",")[0].strip(), 16) == window

    def root_window_manager(self):
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True,
                             timeout=10).stdout
        return "window id" in out

    def request_close(self, window):
        """WM_DELETE_WINDOW, what a title bar's close button sends."""

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                        ("message_type", ctypes.c_ulong), ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                        ("pad", ctypes.c_long * 12)]

        display = self.lib.XOpenDisplay(None)
        event = ClientMessage()
        event.type = 33  # ClientMessage
        event.window = window
        event.message_type = self.lib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = self.lib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        self.lib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        self.lib.XFlush(display)
        self.lib.XCloseDisplay(display)


# Under a Wayland compositor (tests/desktop/run_wayland.sh) there is no X
# display: windows are read through the accessibility bus instead.
WAYLAND = os.environ.get("GDK_BACKEND") == "wayland"


class AccessibleWindows:
    """The main window as the accessibility bus shows it, for a display with
    no X11 to ask: GTK lists a toplevel there while it is shown. One window
    stands for itself as the number 1."""

    def windows(self):
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        desktop = Atspi.get_desktop(0)
        desktop.clear_cache()
        found = []
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is None or app.get_name() != "tessaro":
                    continue
                for j in range(app.get_child_count()):
                    frame = app.get_child_at_index(j)
                    if (frame.get_name() == TITLE
                            and frame.get_state_set().contains(Atspi.StateType.SHOWING)):
                        found.append(1)
            except Exception:
                continue  # an application that went away meanwhile
        return found

    def viewable(self, window):
        return window in self.windows()


def accessibility_ready():
    """Brings up the accessibility bus and its registry before the program
    starts. Started on demand by the program itself, they can come too late on
    a loaded machine, and the page's part of the tree then never shows."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    Atspi.get_desktop(0).get_child_count()


def _copy_through_accessibility(timeout):
    """Presses the page's Copy button through the accessibility bus."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    # What the last try could read, for the failure message: whether the
    # page's document was there at all tells a page that never joined the
    # tree from one that was only slow to answer.
    seen = {"roles": set(), "errors": set()}

    def find(node, depth=0):
        if node is None or depth > 60:
            return None
        try:
            role = node.get_role()
            seen["roles"].add(role)
            if node.get_name() == "Copy" and role == Atspi.Role.PUSH_BUTTON:
                return node
            count = node.get_child_count()
        except Exception as error:
            seen["errors"].add(str(error))
            return None
        for i in range(count):
            # A node can go away between the count and the look (a log line
            # replaced meanwhile): the next try reads the tree again.
            try:
                child = node.get_child_at_index(i)
            except Exception as error:
                seen["errors"].add(str(error))
                continue
            found = find(child, depth + 1)
            if found:
                return found
        return None

    def button():
        seen["roles"].clear()
        seen["errors"].clear()
        desktop = Atspi.get_desktop(0)
        # A tree read before the web process had registered its part may be
        # cached without it; read it afresh on every try.
        desktop.clear_cache()
        for i in range(desktop.get_child_count()):
            try:
                app = desktop.get_child_at_index(i)
            except Exception as error:
                seen["errors"].add(str(error))
                continue
            found = find(app)
            if found:
                return found
        return None

    copy = wait_for(button, timeout, 0.2)
    if copy is None:
        raise AssertionError("the page's Copy button is not reachable (document web node %s; errors %s)" % (
            "read" if Atspi.Role.DOCUMENT_WEB in seen["roles"] else "absent", sorted(seen["errors"])[:3]))
    Atspi.Accessible.get_action_iface(copy).do_action(0)


def _copy_through_webdriver(inspector, log_path, timeout):
    """Presses the page's Copy button through a WebDriver session attached to
    WebKit's inspector at `inspector`, ended again before returning so that
    nothing of it outlives the reading."""
    port = int(inspector.rpartition(":")[2])
    if not wait_for(lambda: port_open(port), timeout, 0.1):
        raise AssertionError("WebKit's inspector never listened on " + inspector)
    driver = Driver(inspector, log_path)
    try:
        page = driver.new_session({"alwaysMatch": {"browserName": "Tessaro"}})
        try:
            def copy_button():
                try:
                    return page.find("#copyLogs")
                except WebDriverError as failure:
                    if failure.error != "no such element":
                        raise
                    return None

            page.wait(copy_button, timeout, "the page's Copy button never appeared").click()
        finally:
            page.delete()
    finally:
        driver.stop()


def clipboard():
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True,
                          timeout=5).stdout


_sandbox = None  # the ShellTestCase running now, whose program page_log reads


def page_log(timeout=30):
    """The control page's log as its Copy button puts it on the clipboard."""
    subprocess.run(["xclip", "-selection", "clipboard", "-i", "/dev/null"], timeout=5)
    if PAGE_CHANNEL == "webdriver":
        _copy_through_webdriver(_sandbox.env["WEBKIT_INSPECTOR_SERVER"], os.path.join(_sandbox.root, "driver.log"),
                                timeout)
    else:
        _copy_through_accessibility(timeout)
    # The page writes the clipboard from the press's handler, which a loaded
    # machine can delay well past the press.
    text = wait_for(clipboard, 30, 0.1)
    # Only "\n" ends a line: the log may carry U+2028 and other separators.
    return [line for line in text.split("\n") if line.strip()]


def processes_mentioning(text):
    """Pids whose command line mentions `text`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/" + pid + "/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def descendants(pid):
    """(pid, comm) of every process below `pid`, through /proc's children lists."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % parent)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (parent, task)) as f:
                    kids = [int(k) for k in f.read().split()]
            except OSError:
                continue
            for kid in kids:
                try:
                    with open("/proc/%d/comm" % kid) as f:
                        found.append((kid, f.read().strip()))
                except OSError:
                    continue
                todo.append(kid)
    return found


def all_command_lines():
    lines = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/" + pid + "/cmdline", "rb") as f:
                    lines.append(f.read())
            except OSError:
                pass
    return lines


class ShellTestCase(unittest.TestCase):
    """A sandbox per test: its own HOME and XDG folders, a copy of the install
    tree (in a path with spaces) whose server.cjs is the fixture, and cleanup of
    every process started from it."""

    autostart = True
    sidecar = True
    # The tree's path has spaces, unless a test needs one that needs no quoting.
    plain_path = False
    # A real EWMH window manager (openbox) on the display, for tests that
    # need minimising and focus to be real; bare Xvfb has none.
    window_manager = False

    def setUp(self):
        if PROGRAM:
            if not os.path.isfile(PROGRAM):
                self.skipTest("TESSARO_PROGRAM is not a program")
        elif not INSTALL_TREE or not os.path.isfile(os.path.join(INSTALL_TREE, "bin", "tessaro")):
            self.skipTest("TESSARO_INSTALL_TREE does not hold an installed Tessaro")
        self.root = tempfile.mkdtemp(prefix="tessaro-desktop-" if self.plain_path else "tessaro desktop ")
        self.addCleanup(self._clean_up)
        self.home = os.path.join(self.root, "home")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
            "FIXTURE_REPORT_SOCKET": os.path.join(self.root, "reports"),
        })
        for key in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"):
            os.makedirs(self.env[key])
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        os.makedirs(os.path.join(self.home, "Documents"))
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOCUMENTS_DIR="$HOME/Documents"\n')
        self.data_dir = os.path.join(self.env["XDG_DATA_HOME"], "com.vormant.tessaro")
        if not self.autostart:
            os.makedirs(self.data_dir)
            with open(os.path.join(self.data_dir, "settings.json"), "w") as f:
                json.dump({"browserPath": None, "autostartServer": False}, f)

        if PAGE_CHANNEL == "webdriver":
            # Read by WebKit, not by the program: where page_log attaches.
            self.env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:%d" % free_port()
        global _sandbox
        _sandbox = self

        self.reports = Reports(self.env["FIXTURE_REPORT_SOCKET"])
        self.x11 = AccessibleWindows() if WAYLAND else X11()
        self.primary = None
        self.watcher = None
        self.notifications = None
        self.wm = None
        if self.window_manager:
            self.start_window_manager()
        if PROGRAM:
            # The test names the installed server script it expects.
            self.tree = self.script = None
            self.program = PROGRAM
            return

        self.tree = os.path.join(self.root, "tessaro-tree" if self.plain_path else "Tessaro tree")
        bin_dir = os.path.join(self.tree, "bin")
        os.makedirs(bin_dir)
        for name in ("tessaro", "libtessaro-shell.so"):
            shutil.copy2(os.path.join(INSTALL_TREE, "bin", name), bin_dir)
        if self.sidecar:
            os.symlink(os.path.realpath(os.path.join(INSTALL_TREE, "bin", "node")), os.path.join(bin_dir, "node"))
        shutil.copytree(os.path.join(INSTALL_TREE, "share"), os.path.join(self.tree, "share"))
        self.script = os.path.join(self.tree, "share", "tessaro", "resources", "server", "server.cjs")
        shutil.copy2(os.path.join(HERE, "fixture_server.cjs"), self.script)
        self.program = os.path.join(bin_dir, "tessaro")

    def _clean_up(self):
        if self.watcher:
            self.watcher.close()
        if self.notifications:
            self.notifications.close()
        # An installed program and its server do not run from the sandbox.
        leftovers = processes_mentioning(self.root)
        if PROGRAM:
            leftovers += processes_mentioning(PROGRAM) + (processes_mentioning(self.script) if self.script else [])
        for pid in leftovers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.primary and self.primary.poll() is None:
            os.killpg(self.primary.pid, signal.SIGKILL)
            self.primary.wait(10)
        if self.wm and self.wm.poll() is None:
            self.wm.kill()
            self.wm.wait(10)
        self.reports.close()
        shutil.rmtree(self.root, ignore_errors=True)

    # -- driving the program --------------------------------------------------

    def start_watcher(self, host=True):
        from sni_watcher import Watcher
        self.watcher = Watcher(host)
        return self.watcher

    def start_notifications(self):
        from fake_notifications import Notifications
        self.notifications = Notifications()
        return self.notifications

    def start_window_manager(self):
        config = os.path.join(self.root, "openbox")
        os.makedirs(config)
        # Its own configuration folder, empty: openbox's defaults.
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(self.env, XDG_CONFIG_HOME=config), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        self.assertTrue(wait_for(self.x11.root_window_manager, 20), "openbox did not take the display")

    def bus_identity(self, window):
        """What GNOME Shell reads from a window to find its application's
        actions: the unique bus name and the object path."""
        def value(name):
            out = self.x11.prop(window, name)
            return out.split('"')[1] if '"' in out else None
        return {name: value(name) for name in
                ("_GTK_APPLICATION_ID", "_GTK_UNIQUE_BUS_NAME", "_GTK_APPLICATION_OBJECT_PATH")}

    def gdbus_call(self, dest, path, method, *args):
        return subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                               "--method", method, *args], env=self.env, capture_output=True, text=True, timeout=20)

    def launch(self, *args):
        """Starts the primary in its own process group and waits for its window."""
        if PAGE_CHANNEL != "webdriver" or WAYLAND:
            accessibility_ready()
        self.stderr_path = os.path.join(self.root, "primary.stderr")
        with open(self.stderr_path, "w") as stderr:
            self.primary = subprocess.Popen([self.program, *args], env=self.env, cwd=self.root,
                                            stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=True)
        self.assertTrue(wait_for(lambda: self.x11.windows() or self.primary.poll() is not None, 30),
                        "no window appeared")
        self.assertIsNone(self.primary.poll(), "Tessaro ended: " + self.stderr())
        return self.primary

    def second_start(self, *args, env=None):
        return subprocess.run([self.program, *args], env=env or self.env, cwd=self.root,
                              capture_output=True, text=True, timeout=20, start_new_session=True)

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def window(self):
        windows = self.x11.windows()
        self.assertEqual(len(windows), 1, "expected exactly one Tessaro window")
        return windows[0]

    def fixture_starts(self, count, timeout=30):
        self.assertTrue(wait_for(lambda: len(self.reports.of("start")) >= count, timeout),
                        "the server was started %d times, not %d" % (len(self.reports.of("start")), count))
        return self.reports.of("start")

    def shutdown_reports(self, count, timeout=5):
        """secret_ok of each shutdown request the fixture saw, once `count`
        have arrived (a report travels on its own socket and may land a moment
        after Tessaro has ended), or what there is after `timeout`."""
        wait_for(lambda: len(self.reports.of("shutdown")) >= count, timeout)
        return [r["secret_ok"] for r in self.reports.of("shutdown")]

    def server_pids(self):
        return processes_mentioning(self.script)

    def wait_exit(self, timeout=20):
        try:
            return self.primary.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail("Tessaro did not end")
