"""How long Quit takes on Windows (under wine), side by side for each
tessaro.exe given (say, one of the commit before a change, then this tree's).

Run through windows_quit_bench.sh (wine prefix, display, wineserver, a
loopback of its own for the fixture server on Tessaro's fixed port):
  bench/windows_quit_bench.sh OLD/tessaro.exe build/windows-tests/src/app/windows/tessaro.exe

For each program, with the window shown and hidden, without a server and
with one running (the fixture server, which exits as soon as it is asked to
stop), it chooses Quit in the tray menu and times, from the key press that
chooses it: the window gone from the screen, the tray icon gone, and the
process ended. Each figure is the median of RUNS quits.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
NODE_EXE = os.environ.get("TESSARO_NODE_EXE") or os.path.join(SOURCE, "build", "windows-tests", "src", "app",
                                                                "windows", "node.exe")
# The wine suite's helpers; the suite reads these when it is loaded.
os.environ.setdefault("TESSARO_EXE", "")
os.environ.setdefault("TESSARO_NODE_EXE", NODE_EXE)
os.environ.setdefault("TESSARO_SOURCE_DIR", SOURCE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "windows-program"))
from test_program import Reports, processes_under  # noqa: E402
from wine_desktop import quit_from_tray, wait_for, wine_user_folder, xdotool  # noqa: E402

RUNS = 3
TITLE = "^Tessaro \u2014 Server$"
WINDOW_TEXTS = os.environ.get("TESSARO_WINDOW_TEXTS") or os.path.join(
    SOURCE, "build", "windows-tests", "tests", "windows-package", "tessaro_window_texts.exe")


def lay_out(exe, root):
    tree = os.path.join(root, "Tessaro install")
    os.makedirs(tree)
    shutil.copy2(exe, os.path.join(tree, "tessaro.exe"))
    os.link(os.path.realpath(NODE_EXE), os.path.join(tree, "node.exe"))
    shutil.copytree(os.path.join(SOURCE, "resources"), os.path.join(tree, "resources"))
    shutil.copy2(os.path.join(SOURCE, "tests", "windows-program", "fixture_server.cjs"),
                 os.path.join(tree, "resources", "server", "server.cjs"))
    return tree


def tray_icon_shown():
    return bool(xdotool("search", "--onlyvisible", "--name", "^Wine System Tray$"))


def one_quit(tree, root, shown, server, reports, env):
    data_dir = env["TESSARO_BENCH_DATA_DIR"]
    os.makedirs(data_dir, exist_ok=True)
    with open(os.path.join(data_dir, "settings.json"), "w") as f:
        f.write('{"autostartServer": %s}' % ("true" if server else "false"))
    program = subprocess.Popen(["wine", os.path.join(tree, "tessaro.exe")], env=env, cwd=root,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: xdotool("search", "--onlyvisible", "--name", TITLE), 120, "the window")
        wait_for(tray_icon_shown, 60, "the tray icon")
        if server:
            reports.next("start")
        if not shown:
            # Closed as by its close button: hidden to the tray.
            subprocess.run(["wine", WINDOW_TEXTS, "--close"], cwd=root, env=env, check=True)
            wait_for(lambda: not xdotool("search", "--onlyvisible", "--name", TITLE), 30, "the window hidden")
        time.sleep(1)  # settled
        quit_from_tray()
        began = time.monotonic()
        window_gone = icon_gone = None
        while program.poll() is None:
            now = time.monotonic() - began
            if window_gone is None and not xdotool("search", "--onlyvisible", "--name", TITLE):
                window_gone = now
            if icon_gone is None and not tray_icon_shown():
                icon_gone = now
            if now > 60:
                raise AssertionError("Tessaro did not end within 60 s of Quit")
            time.sleep(0.01)
        ended = time.monotonic() - began
        if program.returncode != 0:
            raise AssertionError("Quit ended Tessaro with %d" % program.returncode)
        if window_gone is None:
            window_gone = ended
        if icon_gone is None:
            icon_gone = ended
        return window_gone, icon_gone, ended
    finally:
        if program.poll() is None:
            program.kill()
            program.wait(30)
        wait_for(lambda: not processes_under(tree), 30, "no process of the install tree left")


def measure(exe, env):
    root = tempfile.mkdtemp(prefix="tessaro-quit-bench-")
    reports = Reports()
    try:
        tree = lay_out(exe, root)
        run_env = dict(env, FIXTURE_REPORT_PORT=str(reports.port))
        results = {}
        for server in (False, True):
            for shown in (True, False):
                runs = [one_quit(tree, root, shown, server, reports, run_env) for _ in range(RUNS)]
                results[(server, shown)] = [statistics.median(r[i] for r in runs) for i in range(3)]
        return results
    finally:
        reports.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    exes = [os.path.abspath(a) for a in sys.argv[1:]]
    if not exes:
        raise SystemExit("usage: windows_quit_bench.py TESSARO_EXE...")
    env = dict(os.environ,
               TESSARO_BENCH_DATA_DIR=os.path.join(wine_user_folder("AppData", "Roaming"), "com.vormant.tessaro"))
    results = [measure(exe, env) for exe in exes]
    names = [os.path.relpath(e) for e in exes]
    print("Quit from the tray under wine, seconds from the key press (median of %d):" % RUNS)
    print("%-44s %s" % ("", "  ".join("%28s" % n[-28:] for n in names)))
    for server in (False, True):
        for shown in (True, False):
            for i, what in enumerate(("window gone", "tray icon gone", "process ended")):
                label = "%s, window %s: %s" % ("server running" if server else "no server",
                                              "shown" if shown else "hidden", what)
                print("%-44s %s" % (label, "  ".join("%28.2f" % r[(server, shown)][i] for r in results)))


if __name__ == "__main__":
    main()
