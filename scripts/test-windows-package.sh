#!/usr/bin/env bash
# Builds the Windows installer (restoring the WebView2 SDK from NuGet on the
# first configure), the install tree and its zip, then runs the installer
# suite under wine: silent install, the installed program without a WebView2
# Runtime, a launch link, Quit, silent uninstall. The outputs land in
# build/windows-tests/packages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
cmake --preset windows-tests
cmake --build --preset windows-tests -j 2 --target packages tessaro_window_texts

# A fresh prefix of the suite's own, made with HOME set to a folder of its own
# (the prefix links Documents and the other user folders to that HOME), on
# Windows 10 (node.exe refuses Windows 7) and without the crash dialog.
export WINEPREFIX=$root/build/wine-prefix-package
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
export WINEARCH=win64
rm -rf "$WINEPREFIX" "$root/build/wine-home-package"
mkdir -p "$root/build/wine-home-package"
(cd "$root/build/wine-home-package" && HOME=$PWD wineboot -i &&
  HOME=$PWD wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null && HOME=$PWD wineserver -w)

xvfb_pid=
cleanup() { if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT
if [[ -z ${DISPLAY:-} ]]; then
  for n in $(seq 150 199); do
    if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then break; fi
  done
  Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$n"
  for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
fi

# The installed program's server listens on Tessaro's fixed port: the suite
# gets a loopback of its own, and wine's sockets (made by the wineserver) are
# on it when the wineserver starts inside.
suite='wineserver -p; rc=0; ctest --test-dir build/windows-tests -L package --output-on-failure || rc=$?; wineserver -k; exit $rc'
if command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  unshare -n bash -c "ip link set lo up && $suite"
else
  bash -c "$suite"
fi
