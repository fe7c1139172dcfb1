#!/usr/bin/env bash
# The whole system on the local dev stack: installs what it needs, builds,
# then, inside a private session (session bus + unlocked keyring), starts the
# OpenID Connect provider and the knowledge-base MCP server on 127.0.0.1,
# signs the demo user in, stores the tokens in the keyring, and drives one
# MCP session through build/bin/wistmoor-proxy with the MCP SDK's client.
# Everything it starts is stopped when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "demo: installing packages and building (quiet when already done)..."
scripts/deps.sh
scripts/build.sh >/dev/null
devstack/install.sh
exec scripts/session.sh -- node devstack/demo.mjs
