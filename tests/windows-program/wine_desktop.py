"""What the wine suites of the real program share: the wine user's folders,
xdotool, waiting on a condition, and Quit from wine's tray window."""
import os
import subprocess
import time


def wine_user_folder(*parts):
    users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
    user = os.environ.get("USER") or "root"
    if not os.path.isdir(os.path.join(users, user)):
        user = [u for u in os.listdir(users) if u != "Public"][0]
    return os.path.realpath(os.path.join(users, user, *parts))


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.split()


def wait_for(predicate, limit, what):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %s s" % (what, limit))
        time.sleep(0.1)


def quit_from_tray():
    """Right click on the icon in wine's own tray window, then Quit."""
    # Wine's tray window goes when its last icon does and comes back with the
    # next one: one left by an earlier Tessaro may be gone for a moment.
    tray = []

    def tray_there():
        tray[:] = xdotool("search", "--name", "^Wine System Tray$")
        return bool(tray)

    wait_for(tray_there, 30, "the tray icon's window")
    before = set(xdotool("search", "--onlyvisible", "--name", ""))
    xdotool("mousemove", "--window", tray[0], "10", "10", "click", "3")
    menus = []

    def menu_open():
        menus[:] = [w for w in xdotool("search", "--onlyvisible", "--name", "") if w not in before]
        return bool(menus)

    wait_for(menu_open, 20, "the tray menu")
    # The menu takes the keyboard while it is open: Up from no selection
    # wraps to the last item, Quit. (A click could land on the icon's
    # tooltip, which opens at the same time.)
    xdotool("key", "Up", "Return")
