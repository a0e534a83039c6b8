#!/usr/bin/env bash
# Builds Tessaro and runs every test: the C++ core and desktop suites (CTest)
# and the JavaScript suites of the page and the bundled server.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
npm ci --no-audit --no-fund

cmake --preset ci
cmake --build --preset ci -j "$(nproc)"
ctest --preset ci -j 2
