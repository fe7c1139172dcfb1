#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, then runs every test
# inside a private session (D-Bus session bus, unlocked keyring, and for the
# tray tests a virtual display) that is torn down afterwards. Ends with a
# table of the time each stage took.
#
#   scripts/test.sh [--sanitize] [CTEST ARGS...]
#
# --sanitize builds into build-sanitize/ with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the same suite there: every program we
# build, the ones the tests start included, reports memory errors, undefined
# behaviour and leaks. Any report fails the run, also one from a process
# whose exit status no test looks at.
#
# The extra builds happen only when a chosen test needs them: the Debian
# package's build tree (the package test), and without --sanitize a
# sanitized WistmoorAuth for the test that quits it during a network task.
# WISTMOOR_ASAN_BIN_DIR naming a folder that holds a sanitized WistmoorAuth
# already (build-sanitize/bin after a sanitized run, as .ci/run does) saves
# that build.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=()
build_dir=build
if [[ "${1:-}" == "--sanitize" ]]; then
  shift
  sanitize=(--sanitize)
  build_dir=build-sanitize
fi

# --- Stage times, printed at the end whatever happens.
stage_lines=()
run_start=$SECONDS
print_stages() {
  ((${#stage_lines[@]})) || return 0
  echo
  echo "test.sh${sanitize:+ --sanitize}: time per stage"
  printf '  %s\n' "${stage_lines[@]}"
  printf '  %-34s %6d s\n' "total" $((SECONDS - run_start))
}
# Runs the command after the stage's name and notes how long it took.
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  stage_lines+=("$(printf '%-34s %6d s%s' "$name" $((SECONDS - start)) "$( ((status == 0)) || echo "  (failed, status $status)")")")
  return "$status"
}
sanitizer_dir=""
on_exit() {
  print_stages
  [[ -z $sanitizer_dir ]] || rm -rf "$sanitizer_dir"
}
trap on_exit EXIT

stage "packages (scripts/deps.sh)" scripts/deps.sh test
stage "build ($build_dir/)" scripts/build.sh "${sanitize[@]}"

# The tests this run chose (CTest's arguments may narrow them).
chosen=$(ctest --test-dir "$build_dir" -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p')
chose() { grep -qxE "$1" <<<"$chosen"; }

if ((${#sanitize[@]})); then
  export WISTMOOR_ASAN_BIN_DIR="$PWD/build-sanitize/bin"
elif chose 'TrayTest\.QuitDuringACodeExchangeEndsCleanly'; then
  if [[ -n ${WISTMOOR_ASAN_BIN_DIR:-} && -x ${WISTMOOR_ASAN_BIN_DIR}/WistmoorAuth ]]; then
    echo "test: the sanitized WistmoorAuth of $WISTMOOR_ASAN_BIN_DIR is used"
  else
    # WistmoorAuth once more with the sanitizers, for the test that quits
    # it while a network task runs.
    build_asan() {
      cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWISTMOOR_SANITIZE=ON \
        -DWISTMOOR_BUILD_TESTS=OFF -DWISTMOOR_BUILD_BENCH=OFF >/dev/null
      cmake --build build/asan -j "$(nproc)" --target WistmoorAuth
    }
    stage "build (build/asan/: WistmoorAuth)" build_asan
    export WISTMOOR_ASAN_BIN_DIR="$PWD/build/asan/bin"
  fi
fi
if chose package; then
  # The package's own build tree (configured for /usr, with Debian's build
  # flags), built here so that its cost shows; the package test then finds
  # it up to date and only packs it again.
  stage "build (build-package/)" scripts/package.sh "$build_dir/package" >/dev/null ||
    echo "test: the package did not build; the package test tells why" >&2
fi
stage "dev stack npm packages" devstack/install.sh

if ((${#sanitize[@]} == 0)); then
  status=0
  stage "suite (ctest)" scripts/session.sh --desktop -- ctest --test-dir "$build_dir" --output-on-failure "$@" ||
    status=$?
  exit "$status"
fi

# Reports and suppressions lie where every process can reach them: the tray
# tests run the program as an unprivileged user on Wayland hosts.
sanitizer_dir=$(mktemp -d "${TMPDIR:-/tmp}/wistmoor-sanitizer.XXXXXX")
chmod 755 "$sanitizer_dir"
reports="$sanitizer_dir/reports"
mkdir -m 1777 "$reports"
cp tests/sanitizers/lsan.supp "$sanitizer_dir/lsan.supp"
chmod 644 "$sanitizer_dir/lsan.supp"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$sanitizer_dir/lsan.supp:print_suppressions=0"
status=0
stage "suite (ctest, sanitized)" scripts/session.sh --desktop -- ctest --test-dir "$build_dir" --output-on-failure "$@" ||
  status=$?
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
