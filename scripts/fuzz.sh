#!/usr/bin/env bash
# Builds the control-device fuzzer with clang (build-fuzz) and runs it.
#
#   scripts/fuzz.sh [--minutes N | --seconds N] [--jobs J] [--replay FILE...]
#
# Fuzzing starts from the seed corpus in tests/fuzz/corpus and keeps what it
# finds new in build-fuzz/corpus (the seeds stay as they are). Crashes, leaks
# and hangs are written to build-fuzz/artifacts; replay one with --replay
# (KOV_FUZZ_TRACE=1 prints each command and its result, KOV_KLOG_ECHO=1 the
# kernel log). --replay also runs every input under tests/fuzz/corpus when
# given no file: the regression run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
jobs=1
replay=0
files=()
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) seconds=$(($2 * 60)); shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --replay) replay=1; shift; while [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; do files+=("$1"); shift; done ;;
    *) echo "usage: $0 [--minutes N | --seconds N] [--jobs J] [--replay FILE...]" >&2; exit 2 ;;
  esac
done

cc=${KOV_FUZZ_CC:-clang-16}
cxx=${KOV_FUZZ_CXX:-clang++-16}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx not found (apt-get install clang-16 libclang-rt-16-dev, or scripts/setup.sh)" >&2
  exit 1
fi
CC=$cc CXX=$cxx cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOV_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"${KOV_FUZZ_BUILD_JOBS:-4}"

bin=build-fuzz/tests/fuzz/control_fuzz
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:halt_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if [ "$replay" -eq 1 ]; then
  if [ ${#files[@]} -eq 0 ]; then
    files=(tests/fuzz/corpus/*)
  fi
  exec "$bin" -runs=1 -timeout=60 "${files[@]}"
fi

mkdir -p build-fuzz/corpus build-fuzz/artifacts
# -timeout: one input takes milliseconds; past 60 s it hangs the driver.
# Leak detection is the target's own (the host's live-object counters after
# every input); LeakSanitizer's per-input check would charge the host's
# long-lived state to the first input that made it.
args=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -detect_leaks=0 -max_len=2048
      -artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1)
if [ "$jobs" -gt 1 ]; then
  args+=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1)
fi
"$bin" "${args[@]}" build-fuzz/corpus tests/fuzz/corpus
