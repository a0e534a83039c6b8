#!/bin/sh
# Usage: bench/desktop_shell_bench.sh [path/to/tessaro] [path/to/baseline/tessaro]
# Gives the benchmark a display, a session bus and, where allowed, a loopback
# of its own so the bundled server's fixed port is free.
here=$(dirname "$0")
program=${1:-$here/../build/release/src/app/gtk/tessaro}
baseline=${2:-}
if command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" dbus-run-session -- /usr/bin/python3 "$0" "$1" "$2" 2>/dev/null' "$here/desktop_shell_bench.py" "$program" "$baseline"
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" dbus-run-session -- /usr/bin/python3 "$here/desktop_shell_bench.py" "$program" "$baseline"
