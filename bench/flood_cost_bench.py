"""What a log flood costs the supervisor, side by side: a bare launcher that
reads the pipe (`cat`), pm2 (installed from npm into bench/pm2 by the
benchmark itself) and one or more Tessaro builds, each with the window shown
and hidden (within the page's rest, so the page is kept).

Run through flood_cost_bench.sh, which gives it a display, a session bus and
a loopback of its own:
  bench/flood_cost_bench.sh INSTALL_TREE...
The same node child (the desktop fixture server) prints LINES numbered lines,
one line per write, once all at once and once in BURSTS equal bursts
BURST_GAP_MS apart, ROUNDS times for each supervisor in turn. For each it
prints medians (and the largest) of:
- the child's own time to write its lines (a supervisor that slows the child
  shows here);
- the CPU time of all the supervisor's processes per million lines, from the
  flood's start until they are idle again (Tessaro: main, web and network
  processes; pm2: its daemon; never the child);
- the time from the child's last line until the supervisor is idle again:
  under 2 % of a core in every 0.5 s from then on (for 2 s at least; the
  windows that hold the page's 5 s health poll allowed the poll's own cost),
  sampled every 50 ms."""
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from bench_common import HERE, ROOT, cpu_seconds, start_tessaro, tree_labels
from harness import Reports, descendants, wait_for
from wd import free_port

LINES = int(os.environ.get("LINES", "1000000"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
BURSTS = int(os.environ.get("BURSTS", "100"))
BURST_GAP_MS = int(os.environ.get("BURST_GAP_MS", "100"))
FIXTURE = os.path.join(ROOT, "tests", "desktop", "fixture_server.cjs")
PM2_DIR = os.path.join(HERE, "pm2")
PM2 = os.path.join(PM2_DIR, "node_modules", "pm2", "bin", "pm2")
TESSARO_PORT = 3847
SAMPLE_S = 0.05
IDLE_WINDOW_S = 0.5
IDLE_SHARE = 0.02
IDLE_HOLD_S = 2.0
# The page's health poll keeps the program busy from a little before the
# server sees it until some 0.4 s after, for 10 to 20 ms in all (seen on an
# idle Tessaro).
POLL_BEFORE_S = 0.1
POLL_AFTER_S = 0.45
POLL_CPU_S = 0.025
SHAPES = [("at once", 1), ("%d bursts" % BURSTS, BURSTS)]


def install_pm2():
    if os.path.isfile(PM2):
        return
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--prefix", PM2_DIR], check=True,
                   stdout=subprocess.DEVNULL)


def cpu_ns(pid):
    """CPU time of every live thread of `pid`, in ns (schedstat's precision),
    which sees the 10 ms that the idle threshold allows in half a second."""
    total = 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


class Meter(threading.Thread):
    """Samples the CPU of the processes `pids()` names every SAMPLE_S. A pid
    seen once is counted for as long as it lives, and its last figure after."""

    def __init__(self, pids):
        super().__init__(daemon=True)
        self.pids = pids
        self.samples = []  # (wall time, {pid: CPU s from ticks}, live threads' CPU s)
        self.last = {}
        self.running = True

    def run(self):
        while self.running:
            for pid in self.pids():
                self.last.setdefault(pid, 0.0)
            live = 0
            for pid in list(self.last):
                now = cpu_seconds(pid)
                if now:
                    self.last[pid] = now
                live += cpu_ns(pid)
            self.samples.append((time.time(), dict(self.last), live / 1e9))
            time.sleep(SAMPLE_S)

    def total(self, index):
        return sum(self.samples[index][1].values())

    def live(self, index):
        return self.samples[index][2]

    def idle_after(self, moment, busy_times=()):
        """Index of the first sample at or after `moment` from which every
        IDLE_WINDOW_S until IDLE_HOLD_S later uses less than IDLE_SHARE of a
        core (idle from then on, not between two pieces of queued work), or
        None while that is not yet known. Windows around `busy_times` (the
        page's periodic health poll, which is no work left by the flood) may
        use POLL_CPU_S more, the poll's own cost."""
        n = len(self.samples)
        first = next((i for i in range(n) if self.samples[i][0] >= moment - SAMPLE_S), None)
        if first is None:
            return None
        candidate = first
        j = first
        for i in range(first, n):
            # The window starting at sample i.
            while j < n and self.samples[j][0] - self.samples[i][0] < IDLE_WINDOW_S:
                j += 1
            if j == n:
                return None
            span = self.samples[j][0] - self.samples[i][0]
            # A window that holds a poll's own work (from just before the
            # server sees it until the page has drawn the answer and tidied
            # up after it) may use that much more: no more, since a batch
            # left by the flood costs several times as much.
            allowance = 0.0
            if any(self.samples[i][0] - POLL_AFTER_S <= t <= self.samples[j][0] + POLL_BEFORE_S for t in busy_times):
                allowance = POLL_CPU_S
            if self.live(j) - self.live(i) >= IDLE_SHARE * span + allowance:
                candidate = i + 1
            elif self.samples[i][0] - self.samples[candidate][0] >= IDLE_HOLD_S:
                return candidate
        return None


def run_flood(pids, port, reports, bursts, split=None):
    """One flood into a supervisor whose processes `pids()` names; returns
    (child's seconds, CPU s per 1M lines, idle after the last line in s, split)."""
    time.sleep(1.0)
    done_before = len(reports.of("flood-done"))
    meter = Meter(pids)
    meter.start()
    time.sleep(0.3)
    start_index = len(meter.samples) - 1
    query = "lines=%d&rate=0&perWrite=1&bursts=%d&burstGap=%d" % (LINES, bursts, BURST_GAP_MS)
    req = urllib.request.Request("http://127.0.0.1:%d/flood?%s" % (port, query), method="POST")
    with urllib.request.urlopen(req, timeout=10) as response:
        response.read()
    if not wait_for(lambda: len(reports.of("flood-done")) > done_before, 600):
        raise AssertionError("the flood never ended")
    done = reports.of("flood-done")[-1]
    ended = done["endedAt"] / 1000.0
    idle = None
    limit = time.monotonic() + 60
    while idle is None and time.monotonic() < limit:
        time.sleep(0.25)
        offset = time.time() - time.monotonic()
        polls = [r["received"] + offset for r in reports.of("health")]
        idle = meter.idle_after(ended, polls)
    meter.running = False
    meter.join()
    if idle is None:
        idle = len(meter.samples) - 1
    cpu = meter.total(idle) - meter.total(start_index)
    parts = {}
    if split:
        for name, pid in split().items():
            parts[name] = meter.samples[idle][1].get(pid, 0) - meter.samples[start_index][1].get(pid, 0)
    scale = 1e6 / LINES
    return (done["seconds"], cpu * scale, max(0.0, meter.samples[idle][0] - ended),
            {k: v * scale for k, v in parts.items()})


def fixture_env(root, port):
    return dict(os.environ, KVX_PORT=str(port), FIXTURE_REPORT_SOCKET=os.path.join(root, "reports"))


def bare_floods(bursts):
    with tempfile.TemporaryDirectory() as root:
        port = free_port()
        reports = Reports(os.path.join(root, "reports"))
        cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        server = subprocess.Popen(["node", FIXTURE], stdout=cat.stdin, env=fixture_env(root, port))
        cat.stdin.close()
        try:
            if not wait_for(lambda: reports.of("start"), 30):
                raise AssertionError("the fixture never started")
            return run_flood(lambda: [cat.pid], port, reports, bursts)
        finally:
            server.kill()
            server.wait()
            cat.wait()
            reports.close()


def pm2_floods(bursts):
    with tempfile.TemporaryDirectory() as root:
        port = free_port()
        reports = Reports(os.path.join(root, "reports"))
        env = fixture_env(root, port)
        env["PM2_HOME"] = os.path.join(root, "pm2")
        pm2 = lambda *args: subprocess.run(["node", PM2, *args], env=env, check=True,  # noqa: E731
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            pm2("start", FIXTURE, "--name", "flood", "--no-autorestart")
            if not wait_for(lambda: reports.of("start"), 30):
                raise AssertionError("pm2 never started the fixture")
            with open(os.path.join(env["PM2_HOME"], "pm2.pid")) as f:
                daemon = int(f.read().strip())
            # The daemon and any helper of its own, never the child it supervises.
            pids = lambda: [daemon] + [p for p, _ in descendants(daemon) if not is_fixture(p)]  # noqa: E731
            return run_flood(pids, port, reports, bursts)
        finally:
            subprocess.run(["node", PM2, "kill"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            reports.close()


def is_fixture(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return b"server.cjs" in f.read()
    except OSError:
        return False


def tessaro_floods(tree):
    """{(shown, shape): figures} for one Tessaro started from `tree`."""
    sandbox, watcher, item, window = start_tessaro(tree)
    try:
        primary = sandbox.primary.pid

        def pids():
            return [primary] + [p for p, _ in descendants(primary) if not is_fixture(p)]

        def split():
            found = {"main": primary}
            for p, comm in descendants(primary):
                if comm.startswith("WebKitWebProces"):
                    found["web"] = p
                elif comm.startswith("WebKitNetworkPr"):
                    found["network"] = p
            return found

        figures = {}
        for shown in (True, False):
            if not shown:
                sandbox.x11.request_close(window)
                if not wait_for(lambda: not sandbox.x11.viewable(window), 10):
                    raise AssertionError("the window stayed")
            for shape, bursts in SHAPES:
                figures[(shown, shape)] = run_flood(pids, TESSARO_PORT, sandbox.reports, bursts, split)
        watcher.click(item, "Quit")
        sandbox.wait_exit(30)
        return figures
    finally:
        sandbox.doCleanups()


def median_max(values):
    return "%6.2f (max %5.2f)" % (statistics.median(values), max(values))


def main():
    trees = [os.path.abspath(t) for t in sys.argv[1:]]
    if not trees:
        sys.exit("usage: flood_cost_bench.py INSTALL_TREE...")
    install_pm2()
    # Results are kept by name: two trees must never share one.
    names = ["bare cat", "pm2"] + ["Tessaro " + label for label in tree_labels(trees)]
    results = {}  # (supervisor, view, shape) -> [figures]
    for round_number in range(ROUNDS):
        for shape, bursts in SHAPES if not os.environ.get("SKIP_BASELINES") else []:
            results.setdefault(("bare cat", "-", shape), []).append(bare_floods(bursts))
            results.setdefault(("pm2", "-", shape), []).append(pm2_floods(bursts))
        for name, tree in zip(names[2:], trees):
            for (shown, shape), f in tessaro_floods(tree).items():
                results.setdefault((name, "shown" if shown else "hidden", shape), []).append(f)
        print("round %d of %d done, load average %s" % (round_number + 1, ROUNDS,
                                                        " ".join("%.2f" % v for v in os.getloadavg())))
        sys.stdout.flush()

    print("\n%d lines one per write, %d rounds; %s: %d bursts %d ms apart; %d cores" % (
        LINES, ROUNDS, SHAPES[1][0], BURSTS, BURST_GAP_MS, os.cpu_count()))
    print("%-34s %-7s %-11s | %-19s | %-19s | %-19s | %s" % (
        "supervisor", "window", "lines", "child's write s", "CPU s / 1M lines", "idle after last s",
        "CPU split / 1M (median)"))
    for shape, _ in SHAPES:
        for name in names:
            for view in ("-", "shown", "hidden"):
                runs = results.get((name, view, shape))
                if not runs:
                    continue
                split = ""
                if runs[0][3]:
                    split = ", ".join("%s %.2f" % (k, statistics.median(r[3].get(k, 0.0) for r in runs))
                                      for k in sorted(runs[0][3]))
                print("%-34s %-7s %-11s | %s | %s | %s | %s" % (
                    name, view, shape, median_max([r[0] for r in runs]), median_max([r[1] for r in runs]),
                    median_max([r[2] for r in runs]), split))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
