"""From exec to the server's first answer on /health, for Tessaro builds and
for node started alone with the same server script, cold (the page cache
dropped first: needs root) and warm, ROUNDS rounds each, alternating:
  bench/cold_start_bench.sh INSTALL_TREE...
For Tessaro it also prints exec -> server spawned (the part that is
Tessaro's own; the rest is node starting the server). Medians, with the
smallest and largest."""
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from bench_common import ROOT, Sandbox, tree_labels
import harness
from harness import descendants

ROUNDS = int(os.environ.get("ROUNDS", "10"))
PORT = 3847
FIXTURE = os.path.join(ROOT, "tests", "desktop", "fixture_server.cjs")


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def answered():
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/health" % PORT, timeout=1) as response:
            response.read()
            return True
    except OSError:
        return False


def until_answer(began, limit=60):
    """Seconds from `began` to the first answer on /health, polled every 2 ms."""
    deadline = began + limit
    while time.monotonic() < deadline:
        if answered():
            return time.monotonic() - began
        time.sleep(0.002)
    raise AssertionError("the server never answered")


def node_alone(cold):
    with tempfile.TemporaryDirectory():
        env = dict(os.environ, KVX_PORT=str(PORT))
        env.pop("FIXTURE_REPORT_SOCKET", None)
        node = os.path.realpath(os.path.join(harness.INSTALL_TREE, "bin", "node"))
        if cold:
            drop_caches()
        began = time.monotonic()
        server = subprocess.Popen([node, FIXTURE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return {"health": until_answer(began)}
        finally:
            server.kill()
            server.wait()


def tessaro(tree, cold):
    harness.INSTALL_TREE = tree
    sandbox = Sandbox()
    sandbox.setUp()
    try:
        watcher = sandbox.start_watcher()
        if cold:
            drop_caches()
        began = time.monotonic()
        with open(os.path.join(sandbox.root, "primary.stderr"), "w") as stderr:
            sandbox.stderr_path = stderr.name
            sandbox.primary = subprocess.Popen([sandbox.program], env=sandbox.env, cwd=sandbox.root,
                                               stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=True)
        spawned = None
        while time.monotonic() - began < 60:
            if spawned is None and descendants(sandbox.primary.pid):
                if any(comm == "node" for _, comm in descendants(sandbox.primary.pid)):
                    spawned = time.monotonic() - began
            if answered():
                break
            time.sleep(0.002)
        health = time.monotonic() - began
        if spawned is None:
            spawned = health
        item = watcher.wait_for_item()
        watcher.click(item, "Quit")
        sandbox.wait_exit(30)
        return {"spawn": spawned, "health": health}
    finally:
        sandbox.doCleanups()


def figure(values):
    return "%6.0f (%4.0f-%4.0f)" % (statistics.median(values) * 1000, min(values) * 1000, max(values) * 1000)


def main():
    trees = [os.path.abspath(t) for t in sys.argv[1:]]
    if not trees:
        sys.exit("usage: cold_start_bench.py INSTALL_TREE...")
    harness.INSTALL_TREE = trees[0]
    results = {}
    for cold in (True, False):
        for _ in range(ROUNDS):
            results.setdefault(("node alone", cold), []).append(node_alone(cold))
            for tree in trees:
                results.setdefault((tree, cold), []).append(tessaro(tree, cold))
    print("\nexec -> first answer on /health, ms: median (smallest-largest) of %d; %d cores, load %s" % (
        ROUNDS, os.cpu_count(), " ".join("%.1f" % v for v in os.getloadavg())))
    print("%-44s %-5s %-20s %-20s %s" % ("", "", "exec -> spawned", "exec -> /health", "ratio to node alone"))
    for cold in (True, False):
        alone = statistics.median(r["health"] for r in results[("node alone", cold)])
        print("%-44s %-5s %-20s %-20s %s" % ("node alone", "cold" if cold else "warm", "",
                                             figure([r["health"] for r in results[("node alone", cold)]]), ""))
        for tree, label in zip(trees, tree_labels(trees)):
            runs = results[(tree, cold)]
            health = statistics.median(r["health"] for r in runs)
            print("%-44s %-5s %-20s %-20s %.2f" % (
                "Tessaro " + label,
                "cold" if cold else "warm", figure([r["spawn"] for r in runs]), figure([r["health"] for r in runs]),
                health / alone))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
