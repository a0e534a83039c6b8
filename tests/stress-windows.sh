#!/usr/bin/env bash
# Runs the Windows core suites' tests that a loaded machine has broken
# before (the flood, the short-lived logging threads of stops and restarts,
# a restart racing a killed child's late exit, the kill racing a start) many
# times each under wine while the machine is loaded, and prints pass/fail
# counts and the slowest run of each. Not part of CI's time budget; .ci/run
# runs it for 10 runs of each without added load.
#
#   tests/stress-windows.sh [RUNS]        default 100 runs of each test
#
# Environment: TESSARO_STRESS_BUILD (default build/windows-tests, after a
# windows-tests build), TESSARO_STRESS_WORKERS (runs side by side, each with
# its own wine prefix and private network; default 4), TESSARO_STRESS_LOAD
# (stress-ng CPU workers added for the whole run, 0 for none; default 4),
# TESSARO_STRESS_TESTS (a space-separated list of program:test in place of
# the default list), TESSARO_STRESS_RUN_LIMIT (seconds after which a run
# counts as hung and is stopped; default 900, far beyond the tests' own
# bounds).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${TESSARO_STRESS_BUILD:-build/windows-tests}
work=$root/build/stress

# One worker: its own wineserver on its own prefix, inside the private
# network namespace it was started in; runs the lines of its list in order
# and appends "test result seconds" for each.
if [[ ${1:-} == --worker ]]; then
  list=$2 results=$3
  ip link set lo up
  source scripts/wine-env.sh
  tessaro_wineserver_start
  # A run still going when the worker is stopped goes with it (timeout puts
  # it in a process group of its own).
  trap 'exit 143' TERM INT
  trap 'if [[ -n ${run_pid:-} ]]; then kill -- "-$run_pid" 2>/dev/null; fi; tessaro_wine_stop' EXIT
  while read -r program test; do
    log=$work/logs/$(basename "$WINEPREFIX")-$test-$(date +%s%N).log
    start=$(date +%s%N)
    rc=0
    timeout -k 10 "${TESSARO_STRESS_RUN_LIMIT:-900}" wine "$build/tests/core/$program.exe" --gtest_filter="$test" >"$log" 2>&1 </dev/null &
    run_pid=$!
    wait "$run_pid" || rc=$?
    run_pid=
    seconds=$(( ($(date +%s%N) - start) / 1000000 ))
    result=pass
    if ((rc == 124 || rc == 137)); then result=hang
    elif ((rc != 0)) || ! grep -q '^\[  PASSED  \] 1 test' "$log"; then result=fail
    fi
    [[ $result == pass ]] && rm -f "$log"
    echo "$test $result $seconds" >>"$results"
  done <"$list"
  exit 0
fi

runs=${1:-100}
workers=${TESSARO_STRESS_WORKERS:-4}
load=${TESSARO_STRESS_LOAD:-4}
tests=(${TESSARO_STRESS_TESTS:-
  tessaro_core_process_tests:SupervisorTest.AFloodKeepsEveryLineInOrderAndTheNewestThousand
  tessaro_concurrency_tests:Concurrency.ShortLivedLoggingThreadsLeaveTheHeapAndEveryLineIntact
  tessaro_concurrency_tests:Concurrency.ALateExitOfAKilledChildNeverTouchesTheNewOne
  tessaro_concurrency_tests:Concurrency.AKillRacingAStartNeverLeavesAChildUntracked
})
for t in "${tests[@]}"; do
  [[ -f $build/tests/core/${t%%:*}.exe ]] || { echo "no $build/tests/core/${t%%:*}.exe: build the windows-tests preset first" >&2; exit 1; }
done

source scripts/wine-env.sh
tessaro_wine_prefix
rm -rf "$work"
mkdir -p "$work/logs"

pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  if [[ -n ${load_pid:-} ]]; then kill "$load_pid" 2>/dev/null || true; fi
  if [[ -n ${probe_display_pid:-} ]]; then kill "$probe_display_pid" 2>/dev/null || true; fi
}
trap stop_all EXIT

# What the runtime does at a thread's end, with this build's compiler.
if [[ -f $build/tests/core/tessaro_thread_end_probe.exe ]]; then
  echo "== this toolchain's runtime (tessaro_thread_end_probe): 10 thread ends, then 20000 rounds of a two-thread std::latch"
  (export WINEPREFIX=$work/prefix-probe; cp -a "$root/build/wine-prefix" "$WINEPREFIX"
   wine "$build/tests/core/tessaro_thread_end_probe.exe" 10 </dev/null
   wine "$build/tests/core/tessaro_thread_end_probe.exe" latch 20000 </dev/null
   wineserver -k 2>/dev/null || true) | sed 's/^/  /'
fi

# The runs, dealt out so that every worker runs every test in turn.
for ((w = 0; w < workers; w++)); do : >"$work/list-$w"; done
for ((r = 0; r < runs; r++)); do
  for ((k = 0; k < ${#tests[@]}; k++)); do
    t=${tests[k]}
    echo "${t%%:*} ${t#*:}" >>"$work/list-$(((r + k) % workers))"
  done
done

if ((load > 0)); then
  if ! command -v stress-ng >/dev/null; then
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q stress-ng
  fi
  stress-ng --cpu "$load" --timeout 6h --quiet &
  load_pid=$!
fi
added=$( ((load > 0)) && echo "stress-ng --cpu $load" || echo "no added load")
echo "== $runs runs of each of ${#tests[@]} tests, $workers side by side, $added, load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
began=$(date +%s)
for ((w = 0; w < workers; w++)); do
  cp -a "$root/build/wine-prefix" "$work/prefix-$w"
  # Each worker's wine and fixture servers on a loopback of their own.
  WINEPREFIX=$work/prefix-$w DISPLAY= setsid unshare -n bash "$0" --worker "$work/list-$w" "$work/results" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done
pids=()
echo "== done in $(( $(date +%s) - began )) s, load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

status=0
for t in "${tests[@]}"; do
  name=${t#*:}
  awk -v name="$name" '$1 == name {
      n++; if ($2 == "pass") p++; else if ($2 == "hang") h++; else f++
      if ($3 > slowest) slowest = $3
    } END {
      printf "%-70s %3d runs: %3d passed, %3d failed, %3d hung; slowest %.1f s\n", name, n, p, f, h, slowest / 1000
      exit (n == p) ? 0 : 1
    }' "$work/results" || status=1
done
((status == 0)) || echo "logs of the runs that did not pass: $work/logs"
exit $status
