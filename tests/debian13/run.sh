#!/usr/bin/env bash
# The README's commands on a fresh Debian 13 (trixie) machine: makes a minimal
# root with debootstrap from this machine's own apt mirror, carries into it
# what this machine needs to reach its package registries (apt sources and
# settings, certificate authorities, npm's settings) and nothing it has
# cached, runs scripts/test.sh there from a clean clone of this commit and
# the sanitizer builds with their suites as CI runs them here, then installs
# the .deb built here (on Debian 12) and runs the installed-package test;
# scripts/run.sh must show the window there too. Everything it mounted is
# unmounted on the way out, failed or not. The tests run in a private network
# namespace with only a loopback; only the installs reach the network.
#
#   tests/debian13/run.sh [DEB]
#
# DEB defaults to build/deb/tessaro_*.deb, built with the deb preset when
# there is none. TESSARO_SUITE=bookworm does the same on a fresh Debian 12. TESSARO_ROOT_DIR: where the root is made (a new folder under
# /var/tmp by default); it is removed at the end unless TESSARO_KEEP_ROOT=1.
# Changes the machine's mounts: run it as root on a throwaway machine (CI).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"

suite=${TESSARO_SUITE:-trixie}
deb=${1:-}
root=${TESSARO_ROOT_DIR:-}
mounted=()
phase_start=$SECONDS
phase_times=()

phase() {
  local now=$SECONDS
  if [[ -n ${phase_name:-} ]]; then phase_times+=("$(printf '%-44s %4d s' "$phase_name" $((now - phase_start)))"); fi
  phase_name=$1
  phase_start=$now
  [[ -n $1 ]] && echo "== $1"
  return 0
}

report_times() {
  ((${#phase_times[@]})) || return 0
  echo "Times:"
  printf '  %s\n' "${phase_times[@]}"
}

cleanup() {
  local status=$?
  set +e
  if [[ -n $root && -d $root ]]; then
    # Whatever the tests left running inside the root (a session bus, a
    # display) keeps its mounts busy: end those processes, found by their root.
    local pid pids=()
    for pid in /proc/[0-9]*; do
      [[ $(readlink "$pid/root" 2>/dev/null) == "$root" ]] && pids+=("${pid#/proc/}")
    done
    if ((${#pids[@]})); then
      kill -KILL "${pids[@]}" 2>/dev/null
      # Bounded: one the machine's init never reaps stays a zombie.
      for pid in "${pids[@]}"; do
        for _ in $(seq 100); do [[ -e /proc/$pid ]] || break; sleep 0.1; done
      done
    fi
  fi
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" || umount -l "${mounted[i]}" || echo "could not unmount ${mounted[i]}" >&2
  done
  [[ -n $root ]] && rm -f "$root.debootstrap.log"
  if [[ -n $root && -d $root && ${TESSARO_KEEP_ROOT:-0} != 1 ]]; then
    if grep -qF " $root" /proc/self/mounts; then
      echo "something is still mounted under $root: it is left in place" >&2
    else
      rm -rf --one-file-system "$root"
    fi
  fi
  phase ""
  report_times
  exit "$status"
}
trap cleanup EXIT

if [[ $(id -u) -ne 0 ]]; then echo "run as root: it makes a root file system and mounts into it" >&2; exit 1; fi
# The script's own tool, which a fresh machine lacks.
if ! command -v debootstrap >/dev/null; then
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap
fi

# The mirror this machine installs its own release from, and its codename.
host_codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' 2>/dev/null |
  awk -v s="$host_codename" '$2 == s { print $1; exit }')
if [[ -z $mirror ]]; then echo "found no apt source for this machine's release ($host_codename)" >&2; exit 1; fi

if [[ -z $deb ]]; then
  deb=$(ls build/deb/tessaro_*.deb 2>/dev/null | head -n 1 || true)
  if [[ -z $deb ]]; then
    phase "the .deb on this machine ($host_codename)"
    cmake --preset deb
    cmake --build --preset deb -j "$(nproc)"
    cpack --preset deb
    deb=$(ls build/deb/tessaro_*.deb | head -n 1)
  fi
fi
deb=$(realpath "$deb")
echo "Package: $deb"

[[ -z $root ]] && root=$(mktemp -d "/var/tmp/tessaro-$suite.XXXXXX")
root=$(realpath "$root")
# The root's / as on any machine: mktemp's 0700 would keep every other user
# (apt's sandbox, the tests' other account) out of the whole tree.
chmod 0755 "$root"

phase "debootstrap $suite (minbase) from $mirror"
debootstrap --variant=minbase --include=ca-certificates,git "$suite" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -n 40 "$root.debootstrap.log" >&2; exit 1; }
rm -f "$root.debootstrap.log"

phase "carry over the registries' settings"
# apt: this machine's sources, its release's suites renamed to the root's.
rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
for source in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f $source ]] || continue
  target=$root/etc/apt/${source#/etc/apt/}
  sed -E "s/\\b$host_codename(-updates|-security|-backports)?\\b/$suite\\1/g" "$source" >"$target"
  # Keys named by Signed-By that the root does not have.
  for key in $(sed -nE 's/.*[Ss]igned-[Bb]y[:=] *([^] ]+).*/\1/p' "$source"); do
    [[ -f $key && ! -e $root$key ]] && install -D -m 0644 "$key" "$root$key"
  done
done
# apt settings for reaching the archive (proxies, certificates, validity
# checks); none of the root's own files is replaced, and settings a package
# brings (its index targets, say) stay with the package.
reaching='Acquire::[A-Za-z:-]*(Proxy|Check-Valid-Until|Check-Date|CaInfo|CaPath|Verify-Peer|Verify-Host|SslCert|SslKey)'
[[ -f /etc/apt/apt.conf ]] && cp /etc/apt/apt.conf "$root/etc/apt/apt.conf"
for conf in /etc/apt/apt.conf.d/*; do
  [[ -f $conf && ! -e $root/etc/apt/apt.conf.d/${conf##*/} ]] || continue
  if grep -qiE "$reaching" "$conf"; then cp "$conf" "$root/etc/apt/apt.conf.d/"; fi
done
# Certificate authorities added on this machine (a proxy's, say).
if [[ -d /usr/local/share/ca-certificates ]]; then
  cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
fi
# npm: the global and the user settings, where npm is here; Debian's npm in
# the root reads /etc/npmrc and ~/.npmrc.
if command -v npm >/dev/null; then
  global_npmrc=$(npm config get globalconfig 2>/dev/null || true)
  user_npmrc=$(npm config get userconfig 2>/dev/null || true)
  [[ -f $global_npmrc ]] && cp "$global_npmrc" "$root/etc/npmrc"
  [[ -f $user_npmrc ]] && cp "$user_npmrc" "$root/root/.npmrc"
fi
# Environment that reaches the registries: proxies, CA bundles, npm settings.
carried_env=()
while IFS= read -r name; do
  carried_env+=("$name=${!name}")
done < <(compgen -e | grep -E '^(npm_config_.*|NODE_EXTRA_CA_CERTS|SSL_CERT_FILE|SSL_CERT_DIR|CURL_CA_BUNDLE|REQUESTS_CA_BUNDLE|[Hh][Tt][Tt][Pp][Ss]?_[Pp][Rr][Oo][Xx][Yy]|[Nn][Oo]_[Pp][Rr][Oo][Xx][Yy]|[Aa][Ll][Ll]_[Pp][Rr][Oo][Xx][Yy])$' || true)
# Services that packages would start inside the root stay down.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"

mount_into() {
  local target=$root$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}
mount_into /proc -t proc proc
mount_into /sys --bind /sys
mount_into /dev --bind /dev
mount_into /dev/pts --bind /dev/pts
mount_into /dev/shm -t tmpfs -o mode=1777,nosuid,nodev tmpfs
mount_into /run -t tmpfs -o mode=0755,nosuid,nodev tmpfs
mount_into /tmp -t tmpfs -o mode=1777,nosuid,nodev tmpfs

in_root() {
  env -i HOME=/root LANG=C.UTF-8 TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    "${carried_env[@]}" chroot "$root" "$@"
}
# The same, in a network namespace of its own with only a loopback.
in_root_offline() {
  unshare -n env -i HOME=/root LANG=C.UTF-8 TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    "${carried_env[@]}" npm_config_offline=true chroot "$root" sh -c 'ip link set lo up && exec "$@"' sh "$@"
}
in_root update-ca-certificates >/dev/null

phase "clean clone of $(git rev-parse --short HEAD)"
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "note: this tree has uncommitted changes; the root tests the commit only" >&2
fi
git clone -q --no-hardlinks "$repo" "$root/work/tessaro"
git -C "$root/work/tessaro" checkout -q --detach "$(git rev-parse HEAD)"
cp "$deb" "$root/work/${deb##*/}"

# What needs the registries first, with this machine's network: the
# dependencies and the page tests' npm packages (into the root's own npm
# cache, which scripts/test.sh's `npm ci` then installs from offline).
phase "scripts/install-deps.sh and npm ci (network)"
in_root bash -c 'cd /work/tessaro && bash scripts/install-deps.sh && npm ci --no-audit --no-fund'

phase "scripts/test.sh (private loopback)"
in_root_offline bash -c 'cd /work/tessaro && bash scripts/test.sh'

phase "asan and tsan builds and suites"
in_root_offline bash -c 'cd /work/tessaro &&
  cmake --preset asan >/dev/null &&
  cmake --build --preset asan -j "$(nproc)" --target tessaro_core_unit_tests tessaro_core_process_tests tessaro_concurrency_tests tessaro_fault_tests &&
  ctest --preset asan -L core -j 2 &&
  cmake --preset tsan >/dev/null &&
  cmake --build --preset tsan -j "$(nproc)" --target tessaro_concurrency_tests &&
  ctest --preset tsan -j 1'

phase "scripts/run.sh shows the window (private loopback)"
# Built here with every core; run.sh's own build then finds nothing to do.
in_root_offline bash -c 'cd /work/tessaro && cmake --preset release >/dev/null &&
  cmake --build --preset release -j "$(nproc)" --target tessaro >/dev/null'
in_root_offline bash -c '
  cd /work/tessaro
  export HOME=$(mktemp -d)
  # Xvfb names its display once it takes connections.
  coproc XVFB { exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null; }
  xvfb=$XVFB_PID
  read -r -t 60 number <&"${XVFB[0]}" || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=:$number
  setsid dbus-run-session -- bash scripts/run.sh >"$HOME/run.log" 2>&1 & run=$!
  status=0
  if ! timeout 180 xdotool search --sync --name "^Tessaro — Server\$" >/dev/null; then
    echo "scripts/run.sh showed no window:" >&2; cat "$HOME/run.log" >&2; status=1
  fi
  kill -TERM -- -"$run" 2>/dev/null; wait "$run" 2>/dev/null
  kill "$xvfb"; wait "$xvfb" 2>/dev/null
  exit "$status"'

phase "install the .deb built on $host_codename"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/work/${deb##*/}"
in_root dpkg-deb --field "/work/${deb##*/}" Depends Recommends
if in_root ldd /usr/libexec/tessaro/tessaro /usr/libexec/tessaro/libtessaro-shell.so | grep 'not found'; then
  echo "a library the package needs is missing on $suite" >&2
  exit 1
fi

phase "installed-package test (private loopback)"
in_root_offline bash -c 'cd /work/tessaro/tests/package && TESSARO_PROGRAM=/usr/bin/tessaro PYTHONDONTWRITEBYTECODE=1 \
  ../desktop/run_isolated.sh /usr/bin/python3 -W ignore -m unittest -v test_installed'
in_root /usr/bin/tessaro --version

phase "purge"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tessaro
phase ""
echo "$suite: scripts/test.sh, the sanitizers, scripts/run.sh and the package built on $host_codename passed."
