#!/usr/bin/env bash
# Builds and runs the proxy benchmark inside a private session with a real
# keyring. Prints figures; there is no pass or fail.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
scripts/build.sh
scripts/session.sh -- build/bench/proxy_bench build/bin/wistmoor-proxy "${1:-2000}"
