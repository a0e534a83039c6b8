#!/usr/bin/env bash
# Builds the .deb, checks it (lintian, desktop-file-validate, appstreamcli),
# installs it with apt-get as a user would, runs the installed program's smoke
# tests, then purges it and checks that nothing of it is left. Changes the
# machine: run it as root on a throwaway one (CI), not in the everyday flow.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
apt_get() { DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "$@"; }

if dpkg-query -W -f='${Status}' tessaro 2>/dev/null | grep -q "ok installed"; then
  echo "tessaro is installed already: purge it first" >&2
  exit 1
fi

cmake --preset deb
cmake --build --preset deb -j "$(nproc)"
rm -f build/deb/tessaro_*.deb
cpack --preset deb
deb=$(ls build/deb/tessaro_*.deb)
echo "Package: $deb ($(stat -c %s "$deb") bytes)"
dpkg-deb --field "$deb" Depends

# lintian says "E:" for errors; warnings are listed for the record.
lintian --pedantic "$deb" | tee build/deb/lintian.txt
if grep -q '^E: ' build/deb/lintian.txt; then echo "lintian found errors" >&2; exit 1; fi
appstreamcli validate --no-net packaging/com.vormant.tessaro.metainfo.xml
desktop-file-validate build/deb/packaging/com.vormant.tessaro.desktop

apt_get install -y -q "./$deb"
dpkg-query -L tessaro | sort > build/deb/installed-paths.txt
if ldd /usr/libexec/tessaro/tessaro /usr/libexec/tessaro/libtessaro-shell.so | grep 'not found'; then
  echo "a library the package needs is missing" >&2
  exit 1
fi

# An installed program must not reach back into the tree it was built from.
if grep -rlF "$root" /usr/libexec/tessaro /usr/share/tessaro /usr/share/applications/com.vormant.tessaro.desktop; then
  echo "installed files name the build machine's tree $root" >&2
  exit 1
fi

kept_home=$(mktemp -d)/home
trap 'rm -rf "$(dirname "$kept_home")"' EXIT
cd tests/package
status=0
TESSARO_PROGRAM=/usr/bin/tessaro TESSARO_KEEP_HOME=$kept_home PYTHONDONTWRITEBYTECODE=1 \
  ../desktop/run_isolated.sh /usr/bin/python3 -W ignore -m unittest -v test_installed || status=$?
cd "$root"

apt_get purge -y -q tessaro
left=0
while read -r path; do
  # Folders shared with other packages (/usr/share/icons/hicolor/...) stay.
  if [[ -e $path || -L $path ]] && ! [[ -d $path && ! -L $path ]]; then echo "left behind: $path"; left=1; fi
done < build/deb/installed-paths.txt
for dir in /usr/libexec/tessaro /usr/share/tessaro /usr/share/doc/tessaro; do
  if [[ -e $dir ]]; then echo "left behind: $dir"; left=1; fi
done
((left == 0)) || exit 1
echo "Purged: none of the package's $(wc -l < build/deb/installed-paths.txt) paths is left but shared folders."

((status == 0)) || exit "$status"
cd tests/package
TESSARO_KEEP_HOME=$kept_home PYTHONDONTWRITEBYTECODE=1 \
  ../desktop/run_isolated.sh /usr/bin/python3 -W ignore -m unittest -v test_removed
