#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz/ and runs
# them one after the other, starting from the seed corpus in
# fuzz/corpus/<target>/ plus what earlier runs found (kept in
# build-fuzz/corpus/). Each runs for SECONDS (default 60), or with --runs
# until it has executed N inputs; given both, whichever comes first ends it.
# Naming targets runs only those, so a long run can be split over several
# cores by starting the script once per group. Prints the executions each
# target reached; stops at the first finding, whose input libFuzzer saves in
# build-fuzz/findings/.
#
#   scripts/fuzz.sh [SECONDS] [--runs N] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/fuzz.sh [SECONDS] [--runs N] [TARGET...]" >&2; exit 2; }
seconds=""
runs=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) [[ "${2:-}" =~ ^[0-9]+$ ]] || usage; runs=$2; shift 2 ;;
    [0-9]*) [[ "$1" =~ ^[0-9]+$ ]] || usage; seconds=$1; shift ;;
    -*) usage ;;
    *) break ;;
  esac
done
[[ -n "$seconds" || -n "$runs" ]] || seconds=60
limit=()
[[ -n "$seconds" ]] && limit+=(-max_total_time="$seconds")
[[ -n "$runs" ]] && limit+=(-runs="$runs")
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi
for name in "${targets[@]}"; do
  [[ -d fuzz/corpus/$name ]] || { echo "fuzz: no target '$name' (see fuzz/corpus/)" >&2; exit 2; }
done

scripts/deps.sh fuzz

clang=$(command -v clang++-14 || command -v clang++ || true)
[[ -n "$clang" ]] || { echo "fuzz: clang++ not found (scripts/deps.sh installs clang-14)" >&2; exit 1; }
CXX="$clang" cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWISTMOOR_FUZZ=ON \
  -DWISTMOOR_BUILD_APP=ON -DWISTMOOR_BUILD_TESTS=OFF -DWISTMOOR_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_all

# Longest input a target is given. libFuzzer's default, 4096 bytes, lets the
# slowest targets spend most of their time re-reading structures a shorter
# input already has: a reply body or query of 1 KiB still holds several
# events or items. The proxy's framing and JSON readers take up to 1 MiB, the
# longest line the proxy reads, so faults of depth and size are reachable; a
# reply head is read up to 1 MiB too: servers send long ones, and a Location
# may be as long as a URL gets.
max_len_of() {
  case $1 in
    relay_framing | error_reply | event_stream | keyring_reply | http_head) echo 1048576 ;;
    # A callback URL reaches the parser from the command line, which takes
    # far more than the socket's 8 KiB: long inputs must hold up too.
    callback_url) echo 1048576 ;;
    # Past the 8193 bytes the framing reads, so the refusal is reached.
    callback_line) echo 9000 ;;
    mcp_response | url_encoding) echo 1024 ;;
    *) echo 4096 ;;
  esac
}

mkdir -p build-fuzz/findings
for name in "${targets[@]}"; do
  seeds=fuzz/corpus/$name
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  log=build-fuzz/$name.log
  # -close_fd_mask=2: the code under test logs to standard error; libFuzzer
  # keeps its own report.
  if ! "build-fuzz/fuzz/fuzz_$name" "${limit[@]}" -max_len="$(max_len_of "$name")" -print_final_stats=1 -close_fd_mask=2 \
      -artifact_prefix="build-fuzz/findings/$name-" "$corpus" "$seeds" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz: $name found a failing input (build-fuzz/findings/)" >&2
    exit 1
  fi
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | awk '{print $5}' || true)
  printf '%-16s %12s executions in %s s\n' "$name" "$executed" "${secs:-${seconds:-?}}"
done
