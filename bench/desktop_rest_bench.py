"""What a resting Tessaro costs: memory and CPU of its own processes with the
window shown, hidden for less than the rest delay and hidden after the page
was released; the time from Open Tessaro to a page showing the status and the
log again, with the tray menu's opening notice before the click and without
it; and the time from exec to the server's spawn, cold and warm.

  bench/desktop_rest_bench.sh BEFORE_BUILD AFTER_BUILD

Each build folder is installed into a sandbox tree whose server.cjs is the
desktop tests' fixture (it reports each /health request, which the page sends
right after it has filled in the status and the log). The state runs of the
builds go one after the other, each under a display, session bus and
loopback of its own. The state runs wait the
real 60 s rest delay: release builds have no shorter one."""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DESKTOP_TESTS = os.path.join(os.path.dirname(HERE), "tests", "desktop")
from bench_common import TICK, cpu_ticks  # noqa: E402
from harness import descendants  # noqa: E402

CPU_WINDOW = 60.0
REST_DELAY = 60.0
KINDS = ("main", "WebKitWebProcess", "WebKitNetworkProcess", "other")
WARM_RUNS = 5
# From the menu opening to the click on its item: a quick user's pointing time.
POINTING = 0.3


# -- processes -------------------------------------------------------------

def kind_of(comm):
    if comm.startswith("WebKitWebProces"):
        return "WebKitWebProcess"
    if comm.startswith("WebKitNetworkPr"):
        return "WebKitNetworkProcess"
    return "other"


def own_processes(primary):
    """Tessaro's own processes by kind; the server (node) is not one of them."""
    result = {"main": [primary]}
    for pid, comm in descendants(primary):
        if comm == "node":
            continue
        result.setdefault(kind_of(comm), []).append(pid)
    return result


def rollup(pid):
    values = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("Pss", "Rss", "Private_Clean", "Private_Dirty"):
                    values[key] = int(rest.split()[0])
    except OSError:
        pass
    return values


GL_STACK = ("libLLVM", "swrast_dri", "kms_swrast", "libgallium", "libEGL", "libGLX", "libGL.", "libGLdispatch",
            "libgbm", "libepoxy", "libz3", "libdrm", "libglapi", "libsensors", "libelf")


def where_memory_goes(pid, top=14):
    """The main process's PSS by mapping (library file, [heap], [anon], ...),
    with the GL driver stack summed as one, largest first: [(name, KiB)]."""
    sums = {}
    name = None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                head = line.split(None, 5)
                if "-" in head[0] and not head[0].endswith(":"):
                    path = head[5].strip() if len(head) > 5 else "[anon]"
                    name = os.path.basename(path) if path.startswith("/") else path
                    if any(name.startswith(prefix) for prefix in GL_STACK):
                        name = "GL driver stack (Mesa, LLVM, GLX/EGL)"
                elif head[0] == "Pss:":
                    sums[name] = sums.get(name, 0) + int(head[1])
    except OSError:
        return []
    return sorted(sums.items(), key=lambda item: -item[1])[:top]


def memory(primary):
    """{kind: (PSS KiB, RSS KiB, USS KiB)} summed per kind. PSS splits each
    shared page among the processes mapping it, so it drops while another
    WebKit program runs; USS (pages of this process alone) does not."""
    out = {}
    for kind, pids in own_processes(primary).items():
        pss = rss = uss = 0
        for pid in pids:
            values = rollup(pid)
            pss += values.get("Pss", 0)
            rss += values.get("Rss", 0)
            uss += values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)
        out[kind] = (pss, rss, uss)
    return out


def mapped_files(primary):
    """The files Tessaro's own processes map (libraries, caches, fonts)."""
    files = set()
    for pids in own_processes(primary).values():
        for pid in pids:
            try:
                with open("/proc/%d/maps" % pid) as f:
                    for line in f:
                        fields = line.split(None, 5)
                        path = fields[5].strip() if len(fields) > 5 else ""
                        if path.startswith("/") and not path.startswith(("/dev/", "/memfd:")) \
                                and not path.endswith("(deleted)"):
                            files.add(path)
            except OSError:
                pass
    return sorted(files)


def read_into_page_cache(files):
    """A warm machine keeps these in its page cache between uses; a VM whose
    host reclaims idle page cache does not."""
    for path in files:
        try:
            with open(path, "rb") as f:
                while f.read(1 << 20):
                    pass
        except OSError:
            pass


def cpu_ms_per_minute(primary, seconds):
    """CPU of Tessaro's own processes over `seconds`, scaled to 60 s. A process
    that ends meanwhile counts with what it had used when last seen."""
    seen = {}

    def sample():
        for pids in own_processes(primary).values():
            for pid in pids:
                seen[pid] = cpu_ticks(pid)
    sample()
    start = dict(seen)
    began = time.monotonic()
    while time.monotonic() - began < seconds:
        time.sleep(min(1.0, seconds - (time.monotonic() - began)))
        sample()
    used = sum(seen[pid] - start.get(pid, 0) for pid in seen)
    return used * 1000.0 / TICK * (60.0 / seconds)


def threads(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


# -- sandbox -----------------------------------------------------------------

def install(build, prefix):
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    return prefix


class Sandbox:
    """A tree copied from an install tree, with the fixture server, and its own HOME."""

    def __init__(self, tree, autostart=True):
        from harness import Reports
        self.root = tempfile.mkdtemp(prefix="tessaro-rest-bench-")
        home = os.path.join(self.root, "home")
        self.env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
                        XDG_CACHE_HOME=home + "/cache", XDG_RUNTIME_DIR=self.root + "/run",
                        FIXTURE_REPORT_SOCKET=self.root + "/reports")
        for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            os.makedirs(self.env[key])
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        if not autostart:
            data = os.path.join(self.env["XDG_DATA_HOME"], "com.vormant.tessaro")
            os.makedirs(data)
            with open(os.path.join(data, "settings.json"), "w") as f:
                json.dump({"browserPath": None, "autostartServer": False}, f)
        self.tree = os.path.join(self.root, "tree")
        # The program's own files are copied, node is linked (it is large).
        shutil.copytree(tree, self.tree, symlinks=True, ignore=lambda d, names: ["node"] if d.endswith("bin") else [])
        os.symlink(os.path.realpath(os.path.join(tree, "bin", "node")), os.path.join(self.tree, "bin", "node"))
        shutil.copy2(os.path.join(DESKTOP_TESTS, "fixture_server.cjs"),
                     os.path.join(self.tree, "share", "tessaro", "resources", "server", "server.cjs"))
        self.program = os.path.join(self.tree, "bin", "tessaro")
        self.reports = Reports(self.env["FIXTURE_REPORT_SOCKET"])
        self.primary = None

    def start(self):
        self.started = time.monotonic()
        self.primary = subprocess.Popen([self.program], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        return self.primary

    def wait(self, predicate, timeout, interval=0.05):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(interval)
        return predicate()

    def health_after(self, moment):
        return [r for r in self.reports.of("health") if r["received"] >= moment]

    def stop(self):
        if self.primary and self.primary.poll() is None:
            os.killpg(self.primary.pid, signal.SIGTERM)
            try:
                self.primary.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.primary.pid, signal.SIGKILL)
                self.primary.wait(10)
        self.reports.close()
        shutil.rmtree(self.root, ignore_errors=True)


# -- one build, one display --------------------------------------------------

def spawn_time(tree, cold):
    """ms from exec of the program to its server's process existing."""
    if cold:
        subprocess.run(["sync"])
        try:
            with open("/proc/sys/vm/drop_caches", "w") as f:
                f.write("3\n")
        except OSError:
            return None
    box = Sandbox(tree)
    try:
        began = time.monotonic()
        primary = box.start()
        found = None
        while found is None and time.monotonic() - began < 30:
            if any(comm == "node" for _, comm in descendants(primary.pid)):
                found = (time.monotonic() - began) * 1000
                break
            time.sleep(0.001)
        # Let it finish starting before it is ended, so runs do not overlap.
        box.wait(lambda: box.reports.of("health"), 30)
        return found
    finally:
        box.stop()


def measure_spawn(tree):
    cold = [spawn_time(tree, True) for _ in range(2)]
    warm = [spawn_time(tree, False) for _ in range(WARM_RUNS)]
    cold = [c for c in cold if c is not None]
    return {"cold": statistics.median(cold) if cold else None, "warm": statistics.median(warm)}


def measure_states(tree):
    from harness import X11
    from sni_watcher import Watcher
    watcher = Watcher()
    x11 = X11()
    box = Sandbox(tree)
    figures = {}
    try:
        primary = box.start().pid
        item = watcher.wait_for_item(30)
        window = box.wait(lambda: x11.windows(), 30)[0]
        if not box.wait(lambda: box.reports.of("health"), 60):
            raise SystemExit("the page never asked for the health report")
        time.sleep(5)  # start-up settles
        files = mapped_files(primary)
        figures["shown"] = {"memory": memory(primary), "main_top": where_memory_goes(primary),
                            "threads": threads(primary),
                            "cpu": cpu_ms_per_minute(primary, CPU_WINDOW), "threads_after": threads(primary)}

        hidden_at = time.monotonic()
        x11.request_close(window)
        box.wait(lambda: not x11.viewable(window), 10)
        time.sleep(3)
        mem = memory(primary)
        # Up to shortly before the rest delay ends, scaled to 60 s.
        cpu = cpu_ms_per_minute(primary, REST_DELAY - 8 - (time.monotonic() - hidden_at))
        figures["hidden"] = {"memory": mem, "cpu": cpu}

        web_gone = box.wait(lambda: "WebKitWebProcess" not in own_processes(primary), REST_DELAY + 20 -
                            (time.monotonic() - hidden_at), 0.2)
        released = bool(web_gone)
        time.sleep(3)
        figures["released" if released else "hidden_late"] = {
            "memory": memory(primary), "main_top": where_memory_goes(primary),
            "cpu": cpu_ms_per_minute(primary, CPU_WINDOW)}

        def reopen(menu_first, warm):
            """ms from the click on Open Tessaro until the window is mapped and
            its page has asked for the health report, which it does right after
            showing the status and the log (a kept page: once mapped). With
            menu_first the tray host's menu-opening notice comes POINTING s
            before the click, as when a user opens the menu and picks Open.
            With warm the files the shown window's processes mapped are read
            into the page cache first."""
            if warm:
                read_into_page_cache(files)
                time.sleep(1)
            began = time.monotonic()
            if menu_first:
                watcher.open_menu(item)
                time.sleep(POINTING)
            clicked = time.monotonic()
            watcher.click(item, "Open Tessaro")
            if not box.wait(lambda: box.health_after(began) and x11.viewable(window), 30, 0.002):
                return None, None
            done = time.monotonic()
            return (done - clicked) * 1000, (box.health_after(began)[0]["received"] - began) * 1000

        def hide_until_released():
            x11.request_close(window)
            return bool(box.wait(lambda: "WebKitWebProcess" not in own_processes(primary), REST_DELAY + 20, 0.2))

        # Through the tray menu, as a user opens it, first as the rest left
        # the page cache, then warm; then, after another rest, Open alone (a
        # host that sends no notice, or a launch link), warm.
        if released:
            figures["reopen_menu_rested_ms"], figures["menu_to_page_rested_ms"] = reopen(True, False)
        else:
            clicked = time.monotonic()
            watcher.click(item, "Open Tessaro")
            box.wait(lambda: x11.viewable(window), 30, 0.002)
            figures["reopen_ms"] = (time.monotonic() - clicked) * 1000
        figures["reopen_released"] = released
        time.sleep(3)
        figures["reopened"] = {"memory": memory(primary)}
        if released and hide_until_released():
            time.sleep(3)
            figures["reopen_menu_ms"], figures["menu_to_page_ms"] = reopen(True, True)
            time.sleep(3)
        if released and hide_until_released():
            time.sleep(3)
            figures["reopen_ms"], _ = reopen(False, True)
            time.sleep(3)

        # The server stopped, the window hidden for good.
        for pid, comm in descendants(primary):
            if comm == "node":
                os.kill(pid, signal.SIGTERM)
        box.wait(lambda: not any(c == "node" for _, c in descendants(primary)), 20)
        x11.request_close(window)
        hidden_at = time.monotonic()
        box.wait(lambda: "WebKitWebProcess" not in own_processes(primary), REST_DELAY + 20, 0.2)
        time.sleep(3)
        figures["stopped_hidden"] = {"memory": memory(primary), "cpu": cpu_ms_per_minute(primary, CPU_WINDOW),
                                     "released": "WebKitWebProcess" not in own_processes(primary)}
    finally:
        box.stop()
        watcher.close()
    return figures


# -- both builds, side by side -------------------------------------------------

def isolated(*args):
    wrapper = os.path.join(DESKTOP_TESTS, "run_isolated.sh")
    return subprocess.Popen([wrapper, "/usr/bin/python3", os.path.abspath(__file__), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def mib(kib):
    return "%.1f" % (kib / 1024.0)


def print_table(names, results):
    def row(label, values):
        print("%-52s" % label + "".join("%24s" % v for v in values))

    row("", names)
    for state, title in (("shown", "window shown"), ("hidden", "hidden < 60 s"),
                         ("released", "hidden, page released"), ("hidden_late", "hidden > 60 s (not released)"),
                         ("reopened", "reopened"), ("stopped_hidden", "hidden, server stopped")):
        if not any(state in r["states"] for r in results):
            continue
        for kind in KINDS:
            values = []
            for r in results:
                mem = r["states"].get(state, {}).get("memory", {})
                values.append(" / ".join(mib(v) for v in mem[kind]) if kind in mem else "-")
            if any(v != "-" for v in values):
                row("%s: %s PSS/RSS/USS MiB" % (title, kind), values)
        totals = []
        for r in results:
            mem = r["states"].get(state, {}).get("memory")
            totals.append(" / ".join(mib(sum(v[i] for v in mem.values() if len(v) > i)) for i in range(3))
                          if mem else "-")
        row("%s: all own processes PSS/RSS/USS MiB" % title, totals)
        cpus = ["%.0f" % r["states"][state]["cpu"] if "cpu" in r["states"].get(state, {}) else "-"
                for r in results]
        if any(c != "-" for c in cpus):
            row("%s: CPU ms per 60 s" % title, cpus)
    row("threads of main, start / end of 60 s shown",
        ["%s / %s" % (r["states"]["shown"]["threads"], r["states"]["shown"]["threads_after"]) for r in results])
    def figure(r, key):
        value = r["states"].get(key)
        return "%.0f" % value if value is not None else "-"
    row("reopen after the rest as it left the page cache:", [""] * len(results))
    row("  menu opened, Open %.1f s later; from the click, ms" % POINTING,
        [figure(r, "reopen_menu_rested_ms") for r in results])
    row("  menu opened -> page loaded, ms", [figure(r, "menu_to_page_rested_ms") for r in results])
    row("reopen, warm (the libraries read into the page cache):", [""] * len(results))
    row("  menu opened, Open %.1f s later; from the click, ms" % POINTING,
        [figure(r, "reopen_menu_ms") for r in results])
    row("  menu opened -> page loaded, ms", [figure(r, "menu_to_page_ms") for r in results])
    row("  Open without the menu's notice, ms",
        [figure(r, "reopen_ms") + ("" if r["states"]["reopen_released"] else " (kept page)") for r in results])
    row("exec -> server spawned, cold, ms",
        ["%.0f" % r["spawn"]["cold"] if r["spawn"]["cold"] is not None else "-" for r in results])
    row("exec -> server spawned, warm (median of %d), ms" % WARM_RUNS, ["%.0f" % r["spawn"]["warm"] for r in results])
    for name, r in zip(names, results):
        for state in ("shown", "released", "hidden_late"):
            top = r["states"].get(state, {}).get("main_top")
            if top:
                print("\n%s, %s: main process PSS by mapping (MiB)" % (name, state))
                print("  " + ", ".join("%s %s" % (label, mib(kib)) for label, kib in top))


def measure_build(build):
    """{"spawn": ..., "states": ...} of one build folder."""
    staging = tempfile.mkdtemp(prefix="tessaro-rest-tree-")
    try:
        tree = install(build, staging)
        result = {}
        for mode in ("spawn", "states"):
            out, _ = isolated(mode, tree).communicate()
            result[mode] = json.loads(out.strip().splitlines()[-1])
        return result
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def name_of(build):
    return os.path.basename(os.path.dirname(os.path.normpath(build))) + "/" + os.path.basename(os.path.normpath(build))


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] in ("spawn", "states"):
        result = measure_spawn(args[1]) if args[0] == "spawn" else measure_states(args[1])
        print(json.dumps(result))
        return
    if len(args) == 3 and args[0] == "save":
        # One build's figures kept for a later table: save BUILD FILE.json
        with open(args[2], "w") as f:
            json.dump({"name": name_of(args[1]), **measure_build(os.path.abspath(args[1]))}, f)
        return
    if args and args[0] == "table":
        # Figures saved earlier, side by side: table FILE.json...
        results = []
        for path in args[1:]:
            with open(path) as f:
                results.append(json.load(f))
        print_table([r["name"] for r in results], results)
        return
    if not args:
        raise SystemExit("usage: desktop_rest_bench.py BUILD... | save BUILD FILE.json | table FILE.json...")
    # The builds one after the other: PSS shares each library among the
    # processes mapping it, so runs side by side would halve each other's.
    results = [measure_build(os.path.abspath(b)) for b in args]
    print_table([name_of(b) for b in args], results)


if __name__ == "__main__":
    main()
