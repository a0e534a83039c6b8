#!/usr/bin/env bash
# Cross-builds the Windows program and its tests with mingw-w64 and runs the
# core suites, the Windows-layer tests, the real tessaro.exe and the
# installer under wine. The install tree lands in build/windows/install; the
# installer, the zip and their tree in build/windows-tests/packages.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps-windows.sh
source scripts/wine-env.sh

# One build for the program and the tests (the `windows` preset is the same
# build without the tests); its install tree is the program's.
cmake --preset windows-tests
cmake --build --preset windows-tests -j 2
cmake --install build/windows-tests --prefix build/windows/install
# The installer, its zip and tree (makensis takes minutes: made once, here),
# which the installer suite installs.
cmake --build --preset windows-tests -j 2 --target packages

tessaro_wine_prefix
tessaro_display
trap tessaro_wine_stop EXIT
# wine's sockets are made by the wineserver, so it runs on the tests' private
# loopback with them: fixture servers hold Tessaro's fixed port there.
run_wine_suites='source scripts/wine-env.sh && tessaro_wineserver_start && ctest --preset windows-tests -j 2'
if command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  unshare -n bash -c "ip link set lo up && $run_wine_suites"
else
  bash -c "$run_wine_suites"
fi
