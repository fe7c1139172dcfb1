#!/usr/bin/env bash
# The whole system on the local dev stack: installs what it needs, builds
# both programs, then, inside a private desktop session (session bus,
# unlocked keyring, a virtual display with a tray panel), starts the OpenID
# Connect provider and the knowledge-base MCP server on 127.0.0.1, runs
# WistmoorAuth in the tray and signs the demo user in from its menu (the
# browser played by a script), prints the menu and saves a screenshot of it
# (build/demo/menu.png), drives one MCP session through
# build/bin/wistmoor-proxy with the MCP SDK's client, then signs out and
# quits from the menu. Everything it starts is stopped when it ends.
#
#   scripts/demo.sh [--no-desktop]
#
# --no-desktop: no display and no tray app; the demo user is signed in by a
# script and only wistmoor-proxy is built (a fresh checkout runs in about
# half a minute).
set -euo pipefail
cd "$(dirname "$0")/.."

desktop=1
case "${1:-}" in
  "") ;;
  --no-desktop) desktop=0 ;;
  *) echo "usage: $0 [--no-desktop]" >&2; exit 2 ;;
esac

echo "demo: installing packages and building (quiet when already done)..."
# Only the packages the demo uses: the test suite's tray hosts, browser and
# checkers are scripts/test.sh's to install.
if ((desktop)); then scripts/deps.sh demo; else scripts/deps.sh demo-no-desktop; fi
# Only the programs the demo runs: a first build of everything (tests,
# benchmarks) takes minutes more, and needs the test libraries. An existing
# build tree keeps its configuration; scripts/build.sh turns the tests and
# benchmarks on and builds the rest.
if [[ ! -f build/CMakeCache.txt ]]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    -DWISTMOOR_BUILD_TESTS=OFF -DWISTMOOR_BUILD_BENCH=OFF >/dev/null
fi
targets=(wistmoor-proxy)
((desktop)) && targets+=(WistmoorAuth)
cmake --build build -j "$(nproc)" --target "${targets[@]}" >/dev/null
devstack/install.sh
if ((desktop)); then
  exec scripts/session.sh --desktop -- node devstack/demo.mjs
fi
exec scripts/session.sh -- node devstack/demo.mjs --no-desktop
