#!/usr/bin/env bash
# Configures and builds everything into build/ (programs in build/bin).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DWISTMOOR_BUILD_APP=ON -DWISTMOOR_BUILD_TESTS=ON -DWISTMOOR_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)"
