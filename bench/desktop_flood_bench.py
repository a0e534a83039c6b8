"""Log floods in the real window: capture, memory and responsiveness.

Run through desktop_flood_bench.sh, which gives it a display, a session bus
and a loopback of its own, on a build that can be driven (the ci preset):
  bench/desktop_flood_bench.sh [install tree]
For each flood the fixture server prints numbered lines while the benchmark
clicks between two tabs through WebKitWebDriver, and reports:
- lines/s written by the server and the time until the page's listeners had
  every line (in order, checked);
- resident memory of Tessaro, its web process and its network process before,
  at the peak during, and 2 s and 10 s after the flood;
- for each tab click during the flood, the time from the input event to the
  handler and to the next painted frame (in the page), and the WebDriver round
  trip (from outside);
- whether the page ends with exactly the newest 1000 lines."""
import os
import statistics
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(ROOT, "tests", "webdriver"), os.path.join(ROOT, "tests", "desktop")]
from harness import wait_for  # noqa: E402
from flood import flood_level, flood_message, request_flood, shown_lines, stop_watching, watch_events, watched  # noqa: E402
from test_window import WindowTestCase  # noqa: E402

FLOODS = [
    # name, lines, lines per second (0: as fast as possible); no lines: clicks
    # on the idle window with its full log, for comparison
    ("as fast as possible, 1,000,000 lines", 1000000, 0),
    ("100,000 lines/s for 10 s", 1000000, 100000),
    ("no flood, full log (5 s of clicks)", 0, 0),
]


def rss_mib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def descendants(pid):
    """{name: pid} of the processes started by `pid` (WebKit's helpers)."""
    found = {}
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    name = os.path.basename(f.read().split(b"\0")[0].decode(errors="replace"))
                parents[int(entry)] = (int(fields[1]), name)
            except (OSError, IndexError, ValueError):
                pass
    wanted = {pid}
    changed = True
    while changed:
        changed = False
        for child, (parent, name) in parents.items():
            if parent in wanted and child not in wanted:
                wanted.add(child)
                found[name] = child
                changed = True
    return found


class Memory:
    def __init__(self, tessaro_pid):
        helpers = descendants(tessaro_pid)
        self.pids = {"Tessaro": tessaro_pid,
                     "web process": helpers.get("WebKitWebProcess", 0),
                     "network process": helpers.get("WebKitNetworkProcess", 0)}

    def sample(self):
        return {name: rss_mib(pid) for name, pid in self.pids.items()}


class Sampler(threading.Thread):
    """Keeps the peak of each process's resident memory every 50 ms."""

    def __init__(self, memory):
        super().__init__(daemon=True)
        self.memory = memory
        self.peak = memory.sample()
        self.running = True

    def run(self):
        while self.running:
            for name, value in self.memory.sample().items():
                self.peak[name] = max(self.peak[name], value)
            time.sleep(0.05)


CLICK_PROBE = """
    window.__clicks = [];
    document.addEventListener('click', (event) => {
      const handled = performance.now();
      requestAnimationFrame(() => window.__clicks.push({
        handler: handled - event.timeStamp, frame: performance.now() - event.timeStamp}));
    }, true);"""


def figures(values):
    if not values:
        return "none"
    ordered = sorted(values)
    p95 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.95))]
    return "median %.1f, p95 %.1f, max %.1f ms (%d)" % (statistics.median(values), p95, max(values), len(values))


class FloodBench(WindowTestCase):
    def test_floods(self):
        page = self.page
        self.wait_status(True)
        page.execute(CLICK_PROBE)
        tabs = [page.find('.tab-btn[data-view="prefs"]'), page.find('.tab-btn[data-view="dashboard"]')]
        memory = Memory(self.sandbox.primary.pid)
        print("\nmachine: %d cores, load average %s" % (os.cpu_count(), " ".join("%.2f" % v for v in os.getloadavg())))
        for name, lines, rate in FLOODS:
            time.sleep(2)
            before = memory.sample()
            page.execute("window.__clicks.length = 0;")
            watch_events(page)
            done_before = len(self.sandbox.reports.of("flood-done"))
            sampler = Sampler(memory)
            sampler.start()
            began = time.monotonic()
            if lines:
                request_flood(lines, rate)
            round_trips = []
            # Click between two tabs while the flood runs, as a user would.
            while (watched(page)["seen"] < lines if lines else time.monotonic() - began < 5) and \
                    time.monotonic() - began < 300:
                tab = tabs[len(round_trips) % 2]
                t = time.monotonic()
                tab.click()
                round_trips.append((time.monotonic() - t) * 1000)
                time.sleep(0.2)
            delivered = time.monotonic() - began
            if not lines:
                sampler.running = False
                sampler.join()
                stop_watching(page)
                clicks = page.execute("return window.__clicks")
                print("\n%s" % name)
                print("  click on a tab, input to handler: %s" % figures([c["handler"] for c in clicks]))
                print("  click on a tab, input to next frame: %s" % figures([c["frame"] for c in clicks]))
                print("  click through WebDriver, round trip: %s" % figures(round_trips))
                continue
            self.assertTrue(wait_for(lambda: len(self.sandbox.reports.of("flood-done")) > done_before, 60))
            written = self.sandbox.reports.of("flood-done")[-1]
            seen = watched(page)
            stop_watching(page)
            tabs[1].click()
            newest = [(flood_level(n), flood_message(n)) for n in range(lines - 1000, lines)]
            page.wait(lambda: shown_lines(page)[-1:] == newest[-1:], 60, "the newest line never showed")
            page_ok = shown_lines(page) == newest
            kept = page.execute("return tessaro.invoke('get_logs')")
            buffer_ok = [e["text"] for e in kept] == ["[Flood] " + m for _, m in newest]
            sampler.running = False
            sampler.join()
            clicks = page.execute("return window.__clicks")
            time.sleep(2)
            after_2 = memory.sample()
            time.sleep(8)
            after_10 = memory.sample()

            print("\n%s" % name)
            print("  server wrote %d lines in %.2f s (%.0f lines/s)" % (written["lines"], written["seconds"],
                                                                    written["lines"] / max(written["seconds"], 1e-9)))
            print("  page listeners had every line after %.2f s: %d seen, order %s" % (
                delivered, seen["seen"], "kept" if seen["disorder"] is None else "broken at %s" % seen["disorder"]))
            print("  page ends with exactly the newest 1000: %s; program's buffer too: %s" % (page_ok, buffer_ok))
            print("  click on a tab during the flood, input to handler: %s" % figures([c["handler"] for c in clicks]))
            print("  click on a tab during the flood, input to next frame: %s" % figures([c["frame"] for c in clicks]))
            print("  click through WebDriver, round trip: %s" % figures(round_trips))
            print("  resident memory (MiB)     before    peak   +2 s   +10 s")
            for process in before:
                print("  %-22s %9.1f %7.1f %6.1f %7.1f" % (process, before[process], sampler.peak[process],
                                                         after_2[process], after_10[process]))
            sys.stdout.flush()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "FloodBench"], verbosity=1)
