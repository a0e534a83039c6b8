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

# A call through the page's bridge: "answered", or "refused: " and the reason.
CALL = """
    return window.tessaro.invoke('get_logs', {})
        .then(() => 'answered', (e) => 'refused: ' + String(e && e.message ? e.message : e));"""

# What a frame the page's script makes (about:blank, of the page's origin)
# can reach: the message handler and the bridge, and a call written on its
# own document the way the bridge writes one on the top document. The test's
# own round trip through the top frame comes after them all, so any answer
# the frame was going to get has come by then.
FRAME_PROBE = """
    const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    const child = frame.contentWindow;
    const seen = {
        handler: typeof (child.webkit && child.webkit.messageHandlers && child.webkit.messageHandlers.tessaro),
        bridge: typeof child.tessaro,
        answers: 0,
    };
    child.document.addEventListener('tessaro-answer', () => { seen.answers += 1; });
    if (seen.handler !== 'undefined') {
        seen.handler = child.webkit.messageHandlers.tessaro
            .postMessage(JSON.stringify({name: 'get_logs', args: {}}))
            .then(() => 'answered', () => 'refused');
    }
    child.document.dispatchEvent(new child.CustomEvent('tessaro-call',
        {detail: '1\\n' + JSON.stringify({name: 'get_logs', args: {}})}));
    return window.tessaro.invoke('get_logs', {}).then(async () => {
        seen.handler = await seen.handler;
        frame.remove();
        return seen;
    });"""


class BridgeCallers(WindowTestCase):
    def call(self):
        return self.page.execute(CALL)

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
        self.page.execute("document.getElementById('probe').remove()")

        # A frame the page's script makes itself does load: it reaches
        # neither the handler nor the bridge, and a call on its document is
        # never answered, while the top document's call is.
        with self.subTest("a frame made by the page"):
            self.assertEqual(self.page.execute(FRAME_PROBE),
                             {"handler": "undefined", "bridge": "undefined", "answers": 0})
            self.assertEqual(self.call(), "answered")
            self.assertEqual(self.page.execute(
                "return typeof (window.webkit && window.webkit.messageHandlers"
                " && window.webkit.messageHandlers.tessaro)"), "undefined",
                "the page's own script reaches the message handler")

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
