# Sourced by the Windows scripts: one private wine prefix for the suites,
# made with HOME set to a folder of its own (the prefix links Documents and
# the other user folders to that HOME), Windows 10 (node.exe refuses to start
# on the default Windows 7), and no crash dialog (it would hang a test).
TESSARO_ROOT=${TESSARO_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export WINEPREFIX=${WINEPREFIX:-$TESSARO_ROOT/build/wine-prefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
export WINEARCH=win64

tessaro_wine_prefix() {
  if [[ -f $WINEPREFIX/.tessaro-ready ]]; then return; fi
  rm -rf "$WINEPREFIX"
  local home=$TESSARO_ROOT/build/wine-home
  mkdir -p "$home"
  # `wine reg` would run a reg.exe from the working folder: use one of ours.
  (cd "$home" && HOME=$home wineboot -i && HOME=$home wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null &&
     HOME=$home wineserver -w)
  touch "$WINEPREFIX/.tessaro-ready"
}

# A virtual display for windows and the tray, unless there is one.
tessaro_display() {
  if [[ -n ${DISPLAY:-} ]]; then return; fi
  local n
  for n in $(seq 90 140); do
    if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then break; fi
  done
  Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  TESSARO_XVFB_PID=$!
  export DISPLAY=":$n"
  for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
}

# One wineserver for the whole run (each wine start then costs ~0.1 s, not ~2 s).
# The first wine program of a wineserver starts wine's own services, which
# keep that program's output streams open for the server's life: start them
# here with no streams of ours, or a test runner would wait on them for ever.
tessaro_wineserver_start() {
  wineserver -p >/dev/null 2>&1
  trap tessaro_wine_stop EXIT
  (cd "$WINEPREFIX" && wine cmd /c exit </dev/null >/dev/null 2>&1)
  # Likewise the desktop process that windows and the tray live in. The
  # first program usually starts it already; a second one started then loses
  # the desktop and ends later, taking the tray window along if it had made
  # it meanwhile (a test then finds no tray): start one only when none runs.
  if [[ -n ${DISPLAY:-} ]] && ! tessaro_wine_desktop_running; then
    (cd "$WINEPREFIX" && wine explorer.exe /desktop </dev/null >/dev/null 2>&1 &)
    for _ in $(seq 100); do tessaro_wine_desktop_running && break; sleep 0.1; done
  fi
}

# Whether this prefix's desktop process (explorer.exe /desktop) runs.
tessaro_wine_desktop_running() {
  local pid
  for pid in $(pgrep -f 'explorer\.exe /desktop' 2>/dev/null); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then return 0; fi
  done
  return 1
}

tessaro_wine_stop() {
  wineserver -k 2>/dev/null || true
  if [[ -n ${TESSARO_XVFB_PID:-} ]]; then kill "$TESSARO_XVFB_PID" 2>/dev/null || true; fi
}
