"""The Windows control window under wine with the stand-in WebView2 runtime
(tests/windows-program/webview2_standin): orientation figures only, since
neither wine nor the stand-in is a real Windows with a real web view.

Run through windows_page_bench.sh (a display, the suite's wine prefix and
wineserver, a loopback of its own) after a windows-tests build. Prints:
- a page call's round trip: get_info posted by the page until its answer is
  posted back, median and 90th percentile of 100 (measured from the test's
  side, so two loopback hops to and from the stand-in are included);
- the server's own time to write 300,000 lines, one per write, into Tessaro
  with the window shown, against the same node.exe writing into a bare pipe
  under wine (the baseline, run alongside), and their ratio; then the same
  flood with the window hidden from the start (no batches run in the page);
- the resident memory of tessaro.exe (VmRSS of its wine process) idle with
  the window hidden."""
import json
import os
import statistics
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "windows-program"))
from test_page_host import NODE_EXE, PageHostTest  # noqa: E402
from test_program import Reports  # noqa: E402

CALLS = 100
FLOOD_LINES = 300000
IDLE_SECONDS = 5
FIXTURE = os.path.join(ROOT, "tests", "windows-program", "fixture_server.cjs")
BARE_PIPE = os.environ["TESSARO_BARE_PIPE"]


def bare_write_seconds(lines):
    """node.exe's own time to write `lines` lines into a pipe that is read and thrown away."""
    reports = Reports()
    env = dict(os.environ, FIXTURE_REPORT_PORT=str(reports.port), FIXTURE_BARE="1", FIXTURE_FLOOD_LINES=str(lines))
    # node.exe cannot write into a pipe of the build machine's: a Windows program reads it.
    node = subprocess.Popen(["wine", BARE_PIPE, "Z:" + NODE_EXE.replace("/", "\\"), "Z:" + FIXTURE.replace("/", "\\")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return reports.next("flood-done", 120)["seconds"]
    finally:
        node.wait(timeout=60)
        reports.close()


class WindowsPageBench(PageHostTest):
    def test_figures(self):
        self.env["FIXTURE_FLOOD_LINES"] = str(FLOOD_LINES)
        self.start()
        self.loaded_document()
        self.reports.next("start")
        took = self.reports.next("flood-done", 600)["seconds"]
        print("\n%d lines, one per write, written by node.exe under wine:" % FLOOD_LINES)
        print("  into Tessaro, window shown: %7.2f s" % took, flush=True)
        baseline = bare_write_seconds(FLOOD_LINES)
        print("  into a bare pipe:           %7.2f s" % baseline)
        print("  ratio:                      %7.2f (target <= 1.10)" % (took / baseline))
        self.baseline = baseline

        trips = []
        for _ in range(CALLS):
            began = time.perf_counter()
            self.call("get_info")
            trips.append((time.perf_counter() - began) * 1000)
        trips.sort()
        print("page call round trip (get_info), %d calls: median %.2f ms, 90th percentile %.2f ms"
              % (CALLS, statistics.median(trips), trips[int(len(trips) * 0.9)]))

        self.page.send(**{"do": "close-window"})
        self.page.expect("suspended")
        deadline = time.monotonic() + IDLE_SECONDS
        while time.monotonic() < deadline:
            time.sleep(0.5)  # idle on purpose: the figure is the resting one
        pids = [p for p in __import__("test_program").processes_under(self.tree)
                if b"tessaro.exe" in open("/proc/%d/cmdline" % p, "rb").read()]
        with open("/proc/%d/status" % pids[0]) as f:
            rss = [line for line in f if line.startswith("VmRSS")][0].split()[1]
        print("tessaro.exe idle, window hidden, %d s after hiding: VmRSS %s KiB (wine process)" % (IDLE_SECONDS, rss))

        # The same flood with the window hidden from the start: no batches run
        # in the page, so what is left is the reading of the output itself.
        for pid in __import__("test_program").processes_under(self.tree):
            os.kill(pid, 9)
        self.primary.wait(timeout=30)
        self.page.close()
        self.page = type(self.page)()
        self.env["TESSARO_STANDIN_PORT"] = str(self.page.port)
        self.start(autostart=False)
        self.loaded_document()
        self.page.send(**{"do": "close-window"})
        self.page.expect("suspended")
        self.call("start_server")
        hidden = self.reports.next("flood-done", 600)["seconds"]
        print("  (into Tessaro, window hidden: %7.2f s, ratio %.2f)" % (hidden, hidden / self.baseline))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "WindowsPageBench.test_figures"], verbosity=1)
