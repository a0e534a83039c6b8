"""Floods from the desktop fixture server as the window sees them, shared by
the flood test and the flood benchmark."""
import urllib.request

FIXTURE_PORT = 3847


def request_flood(lines, rate=0, per_write=500):
    """Asks the running fixture server for `lines` numbered lines, `rate` a
    second (0: as fast as the pipe takes them), `per_write` in each write."""
    req = urllib.request.Request("http://127.0.0.1:%d/flood?lines=%d&rate=%d&perWrite=%d"
                                 % (FIXTURE_PORT, lines, rate, per_write), method="POST")
    with urllib.request.urlopen(req, timeout=10) as response:
        response.read()


def flood_message(n):
    """Line n as the page shows it: the tag has its own column."""
    level = "ERROR " if n % 7 == 0 else "WARN " if n % 5 == 0 else ""
    return "%sline %d of the flood, padded to look like a real render log entry" % (level, n)


def flood_level(n):
    return "error" if n % 7 == 0 else "warn" if n % 5 == 0 else "info"


def watch_events(page):
    """Counts, in the page, the flood lines pushed to the page's listeners and
    notes the first one that is not newer than the one before it (lines the
    page would evict at once may be left out, but never reordered or
    repeated)."""
    page.execute("""
        const watch = window.__floodWatch = {seen: 0, last: -1, disorder: null};
        window.__floodWatch.stop = window.tessaro.listen('server-log', (entry) => {
          const m = /line (\\d+) of the flood/.exec(entry && entry.text);
          if (!m) return;
          const n = Number(m[1]);
          if (n <= watch.last && watch.disorder === null) watch.disorder = [watch.last, n];
          watch.last = n;
          watch.seen++;
        });""")


def watched(page):
    return page.execute("const w = window.__floodWatch; return {seen: w.seen, last: w.last, disorder: w.disorder};")


def stop_watching(page):
    page.execute("window.__floodWatch.stop();")


def shown_lines(page):
    """[(level, message)] of the page's log list, in order."""
    return [tuple(row) for row in page.execute("""
        return Array.from(document.querySelectorAll('#log > .line'),
                          (line) => [line.dataset.level, line.children[2].textContent]);""")]
