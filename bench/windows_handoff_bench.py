"""Second-start hand-off time of the Windows program under wine, for one or
more builds side by side (the first is the baseline).

Run through windows_handoff_bench.sh (wine prefix, display, wineserver,
private loopback):
  bench/windows_handoff_bench.sh OLD/tessaro.exe NEW/tessaro.exe
For each build, in ROUNDS turns: starts a primary (autostart off) in an
install tree of its own, waits for its window, then times RUNS second starts, each from spawn to
exit, handing over an address whose action does nothing (so the figure is
the hand-off, not what it asks for). A whole wine process start is included:
compare the builds with each other, not with a real Windows."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "windows-program"))
from wine_desktop import wait_for, wine_user_folder, xdotool  # noqa: E402

RUNS = 20
ROUNDS = 3  # the builds take turns, so a busy spell of the machine hits them alike
DATA_DIR = os.path.join(wine_user_folder(os.path.join("AppData", "Roaming")), "com.vormant.tessaro")


def time_build(exe):
    root = tempfile.mkdtemp(prefix="tessaro-handoff-bench-")
    tree = os.path.join(root, "Tessaro")
    os.makedirs(tree)
    shutil.copy2(exe, os.path.join(tree, "tessaro.exe"))
    os.makedirs(DATA_DIR, exist_ok=True)
    with open(os.path.join(DATA_DIR, "settings.json"), "w") as f:
        json.dump({"autostartServer": False}, f)
    program = os.path.join(tree, "tessaro.exe")
    primary = subprocess.Popen(["wine", program], cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: xdotool("search", "--name", "^Tessaro \u2014 Server$"), 120, "the window")
        time.sleep(2)  # set-up done, caches warm
        times = []
        for _ in range(RUNS):
            began = time.perf_counter()
            rc = subprocess.run(["wine", program, "tessaro://bench"], cwd=root, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode
            times.append((time.perf_counter() - began) * 1000)
            if rc != 0:
                raise SystemExit("a second start of %s ended with %d" % (exe, rc))
        return times
    finally:
        primary.kill()
        primary.wait(30)
        # The wine process of tessaro.exe outlives its wine launcher.
        needles = (tree.lower(), ("Z:" + tree.replace("/", "\\")).lower())
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace").lower()
                if any(needle in cmdline for needle in needles):
                    os.kill(int(pid), 9)
            except (OSError, ValueError):
                pass
        shutil.rmtree(root, ignore_errors=True)


def main():
    builds = [os.path.abspath(p) for p in sys.argv[1:]]
    if not builds:
        raise SystemExit("usage: windows_handoff_bench.py BASELINE.exe [CURRENT.exe ...]")
    times = {exe: [] for exe in builds}
    for _ in range(ROUNDS):
        for exe in builds:
            times[exe] += time_build(exe)
    print("second start until exit under wine, %d runs each in %d turns (median / min / max, ms)" % (RUNS * ROUNDS, ROUNDS))
    for exe in builds:
        print("  %-60s %7.1f %7.1f %7.1f" % (exe, statistics.median(times[exe]), min(times[exe]), max(times[exe])))


if __name__ == "__main__":
    main()
