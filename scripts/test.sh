#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, then runs every test
# inside a private session (D-Bus session bus, unlocked keyring, and for the
# tray tests a virtual display) that is torn down afterwards.
#
#   scripts/test.sh [--sanitize] [CTEST ARGS...]
#
# --sanitize builds into build-sanitize/ with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the same suite there: every program we
# build, the ones the tests start included, reports memory errors, undefined
# behaviour and leaks. Any report fails the run, also one from a process
# whose exit status no test looks at.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=()
build_dir=build
if [[ "${1:-}" == "--sanitize" ]]; then
  shift
  sanitize=(--sanitize)
  build_dir=build-sanitize
fi

scripts/deps.sh
scripts/build.sh "${sanitize[@]}"
if ((${#sanitize[@]} == 0)); then
  # WistmoorAuth once more with the sanitizers, for the test that quits it
  # while a network task runs.
  cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWISTMOOR_SANITIZE=ON \
    -DWISTMOOR_BUILD_TESTS=OFF -DWISTMOOR_BUILD_BENCH=OFF >/dev/null
  cmake --build build/asan -j "$(nproc)" --target WistmoorAuth
  export WISTMOOR_ASAN_BIN_DIR="$PWD/build/asan/bin"
else
  export WISTMOOR_ASAN_BIN_DIR="$PWD/build-sanitize/bin"
fi
devstack/install.sh  # the dev stack's npm packages, from its lockfile

if ((${#sanitize[@]} == 0)); then
  exec scripts/session.sh --desktop -- ctest --test-dir "$build_dir" --output-on-failure "$@"
fi

# Reports and suppressions lie where every process can reach them: the tray
# tests run the program as an unprivileged user on Wayland hosts.
sanitizer_dir=$(mktemp -d "${TMPDIR:-/tmp}/wistmoor-sanitizer.XXXXXX")
trap 'rm -rf "$sanitizer_dir"' EXIT
chmod 755 "$sanitizer_dir"
reports="$sanitizer_dir/reports"
mkdir -m 1777 "$reports"
cp tests/sanitizers/lsan.supp "$sanitizer_dir/lsan.supp"
chmod 644 "$sanitizer_dir/lsan.supp"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$sanitizer_dir/lsan.supp:print_suppressions=0"
status=0
scripts/session.sh --desktop -- ctest --test-dir "$build_dir" --output-on-failure "$@" || status=$?
found=("$reports"/*)
if [[ -e "${found[0]}" ]]; then
  echo "sanitizer reports (${#found[@]}):" >&2
  for report in "${found[@]}"; do
    echo "==== ${report##*/}" >&2
    cat "$report" >&2
  done
  status=1
fi
exit "$status"
