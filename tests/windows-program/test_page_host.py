"""The control window's page host (webview2_page.cpp) in the real tessaro.exe
under wine, against the stand-in WebView2 runtime (webview2_standin/): the
stand-in keeps the runtime's documented contracts and lets each test act as
the page (post numbered calls, read answers and event batches, fetch assets,
navigate, open windows, report failed processes).

Run by CTest from the windows-tests build with the suite's wine prefix, one
wineserver, a display and a private loopback (scripts/test-windows.sh); each
test lays out an install tree of its own with the stand-in beside
tessaro.exe and the fixture server as the rendering server.
"""
import html.parser
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from test_program import DATA_DIR, DOCUMENTS, EXE, HERE, NODE_EXE, SOURCE, START_LIMIT, Reports, processes_under
from wine_desktop import wait_for, wine_user_folder, xdotool

STANDIN = os.environ["TESSARO_STANDIN_DLL"]
WINDOW_TEXTS = os.environ["TESSARO_WINDOW_TEXTS"]
LIMIT = 30
PAGE = "https://tessaro.invalid"
TITLE = "^Tessaro \u2014 Server$"


class StandIn:
    """The stand-in runtime's connection: what the host did, as records in
    arrival order, and the page's actions sent the other way."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.records = []
        self.cursor = 0
        self.changed = threading.Condition()
        self.connection = None
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with self.changed:
            self.connection = connection
            self.changed.notify_all()
        with connection.makefile("r", encoding="utf-8") as lines:
            for line in lines:
                with self.changed:
                    self.records.append(json.loads(line))
                    self.changed.notify_all()

    def send(self, **command):
        with self.changed:
            self.changed.wait_for(lambda: self.connection is not None, LIMIT)
            self.connection.sendall((json.dumps(command) + "\n").encode("utf-8"))

    def expect(self, event, match=lambda record: True, limit=LIMIT, after=None):
        """The next record of `event` that matches, after the last one expected
        (or after the mark `after`)."""
        deadline = time.monotonic() + limit
        with self.changed:
            while True:
                for i in range(self.cursor if after is None else after, len(self.records)):
                    record = self.records[i]
                    if record["event"] == event and match(record):
                        self.cursor = i + 1
                        return record
                left = deadline - time.monotonic()
                if left <= 0:
                    brief = [{k: v for k, v in r.items() if k not in ("body", "text")} for r in self.records[-8:]]
                    raise AssertionError("no %r from the stand-in within %s s; last records: %s"
                                         % (event, limit, brief))
                self.changed.wait(left)

    def since(self, mark, event):
        with self.changed:
            return [r for r in self.records[mark:] if r["event"] == event]

    def mark(self):
        with self.changed:
            return len(self.records)

    def close(self):
        self.listener.close()
        if self.connection is not None:
            self.connection.close()


class PageHostTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tessaro-page-", dir=os.environ.get("TESSARO_TEST_TMP"))
        self.tree = os.path.join(self.root, "Tessaro install")
        os.makedirs(self.tree)
        shutil.copy2(EXE, os.path.join(self.tree, "tessaro.exe"))
        shutil.copy2(STANDIN, os.path.join(self.tree, "WebView2Loader.dll"))
        os.link(NODE_EXE, os.path.join(self.tree, "node.exe"))
        shutil.copytree(os.path.join(SOURCE, "resources"), os.path.join(self.tree, "resources"))
        shutil.copy2(os.path.join(HERE, "fixture_server.cjs"), os.path.join(self.tree, "resources", "server", "server.cjs"))
        local = wine_user_folder(os.path.join("AppData", "Local", "com.vormant.tessaro"))
        for folder in (os.path.join(DOCUMENTS, "Tessaro"), DATA_DIR, local):
            shutil.rmtree(folder, ignore_errors=True)
        self.reports = Reports()
        self.page = StandIn()
        self.env = dict(os.environ, FIXTURE_REPORT_PORT=str(self.reports.port), TESSARO_STANDIN_PORT=str(self.page.port))
        self.primary = None
        self.next_id = 0

    def tearDown(self):
        for pid in processes_under(self.tree):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        if self.primary is not None:
            self.primary.wait(timeout=30)
        self.reports.close()
        self.page.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, autostart=True, **standin):
        if not autostart:
            os.makedirs(DATA_DIR, exist_ok=True)
            with open(os.path.join(DATA_DIR, "settings.json"), "w") as f:
                json.dump({"autostartServer": False}, f)
        for key, value in standin.items():
            self.env["TESSARO_STANDIN_" + key.upper()] = str(value)
        self.primary = subprocess.Popen(["wine", os.path.join(self.tree, "tessaro.exe")], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.root)
        wait_for(lambda: xdotool("search", "--name", TITLE), START_LIMIT, "the window")

    def second_start(self, address):
        second = subprocess.run(["wine", os.path.join(self.tree, "tessaro.exe"), address], env=self.env,
                                capture_output=True, cwd=self.root, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)

    def loaded_document(self, limit=START_LIMIT):
        """The next document of the control page; it must have the bridge script."""
        document = self.page.expect("document", lambda r: r["uri"] == PAGE + "/index.html", limit)
        self.assertTrue(document["bridge"], "the document was made before the bridge script was registered")
        return document["document"]

    def call(self, name, args=None, limit=LIMIT):
        """A numbered call as the bridge posts it; its answer as the page receives it."""
        call_id = self.next_id
        self.next_id += 1
        self.page.send(**{"do": "post", "text": json.dumps({"id": call_id, "name": name, "args": args or {}})})
        record = self.page.expect("message", lambda r: json.loads(r["json"]).get("id") == call_id, limit)
        return json.loads(record["json"]), record

    def batch_events(self, record):
        """The events of a batch the host ran as script: the JSON string handed to the page."""
        literal = re.search(r'\((".*")\)', record["text"], re.S).group(1)
        return json.loads(json.loads(literal))

    def window_texts(self):
        result = subprocess.run(["wine", WINDOW_TEXTS], capture_output=True, cwd=self.root, env=self.env)
        return result.stdout.decode("utf-8", "replace") if result.returncode == 0 else ""

    def statuses(self, record):
        return [e[1] for e in self.batch_events(record) if e[0] == "server-status"]

    def window_shown(self):
        return bool(xdotool("search", "--onlyvisible", "--name", TITLE))

    def balloons(self):
        """The balloons the notification area shows now: {text: (x, y) of its middle}."""
        result = subprocess.run(["wine", WINDOW_TEXTS, "--balloons"], capture_output=True, cwd=self.root, env=self.env)
        shown = {}
        for line in result.stdout.decode("utf-8", "replace").splitlines():
            text, _, point = line.rpartition("\t")
            shown[text] = tuple(int(n) for n in point.split())
        return shown

    def key(self, key, **modifiers):
        """A key pressed in the view; whether the program took it from the page."""
        self.page.send(**{"do": "key", "key": key, **modifiers})
        return self.page.expect("key", lambda r: r["key"] == key)["handled"]

    def crash_server(self, code):
        """The server ends by itself: it answers, then exits with `code`."""
        with socket.create_connection(("127.0.0.1", 3847), timeout=LIMIT) as connection:
            connection.sendall(b"GET /exit?code=%d HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % code)
            while connection.recv(4096):
                pass
        self.reports.next("closed")

    # ------------------------------------------------------------------ tests

    def test_a_the_page_loads_in_an_apartment_thread_and_its_first_call_is_answered_through_the_server(self):
        self.start()
        environment = self.page.expect("environment", limit=START_LIMIT)
        # The view's data is machine-local: roaming folders can sit on a network share.
        self.assertRegex(environment["userDataFolder"],
                         r"^C:\\users\\[^\\]+\\AppData\\Local\\com\.vormant\.tessaro\\WebView2$")
        document = self.loaded_document()

        # The page itself, served with its policy.
        index = self.page.expect("resource", lambda r: r["document"] == document)
        self.assertEqual(index["status"], 200)
        headers = index["headers"].lower()
        self.assertIn("content-type: text/html", headers)
        self.assertIn("content-security-policy: default-src", headers)
        self.assertIn("x-content-type-options: nosniff", headers)
        self.assertIn("<html", index["body"].lower())
        for path, status, kind in (("/app.js", 200, "javascript"), ("/styles.css", 200, "text/css"),
                                   ("/nope.js", 404, "text/plain")):
            self.page.send(**{"do": "request", "path": path})
            served = self.page.expect("resource", lambda r: r["uri"] == PAGE + path)
            self.assertEqual(served["status"], status, path)
            self.assertIn(kind, served["headers"].lower(), path)
            self.assertIn("x-content-type-options: nosniff", served["headers"].lower(), path)
        self.assertEqual(served["body"], "asset not found: /nope.js")

        # The first call goes through the bridge protocol to the real server child.
        self.reports.next("start")
        answer, record = self.call("get_health")
        self.assertEqual(record["document"], document)
        self.assertTrue(answer["ok"], answer)
        # Events come as batches run as script in the page's document.
        mark = self.page.mark()
        self.call("stop_server")
        script = self.page.expect("script", lambda r: "server-status" in r["text"], after=mark)
        self.assertEqual(script["document"], document)
        self.assertTrue(script["bridge"])
        self.assertTrue(all(isinstance(e, list) and len(e) == 2 for e in self.batch_events(script)))
        self.assertFalse(self.statuses(script)[-1]["running"])

        # The window stays on the page.
        for action, uri in (("navigate", "https://example.com/"), ("frame", "https://example.com/frame"),
                            ("navigate", "http://tessaro.invalid.example.com/index.html"),
                            ("navigate", "file:///C:/windows/win.ini")):
            self.page.send(**{"do": action, "uri": uri})
            outcome = self.page.expect("navigation" if action == "navigate" else "frame", lambda r: r["uri"] == uri)
            self.assertTrue(outcome["cancelled"], uri)
        self.page.send(**{"do": "new-window", "uri": "https://example.com/popup"})
        self.assertFalse(self.page.expect("new-window")["opened"], "no window opens")

    def test_b_hidden_the_view_rests_and_shown_it_resumes_with_focus_and_what_came_meanwhile(self):
        self.start()
        # Shown at start: the keyboard goes into the view once it is there.
        self.page.expect("focus", lambda r: r["programmatic"], limit=START_LIMIT)
        document = self.loaded_document()
        self.reports.next("start")

        self.page.send(**{"do": "move-window"})
        self.page.expect("parent-moved")

        mark = self.page.mark()
        self.page.send(**{"do": "close-window"})
        self.page.expect("visible", lambda r: not r["visible"])
        self.page.expect("memory", lambda r: r["low"])
        self.assertTrue(self.page.expect("suspended")["ok"])
        self.assertEqual(self.page.since(mark, "suspend-refused"), [])

        # Meanwhile the server stops: its status and lines wait, bounded.
        stopped, _ = self.call("stop_server")
        self.assertTrue(stopped["ok"], stopped)
        self.reports.next("closed")
        self.assertEqual(self.page.since(mark, "script"), [], "no script runs in a hidden view")

        self.second_start("tessaro://show")
        self.page.expect("resumed")
        self.page.expect("memory", lambda r: not r["low"])
        self.page.expect("visible", lambda r: r["visible"])
        self.page.expect("focus", lambda r: r["programmatic"])
        # What came meanwhile, in batches to the same document, none into a suspended view.
        self.page.expect("script", lambda r: "server-status" in r["text"] and not self.statuses(r)[-1]["running"],
                         after=mark)
        scripts = self.page.since(mark, "script")
        self.assertTrue(any("hidden-to-tray" in r["text"] for r in scripts))
        self.assertEqual({r["document"] for r in scripts}, {document})
        self.assertFalse(any(r["suspended"] for r in scripts))

    def test_c_a_lost_browser_process_and_failed_controllers_are_recovered(self):
        self.start(fail_controllers=2)
        self.page.expect("controller-failed", limit=START_LIMIT)
        self.page.expect("controller-failed")
        # Each attempt starts from a new environment, as the runtime advises.
        environment = self.page.expect("controller", limit=START_LIMIT)["environment"]
        self.assertEqual(environment, 3)
        self.loaded_document()
        self.assertEqual(self.call("get_info")[0]["ok"], True)

        # A renderer that stops answering once is given its time; only one that stays so is reloaded.
        mark = self.page.mark()
        self.page.send(**{"do": "process-failed", "kind": "unresponsive"})
        self.page.expect("process-failed-fired")
        self.call("get_info")
        self.assertEqual(self.page.since(mark, "reload"), [], "no reload on the first unresponsive report")
        self.page.send(**{"do": "process-failed", "kind": "unresponsive"})
        self.page.expect("reload")
        self.loaded_document()

        # The browser process exits: a new environment and view, and the page works again.
        self.page.send(**{"do": "process-failed", "kind": "browser"})
        self.assertEqual(self.page.expect("environment", limit=START_LIMIT)["number"], environment + 1)
        self.loaded_document()
        self.assertEqual(self.call("get_info")[0]["ok"], True)
        self.assertNotIn("cannot be shown", self.window_texts())

    def test_d_the_note_says_what_is_wrong_by_its_cause(self):
        for standin, wanted, unwanted in (
                ({"fail_controllers": 99}, "could not make a view", "is not installed"),
                ({"no_runtime": 1}, "WebView2 Runtime is not installed", "could not make a view")):
            with self.subTest(standin=standin):
                try:
                    self.start(**standin)
                    wait_for(lambda: wanted in self.window_texts(), START_LIMIT, "the note")
                    texts = self.window_texts()
                    self.assertIn("The control page cannot be shown", texts)
                    self.assertNotIn(unwanted, texts)
                    if "no_runtime" in standin:
                        self.assertIn("Install the Evergreen", texts)
                    else:
                        self.assertNotIn("Install the Evergreen", texts)
                    self.assertIsNone(self.primary.poll(), "the program keeps running")
                finally:
                    for pid in processes_under(self.tree):
                        os.kill(pid, 9)
                    self.primary.wait(timeout=30)
                    for key in standin:
                        self.env.pop("TESSARO_STANDIN_" + key.upper(), None)
                    self.page.close()
                    self.page = StandIn()
                    self.env["TESSARO_STANDIN_PORT"] = str(self.page.port)

    def test_e_the_channel_survives_late_answers_a_refused_script_and_old_documents(self):
        # The server's health answers come late enough to outlive a document.
        self.env["FIXTURE_HEALTH_DELAY_MS"] = "2000"
        self.start()
        first = self.loaded_document()
        self.reports.next("start")

        # A command that may open another program answers after the message handler has returned.
        answer, record = self.call("open_path", {"path": "C:\\no such folder"})
        self.assertFalse(answer["ok"])
        self.assertFalse(record["duringEvent"], "open_path ran inside WebMessageReceived")

        # A late answer to the old document's call does not settle the new one's call of that number.
        self.page.send(**{"do": "post", "text": json.dumps({"id": 50, "name": "get_health", "args": {}})})
        self.page.send(**{"do": "reload"})
        second = self.loaded_document()
        self.assertNotEqual(first, second)
        mark = self.page.mark()
        self.page.send(**{"do": "post", "text": json.dumps({"id": 50, "name": "get_info", "args": {}})})
        own = self.page.expect("message", lambda r: json.loads(r["json"]).get("id") == 50 and r["document"] == second)
        self.assertIn("version", json.loads(own["json"])["value"])
        self.reports.next("health")
        # The late answer, if it goes anywhere, is on the UI thread moments after the server answered.
        with self.assertRaises(AssertionError, msg="a late answer reached the new document"):
            self.page.expect("message", lambda r: json.loads(r["json"]).get("id") == 50 and r["document"] == second,
                             limit=5)

        # ExecuteScript refused at once: the batch is not left in flight for ever.
        self.page.send(**{"do": "scripts", "fail": 1})
        self.page.expect("scripts-set")
        mark = self.page.mark()
        self.call("stop_server")
        self.page.expect("script-refused", after=mark)
        self.reports.next("closed")
        self.page.send(**{"do": "close-window"})
        self.page.expect("suspended")
        self.second_start("tessaro://show")
        self.page.expect("script", lambda r: "hidden-to-tray" in r["text"], after=mark)

        # A batch held while hidden belongs to its document: a new document does not get it.
        self.page.send(**{"do": "close-window"})
        self.page.expect("suspended")
        # Time for "hidden-to-tray" to be held by the host, or kept for the
        # hidden page by the channel: either way it belongs to this document,
        # and the reload below must drop it.
        time.sleep(1)
        self.page.send(**{"do": "reload"})
        third = self.loaded_document()
        mark = self.page.mark()
        self.second_start("tessaro://show")
        self.page.expect("visible", lambda r: r["visible"])
        self.call("get_info")
        stale = [r for r in self.page.since(mark, "script") if "hidden-to-tray" in r["text"]]
        self.assertEqual(stale, [], "document %s got the batch held for document %s" % (third, second))

    def test_f_a_flood_while_hidden_reaches_the_shown_page_in_one_batch_of_the_newest_lines(self):
        lines = 5000
        self.env["FIXTURE_FLOOD_LINES"] = str(lines)
        self.start(autostart=False)
        document = self.loaded_document()
        self.page.send(**{"do": "close-window"})
        self.page.expect("suspended")
        mark = self.page.mark()
        self.call("start_server")
        self.reports.next("start")
        self.reports.next("flood-done", START_LIMIT)
        self.call("get_info")  # the flood's last lines are in by now: its answer comes after them
        self.assertEqual(self.page.since(mark, "script"), [], "no script runs in a hidden view")

        self.second_start("tessaro://show")
        last = "line %d of the flood" % (lines - 1)
        self.page.expect("script", lambda r: last in r["text"], limit=LIMIT, after=mark)
        scripts = self.page.since(mark, "script")
        events = [e for r in scripts for e in self.batch_events(r)]
        texts = [e[1]["text"] for e in events if e[0] == "server-log" and "of the flood" in e[1]["text"]]
        numbers = [int(t.split("line ")[1].split(" ")[0]) for t in texts]
        # Nothing was fed to the hidden page: shown, it gets exactly the newest
        # 1000 lines, in order, and the status, in one batch.
        newest = list(range(lines - 1000, lines))
        self.assertEqual(numbers, newest)
        flood_batches = [r for r in scripts
                         if any(e[0] == "server-log" and "of the flood" in e[1]["text"] for e in self.batch_events(r))]
        self.assertEqual(len(flood_batches), 1, [len(self.batch_events(r)) for r in scripts])
        statuses = [e[1] for e in events if e[0] == "server-status"]
        self.assertEqual([s["running"] for s in statuses], [True], "the newest status, once")
        self.assertEqual({r["document"] for r in scripts}, {document})

    def test_g_ctrl_w_hides_a_crash_meanwhile_is_a_balloon_in_the_logs_words_and_its_click_opens_the_window(self):
        self.start()
        self.loaded_document()
        self.reports.next("start")
        # Keys that are not the window's own go on to the page.
        for key, modifiers in (("W", {}), ("R", {"ctrl": True}), ("Q", {"ctrl": True, "shift": True}),
                               ("W", {"ctrl": True, "alt": True}), ("W", {"ctrl": True, "repeat": True})):
            self.assertFalse(self.key(key, **modifiers), (key, modifiers))
        self.assertTrue(self.window_shown())

        # Ctrl+W does what the close button does: hidden, and the view rests.
        mark = self.page.mark()
        self.assertTrue(self.key("W", ctrl=True))
        self.page.expect("visible", lambda r: not r["visible"], after=mark)
        wait_for(lambda: not self.window_shown(), LIMIT, "the window hidden")

        self.crash_server(5)
        words = "Server exited unexpectedly (code 5)."
        wait_for(lambda: list(self.balloons()) == [words], LIMIT, "the balloon")
        # Clicked (the shell's notice of it, which wine 8 does not send): the window is back.
        self.assertEqual(subprocess.run(["wine", WINDOW_TEXTS, "--balloon-click"], cwd=self.root, env=self.env).returncode, 0)
        wait_for(self.window_shown, LIMIT, "the window shown by the balloon's click")
        self.page.expect("visible", lambda r: r["visible"])
        # The close went the close button's way: its handler told the listeners.
        self.page.expect("script", lambda r: "hidden-to-tray" in r["text"], after=mark)

        # The server runs again: the balloon is taken back. The withdrawal
        # waits in the UI queue before the next call, so once that call is
        # answered the shell has been told.
        started, _ = self.call("start_server")
        self.assertTrue(started["ok"], started)
        self.call("get_logs")
        self.assertEqual(self.balloons(), {})
        self.reports.next("start")

    def test_h_ctrl_q_in_the_view_quits_as_the_tray_does_after_an_orderly_stop(self):
        self.start()
        self.loaded_document()
        self.reports.next("start")
        self.assertTrue(self.key("Q", ctrl=True))
        self.assertEqual(self.primary.wait(timeout=60), 0)
        self.assertTrue(self.reports.next("shutdown", LIMIT)["secretMatched"], "the server was asked to stop first")
        self.reports.next("closed", LIMIT)
        wait_for(lambda: not processes_under(self.tree), LIMIT, "no process of the install tree left")

    def test_i_the_served_page_carries_what_assistive_technology_reads(self):
        # The stand-in has no document model of its own: what it can show is
        # the page the host serves, whose markup WebView2 turns into the UI
        # Automation tree (what Narrator then says is in docs/windows.md).
        self.start(autostart=False)
        document = self.loaded_document()
        index = self.page.expect("resource", lambda r: r["document"] == document)
        elements = ElementAttributes()
        elements.feed(index["body"])
        for element_id, expected in (
            ("statusPill", {"role": "status", "aria-live": "polite", "aria-label": "Starting\u2026"}),
            ("statusText", {"aria-hidden": "true"}),
            ("serverNoteRegion", {"role": "status", "aria-live": "polite"}),
            ("log", {"role": "log", "aria-live": "off", "aria-labelledby": "activityHeading"}),
            ("logSummary", {"role": "status", "aria-live": "polite"}),
            ("viewTabs", {"role": "tablist", "aria-label": "Views"}),
            ("tab-dashboard", {"role": "tab", "aria-selected": "true", "aria-controls": "view-dashboard"}),
            ("tab-prefs", {"role": "tab", "aria-selected": "false", "aria-label": "Preferences"}),
            ("view-dashboard", {"role": "tabpanel", "aria-labelledby": "tab-dashboard"}),
            ("view-prefs", {"role": "tabpanel", "aria-labelledby": "tab-prefs"}),
            ("browserOverride", {"aria-labelledby": "browserOverrideLabel", "aria-describedby": "browserOverrideHint",
                                 "placeholder": "auto"}),
        ):
            with self.subTest(element=element_id):
                attributes = elements.by_id.get(element_id)
                self.assertIsNotNone(attributes, "no element " + element_id)
                self.assertEqual({k: attributes.get(k) for k in expected}, expected)
        self.assertEqual([(c.get("data-level"), c.get("aria-pressed")) for c in elements.chips],
                         [("all", "true"), ("info", "false"), ("warn", "false"), ("error", "false")])
        # Every reference names an element of the page.
        for attributes in elements.by_id.values():
            for key in ("aria-labelledby", "aria-describedby", "aria-controls"):
                if key in attributes:
                    self.assertIn(attributes[key], elements.by_id, key)


class ElementAttributes(html.parser.HTMLParser):
    """The attributes of a page's elements: by id, and the filter chips in order."""

    def __init__(self):
        super().__init__()
        self.by_id = {}
        self.chips = []

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        if "id" in attributes:
            self.by_id[attributes["id"]] = attributes
        if "chip" in (attributes.get("class") or "").split():
            self.chips.append(attributes)


if __name__ == "__main__":
    unittest.main(verbosity=2)
