#!/usr/bin/env bash
# Usage: bench/windows_handoff_bench.sh BASELINE/tessaro.exe [CURRENT/tessaro.exe ...]
# Gives the benchmark the Windows suites' wine prefix, a display, one
# wineserver and a loopback of its own (see scripts/test-windows.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/wine-env.sh"
tessaro_wine_prefix
tessaro_display
trap tessaro_wine_stop EXIT
args=$(printf ' %q' "$@")
run="source $(printf %q "$here/../scripts/wine-env.sh") && tessaro_wineserver_start && python3 $(printf %q "$here/windows_handoff_bench.py")$args"
if command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  unshare -n bash -c "ip link set lo up && $run"
else
  bash -c "$run"
fi
