#!/bin/sh
# Usage: bench/memory_cycles_bench.sh INSTALL_TREE... (say, the tree of the
# commit before a change and this one's; a ci-preset build's install)
# Gives the benchmark a display, a session bus and, where allowed, a loopback
# of its own (Tessaro's server listens on the fixed port).
here=$(cd "$(dirname "$0")" && pwd)
export PYTHONDONTWRITEBYTECODE=1
exec "$here/../tests/desktop/run_isolated.sh" /usr/bin/python3 -W ignore "$here/memory_cycles_bench.py" "$@"
