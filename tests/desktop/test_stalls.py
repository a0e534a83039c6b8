"""Neighbours that try to stall the real program: something on the server's
port answering /health with huge bodies, a client of the single-instance
socket that sends a byte now and then. Quit still ends Tessaro, and the
window and second starts are still answered. Run each class under its own
display, session bus and loopback, as test_shell.py's."""
import http.server
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ShellTestCase, wait_for  # noqa: E402

# The pool's size (TaskRunner::MAX_WORKERS): this many health polls in
# flight hold every worker.
POOL_WORKERS = 4


class HugeHealthHolder:
    """Holds 127.0.0.1:3847 before Tessaro and answers every GET /health with
    about 0.95 MB of empty objects in a list: valid JSON under the body cap,
    and costly to parse where parsing is not linear."""

    BODY = ("[" + ",".join(["{}"] * 316000) + "]").encode()

    def __init__(self):
        self.requests = 0
        self._lock = threading.Lock()
        holder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with holder._lock:
                    holder.requests += 1
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(HugeHealthHolder.BODY)))
                self.end_headers()
                try:
                    self.wfile.write(HugeHealthHolder.BODY)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 3847), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def count(self):
        with self._lock:
            return self.requests

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class QuitPastHugeHealthAnswers(ShellTestCase):
    """The server cannot start (the port is held by a stranger whose /health
    answer would keep a worker busy). Each start makes the page poll, but only
    our own child is asked: the stranger gets no request at all, and Quit from
    the tray ends Tessaro with 0 and leaves no server."""

    def test_quit_ends_the_program(self):
        try:
            holder = HugeHealthHolder()
        except OSError as error:
            self.skipTest("port 3847 is not free here: %s" % error)
        self.addCleanup(holder.close)
        watcher = self.start_watcher()
        self.launch()
        item = watcher.wait_for_item()
        # As many starts as there are workers, each polled by the page while
        # it reports running; each ends by itself on the taken port.
        for _ in range(POOL_WORKERS):
            watcher.click(item, "Restart server")
            self.assertTrue(wait_for(lambda: not self.server_pids(), 10), "the server kept running on a taken port")
        self.assertEqual(holder.count(), 0, "the stranger on the port was asked")

        began = time.monotonic()
        watcher.click(item, "Quit")
        self.assertEqual(self.wait_exit(30), 0, self.stderr())
        print("ended %.2f s after Quit" % (time.monotonic() - began), file=sys.stderr)
        self.assertTrue(wait_for(lambda: not self.server_pids(), 5), "a server was left")
        self.assertEqual(holder.count(), 0, "the stranger on the port was asked")


class SlowClientNoSessionBus(ShellTestCase):
    """Without a session bus the single-instance socket is ours to read. A
    client that sends one byte every 0.8 s neither freezes the window nor
    keeps a real second start from being handed over."""

    autostart = False
    # No bus, so no tray host: a close minimises, which takes a window manager.
    window_manager = True

    def test_the_window_and_a_second_start_are_still_answered(self):
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-bus")
        self.launch()
        window = self.window()
        self.assertTrue(wait_for(lambda: self.x11.viewable(window), 15), "the window was never shown")

        path = os.path.join(self.env["XDG_RUNTIME_DIR"], "com.vormant.tessaro.sock")
        drip = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(drip.close)
        drip.connect(path)
        stop = threading.Event()
        self.addCleanup(stop.set)
        dropped = threading.Event()

        def trickle():
            # Longer than a second start waits for its answer.
            for _ in range(12):
                try:
                    drip.send(b"x")
                except OSError:
                    dropped.set()
                    return
                if stop.wait(0.8):
                    return

        threading.Thread(target=trickle, daemon=True).start()

        # The main loop still turns: a close request hides the window.
        self.x11.request_close(window)
        self.assertTrue(wait_for(lambda: not self.x11.viewable(window), 5), "the window did not react")
        # And a real second start is handed over: it shows the window again.
        began = time.monotonic()
        second = self.second_start("tessaro://show")
        print("the second start ended after %.2f s" % (time.monotonic() - began), file=sys.stderr)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertTrue(wait_for(lambda: self.x11.viewable(window), 5), "the hand-over did not show the window")
        self.assertTrue(dropped.wait(10), "the dripping client was never dropped")
        self.assertIsNone(self.primary.poll())


if __name__ == "__main__":
    unittest.main()
