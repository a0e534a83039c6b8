#!/bin/sh
# Usage: bench/cold_start_bench.sh INSTALL_TREE... (as root: it drops the
# page cache; say, the tree of the commit before a change and this one's)
# Gives the benchmark a display, a session bus and, where allowed, a loopback
# of its own (the server listens on the fixed port).
here=$(cd "$(dirname "$0")" && pwd)
export PYTHONDONTWRITEBYTECODE=1
exec "$here/../tests/desktop/run_isolated.sh" /usr/bin/python3 -W ignore "$here/cold_start_bench.py" "$@"
