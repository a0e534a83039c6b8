"""The page's get_info round trip while the server answers /health with
1 MiB, and with 64 KiB (the most that is relayed), on a baseline build and on
this one, side by side.

Run through desktop_health_bench.sh, which gives it a display, a session bus
and a loopback of its own:
  bench/desktop_health_bench.sh BASELINE_TREE [TREE]
For each tree and size the real program runs the fixture server with a health
report of that size (an array of empty objects). Each Start press makes the page ask for the report; from the press on,
the page times get_info calls made one after another for a few seconds, and
the longest and the median round trip of each press are kept."""
import json
import os
import statistics
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SIZES = [1 << 20, 64 << 10]
PRESSES = 3
PROBE_SECONDS = 5

# From the press on: get_info, one call after another, each timed in the page.
PROBE = """
    const seconds = arguments[0];
    const times = [];
    const began = performance.now();
    document.getElementById('toggleServer').click();
    return (async () => {
        while (performance.now() - began < seconds * 1000) {
            const asked = performance.now();
            await window.tessaro.invoke('get_info');
            times.push(performance.now() - asked);
        }
        return times;
    })();"""


def measure():
    sys.path[:0] = [os.path.join(ROOT, "tests", "webdriver"), os.path.join(ROOT, "tests", "desktop")]
    from test_window import WindowTestCase

    class Health(WindowTestCase):
        @classmethod
        def prepare(cls, sandbox):
            sandbox.env["FIXTURE_HEALTH_BYTES"] = os.environ["BENCH_HEALTH_BYTES"]

        def test_round_trips(self):
            presses = []
            self.wait_status(True)
            for _ in range(PRESSES):
                self.click("#toggleServer")
                self.wait_status(False)
                times = self.page.execute(PROBE, PROBE_SECONDS)
                self.wait_status(True)
                presses.append({"longest": max(times), "median": statistics.median(times), "calls": len(times)})
            print("FIGURES " + json.dumps(presses), flush=True)

    result = unittest.TextTestRunner(stream=sys.stderr, verbosity=0).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(Health))
    return 0 if result.wasSuccessful() else 1


def run(tree, size):
    env = dict(os.environ, TESSARO_INSTALL_TREE=tree, BENCH_MEASURE="1", BENCH_HEALTH_BYTES=str(size))
    out = subprocess.run([sys.executable, "-W", "ignore", os.path.abspath(__file__)], env=env,
                         stdout=subprocess.PIPE, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("FIGURES "):
            return json.loads(line[len("FIGURES "):])
    raise AssertionError("no figures from " + tree)


def main():
    if os.environ.get("BENCH_MEASURE"):
        return measure()
    for size in SIZES:
        before = run(os.environ["BENCH_BASELINE_TREE"], size)
        after = run(os.environ["TESSARO_INSTALL_TREE"], size)
        print("get_info round trip from a Start press on, /health answering %d bytes" % size)
        print("%-7s %26s   %26s" % ("press", "before: longest / median", "after: longest / median"))
        for i, (b, a) in enumerate(zip(before, after), 1):
            print("%-7d %13.1f / %6.1f ms   %13.1f / %6.1f ms" % (i, b["longest"], b["median"], a["longest"], a["median"]))
        print("longest of all: %.1f ms -> %.1f ms" % (max(p["longest"] for p in before),
                                                    max(p["longest"] for p in after)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
