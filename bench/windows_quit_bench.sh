#!/usr/bin/env bash
# Usage: bench/windows_quit_bench.sh TESSARO_EXE [TESSARO_EXE...]   (e.g. a
# tessaro.exe of the commit before a change, then this tree's
# build/windows-tests/src/app/windows/tessaro.exe)
# Quit's time under wine, window shown and hidden, with and without a server,
# side by side. Uses the wine prefix of scripts/test-windows.sh (made if
# missing), a display of its own unless DISPLAY is set, and a loopback of its
# own where allowed (the fixture server takes Tessaro's fixed port).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
args=()
for exe in "$@"; do args+=("$(realpath "$exe")"); done
cd "$here/.."
source scripts/wine-env.sh
tessaro_wine_prefix
tessaro_display
trap tessaro_wine_stop EXIT
run='source scripts/wine-env.sh && tessaro_wineserver_start && /usr/bin/python3 bench/windows_quit_bench.py "$@"'
if command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  unshare -n bash -c "ip link set lo up && $run" bash "${args[@]}"
else
  bash -c "$run" bash "${args[@]}"
fi
