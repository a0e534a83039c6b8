"""Who may call the real window's bridge: only the main frame of the page's
own address. Driven through WebKit's own WebDriver like test_window.py, run
under its own display and session bus:
tests/desktop/run_isolated.sh python3 -m unittest test_bridge.<Class>."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_window import WindowTestCase  # noqa: E402

# A call made straight to the message handler, as any script in a frame
# could: "answered", or "refused: " and the reason.
CALL = """
    const target = arguments[0] === null ? window : document.getElementById(arguments[0]).contentWindow;
    return target.webkit.messageHandlers.tessaro.postMessage(JSON.stringify({name: 'get_logs', args: {}}))
        .then(() => 'answered', (e) => 'refused: ' + String(e && e.message ? e.message : e));"""


class BridgeCallers(WindowTestCase):
    def call(self, frame=None):
        return self.page.execute(CALL, frame)

    def test_only_the_main_frame_of_the_page_is_answered(self):
        self.assertEqual(self.call(), "answered")

        # A frame, even of the page's own address, never loads its document:
        # WebKit does not say which frame a call comes from.
        loaded = self.page.execute("""
            const frame = document.createElement('iframe');
            frame.id = 'probe';
            frame.src = 'app://localhost/index.html';
            const settled = new Promise((resolve) => {
                frame.addEventListener('load', resolve);
                setTimeout(resolve, 5000);
            });
            document.body.appendChild(frame);
            return settled.then(() => {
                const doc = frame.contentDocument;
                return !!(doc && doc.getElementById('version'));
            });""")
        with self.subTest("a frame"):
            self.assertFalse(loaded, "a frame loaded the page inside the page")
            if loaded:
                self.assertNotEqual(self.call("probe"), "answered", "a frame's call was answered")
        self.page.execute("document.getElementById('probe').remove()")

        # The main frame at another address of the same origin is refused;
        # back at the page's own address it is answered again.
        with self.subTest("another address"):
            self.page.execute("history.pushState(null, '', '/elsewhere.html')")
            self.page.wait(lambda: self.call().startswith("refused"), 10,
                           "a call from another address was answered")
        self.page.execute("history.pushState(null, '', '/index.html')")
        self.page.wait(lambda: self.call() == "answered", 10, "the page's own address is not answered again")


if __name__ == "__main__":
    unittest.main()
