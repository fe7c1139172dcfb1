#!/usr/bin/env bash
# The whole system on the local dev stack: installs what it needs, builds
# wistmoor-proxy, then, inside a private session (session bus + unlocked
# keyring), starts the OpenID Connect provider and the knowledge-base MCP
# server on 127.0.0.1, signs the demo user in, stores the tokens in the
# keyring, and drives one MCP session through build/bin/wistmoor-proxy with
# the MCP SDK's client. Everything it starts is stopped when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "demo: installing packages and building (quiet when already done)..."
scripts/deps.sh
# Only the program the demo runs: a first build of everything (tray app,
# tests, benchmarks) takes minutes, the proxy alone seconds. An existing
# build tree keeps its configuration; scripts/build.sh builds the rest.
if [[ ! -f build/CMakeCache.txt ]]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
fi
cmake --build build -j "$(nproc)" --target wistmoor-proxy >/dev/null
devstack/install.sh
exec scripts/session.sh -- node devstack/demo.mjs
