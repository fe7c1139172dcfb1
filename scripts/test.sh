#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, then runs every test
# inside a private session (D-Bus session bus, unlocked keyring, and for the
# tray tests a virtual display) that is torn down afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
scripts/build.sh
# WistmoorAuth once more with the sanitizers, for the test that quits it
# while a network task runs.
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWISTMOOR_SANITIZE=ON \
  -DWISTMOOR_BUILD_TESTS=OFF -DWISTMOOR_BUILD_BENCH=OFF >/dev/null
cmake --build build/asan -j "$(nproc)" --target WistmoorAuth
export WISTMOOR_ASAN_BIN_DIR="$PWD/build/asan/bin"
devstack/install.sh  # the dev stack's npm packages, from its lockfile
scripts/session.sh --desktop -- ctest --test-dir build --output-on-failure "$@"
