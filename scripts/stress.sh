#!/usr/bin/env bash
# Runs the race harness for a while, or replays one seed.
#
#   scripts/stress.sh [--minutes N | --seconds N] [--seed S] [--scenario origin|replica|both]
#                     [--faults all|none|kind,kind...] [--layout random|aligned|single]
#                     [--track random|all|none] [--build plain|address|thread]
#
# Builds the chosen configuration (plain: build/, address: build-asan/,
# thread: build-tsan/), then runs the scenarios one after the other, each for
# the given time with a fresh seed per round unless --seed is given (then
# once). Each round prints its seed first; a failing round prints the seed,
# the layout, the check that failed and the last operations of every thread,
# and the script stops with the command that replays it. At the end: rounds,
# op counts, faults injected, reads checked and bytes compared.
#
# Fault kinds: stop invalidate enospc real_enospc quota nothread run_race
# signal unload.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=""
seconds=""
seed=""
scenario="both"
faults="all"
layout="random"
track="random"
build="plain"
round_seconds=60
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --scenario) scenario=$2; shift 2 ;;
    --faults) faults=$2; shift 2 ;;
    --layout) layout=$2; shift 2 ;;
    --track) track=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --round-seconds) round_seconds=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "stress.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

case "$build" in
  plain) dir=build; sanitize="" ;;
  address) dir=build-asan; sanitize=address ;;
  thread) dir=build-tsan; sanitize=thread ;;
  *) echo "stress.sh: --build is plain, address or thread" >&2; exit 2 ;;
esac
case "$scenario" in
  origin|replica) scenarios=$scenario ;;
  both) scenarios="origin replica" ;;
  *) echo "stress.sh: --scenario is origin, replica or both" >&2; exit 2 ;;
esac

jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOV_SANITIZE="$sanitize" -DKOV_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$jobs" --target stress_tests >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:halt_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
export KOV_STRESS_FAULTS="$faults" KOV_STRESS_LAYOUT="$layout" KOV_STRESS_TRACK="$track"

if [ -n "$minutes" ]; then
  total=$(( minutes * 60 ))
elif [ -n "$seconds" ]; then
  total=$seconds
else
  total=$round_seconds
fi

declare -A sum
keys="cycles sessions threads writes replica_writes reads errors bytes fetches records incrementals"
for k in $keys; do sum[$k]=0; done
faults_seen=""
rounds=0
log=$(mktemp /tmp/kov_stress_log.XXXXXX)
trap 'rm -f "$log"' EXIT
end=$(( $(date +%s) + total ))

# One round of one scenario; adds its counts to the sums.
run_round() {
  local sc=$1 s=$2 secs=$3
  echo "== stress: scenario $sc seed $s for ${secs}s ($build build)"
  local rc=0
  KOV_STRESS_SCENARIO=$sc KOV_STRESS_SEED=$s KOV_STRESS_SECONDS=$secs \
    "$dir/tests/stress_tests" --gtest_brief=1 >"$log" 2>&1 || rc=$?
  grep -E '^stress' "$log" || true
  rounds=$((rounds + 1))
  local l
  l=$(grep -E '^stress: seed .*: [0-9]+ cycles' "$log" | tail -1 || true)
  if [ -n "$l" ]; then
    set -- $(echo "$l" | sed -E 's/.*: ([0-9]+) cycles, ([0-9]+) sessions, ([0-9]+) threads.*/\1 \2 \3/')
    sum[cycles]=$(( ${sum[cycles]} + $1 )); sum[sessions]=$(( ${sum[sessions]} + $2 )); sum[threads]=$(( ${sum[threads]} + $3 ))
  fi
  l=$(grep -E '^stress:   origin writes' "$log" | tail -1 || true)
  if [ -n "$l" ]; then
    set -- $(echo "$l" | sed -E 's/.*writes ([0-9]+) \(.*replica writes ([0-9]+).*/\1 \2/')
    sum[writes]=$(( ${sum[writes]} + $1 )); sum[replica_writes]=$(( ${sum[replica_writes]} + $2 ))
  fi
  l=$(grep -E '^stress:   reads checked' "$log" | tail -1 || true)
  if [ -n "$l" ]; then
    set -- $(echo "$l" | sed -E 's/.*checked ([0-9]+), read errors ([0-9]+), bytes compared ([0-9]+).*/\1 \2 \3/')
    sum[reads]=$(( ${sum[reads]} + $1 )); sum[errors]=$(( ${sum[errors]} + $2 )); sum[bytes]=$(( ${sum[bytes]} + $3 ))
  fi
  l=$(grep -E '^stress:   fetches' "$log" | tail -1 || true)
  if [ -n "$l" ]; then
    set -- $(echo "$l" | sed -E 's/.*fetches ([0-9]+), records ([0-9]+), incrementals checked ([0-9]+).*/\1 \2 \3/')
    sum[fetches]=$(( ${sum[fetches]} + $1 )); sum[records]=$(( ${sum[records]} + $2 )); sum[incrementals]=$(( ${sum[incrementals]} + $3 ))
  fi
  l=$(grep -E '^stress:   faults injected' "$log" | tail -1 | sed 's/.*injected://' || true)
  faults_seen="$faults_seen$l"
  if [ $rc -ne 0 ]; then
    local keep="${TMPDIR:-/tmp}/kov_stress_${sc}_${s}.log"
    cp "$log" "$keep"
    grep -vE '^stress' "$log" | tail -60
    echo "== stress: whole output of the round (sanitizer report included): $keep"
    echo "== stress: FAILED: scenario $sc seed $s (exit $rc)"
    echo "== replay: scripts/stress.sh --build $build --scenario $sc --seed $s --seconds $secs --faults $faults --layout $layout --track $track"
    summary
    exit 1
  fi
}

summary() {
  echo "== stress summary: $rounds rounds ($build build, faults $faults, layout $layout, track $track)"
  echo "   cycles ${sum[cycles]}, sessions ${sum[sessions]}, threads lent ${sum[threads]}"
  echo "   origin writes ${sum[writes]}, replica writes ${sum[replica_writes]}"
  echo "   reads checked ${sum[reads]}, read errors ${sum[errors]}, bytes compared ${sum[bytes]}"
  echo "   fetches ${sum[fetches]}, records ${sum[records]}, incrementals checked ${sum[incrementals]}"
  # Fault counts per kind, summed over the rounds.
  echo "   faults injected:$(echo "$faults_seen" | tr ' ' '\n' | grep '=' | sed -E 's/\(.*//' |
    awk -F= '{n[$1]+=$2; any=1} END {for (k in n) printf " %s=%d", k, n[k]; if (!any) printf " none"}')"
}

if [ -n "$seed" ]; then
  n=0
  for sc in $scenarios; do n=$((n + 1)); done
  per=$(( total / n )); [ "$per" -lt 5 ] && per=5
  for sc in $scenarios; do run_round "$sc" "$seed" "$per"; done
else
  while [ "$(date +%s)" -lt "$end" ]; do
    for sc in $scenarios; do
      left=$(( end - $(date +%s) ))
      [ "$left" -le 0 ] && break
      secs=$(( left < round_seconds ? left : round_seconds )); [ "$secs" -lt 5 ] && secs=5
      run_round "$sc" "$(od -An -N8 -tu8 /dev/urandom | tr -d ' ')" "$secs"
    done
  done
fi
summary
