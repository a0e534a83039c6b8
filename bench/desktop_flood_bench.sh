#!/bin/sh
# Usage: bench/desktop_flood_bench.sh [install tree of a ci-preset build]
# Gives the benchmark a display, a session bus and, where allowed, a loopback
# of its own (the fixture server listens on the fixed port).
here=$(cd "$(dirname "$0")" && pwd)
TESSARO_INSTALL_TREE=$(cd "${1:-$here/../build/ci/tests/desktop/install-tree}" && pwd)
export TESSARO_INSTALL_TREE PYTHONDONTWRITEBYTECODE=1
exec "$here/../tests/desktop/run_isolated.sh" /usr/bin/python3 -W ignore "$here/desktop_flood_bench.py"
