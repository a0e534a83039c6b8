#!/bin/sh
# Runs one group of desktop tests on a display and session bus of its own
# and, where the system allows it, on a loopback of its own: the fixture
# server must listen on Tessaro's fixed port, which another run may hold.
# -noreset: by default the X server resets whenever its last client leaves,
# and refuses connections meanwhile, so a Tessaro started right after the one
# before it ended could find no display.
if command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" dbus-run-session -- "$@"' sh "$@"
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" dbus-run-session -- "$@"
