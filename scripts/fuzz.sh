#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for FUZZ_SECONDS (60 by
# default) on a scratch copy of its committed corpus, so the corpus in the
# tree is never rewritten. Fails on the first crash, broken invariant,
# sanitizer report, leak, slow input or memory blow-up; the input that did it
# is kept in build/fuzz/artifacts/.
#
#   bash scripts/fuzz.sh                      # all targets, 60 s each
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh fuzz_settings
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-$(nproc)}"
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(fuzz_settings fuzz_launch_actions fuzz_line_assembler fuzz_log_entry fuzz_command_surface fuzz_json_depth)
fi

# The newest clang of a short list that apt knows (Debian 12 has 16, Debian 13
# has 17 to 19), with its libFuzzer and sanitizer runtimes.
sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
apt_candidate() { apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ { print $2 }'; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
pick_clang() {
  local n candidate
  for n in 19 18 17 16; do
    candidate=$(apt_candidate "clang-$n")
    if [[ -n $candidate && $candidate != "(none)" ]]; then echo "$n"; return 0; fi
  done
  return 1
}
if ! clang=$(pick_clang); then
  "${sudo_cmd[@]}" apt-get update -q
  clang=$(pick_clang) || { echo "apt knows none of clang-19, -18, -17, -16" >&2; exit 1; }
fi
if ! installed "clang-$clang" || ! installed "libclang-rt-$clang-dev"; then
  echo "Installing: clang-$clang libclang-rt-$clang-dev"
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -q \
    "clang-$clang" "libclang-rt-$clang-dev"
fi
compilers=(-DCMAKE_C_COMPILER="clang-$clang" -DCMAKE_CXX_COMPILER="clang++-$clang")
# A build folder configured with another clang is configured afresh.
fresh=()
if [[ -f build/fuzz/CMakeCache.txt ]] &&
    ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-$clang\$" build/fuzz/CMakeCache.txt; then
  fresh=(--fresh)
fi
echo "Fuzzing with clang-$clang"
cmake --preset fuzz "${fresh[@]}" "${compilers[@]}"
cmake --build --preset fuzz -j "$jobs" --target "${targets[@]}"

artifacts="$PWD/build/fuzz/artifacts"
mkdir -p "$artifacts"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Sanitizer reports end the run (and so fail it); leaks are reported at exit.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

for target in "${targets[@]}"; do
  corpus="$scratch/$target"
  mkdir -p "$corpus"
  cp -r "fuzz/corpus/$target/." "$corpus/"
  dict_args=()
  dict="fuzz/${target#fuzz_}.dict"
  [[ -f "$dict" ]] && dict_args=("-dict=$dict")
  echo "== $target: ${seconds}s"
  # -timeout: one input taking over 10 s is a hang; -rss_limit_mb: a blow-up.
  if ! "build/fuzz/fuzz/$target" "${dict_args[@]}" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
      "$corpus" >"$scratch/$target.log" 2>&1; then
    tail -n 60 "$scratch/$target.log"
    echo "FAIL: $target (input kept in $artifacts)" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$scratch/$target.log" || true
done
echo "All fuzz targets ran clean."
