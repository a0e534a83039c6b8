#!/usr/bin/env bash
# Builds Tessaro (release preset) and starts it with the bundled rendering
# server. Without a display it starts a virtual one (Xvfb) and says so.
# Dependencies: scripts/install-deps.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target tessaro

program="$root/build/release/src/app/gtk/tessaro"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display found: starting Tessaro on a virtual display (Xvfb)."
  if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$program" "$@"
  fi
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$program" "$@"
fi
exec "$program" "$@"
