#!/usr/bin/env bash
# Configures and builds everything into build/ (programs in build/bin).
#
#   scripts/build.sh              build/
#   scripts/build.sh --sanitize   build-sanitize/: AddressSanitizer and
#                                 UndefinedBehaviorSanitizer, no benchmarks
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
options=(-DWISTMOOR_BUILD_BENCH=ON)
if [[ "${1:-}" == "--sanitize" ]]; then
  dir=build-sanitize
  options=(-DWISTMOOR_SANITIZE=ON -DWISTMOOR_BUILD_BENCH=OFF)
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DWISTMOOR_BUILD_APP=ON -DWISTMOOR_BUILD_TESTS=ON "${options[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
