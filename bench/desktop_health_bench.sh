#!/bin/sh
# Usage: bench/desktop_health_bench.sh BASELINE_TREE [install tree of a ci-preset build]
# Both trees need a build that can be driven (TESSARO_WEBDRIVER). Gives the
# benchmark a display, a session bus and, where allowed, a loopback of its own
# (the fixture server listens on the fixed port).
here=$(cd "$(dirname "$0")" && pwd)
[ -n "$1" ] || { echo "usage: $0 BASELINE_TREE [TREE]" >&2; exit 2; }
BENCH_BASELINE_TREE=$(cd "$1" && pwd)
TESSARO_INSTALL_TREE=$(cd "${2:-$here/../build/ci/tests/desktop/install-tree}" && pwd)
export BENCH_BASELINE_TREE TESSARO_INSTALL_TREE PYTHONDONTWRITEBYTECODE=1
exec "$here/../tests/desktop/run_isolated.sh" /usr/bin/python3 -W ignore "$here/desktop_health_bench.py"
