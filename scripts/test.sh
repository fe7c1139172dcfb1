#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, then runs every test
# inside a private session (D-Bus session bus, unlocked keyring, and for the
# tray tests a virtual display) that is torn down afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
scripts/build.sh
devstack/install.sh  # the dev stack's npm packages, from its lockfile
scripts/session.sh -- ctest --test-dir build --output-on-failure "$@"
