#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz/ and runs
# each for SECONDS (default 60), one after the other, starting from the seed
# corpus in fuzz/corpus/<target>/ plus what earlier runs found (kept in
# build-fuzz/corpus/). Prints the executions each target reached; stops at
# the first finding, whose input libFuzzer saves in build-fuzz/findings/.
#
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

scripts/deps.sh

clang=$(command -v clang++-14 || command -v clang++ || true)
[[ -n "$clang" ]] || { echo "fuzz: clang++ not found (scripts/deps.sh installs clang-14)" >&2; exit 1; }
CXX="$clang" cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWISTMOOR_FUZZ=ON \
  -DWISTMOOR_BUILD_APP=ON -DWISTMOOR_BUILD_TESTS=OFF -DWISTMOOR_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_all

mkdir -p build-fuzz/findings
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  log=build-fuzz/$name.log
  # -close_fd_mask=2: the code under test logs to standard error; libFuzzer
  # keeps its own report.
  if ! "build-fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=2 \
      -artifact_prefix="build-fuzz/findings/$name-" "$corpus" "$seeds" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz: $name found a failing input (build-fuzz/findings/)" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  printf '%-16s %12s executions in %s s\n' "$name" "$runs" "$seconds"
done
