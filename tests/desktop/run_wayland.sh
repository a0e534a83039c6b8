#!/bin/sh
# Runs one group of desktop tests under a headless Wayland compositor (weston)
# with a session bus of its own and, where the system allows it, a loopback
# of its own. There is no X display: GTK must take Wayland.
if command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null && [ -z "$TESSARO_IN_NAMESPACE" ]; then
  TESSARO_IN_NAMESPACE=1 exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
if [ -z "$TESSARO_IN_BUS" ]; then
  TESSARO_IN_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
runtime=$(mktemp -d /tmp/tessaro-wayland.XXXXXX)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
# --debug lets weston-screenshooter take the screen.
weston --backend=headless-backend.so --socket=wl-tessaro --width=1280 --height=900 --use-pixman --debug \
  --idle-time=0 >"$runtime/weston.log" 2>&1 &
weston=$!
i=0
while [ ! -S "$runtime/wl-tessaro" ] && [ $i -lt 300 ] && kill -0 $weston 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
if [ ! -S "$runtime/wl-tessaro" ]; then
  cat "$runtime/weston.log" >&2
  echo "weston did not start" >&2
  exit 1
fi
unset DISPLAY
# By its full path: each test gives the program a runtime folder of its own.
export WAYLAND_DISPLAY="$runtime/wl-tessaro" GDK_BACKEND=wayland
"$@"
status=$?
kill $weston
wait $weston 2>/dev/null
rm -rf "$runtime"
exit $status
