"""Second-start hand-off time and idle memory of the desktop program.

Run through desktop_shell_bench.sh (display, session bus, private loopback):
  bench/desktop_shell_bench.sh build/release/src/app/gtk/tessaro [BASELINE]
Starts a primary from the given program in a throw-away HOME, waits until it
is idle, then times 20 second starts (spawn until exit, each handing over to
the primary) and reads the resident memory of Tessaro and its web process.
Given a second program (say, a build of the commit before a change), measures
it the same way first, then runs both primaries at once, each on a session
bus of its own, and times their second starts in turns, so that both meet the
same load on a shared machine; it prints those medians side by side."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = 20


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    with open("/proc/%s/cmdline" % entry, "rb") as f:
                        found.append((int(entry), f.read().split(b"\0")[0].decode()))
            except (OSError, IndexError, ValueError):
                pass
    return found


def time_second_starts(program, env):
    times = []
    for _ in range(RUNS):
        began = time.perf_counter()
        rc = subprocess.run([program, "tessaro://show"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
        times.append((time.perf_counter() - began) * 1000)
        if rc != 0:
            raise SystemExit("a second start ended with %d" % rc)
    return times


def measure(program):
    """Prints the figures of one program; returns its two medians."""
    medians = {}
    root = tempfile.mkdtemp(prefix="tessaro-bench-")
    env = dict(os.environ, HOME=root, XDG_DATA_HOME=root + "/data", XDG_CONFIG_HOME=root + "/config",
               XDG_CACHE_HOME=root + "/cache", XDG_RUNTIME_DIR=root + "/run")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    primary = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        time.sleep(6)  # page loaded, server started, caches warm
        times = time_second_starts(program, env)
        medians["D-Bus"] = statistics.median(times)
        print("second-start hand-off over D-Bus, %d runs: median %.1f ms, min %.1f ms, max %.1f ms"
              % (RUNS, statistics.median(times), min(times), max(times)))
        time.sleep(3)
        print("idle RSS: tessaro %d KiB" % rss_kib(primary.pid))
        for pid, name in children(primary.pid):
            print("idle RSS: %s %d KiB" % (os.path.basename(name), rss_kib(pid)))
    finally:
        os.killpg(primary.pid, 15)
        primary.wait(20)
        shutil.rmtree(root, ignore_errors=True)

    # Without a session bus the per-user lock and socket carry the hand-off.
    root = tempfile.mkdtemp(prefix="tessaro-bench-")
    env.update(HOME=root, XDG_RUNTIME_DIR=root + "/run", XDG_DATA_HOME=root + "/data",
               XDG_CONFIG_HOME=root + "/config", DBUS_SESSION_BUS_ADDRESS="unix:path=" + root + "/no-bus")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    primary = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        time.sleep(6)
        times = time_second_starts(program, env)
        medians["no session bus"] = statistics.median(times)
        print("second-start hand-off without a session bus, %d runs: median %.1f ms, min %.1f ms, max %.1f ms"
              % (RUNS, statistics.median(times), min(times), max(times)))
    finally:
        os.killpg(primary.pid, 15)
        primary.wait(20)
        shutil.rmtree(root, ignore_errors=True)
    return medians


def interleaved(programs, channel):
    """Medians of second starts to each program's primary, taken in turns.
    Each primary has its own HOME and, over D-Bus, its own session bus."""
    roots, envs, primaries, buses = [], [], [], []
    try:
        for program in programs:
            root = tempfile.mkdtemp(prefix="tessaro-bench-")
            roots.append(root)
            env = dict(os.environ, HOME=root, XDG_DATA_HOME=root + "/data", XDG_CONFIG_HOME=root + "/config",
                       XDG_CACHE_HOME=root + "/cache", XDG_RUNTIME_DIR=root + "/run")
            os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
            if channel == "D-Bus":
                bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                buses.append(bus)
                env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
            else:
                env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + root + "/no-bus"
            envs.append(env)
            primaries.append(subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL, start_new_session=True))
        time.sleep(8)  # both pages loaded, caches warm
        samples = [[] for _ in programs]
        for _ in range(RUNS * 2):
            for i, program in enumerate(programs):
                began = time.perf_counter()
                rc = subprocess.run([program, "tessaro://show"], env=envs[i], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL).returncode
                samples[i].append((time.perf_counter() - began) * 1000)
                if rc != 0:
                    raise SystemExit("a second start ended with %d" % rc)
        return [statistics.median(s) for s in samples]
    finally:
        for primary in primaries:
            os.killpg(primary.pid, 15)
            primary.wait(20)
        for bus in buses:
            bus.terminate()
            bus.wait(10)
        for root in roots:
            shutil.rmtree(root, ignore_errors=True)


def main():
    program = os.path.abspath(sys.argv[1])
    baseline = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else None
    if baseline is None:
        measure(program)
        return
    print("baseline: %s" % baseline)
    before = measure(baseline)
    print("this build: %s" % program)
    after = measure(program)
    for channel in before:
        print("hand-off median, %s, one after the other: baseline %.1f ms, this build %.1f ms, ratio %.2f"
              % (channel, before[channel], after[channel], after[channel] / before[channel]))
    for channel in before:
        base, this = interleaved([baseline, program], channel)
        print("hand-off median, %s, in turns, %d runs each: baseline %.1f ms, this build %.1f ms, ratio %.2f"
              % (channel, RUNS * 2, base, this, this / base))


if __name__ == "__main__":
    main()
