#!/usr/bin/env bash
# Builds the command line and runs `kov demo`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target kov
exec build/tools/kov demo "$@"
