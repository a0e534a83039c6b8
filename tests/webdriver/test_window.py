"""The control window of the real, installed Tessaro, driven through WebKit's
own WebDriver: each class starts one Tessaro in a sandbox (see
tests/desktop/harness.py) with WebKit's inspector on a free port, opens the
window from the tray, attaches WebKitWebDriver to it and, at the end, quits
from the tray. Run each class under its own display and session bus:
tests/desktop/run_isolated.sh python3 -m unittest test_window.<Class>."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "desktop"))
from harness import INSTALL_TREE, ShellTestCase, descendants, wait_for  # noqa: E402
from wd import Driver, WebDriverError, free_port, png_region, port_open  # noqa: E402
from flood import (flood_level, flood_message, request_flood, shown_lines, stop_watching,  # noqa: E402
                   watch_events, watched)

SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
CLOCK = re.compile(r"^\d\d:\d\d:\d\d$")
PORT_MESSAGE = "Port 3847 is already in use \u2014 is another copy running?"
DOCS_URL = "https://vormant.com/tessaro/docs"


class _Sandbox(ShellTestCase):
    """The desktop harness's sandbox, held for a whole class."""

    def runTest(self):
        pass


def clipboard():
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True,
                          timeout=5).stdout


class WindowTestCase(unittest.TestCase):
    """One Tessaro per class, its window attached to a WebDriver session."""

    reference_server = False  # the bundled server.cjs instead of the fixture
    fixture_lines = []

    @classmethod
    def prepare(cls, sandbox):
        """Set up the sandbox before Tessaro starts."""

    @classmethod
    def setUpClass(cls):
        sandbox = _Sandbox()
        sandbox.setUp()
        cls.addClassCleanup(sandbox.doCleanups)
        cls.sandbox = sandbox
        if cls.reference_server:
            shutil.copy2(os.path.join(INSTALL_TREE, "share", "tessaro", "resources", "server", "server.cjs"),
                         sandbox.script)
        sandbox.env["FIXTURE_LINES"] = json.dumps(cls.fixture_lines)
        cls.prepare(sandbox)
        # Read by WebKit, not by the program: where automation clients attach.
        inspector = free_port()
        sandbox.env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:%d" % inspector

        cls.watcher = sandbox.start_watcher()
        sandbox.launch()
        cls.item = cls.watcher.wait_for_item()
        cls.watcher.click(cls.item, "Open Tessaro")
        cls.x11_window = sandbox.window()
        if not wait_for(lambda: port_open(inspector), 20):
            raise AssertionError("WebKit's inspector never listened: " + sandbox.stderr())
        cls.driver = Driver("127.0.0.1:%d" % inspector, os.path.join(sandbox.root, "driver.log"))
        cls.addClassCleanup(cls.driver.stop)
        cls.page = cls.driver.new_session({"alwaysMatch": {"browserName": "Tessaro"}})
        # Start-up is done once the backlog was fetched after the info report.
        cls.page.wait(lambda: cls.page.find("#version").text() == "v1.0.0", 20, "the page never filled in")

    @classmethod
    def tearDownClass(cls):
        # The session ends, Tessaro lives on, and Quit from the tray ends it
        # cleanly.
        cls.page.delete()
        cls.driver.stop()
        time.sleep(0.5)
        if cls.sandbox.primary.poll() is not None:
            raise AssertionError("Tessaro ended with the WebDriver session: " + cls.sandbox.stderr())
        cls.watcher.click(cls.item, "Quit")
        code = cls.sandbox.wait_exit()
        if code != 0:
            raise AssertionError("Quit ended Tessaro with %s: %s" % (code, cls.sandbox.stderr()))

    # -- reading and driving the page ------------------------------------

    def read(self, selector, what):
        """`what` of the element `selector` finds. The page puts a new
        element in an old one's place for some (the server note, so that a
        screen reader announces it again): one replaced between the find and
        the read is found again."""
        for _ in range(3):
            try:
                return what(self.page.find(selector))
            except WebDriverError as failure:
                if failure.error != "stale element reference":
                    raise
        return what(self.page.find(selector))

    def text(self, selector):
        return self.read(selector, lambda element: element.text())

    def classes(self, selector):
        return self.read(selector, lambda element: element.classes())

    def click(self, selector):
        self.page.find(selector).click()

    def show_view(self, name):
        self.click('.tab-btn[data-view="%s"]' % name)
        self.page.wait(lambda: "active" in self.classes("#view-" + name))

    def wait_text(self, selector, expected, timeout=15):
        self.page.wait(lambda: self.text(selector) == expected, timeout,
                       "%s reads %r, not %r" % (selector, self.text(selector), expected))

    def forget_toast(self):
        self.page.execute("document.getElementById('toast').textContent = ''")

    def wait_toast(self, expected):
        # The text outlives the toast's display, which a slow machine may miss.
        self.page.wait(lambda: self.page.execute("return document.getElementById('toast').textContent") == expected,
                       15, "no toast " + expected)

    def status_display(self):
        """What the window shows of the server's status."""
        return self.page.execute("""
            const $ = (id) => document.getElementById(id);
            return {pill: $('statusPill').className, text: $('statusText').textContent,
                    toggle: $('toggleServer').textContent, toggleClass: $('toggleServer').className,
                    address: $('serverUrl').textContent, bannerHidden: $('serverNote').hidden,
                    banner: $('serverNote').textContent};""")

    def wait_status(self, running):
        self.page.wait(lambda: self.text("#statusText") == ("Running" if running else "Stopped"), 20,
                       "the status never became " + ("Running" if running else "Stopped"))
        return self.status_display()

    def log_lines(self):
        """[(classes, data-level, time, tag, message, displayed)] in list order."""
        return [tuple(row) for row in self.page.execute("""
            return Array.from(document.querySelectorAll('#log > .line'), (line) => {
              const [t, tag, msg] = line.children;
              return [line.className, line.dataset.level, t.className + ':' + t.textContent,
                      tag.className + ':' + tag.textContent, msg.className + ':' + msg.textContent,
                      !line.hidden && getComputedStyle(line).display !== 'none'];
            });""")]

    def colour_of(self, selector):
        return self.page.execute("return getComputedStyle(document.querySelector(arguments[0])).color", selector)

    def error_colour(self):
        return self.page.execute("""
            const probe = document.createElement('span');
            probe.style.color = 'var(--error-color)';
            document.body.appendChild(probe);
            const colour = getComputedStyle(probe).color;
            probe.remove();
            return colour;""")


class ReferenceServerWindow(WindowTestCase):
    """The window with the bundled reference server behind it."""

    reference_server = True

    @classmethod
    def prepare(cls, sandbox):
        # The user's font configuration binds one of the stacks' foreign
        # names to a family this machine has: WebKit honours such an alias.
        folder = os.path.join(sandbox.env["XDG_CONFIG_HOME"], "fontconfig")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "fonts.conf"), "w") as f:
            f.write('<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "fonts.dtd">\n<fontconfig>\n'
                    '  <alias binding="strong"><family>Consolas</family>'
                    '<prefer><family>DejaVu Serif</family></prefer></alias>\n</fontconfig>\n')

    def test_1_start_up_fills_the_page(self):
        self.assertEqual(self.page.capabilities["browserName"], "Tessaro")
        self.assertEqual(self.page.url(), "app://localhost/index.html")
        self.assertEqual(self.page.title(), "Tessaro \u2014 Server")

        user_root = os.path.join(self.sandbox.home, "Documents", "Tessaro")
        self.assertEqual(self.text("#version"), "v1.0.0")
        self.assertEqual(self.page.find("#browserOverride").property("value"), "")
        self.assertIs(self.page.find("#autostart").property("checked"), True)
        self.show_view("plugin")
        self.assertEqual(self.text("#manifestPath"), os.path.join(user_root, "Figma plugin", "manifest.json"))
        self.show_view("extension")
        self.assertEqual(self.text("#extensionPath"), os.path.join(user_root, "Chrome extension"))
        self.show_view("dashboard")

        display = self.wait_status(True)
        self.assertEqual(display["pill"].split(), ["status", "running"])
        self.assertEqual((display["toggle"], display["toggleClass"]), ("Stop", "btn"))
        self.assertEqual(display["address"], "http://localhost:3847")
        self.assertTrue(display["bannerHidden"])

        # The tiles show the server's own health report.
        with urllib.request.urlopen("http://127.0.0.1:3847/health", timeout=10) as response:
            health = json.load(response)
        browser = health["browser"]
        expected = browser["path"] if browser["found"] else browser["error"]
        self.wait_text("#browserPath", expected)
        self.assertEqual(self.colour_of("#browserPath") == self.error_colour(), not browser["found"])
        self.assertEqual(self.text("#usageLine"), "%d \u2014 unlimited" % health["usage"]["used"])

        # The server's start line, its tag in a column of its own.
        self.page.wait(lambda: any(line[4] == "msg:reference rendering server v1.0.0 started by Tessaro"
                                   and line[3] == "tag:Server" for line in self.log_lines()))

    def test_1b_type_renders_as_the_stylesheets_font_stacks_would(self):
        # The program serves the stacks without the families this machine
        # lacks (but with the aliased one); text measures exactly as with the
        # stacks as written.
        with open(os.path.join(SOURCE_ROOT, "ui", "styles.css")) as f:
            written = dict(re.findall(r"(--font-[a-z]+):\s*([^;]+);", f.read()))
        self.assertEqual(sorted(written), ["--font-mono", "--font-ui"])
        for name, stack in written.items():
            with self.subTest(stack=name):
                served, widths = self.page.execute("""
                    const measure = (family, weight) => {
                      const probe = document.createElement('span');
                      probe.style.cssText = 'position:absolute;font-size:40px;white-space:pre';
                      probe.style.fontFamily = family;
                      probe.style.fontWeight = weight;
                      probe.textContent = 'Tessaro iiWW 0123 \u2014\u2026\u2192 [Render]';
                      document.body.appendChild(probe);
                      const width = probe.getBoundingClientRect().width;
                      probe.remove();
                      return width;
                    };
                    const served = getComputedStyle(document.documentElement).getPropertyValue(arguments[0]);
                    return [served, ['400', '600'].map((w) => [measure(arguments[1], w), measure(served, w)])];
                """, name, stack)
                families = [f.strip() for f in stack.split(",")]
                kept = [f.strip() for f in served.split(",")]
                self.assertEqual(kept, [f for f in families if f in kept], "not the written order")
                self.assertEqual(kept[-1], families[-1], "the generic family went")
                self.assertNotIn("-apple-system", kept)
                self.assertEqual("Consolas" in kept, name == "--font-mono")
                for written_width, served_width in widths:
                    self.assertEqual(written_width, served_width)

    def test_2_stop_and_start_change_pill_toggle_banner_and_address(self):
        self.wait_status(True)
        painted = {}
        for action, running in (("Stop", False), ("Start", True)):
            with self.subTest(action=action):
                self.assertEqual(self.text("#toggleServer"), action)
                self.click("#toggleServer")
                display = self.wait_status(running)
                self.assertEqual(display["pill"].split(), ["status", "running" if running else "stopped"])
                self.assertEqual((display["toggle"], display["toggleClass"].split()),
                                 ("Stop", ["btn"]) if running else ("Start", ["btn", "primary"]))
                self.assertEqual(display["address"], "http://localhost:3847")
                self.assertEqual(display["bannerHidden"], running)
                if not running:
                    # An orderly stop is the last exit the banner reports.
                    self.assertEqual(display["banner"], "Server stopped.")
                    self.assertTrue(self.read("#serverNote", lambda element: element.displayed()))
                    self.wait_text("#browserPath", "server stopped")
                    self.assertFalse(port_open(3847), "the server still listens")
                else:
                    self.assertFalse(self.read("#serverNote", lambda element: element.displayed()))
                    self.assertTrue(wait_for(lambda: port_open(3847), 10), "the server does not listen")
                # The pill as painted on screen, not only its classes.
                rect = self.page.find("#statusPill").rect()
                pixels = png_region(self.page.screenshot_png(), rect)
                painted[running] = sorted({p for row in pixels for p in row})
        self.assertNotEqual(painted[True], painted[False], "the pill looks the same running and stopped")

    def test_3_closing_hides_and_the_tray_brings_back_the_same_page(self):
        self.show_view("prefs")
        self.page.find("#browserOverride").send_keys("/typed/not/saved")
        self.page.execute("window.__sameDocument = true")
        lines = len(self.log_lines())

        self.sandbox.x11.request_close(self.x11_window)
        self.assertTrue(wait_for(lambda: not self.sandbox.x11.viewable(self.x11_window), 10), "the window stayed")
        self.assertIsNone(self.sandbox.primary.poll(), "closing the window ended Tessaro")
        self.assertTrue(port_open(3847), "closing the window stopped the server")

        self.watcher.click(self.item, "Open Tessaro")
        self.assertTrue(wait_for(lambda: self.sandbox.x11.viewable(self.x11_window), 10), "the window stayed hidden")
        self.assertEqual(self.sandbox.x11.windows(), [self.x11_window])
        self.assertIs(self.page.execute("return window.__sameDocument === true"), True, "the page was reloaded")
        self.assertIn("active", self.classes("#view-prefs"))
        self.assertEqual(self.page.find("#browserOverride").property("value"), "/typed/not/saved")
        self.assertGreaterEqual(len(self.log_lines()), lines)
        self.assertEqual(self.text("#statusText"), "Running")
        self.page.find("#browserOverride").clear()
        self.show_view("dashboard")


def web_processes(primary):
    """Pids of WebKit's web and network processes below Tessaro's process."""
    return [pid for pid, comm in descendants(primary) if comm.startswith(("WebKitWebProces", "WebKitNetworkPr"))]


class PageRest(WindowTestCase):
    """A window hidden past the rest delay releases its page, and WebKit's
    processes end; opening it again builds a page that shows the same state.
    The test build's short delay stands in for the minute of a release build."""

    @classmethod
    def prepare(cls, sandbox):
        # Long enough for a page to load hidden before its rest ends.
        sandbox.env["TESSARO_TEST_PAGE_REST_MS"] = "2500"
        os.makedirs(sandbox.data_dir, exist_ok=True)
        with open(os.path.join(sandbox.data_dir, "settings.json"), "w") as f:
            json.dump({"browserPath": None, "autostartServer": False}, f)

    def release_page(self):
        """Hides the window and waits for the web and network processes to end."""
        primary = self.sandbox.primary.pid
        self.assertTrue(web_processes(primary), "no web process while the page is shown")
        self.sandbox.x11.request_close(self.x11_window)
        self.assertTrue(wait_for(lambda: not self.sandbox.x11.viewable(self.x11_window), 10), "the window stayed")
        self.assertTrue(wait_for(lambda: not web_processes(primary), 30),
                        "WebKit's processes outlived the rest: %s" % web_processes(primary))
        self.assertIsNone(self.sandbox.primary.poll(), "releasing the page ended Tessaro")

    def reopen(self, open_window):
        """Opens the window and attaches a new session to the page built for it."""
        health_before = len(self.sandbox.reports.of("health"))
        try:
            self.page.delete()
        except Exception:
            pass  # the session went with its view
        open_window()
        self.assertTrue(wait_for(lambda: self.sandbox.x11.viewable(self.x11_window), 15), "the window stayed hidden")
        self.assertEqual(self.sandbox.x11.windows(), [self.x11_window])
        type(self).page = self.driver.new_session({"alwaysMatch": {"browserName": "Tessaro"}})
        self.page.wait(lambda: self.text("#version") == "v1.0.0", 20, "the rebuilt page never filled in")
        return health_before

    def test_1_a_released_page_comes_back_with_the_log_and_a_link_started_server(self):
        # A log to keep: the server started and stopped from the window.
        self.wait_status(False)
        self.click("#toggleServer")
        self.wait_status(True)
        self.page.wait(lambda: any(line[4] == "msg:fixture listening" for line in self.log_lines()), 15,
                       "the server's lines never came")
        self.click("#toggleServer")
        self.wait_status(False)
        self.page.wait(lambda: self.text("#toggleServer") == "Start" and
                       self.page.find("#toggleServer").enabled(), 15, "the toggle stayed busy")
        # Page-only state a release drops: the view, the filter, Follow.
        self.click('.chip[data-level="error"]')
        self.page.execute("document.getElementById('follow').checked = false; window.__oldPage = true")
        before = [line[2:5] for line in self.log_lines()]
        self.show_view("prefs")

        self.release_page()
        # A link while there is no page: the server starts, nothing queues
        # for a page that is gone, and the window stays hidden.
        done = self.sandbox.second_start("tessaro://start")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.sandbox.fixture_starts(2)
        self.assertFalse(self.sandbox.x11.viewable(self.x11_window))
        self.assertFalse(web_processes(self.sandbox.primary.pid), "the link rebuilt the page")

        self.reopen(lambda: self.watcher.click(self.item, "Open Tessaro"))
        self.assertIsNot(self.page.execute("return window.__oldPage === true"), True, "the old document survived")
        display = self.wait_status(True)
        self.assertTrue(display["bannerHidden"])
        self.assertEqual(display["address"], "http://localhost:3847")
        # The log from get_logs: every line from before, in order, then the
        # link's and the fixture's lines, each once.
        self.page.wait(lambda: sum(line[4] == "msg:fixture listening" for line in self.log_lines()) == 2, 15,
                       "the linked server's lines never came")
        after = [line[2:5] for line in self.log_lines()]
        self.assertEqual(after[:len(before)], before)
        messages = [line[2] for line in after]
        self.assertEqual(messages.count("msg:Started by the Figma plugin."), 1, messages)
        self.assertEqual(len(set(map(tuple, after))), len(after), "a line shows twice")
        # View, filter and Follow start afresh, as on a first load.
        self.assertIn("active", self.classes("#view-dashboard"))
        self.assertIn("active", self.classes('.chip[data-level="all"]'))
        self.assertIs(self.page.find("#follow").property("checked"), True)
        self.assertTrue(all(line[5] for line in self.log_lines()), "a line is still filtered out")
        # The page polls the server's health again.
        self.assertTrue(wait_for(lambda: self.sandbox.reports.of("health"), 15), "no health poll after the reopen")

    def test_2_a_second_start_reopens_and_the_tray_still_works(self):
        if self.text("#statusText") != "Running":
            self.click("#toggleServer")
            self.wait_status(True)
        self.release_page()
        self.reopen(lambda: self.assertEqual(self.sandbox.second_start().returncode, 0))
        self.wait_status(True)
        # The tray's restart reaches the rebuilt page.
        listening = lambda: sum(line[4] == "msg:fixture listening" for line in self.log_lines())  # noqa: E731
        self.page.wait(lambda: listening() >= 1, 15, "the backlog never came")
        shown = listening()
        starts = len(self.sandbox.reports.of("start"))
        self.watcher.click(self.item, "Restart server")
        self.sandbox.fixture_starts(starts + 1)
        self.wait_status(True)
        self.page.wait(lambda: listening() == shown + 1, 15,
                       "the restarted server's line never reached the rebuilt page")

    def health_since(self, moment):
        return [r for r in self.sandbox.reports.of("health") if r["received"] >= moment]

    def test_3_the_tray_menu_opening_loads_the_page_ahead_of_open(self):
        if self.text("#statusText") != "Running":
            self.click("#toggleServer")
            self.wait_status(True)
        primary = self.sandbox.primary.pid
        self.release_page()

        # Opened and left without Open: the page loads hidden, then rests again.
        opened = time.monotonic()
        self.watcher.open_menu(self.item)
        self.assertTrue(wait_for(lambda: self.health_since(opened), 20),
                        "the page did not load when the menu opened")
        self.assertFalse(self.sandbox.x11.viewable(self.x11_window), "the menu opening showed the window")
        self.assertTrue(wait_for(lambda: not web_processes(primary), 30), "a page loaded for the menu never rested")

        # Opened, then Open: the window shows the page that loaded meanwhile.
        opened = time.monotonic()
        self.watcher.open_menu(self.item)
        self.assertTrue(wait_for(lambda: self.health_since(opened), 20),
                        "the page did not load when the menu opened")
        clicked_ms = time.time() * 1000
        self.reopen(lambda: self.watcher.click(self.item, "Open Tessaro"))
        self.assertLess(self.page.execute("return performance.timeOrigin"), clicked_ms,
                        "Open built another page")
        self.wait_status(True)
        self.page.wait(lambda: any(line[4] == "msg:fixture listening" for line in self.log_lines()), 15,
                       "the log never came")

    def test_4_each_release_ends_its_processes_and_a_crashed_page_comes_back(self):
        if self.text("#statusText") != "Running":
            self.click("#toggleServer")
            self.wait_status(True)
        primary = self.sandbox.primary.pid
        listening = lambda: any(line[4] == "msg:fixture listening" for line in self.log_lines())  # noqa: E731
        self.page.wait(listening, 15, "the log never came")
        ended = set()
        for crash in (False, True, False):
            serving = web_processes(primary)
            self.assertFalse(ended & set(serving), "a process of a released page serves again")
            before = [line[2:5] for line in self.log_lines()]
            self.page.execute("window.__oldPage = true")
            if crash:
                # The web process dies under a shown page: Tessaro and its
                # window live on, and the next release and show bring the
                # page back as any other.
                (web,) = [pid for pid, comm in descendants(primary) if comm.startswith("WebKitWebProces")]
                os.kill(web, signal.SIGKILL)
                self.assertTrue(wait_for(lambda: not os.path.exists("/proc/%d" % web), 15), "the web process lived")
                self.assertIsNone(self.sandbox.primary.poll(), "a crashed page ended Tessaro")
                self.assertTrue(self.sandbox.x11.viewable(self.x11_window))
            self.release_page()
            # Gone, not only moved away from under Tessaro.
            self.assertTrue(wait_for(lambda: not any(os.path.exists("/proc/%d" % pid) for pid in serving), 15),
                            "a released page's process still exists")
            ended |= set(serving)
            self.reopen(lambda: self.watcher.click(self.item, "Open Tessaro"))
            self.assertIsNot(self.page.execute("return window.__oldPage === true"), True, "the old document survived")
            self.wait_status(True)
            # The whole log again, in order, each line once.
            self.page.wait(lambda: len(self.log_lines()) >= len(before), 15, "the log never came back")
            after = [line[2:5] for line in self.log_lines()]
            self.assertEqual(after[:len(before)], before)
            self.assertEqual(len(set(map(tuple, after))), len(after), "a line shows twice")


# Lines the fixture prints once listening, and how each must show.
LOG_CASES = [
    # stream, printed text, level, tag, message
    ("stdout", "[Render] page loaded in 120 ms", "info", "Render", "page loaded in 120 ms"),
    ("stdout", "[Render] warning: font fallback used", "warn", "Render", "warning: font fallback used"),
    ("stderr", "[Render] the page crashed", "error", "Render", "the page crashed"),
    ("stdout", "no tag on this line", "info", "", "no tag on this line"),
    ("stdout", "[Queue] one [Queue] two  ", "info", "Queue", "one [Queue] two"),
    ("stdout", "<b>markup stays text</b>", "info", "", "<b>markup stays text</b>"),
]


class ActivityLog(WindowTestCase):
    """Log lines, filters, Copy, Clear and a health report without a browser,
    with the fixture server."""

    fixture_lines = [{"stream": case[0], "text": case[1]} for case in LOG_CASES]

    def wait_for_lines(self):
        messages = ["msg:" + case[4] for case in LOG_CASES]
        self.page.wait(lambda: all(m in [line[4] for line in self.log_lines()] for m in messages), 15,
                       "the fixture's lines never arrived")

    def test_1_lines_carry_time_tag_and_level(self):
        self.wait_for_lines()
        lines = {line[4]: line for line in self.log_lines()}
        for _, printed, level, tag, message in LOG_CASES:
            with self.subTest(printed=printed):
                classes, data_level, stamp, tag_cell, _, displayed = lines["msg:" + message]
                self.assertEqual(classes.split(), ["line", level])
                self.assertEqual(data_level, level)
                self.assertTrue(stamp.startswith("t:") and CLOCK.match(stamp[2:]), stamp)
                self.assertEqual(tag_cell, "tag:" + tag)
                self.assertTrue(displayed)
        self.assertFalse(self.page.find("#logEmpty").displayed())
        self.assertIsNone(self.page.execute("return window.__pwned === undefined ? null : window.__pwned"))

    def test_2_filters_show_exactly_their_level(self):
        self.wait_for_lines()
        for level in ("warn", "error", "info", "all"):
            with self.subTest(level=level):
                self.click('#filters .chip[data-level="%s"]' % level)
                active = [chip.attribute("data-level") for chip in self.page.find_all("#filters .chip.active")]
                self.assertEqual(active, [level])
                lines = self.log_lines()
                self.assertTrue(lines)
                for line in lines:
                    self.assertEqual(line[5], level in ("all", line[1]), line)

    def test_3_copy_puts_the_whole_log_on_the_clipboard(self):
        self.wait_for_lines()
        # The page's own writer, then its fallback for an engine without
        # navigator.clipboard; lines hidden by a filter are copied too.
        for without_clipboard_api, level in ((False, "all"), (True, "error")):
            with self.subTest(without_clipboard_api=without_clipboard_api, level=level):
                if without_clipboard_api:
                    self.page.execute("Object.defineProperty(navigator, 'clipboard', "
                                      "{value: undefined, configurable: true})")
                self.click('#filters .chip[data-level="%s"]' % level)
                subprocess.run(["xclip", "-selection", "clipboard", "-i", "/dev/null"], timeout=5)
                self.forget_toast()
                self.click("#copyLogs")
                text = self.page.wait(clipboard, 10, "nothing reached the clipboard")
                self.wait_toast("Log copied")
                rows = text.split("\n")
                lines = self.log_lines()
                self.assertEqual(len(rows), len(lines), text)
                for row, line in zip(rows, lines):
                    self.assertEqual(row, " ".join([line[2][2:], line[3][4:], line[4][4:]]))
                for _, _, _, tag, message in LOG_CASES:
                    self.assertIn(" %s %s" % (tag, message), text)
        self.page.execute("delete navigator.clipboard")
        self.click('#filters .chip[data-level="all"]')

        # "Copy path" beside the plugin's manifest.
        self.show_view("plugin")
        subprocess.run(["xclip", "-selection", "clipboard", "-i", "/dev/null"], timeout=5)
        self.forget_toast()
        self.click("#copyManifest")
        self.assertEqual(self.page.wait(clipboard, 10, "nothing reached the clipboard"),
                         os.path.join(self.sandbox.home, "Documents", "Tessaro", "Figma plugin", "manifest.json"))
        self.wait_toast("Manifest path copied")
        self.show_view("dashboard")

    def test_4_clear_empties_the_list_here_and_in_the_program(self):
        self.wait_for_lines()
        self.click("#clearLogs")
        self.page.wait(lambda: not self.log_lines(), 10, "the list was not emptied")
        self.assertTrue(self.page.find("#logEmpty").displayed())
        self.assertEqual(self.text("#logEmpty"), "Waiting for the server\u2026")
        self.assertEqual(self.page.execute("return tessaro.invoke('get_logs')"), [])

    def test_5_a_health_report_without_a_browser_shows_the_error_colour(self):
        # The fixture's report has no `browser` at all.
        self.wait_text("#browserPath", "not found \u2014 install Chrome or Edge")
        self.assertEqual(self.colour_of("#browserPath"), self.error_colour())
        self.assertEqual(self.text("#usageLine"), "0 \u2014 unlimited")
        # Stopped: the text changes, the colour stays.
        self.click("#toggleServer")
        self.wait_status(False)
        self.wait_text("#browserPath", "server stopped")
        self.assertEqual(self.colour_of("#browserPath"), self.error_colour())
        self.click("#toggleServer")
        self.wait_status(True)


class SettingsAndOpeners(WindowTestCase):
    """Save & restart, a port held by someone else, and the buttons that hand
    folders and addresses to the desktop, with the fixture server."""

    @classmethod
    def prepare(cls, sandbox):
        # A default handler for folders and web addresses that records what it
        # was given, found through the sandbox's own XDG folders.
        cls.opened_log = os.path.join(sandbox.root, "opened.log")
        recorder = os.path.join(sandbox.root, "record.sh")
        with open(recorder, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % cls.opened_log)
        os.chmod(recorder, 0o755)
        applications = os.path.join(sandbox.env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, "recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=\"%s\" %%u\n"
                    "MimeType=inode/directory;x-scheme-handler/https;\nNoDisplay=true\n" % recorder)
        with open(os.path.join(sandbox.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ninode/directory=recorder.desktop\n"
                    "x-scheme-handler/https=recorder.desktop\n")

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_1_save_and_restart_writes_the_settings_and_the_next_server_gets_them(self):
        settings_file = os.path.join(self.sandbox.data_dir, "settings.json")
        cases = [
            # typed path, autostart ticked, saved browserPath
            ("  /opt/Some Browser/chrome  ", False, "/opt/Some Browser/chrome"),
            ("   ", True, None),
        ]
        self.show_view("prefs")
        for typed, autostart, saved in cases:
            with self.subTest(typed=typed, autostart=autostart):
                starts = len(self.sandbox.fixture_starts(1))
                field = self.page.find("#browserOverride")
                field.clear()
                field.send_keys(typed)
                box = self.page.find("#autostart")
                if box.property("checked") != autostart:
                    box.click()
                self.forget_toast()
                self.click("#saveSettings")
                start = self.sandbox.fixture_starts(starts + 1)[starts]
                self.wait_toast("Saved \u2014 server restarting")
                with open(settings_file) as f:
                    self.assertEqual(json.load(f), {"browserPath": saved, "autostartServer": autostart})
                self.assertEqual(start["env"].get("KVX_BROWSER_PATH"), saved)
                self.wait_status(True)
        self.show_view("dashboard")

    def test_2_a_server_ending_with_code_3_shows_the_port_message(self):
        self.wait_status(True)
        self.click("#toggleServer")
        self.wait_status(False)
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 3847))
        holder.listen(1)
        try:
            self.assertEqual(self.text("#serverNote"), "Server stopped.")
            self.click("#toggleServer")
            # The fixture ends before it can report anything; the window is
            # what tells.
            self.wait_text("#serverNote", PORT_MESSAGE)
            display = self.wait_status(False)
            self.assertFalse(display["bannerHidden"])
            self.assertEqual(display["toggle"], "Start")
            self.assertIn(("line error", "error", "tag:Server", "msg:" + PORT_MESSAGE),
                          [line[:2] + line[3:5] for line in self.log_lines()])
        finally:
            holder.close()
        self.click("#toggleServer")
        self.assertTrue(self.wait_status(True)["bannerHidden"])

    def test_3_folder_and_documentation_buttons_reach_the_desktop_opener(self):
        info = self.page.execute("return tessaro.invoke('get_info')")
        cases = [
            # view, button, what the opener must receive
            ("plugin", "#openPlugin", info["pluginDir"]),
            ("extension", "#openExtension", info["extensionDir"]),
            ("prefs", "#openLogsFolder", self.sandbox.data_dir),
            ("prefs", "#openDocsBtn", DOCS_URL),
            ("dashboard", "#openDocs", DOCS_URL),
        ]
        for view, button, target in cases:
            with self.subTest(button=button):
                before = len(self.opened())
                self.show_view(view)
                self.click(button)
                self.assertTrue(wait_for(lambda: len(self.opened()) > before, 10), "the opener was not started")
                received = self.opened()[before]
                # A folder may arrive as a path or as a file:// address.
                if received.startswith("file://"):
                    received = urllib.request.url2pathname(received[len("file://"):])
                self.assertEqual(received, target)
        self.show_view("dashboard")


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Flood(WindowTestCase):
    """A server printing one line per write as fast as it can: the page gets
    the lines in order without repeats, may skip the ones it would evict at
    once, and ends with exactly the newest 1000, like the program's log, while
    memory stays flat."""

    LINES = 200000

    def test_the_page_and_the_log_end_with_the_newest_thousand_in_order(self):
        self.wait_status(True)
        watch_events(self.page)
        tessaro = self.sandbox.primary.pid
        before = rss_mib(tessaro)
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_mib(tessaro))
                done.wait(0.05)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        request_flood(self.LINES, per_write=1)
        self.assertTrue(wait_for(lambda: self.sandbox.reports.of("flood-done"), 180), "the flood never ended")
        newest = [(flood_level(n), flood_message(n)) for n in range(self.LINES - 1000, self.LINES)]
        self.page.wait(lambda: shown_lines(self.page)[-1:] == newest[-1:], 60, "the newest line is not shown")
        done.set()
        sampler.join()
        seen = watched(self.page)
        stop_watching(self.page)
        self.assertIsNone(seen["disorder"], "a line came out of order or twice")
        self.assertEqual(seen["last"], self.LINES - 1)
        self.assertGreaterEqual(seen["seen"], 1000)
        self.assertEqual(shown_lines(self.page), newest)

        kept = self.page.execute("return tessaro.invoke('get_logs')")
        self.assertEqual([(e["level"], e["tag"], e["text"]) for e in kept],
                         [(level, "Flood", "[Flood] " + message) for level, message in newest])
        # What waits for the page is bounded by the lines it keeps, whatever
        # the server prints.
        self.assertLess(peak[0] - before, 64, "Tessaro grew from %.0f to %.0f MiB" % (before, peak[0]))

        # The window still answers: a tab switch after the flood.
        self.show_view("prefs")
        self.show_view("dashboard")



class HiddenWindow(WindowTestCase):
    """A hidden window's page is sent nothing; shown again, it gets what it
    missed at once and ends as a page that took every line would: exactly the
    newest 1000 lines in order, and the current status."""

    LINES = 5000

    def test_a_hidden_page_is_fed_nothing_and_shows_the_newest_lines_and_status_on_show(self):
        self.wait_status(True)
        self.page.execute("""
            const watch = window.__hiddenWatch = {logs: 0, statuses: []};
            tessaro.listen('server-log', () => { watch.logs++; });
            tessaro.listen('server-status', (status) => { watch.statuses.push(status.running); });""")
        self.sandbox.x11.request_close(self.x11_window)
        self.assertTrue(wait_for(lambda: not self.sandbox.x11.viewable(self.x11_window), 10), "the window stayed")

        # While hidden: a restart (its statuses and lines), then a flood.
        starts = len(self.sandbox.reports.of("start"))
        self.watcher.click(self.item, "Restart server")
        self.sandbox.fixture_starts(starts + 1)
        request_flood(self.LINES, per_write=1)
        self.assertTrue(wait_for(lambda: self.sandbox.reports.of("flood-done"), 180), "the flood never ended")
        newest = [(flood_level(n), flood_message(n)) for n in range(self.LINES - 1000, self.LINES)]
        last_text = "[Flood] " + flood_message(self.LINES - 1)
        self.assertTrue(wait_for(lambda: self.page.execute("return tessaro.invoke('get_logs')")[-1]["text"] == last_text,
                                 60), "the program never stored the flood's last line")
        # Anything on its way would have come by now, many times over.
        time.sleep(3)
        self.assertEqual(self.page.execute("return window.__hiddenWatch"), {"logs": 0, "statuses": []},
                         "the hidden page was fed")

        self.watcher.click(self.item, "Open Tessaro")
        self.assertTrue(wait_for(lambda: self.sandbox.x11.viewable(self.x11_window), 10), "the window stayed hidden")
        self.page.wait(lambda: shown_lines(self.page)[-1:] == newest[-1:], 30, "the newest line is not shown")
        self.assertEqual(shown_lines(self.page), newest)
        seen = self.page.execute("return window.__hiddenWatch")
        self.assertLessEqual(seen["logs"], 1000, "more lines than the page keeps were handed over")
        self.assertEqual(seen["statuses"], [True], "not the newest status, once")
        self.assertEqual(self.text("#statusText"), "Running")
        kept = self.page.execute("return tessaro.invoke('get_logs')")
        self.assertEqual([(e["level"], e["text"]) for e in kept],
                         [(level, "[Flood] " + message) for level, message in newest])


if __name__ == "__main__":
    unittest.main()
