#!/bin/sh
# Usage: bench/flood_cost_bench.sh INSTALL_TREE... (say, the tree of the
# commit before a change and this one's; a ci-preset build's install)
# Gives the benchmark a display, a session bus and, where allowed, a loopback
# of its own (Tessaro's server listens on the fixed port).
here=$(cd "$(dirname "$0")" && pwd)
export PYTHONDONTWRITEBYTECODE=1
# pm2 comes from npm into the benchmark's own folder, before the private
# loopback below cuts the registry off.
if [ ! -f "$here/pm2/node_modules/pm2/bin/pm2" ]; then
  npm ci --no-audit --no-fund --prefix "$here/pm2" >/dev/null || exit 1
fi
exec "$here/../tests/desktop/run_isolated.sh" /usr/bin/python3 -W ignore "$here/flood_cost_bench.py" "$@"
