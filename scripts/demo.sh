#!/usr/bin/env bash
# Builds the command line and runs `kov demo`. JOBS=N sets the parallel build
# jobs (default: all cores). The build's output goes to build/build.log,
# shown only when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
bash scripts/setup.sh
mkdir -p build
echo "demo: building kov in build/ with $jobs jobs (output: build/build.log)"
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build -j"$jobs" --target kov; } >build/build.log 2>&1; then
  tail -n 60 build/build.log >&2
  echo "demo: the build failed; the end of build/build.log is above" >&2
  exit 1
fi
exec build/tools/kov demo "$@"
