"""The control window as assistive technology gets it: the real program's page
read through the accessibility bus (AT-SPI), under a display and session bus
of its own as test_shell.py's groups are. Roles are compared by value, never
by their names, which differ between at-spi2-core versions."""
import http.client
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import ShellTestCase, wait_for  # noqa: E402

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

STATUS_WORDS = ("Starting\u2026", "Running", "Stopped")
SUMMARY = re.compile(r"^(\d+) new log lines?(, \d+ errors?)?(, \d+ warnings?)?$")
PAGE_TIMEOUT = 90


def attributes(node):
    try:
        return node.get_attributes() or {}
    except GLib.GError:
        return {}


def has_state(node, state):
    return node.get_state_set().contains(state)


def text_of(node):
    """The text a reader gets from a node: its name, else its text."""
    name = node.get_name() or ""
    if name:
        return name
    try:
        return Atspi.Text.get_text(node, 0, -1) or ""
    except GLib.GError:
        return ""


class Event:
    """What a children-changed event carried, read when it was delivered (the
    nodes may be gone by the time a test looks)."""

    def __init__(self, event):
        self.kind = event.type
        source = event.source
        self.source_role = source.get_role()
        self.source_name = source.get_name() or ""
        self.live = attributes(source).get("container-live", "")
        child = event.any_data if isinstance(event.any_data, Atspi.Accessible) else None
        self.child_role = child.get_role() if child is not None else None
        self.child_text = ""
        if child is not None and self.kind.endswith(":add"):
            try:
                self.child_text = text_of(child)
            except GLib.GError:
                pass

    def added(self, child_role):
        return self.kind == "object:children-changed:add" and self.child_role == child_role

    def in_live_region(self):
        return self.live in ("polite", "assertive")


class Tree:
    """The program's page on the accessibility bus, and every children-changed
    event it sends, in order of arrival."""

    def __init__(self):
        self.events = []
        self._listener = Atspi.EventListener.new(self._record)
        self._listener.register("object:children-changed")

    def close(self):
        self._listener.deregister("object:children-changed")

    def _record(self, event):
        try:
            self.events.append(Event(event))
        except GLib.GError:
            pass  # a node already gone: nothing a reader could have read either

    def pump(self):
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)

    def wait(self, predicate, timeout, what):
        """Dispatches events until predicate() holds."""
        def check():
            self.pump()
            return predicate()

        value = wait_for(check, timeout, 0.02)
        if not value:
            raise AssertionError("timed out waiting for " + what)
        return value

    def sync(self, node):
        """Every event the page sent before this call has arrived when it
        returns: a reply from the web process follows the signals it sent
        before it."""
        node.get_name()
        self.pump()

    def since(self, mark):
        return self.events[mark:]

    def wait_event(self, mark, match, timeout, what):
        """The first event from `mark` on for which match() holds, and the
        position after it; looks only at events that arrived since its last
        look."""
        seen = [mark]

        def check():
            while seen[0] < len(self.events):
                event = self.events[seen[0]]
                seen[0] += 1
                if match(event):
                    return event
            return None

        event = self.wait(check, timeout, what)
        return event, seen[0]

    # -- finding nodes ----------------------------------------------------------

    @staticmethod
    def _search(node, match, found, depth=0):
        if node is None or depth > 60:
            return
        try:
            if match(node):
                found.append(node)
            role = node.get_role()
            count = node.get_child_count()
        except GLib.GError:
            return
        if role in (Atspi.Role.LOG, Atspi.Role.LIST):
            return  # their items are read by items()
        for i in range(count):
            try:
                child = node.get_child_at_index(i)
            except GLib.GError:
                continue
            Tree._search(child, match, found, depth + 1)

    def find_all(self, match):
        desktop = Atspi.get_desktop(0)
        # A tree read before the web process had registered its part may be
        # cached without it; read it afresh.
        desktop.clear_cache()
        found = []
        for i in range(desktop.get_child_count()):
            self._search(desktop.get_child_at_index(i), match, found)
        return found

    def find(self, role, name=None, timeout=PAGE_TIMEOUT):
        def match(node):
            return node.get_role() == role and (name is None or node.get_name() == name)

        def one():
            nodes = self.find_all(match)
            return nodes[0] if nodes else None

        node = wait_for(one, timeout, 0.5)
        if node is None:
            raise AssertionError("no %s node named %r in the page" % (role.value_nick, name))
        return node

    @staticmethod
    def items(log):
        """The log region's items, oldest first."""
        return [log.get_child_at_index(i) for i in range(log.get_child_count())]


def pill_word(event):
    """The word a status-pill announcement carries, or None."""
    if event.source_role == Atspi.Role.STATUS_BAR and event.added(Atspi.Role.IMAGE) \
            and event.child_text in STATUS_WORDS:
        return event.child_text
    return None


def summary(event):
    if event.source_role == Atspi.Role.STATUS_BAR and event.added(Atspi.Role.IMAGE) \
            and SUMMARY.match(event.child_text):
        return event.child_text
    return None


def banner(event):
    if event.source_role == Atspi.Role.STATUS_BAR and event.added(Atspi.Role.PARAGRAPH):
        return event.child_text
    return None


def post_to_server(path):
    """Asks the fixture server for something (it listens in this test's own
    network namespace)."""
    connection = http.client.HTTPConnection("127.0.0.1", 3847, timeout=10)
    try:
        connection.request("POST", path)
        return connection.getresponse().status
    finally:
        connection.close()


class AccessibilityTestCase(ShellTestCase):
    def open_page(self):
        harness.accessibility_ready()
        self.launch()
        self.tree = Tree()
        self.addCleanup(self.tree.close)
        return self.tree

    def press(self, node):
        self.assertTrue(Atspi.Action.do_action(node, 0), "the press was refused")

    def focus_window(self):
        # With no window manager nothing gives a shown window the keyboard.
        subprocess.run(["xdotool", "windowfocus", "--sync", str(self.window())], timeout=10, check=False)


class StatusAnnouncements(AccessibilityTestCase):
    def test_the_pill_names_each_state_and_each_change_is_announced_once(self):
        tree = self.open_page()
        pill = tree.find(Atspi.Role.STATUS_BAR, "Running")
        self.assertEqual(attributes(pill).get("live"), "polite")
        self.fixture_starts(1)
        mark = len(tree.events)

        # Health polls that change nothing announce nothing.
        polls = len(self.reports.of("health"))
        tree.wait(lambda: len(self.reports.of("health")) >= polls + 2, 60, "two health polls")
        tree.sync(pill)
        self.assertEqual([e for e in tree.since(mark) if pill_word(e) or banner(e)], [],
                         "a poll that changed nothing was announced")

        # Stop: the pill says so once, and the banner appears in its region.
        self.press(tree.find(Atspi.Role.PUSH_BUTTON, "Stop"))
        _, after = tree.wait_event(mark, pill_word, 30, "the stop to be announced")
        self.assertEqual(pill.get_name(), "Stopped")
        note, _ = tree.wait_event(mark, banner, 30, "the banner to appear in its region")
        self.assertEqual(note.child_text, "Server stopped.")

        # Start again, then a crash: its exit code reaches the banner's region.
        self.press(tree.find(Atspi.Role.PUSH_BUTTON, "Start"))
        self.fixture_starts(2)
        _, after = tree.wait_event(after, pill_word, 30, "the start to be announced")
        self.assertEqual(pill.get_name(), "Running")
        tree.find(Atspi.Role.PUSH_BUTTON, "Stop")
        crash_mark = len(tree.events)
        self.assertEqual(post_to_server("/exit?code=7"), 202)
        tree.wait_event(after, pill_word, 30, "the crash to be announced")
        self.assertEqual(pill.get_name(), "Stopped")
        note, _ = tree.wait_event(crash_mark, banner, 30, "the crash banner to appear in its region")
        self.assertEqual(note.child_text, "Server exited unexpectedly (code 7).")

        # Each change once, nothing else, and every one of them live.
        tree.sync(pill)
        announced = [e for e in tree.since(mark) if pill_word(e)]
        self.assertEqual([pill_word(e) for e in announced], ["Stopped", "Running", "Stopped"])
        self.assertTrue(all(e.in_live_region() for e in announced))
        self.assertEqual(Tree.items(pill)[0].get_role(), Atspi.Role.IMAGE)


class ViewsAndControls(AccessibilityTestCase):
    def selected(self, tabs):
        return [tab.get_name() for tab in tabs if has_state(tab, Atspi.StateType.SELECTED)]

    def test_tabs_chips_boxes_and_the_path_field_say_their_state(self):
        tree = self.open_page()
        tab_list = tree.find(Atspi.Role.PAGE_TAB_LIST, "Views")
        tabs = Tree.items(tab_list)
        self.assertEqual([t.get_role() for t in tabs], [Atspi.Role.PAGE_TAB] * 4)
        self.assertEqual([t.get_name() for t in tabs], ["Dashboard", "Figma plugin", "Chrome extension", "Preferences"])
        self.assertEqual(self.selected(tabs), ["Dashboard"])

        chips = {name: tree.find(Atspi.Role.TOGGLE_BUTTON, name) for name in ("All", "Info", "Warnings", "Errors")}

        def pressed():
            return [n for n, c in chips.items() if has_state(c, Atspi.StateType.PRESSED)]

        self.assertEqual(pressed(), ["All"])
        self.press(chips["Warnings"])
        tree.wait(lambda: pressed() == ["Warnings"], 30, "only Warnings to be pressed")
        self.assertTrue(has_state(tree.find(Atspi.Role.CHECK_BOX, "Follow"), Atspi.StateType.CHECKED))

        for name in ("Figma plugin", "Preferences", "Dashboard"):
            with self.subTest(view=name):
                tab = next(t for t in tabs if t.get_name() == name)
                self.press(tab)
                tree.wait(lambda: self.selected(tabs) == [name], 30, name + " alone to be selected")
                # The view shown is a panel labelled by its tab.
                panels = tree.find_all(lambda n: n.get_name() == name and n.get_role() != Atspi.Role.PAGE_TAB)
                self.assertTrue(panels, "no view labelled " + name)
                labels = [r for r in panels[0].get_relation_set()
                          if r.get_relation_type() == Atspi.RelationType.LABELLED_BY]
                self.assertTrue(labels, "the view has no labelled-by relation")
                self.assertEqual(labels[0].get_target(0).get_role(), Atspi.Role.PAGE_TAB)
                self.assertEqual(labels[0].get_target(0).get_name(), name)
                if name == "Preferences":
                    field = tree.find(Atspi.Role.ENTRY, None)
                    self.assertEqual(field.get_name(), "Chrome or Edge path")
                    self.assertEqual(field.get_description(), "\u2014 leave empty to detect it automatically")
                    box = tree.find(Atspi.Role.CHECK_BOX, "Start the rendering server when this app opens")
                    self.assertTrue(has_state(box, Atspi.StateType.CHECKED))


class LogRegion(AccessibilityTestCase):
    def newest_item(self, tree, text, timeout=60, among=1):
        """The item reading `text` among the `among` newest ones, once it is there."""
        log = tree.find(Atspi.Role.LOG, "Activity")
        seen = []

        def newest():
            count = log.get_child_count()
            seen[:] = [log.get_child_at_index(i) for i in range(max(0, count - among), count)]
            return next((item for item in seen if text in (item.get_name() or "")), None)

        try:
            return tree.wait(newest, timeout, "an item reading %r" % text)
        except AssertionError as failure:
            raise AssertionError("%s; the newest read %r" % (failure, [i.get_name() for i in seen])) from None

    def test_the_newest_lines_read_as_items_and_a_flood_gets_a_throttled_summary(self):
        # A tray host shows the icon, so the close below hides the window.
        watcher = self.start_watcher()
        tree = self.open_page()
        watcher.wait_for_item()
        log = tree.find(Atspi.Role.LOG, "Activity")
        self.assertEqual(attributes(log).get("live"), "off")
        self.fixture_starts(1)
        self.focus_window()

        # A line reads as its time, tag and message.
        item = self.newest_item(tree, "fixture listening", among=5)
        self.assertEqual(item.get_role(), Atspi.Role.LIST_ITEM)
        self.assertRegex(item.get_name(), r"^\d\d:\d\d:\d\d Server fixture listening$")

        # A flood: the items keep up, the region stays quiet, and a short
        # summary goes out at most once a second.
        mark = len(tree.events)
        began = time.monotonic()
        self.assertEqual(post_to_server("/flood?lines=1500&rate=600&perWrite=50"), 202)
        self.newest_item(tree, "line 1499 of the flood", 120)
        tree.wait_event(mark, summary, 30, "a summary of the flood")
        tree.sync(log)
        elapsed = time.monotonic() - began
        # What came so far: the program may leave out lines of a flood that
        # the page cannot take as fast, so not every line need be told of.
        summaries = [e for e in tree.since(mark) if summary(e)]
        told = sum(int(SUMMARY.match(e.child_text).group(1)) for e in summaries)
        self.assertLessEqual(told, 1500, "a line was told of twice")
        self.assertLessEqual(len(summaries), int(elapsed) + 1,
                             "%d summaries in %.1f s" % (len(summaries), elapsed))
        self.assertTrue(all(not e.in_live_region() for e in tree.since(mark)
                            if e.source_role == Atspi.Role.LOG), "a log line was announced on its own")
        self.assertTrue(all(e.in_live_region() for e in summaries))
        live_others = [e for e in tree.since(mark) if e.in_live_region() and e.added(Atspi.Role.LIST_ITEM)]
        self.assertEqual(live_others, [])

        # Hidden: lines come in, nothing is said.
        window = self.window()
        self.x11.request_close(window)
        self.assertTrue(wait_for(lambda: not self.x11.viewable(window), 10), "the window stayed visible")
        hidden_mark = len(tree.events)
        self.assertEqual(post_to_server("/flood?lines=300&rate=0"), 202)
        tree.wait(lambda: len(self.reports.of("flood-done")) >= 2, 60, "the second flood to end")
        tree.sync(log)
        self.assertEqual([e.child_text for e in tree.since(hidden_mark) if summary(e)], [],
                         "lines were summarized while the window was hidden")

        # Shown and focused again, the next lines are summarized again.
        self.assertEqual(self.second_start().returncode, 0)
        self.assertTrue(wait_for(lambda: self.x11.viewable(window), 10), "the window was not shown again")
        self.focus_window()
        self.newest_item(tree, "line 299 of the flood")
        shown_mark = len(tree.events)
        self.assertEqual(post_to_server("/flood?lines=3&rate=0"), 202)
        self.newest_item(tree, "line 2 of the flood")
        tree.wait_event(shown_mark, summary, 30, "a summary after showing the window")


if __name__ == "__main__":
    unittest.main()
