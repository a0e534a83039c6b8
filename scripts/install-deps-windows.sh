#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to cross-build the Windows
# program and run its tests under wine. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build git googletest nlohmann-json3-dev
  # cross compiler (the posix threading model) and resource tools
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 icoutils
  # the installer
  nsis
  # running the programs and tests
  wine wine64 xvfb xauth xdotool x11-utils python3 iproute2 procps
)
if ! command -v npm >/dev/null; then packages+=(nodejs npm); fi

missing=()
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
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The WebView2 SDK is restored with the .NET SDK's NuGet client; Debian has no
# package of it, and these machines come with it.
if ! command -v dotnet >/dev/null; then
  echo "dotnet (the .NET SDK) is missing: the Windows build restores the WebView2 SDK with it" >&2
  exit 1
fi
