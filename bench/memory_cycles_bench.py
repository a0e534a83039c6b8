"""Whether the main process's memory stays flat over many cycles, side by
side for each install tree given (a ci-preset build, whose page rest can be
shortened):
  bench/memory_cycles_bench.sh INSTALL_TREE...
Two cycles, run apart, each in a fresh Tessaro whose window is hidden and
whose page has been released:
- RESTARTS server restarts from the tray menu (the server stops on request,
  ends by itself and is started again), the window hidden throughout;
- SHOWS shows and closes of the window, each close followed by the page's
  release (the rest is REST_MS instead of a minute).
Every 10 cycles it prints the main process's resident memory, its heap (the
brk heap and the anonymous mappings: malloc's arenas) and its open
descriptors, each after the page is released; then the growth per 1000
restarts and per 100 shows after the first 10 and after the first tenth."""
import os
import sys
import time

from bench_common import start_tessaro, tree_labels
from harness import descendants, wait_for

RESTARTS = int(os.environ.get("RESTARTS", "1000"))
SHOWS = int(os.environ.get("SHOWS", "100"))
REST_MS = int(os.environ.get("REST_MS", "1500"))
EVERY = 10


def memory(pid):
    """(RSS MiB, heap MiB, descriptors, file-backed RSS MiB) of `pid`."""
    rss = heap = files = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("RssFile:"):
                files = int(line.split()[1])
    current_anonymous = False
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and not fields[0].endswith(":"):
                # A mapping's header: the brk heap, or anonymous (no path).
                current_anonymous = len(fields) == 5 or fields[5] == "[heap]"
            elif fields[0] == "Rss:" and current_anonymous:
                heap += int(fields[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return rss / 1024, heap / 1024, fds, files / 1024


def web_processes(primary):
    return [p for p, comm in descendants(primary) if comm.startswith(("WebKitWebProces", "WebKitNetworkPr"))]


def release(sandbox, window):
    sandbox.x11.request_close(window)
    if not wait_for(lambda: not sandbox.x11.viewable(window), 10):
        raise AssertionError("the window stayed")
    if not wait_for(lambda: not web_processes(sandbox.primary.pid), 60):
        raise AssertionError("the page was never released")
    # The release trims the heap right after the view goes; let it finish.
    time.sleep(0.5)


def cycles(tree, count, cycle):
    """[(cycles done, memory)] every EVERY runs of `cycle(sandbox, watcher,
    item, window, n)` in a fresh Tessaro whose page starts released."""
    sandbox, watcher, item, window = start_tessaro(tree, {"TESSARO_TEST_PAGE_REST_MS": str(REST_MS)})
    rows = []
    try:
        release(sandbox, window)
        rows.append((0, memory(sandbox.primary.pid)))
        for n in range(1, count + 1):
            cycle(sandbox, watcher, item, window, n)
            if n % EVERY == 0:
                rows.append((n, memory(sandbox.primary.pid)))
        watcher.click(item, "Quit")
        sandbox.wait_exit(30)
    finally:
        sandbox.doCleanups()
    return rows


def restart(sandbox, watcher, item, window, n):
    starts = len(sandbox.reports.of("start"))
    watcher.click(item, "Restart server")
    if not wait_for(lambda: len(sandbox.reports.of("start")) > starts, 30):
        raise AssertionError("restart %d never started the server" % n)


def show(sandbox, watcher, item, window, n):
    polled = len(sandbox.reports.of("health"))
    watcher.click(item, "Open Tessaro")
    if not wait_for(lambda: sandbox.x11.viewable(window), 15):
        raise AssertionError("show %d: the window stayed hidden" % n)
    # The page has loaded and asked for the state once it polls.
    if not wait_for(lambda: len(sandbox.reports.of("health")) > polled, 60):
        raise AssertionError("show %d: the page never loaded" % n)
    release(sandbox, window)


def restarts(tree):
    return cycles(tree, RESTARTS, restart)


def shows(tree):
    return cycles(tree, SHOWS, show)


def report(title, per, results):
    names = list(results)
    print("\n%s: main process with the page released; RSS / heap / file-backed MiB / descriptors" % title)
    width = max([36] + [len(n) for n in names])
    print("%7s  %s" % ("cycles", "  ".join("%-*s" % (width, n) for n in names)))
    for i in range(len(results[names[0]])):
        cells = []
        for n in names:
            rows = results[n]
            figures = rows[i][1] if i < len(rows) else None
            cell = "%7.1f / %6.1f / %6.1f / %4d" % (figures[0], figures[1], figures[3], figures[2]) if figures else ""
            cells.append("%-*s" % (width, cell))
        print("%7d  %s" % (results[names[0]][i][0], "  ".join(cells)))
    for n in names:
        rows = results[n]
        # From the first 10 cycles on, and from the first tenth on: what the
        # first ones load once (code paged in again after the release) is
        # not growth.
        starts = [rows[1] if len(rows) > 2 else rows[0], rows[len(rows) // 10]]
        for first in starts[:1] if starts[0] is starts[1] else starts:
            growth(n, per, first, rows[-1])
    sys.stdout.flush()


def growth(n, per, first, last):
    cycles = last[0] - first[0]
    if cycles > 0:
        scale = per / cycles
        print("%s: growth per %d after the first %d: RSS %+.2f MiB, heap %+.2f MiB, file-backed %+.2f MiB, "
              "descriptors %+d" % (n, per, first[0], (last[1][0] - first[1][0]) * scale,
                                   (last[1][1] - first[1][1]) * scale, (last[1][3] - first[1][3]) * scale,
                                   last[1][2] - first[1][2]))


def main():
    trees = [os.path.abspath(t) for t in sys.argv[1:]]
    if not trees:
        sys.exit("usage: memory_cycles_bench.py INSTALL_TREE...")
    label = dict(zip(trees, tree_labels(trees))).get
    if RESTARTS:
        report("%d server restarts, window hidden" % RESTARTS, 1000, {label(t): restarts(t) for t in trees})
    if SHOWS:
        report("%d shows and closes, each close followed by the release" % SHOWS, 100,
               {label(t): shows(t) for t in trees})


if __name__ == "__main__":
    main()
