#!/usr/bin/env bash
# Runs every test (labels unit, sim, e2e) of the build in build/ci, building first if needed.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/ci/build.ninja ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build build/ci -j "$(nproc)"
cd build/ci
ctest --output-on-failure -j "$(nproc)" --timeout 600
