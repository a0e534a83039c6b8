"""Log floods in the real window: the server's speed, CPU, memory and
responsiveness.

Run through desktop_flood_bench.sh, which gives it a display, a session bus
and a loopback of its own, on a build that can be driven (the ci preset):
  bench/desktop_flood_bench.sh [install tree]
The fixture server prints numbered lines, one line per write as a chatty
server does, with the window shown and again hidden. For each flood it prints:
- the server's own time to write its lines under Tessaro, against the same
  server writing into a bare pipe read by `cat` (the baseline, run alongside);
- the CPU time per million lines of Tessaro's own process and of all its
  processes together (web and network processes included);
- resident memory of Tessaro and its web process before and at the peak;
- whether the page and get_logs end with exactly the newest 1000 lines.
Then, while a 100,000 lines/s flood runs, the time from a click on a tab to
the next painted frame (in the page) and the WebDriver round trip."""
import os
import subprocess
import tempfile
import statistics
import sys
import threading
import time
import unittest

from bench_common import ROOT, cpu_seconds
from harness import Reports, wait_for
from wd import free_port
from flood import flood_level, flood_message, request_flood, shown_lines
from test_window import WindowTestCase

# Lines of each flood, one line per write, as fast as the server can.
SIZES = [300000, 1000000]
# The flood during which clicks are timed: lines per second and lines.
CLICK_FLOOD_RATE = 100000
CLICK_FLOOD_LINES = 500000
FIXTURE = os.path.join(ROOT, "tests", "desktop", "fixture_server.cjs")


def bare_write_seconds(lines):
    """The fixture server's own time to write `lines` lines, one per write,
    into a pipe that `cat` reads and throws away."""
    with tempfile.TemporaryDirectory() as root:
        reports = Reports(os.path.join(root, "reports"))
        env = dict(os.environ, KVX_PORT=str(free_port()), FIXTURE_REPORT_SOCKET=os.path.join(root, "reports"),
                   FIXTURE_FLOOD_LINES=str(lines), FIXTURE_FLOOD_PER_WRITE="1")
        cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        server = subprocess.Popen(["node", FIXTURE], stdout=cat.stdin, env=env)
        cat.stdin.close()
        try:
            if not wait_for(lambda: reports.of("flood-done"), 300):
                raise AssertionError("the bare flood never ended")
            return reports.of("flood-done")[0]["seconds"]
        finally:
            server.kill()
            server.wait()
            cat.wait()
            reports.close()


def settled_cpu(memory, before, quiet=0.02, window=0.5, limit=120):
    """CPU seconds of each process since `before`, taken once all of them
    together spend less than `quiet` seconds in a `window` (or at `limit`)."""
    began = time.monotonic()
    last = sum(cpu_seconds(pid) for pid in memory.pids.values())
    while time.monotonic() - began < limit:
        time.sleep(window)
        now = sum(cpu_seconds(pid) for pid in memory.pids.values())
        if now - last < quiet:
            break
        last = now
    return {name: cpu_seconds(pid) - before[name] for name, pid in memory.pids.items()}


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
    def set_shown(self, shown):
        x11 = self.sandbox.x11
        if shown:
            self.watcher.click(self.item, "Open Tessaro")
        else:
            x11.request_close(self.x11_window)
        self.assertTrue(wait_for(lambda: x11.viewable(self.x11_window) == shown, 10), "the window did not change")

    def newest_kept(self, lines):
        kept = self.page.execute("return tessaro.invoke('get_logs')")
        return [e["text"] for e in kept] == ["[Flood] " + flood_message(n) for n in range(lines - 1000, lines)]

    def flood(self, lines, shown, memory):
        """One flood; returns its figures."""
        time.sleep(2)
        before = memory.sample()
        cpu_before = {name: cpu_seconds(pid) for name, pid in memory.pids.items()}
        done_before = len(self.sandbox.reports.of("flood-done"))
        sampler = Sampler(memory)
        sampler.start()
        request_flood(lines, 0, per_write=1)
        self.assertTrue(wait_for(lambda: len(self.sandbox.reports.of("flood-done")) > done_before, 600),
                        "the flood never ended")
        written = self.sandbox.reports.of("flood-done")[-1]
        # What the flood cost includes the page catching up after it, but not
        # this benchmark's own reads of the page and the log (each one makes
        # the web process serialise up to 1000 lines): wait without probing
        # until Tessaro's processes are quiet, then take the CPU figures.
        cpu = settled_cpu(memory, cpu_before)
        last = [(flood_level(lines - 1), flood_message(lines - 1))]
        self.assertTrue(wait_for(lambda: self.newest_kept(lines), 60), "the program's log never caught up")
        page_ok = None
        if shown:
            # A page that is sent every line may need long to catch up.
            if wait_for(lambda: shown_lines(self.page)[-1:] == last, 600):
                page_ok = shown_lines(self.page) == [(flood_level(n), flood_message(n))
                                                     for n in range(lines - 1000, lines)]
            else:
                page_ok = "not within 600 s"
        sampler.running = False
        sampler.join()
        return {"seconds": written["seconds"], "cpu": cpu, "before": before, "peak": sampler.peak,
                "page_ok": page_ok, "buffer_ok": self.newest_kept(lines)}

    def test_floods(self):
        page = self.page
        self.wait_status(True)
        memory = Memory(self.sandbox.primary.pid)
        print("\nmachine: %d cores, load average %s" % (os.cpu_count(), " ".join("%.2f" % v for v in os.getloadavg())))
        print("\nFloods of numbered lines, one line per write, as fast as the server can write them")
        print("%-22s %9s %9s %6s | %13s %9s | %19s %19s | %s" % (
            "", "server s", "bare cat", "ratio", "CPU/1M: main", "all", "Tessaro MiB", "web process MiB",
            "newest 1000 (page, get_logs)"))
        for shown in (True, False):
            self.set_shown(shown)
            for lines in SIZES:
                bare = bare_write_seconds(lines)
                f = self.flood(lines, shown, memory)
                per_million = 1e6 / lines
                print("%-22s %9.2f %9.2f %6.2f | %13.2f %9.2f | %8.1f -> %8.1f %8.1f -> %8.1f | %s, %s" % (
                    "%s, %d lines" % ("shown" if shown else "hidden", lines), f["seconds"], bare,
                    f["seconds"] / max(bare, 1e-9), f["cpu"]["Tessaro"] * per_million,
                    sum(f["cpu"].values()) * per_million, f["before"]["Tessaro"], f["peak"]["Tessaro"],
                    f["before"]["web process"], f["peak"]["web process"],
                    "-" if f["page_ok"] is None else f["page_ok"], f["buffer_ok"]))
                sys.stdout.flush()
        self.set_shown(True)

        # Clicks on the tabs while a steady flood runs, as a user would.
        page.execute(CLICK_PROBE)
        tabs = [page.find('.tab-btn[data-view="prefs"]'), page.find('.tab-btn[data-view="dashboard"]')]
        for name, lines in (("idle window, full log", 0),
                            ("%d lines/s, one per write" % CLICK_FLOOD_RATE, CLICK_FLOOD_LINES)):
            time.sleep(2)
            page.execute("window.__clicks.length = 0;")
            done_before = len(self.sandbox.reports.of("flood-done"))
            began = time.monotonic()
            if lines:
                request_flood(lines, CLICK_FLOOD_RATE, per_write=1)
            round_trips = []
            while (len(self.sandbox.reports.of("flood-done")) == done_before if lines
                   else time.monotonic() - began < 5) and time.monotonic() - began < 300:
                tab = tabs[len(round_trips) % 2]
                t = time.monotonic()
                tab.click()
                round_trips.append((time.monotonic() - t) * 1000)
                time.sleep(0.2)
            clicks = page.execute("return window.__clicks")
            print("\nclick on a tab, %s" % name)
            print("  input to next frame: %s" % figures([c["frame"] for c in clicks]))
            print("  input to handler:    %s" % figures([c["handler"] for c in clicks]))
            print("  WebDriver round trip: %s" % figures(round_trips))
            sys.stdout.flush()
        tabs[1].click()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "FloodBench"], verbosity=1)
