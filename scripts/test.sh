#!/usr/bin/env bash
# Builds everything and runs the whole test suite. JOBS=N sets the parallel
# build and test jobs (default: all cores). The build's output goes to
# build/build.log, shown only when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
bash scripts/setup.sh
mkdir -p build
echo "test: building in build/ with $jobs jobs (output: build/build.log)"
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build -j"$jobs"; } >build/build.log 2>&1; then
  tail -n 60 build/build.log >&2
  echo "test: the build failed; the end of build/build.log is above" >&2
  exit 1
fi
ctest --test-dir build --output-on-failure -j"$jobs"
