"""What the benchmarks that drive the desktop program share: the desktop
tests' harness on the path, a sandboxed Tessaro started up to its first
health poll, and a process's CPU time read from /proc."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(ROOT, "tests", "desktop"), os.path.join(ROOT, "tests", "webdriver")]
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    """User plus system clock ticks of `pid` so far, its ended threads
    included; 0 once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return 0


def cpu_seconds(pid):
    """The same in seconds."""
    return cpu_ticks(pid) / TICK


class Sandbox(harness.ShellTestCase):
    """The desktop tests' sandbox, used outside a test run."""

    def runTest(self):
        pass


def start_tessaro(tree, env=None):
    """A Tessaro from `tree` in a fresh sandbox, its tray item shown and its
    page polling the server: (sandbox, watcher, item, window). `env` is added
    to the program's environment. The caller cleans up (doCleanups)."""
    harness.INSTALL_TREE = tree
    sandbox = Sandbox()
    sandbox.setUp()
    try:
        sandbox.env.update(env or {})
        watcher = sandbox.start_watcher()
        sandbox.launch()
        item = watcher.wait_for_item()
        window = sandbox.window()
        if not wait_for(lambda: sandbox.reports.of("health"), 60):
            raise AssertionError("the page never polled the server")
    except BaseException:
        sandbox.doCleanups()
        raise
    return sandbox, watcher, item, window


def tree_labels(trees):
    """A short name for each install tree: its last two path parts, or, for
    trees of the same build layout in different worktrees, the path from
    where they part."""
    short = [os.path.basename(os.path.dirname(t)) + "/" + os.path.basename(t) for t in trees]
    if len(set(short)) == len(trees):
        return short
    common = os.path.commonpath(trees)
    return [os.path.relpath(t, common) for t in trees]
