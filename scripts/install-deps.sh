#!/usr/bin/env bash
# Installs what a fresh Debian 12 or 13 machine lacks to build, run and test
# Tessaro. Safe to run again: it only installs packages that are missing. The
# fuzz toolchain is scripts/fuzz.sh's own (it picks the newest clang apt has).
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libglib2.0-dev
  # desktop program
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libfontconfig-dev
  # runtime of the bundled server and the page tests
  chromium
  # running and testing the real program headless
  # (iproute2: the tests' private loopback, `ip link set lo up`)
  xvfb xauth dbus dbus-x11 iproute2 python3-gi gir1.2-glib-2.0 gir1.2-atspi-2.0 at-spi2-core xclip xdotool x11-utils
  desktop-file-utils webkit2gtk-driver xdg-utils
  # desktops without a tray: the tray host watch reads X11 itself; a real
  # window manager for minimising, gdbus and gapplication for the bus
  libx11-dev openbox libglib2.0-bin
  # a headless Wayland compositor for the Wayland group
  weston
  # the Debian package: its dependencies, checks and tests (tests/package/run.sh)
  dpkg-dev file lintian appstream
)

missing=()
# Node.js may come from elsewhere than Debian (with npm inside); only add
# Debian's when there is none at all.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi
