#!/usr/bin/env bash
# Installs the dev stack's npm packages exactly as package-lock.json pins
# them (npm ci), preferring the local npm cache. Skipped when the installed
# tree already came from the current lockfile.
#   devstack/install.sh --check   only tells whether it did (status 0 or 1)
set -euo pipefail
cd "$(dirname "$0")"

stamp=node_modules/.installed-from-lockfile
if [[ -f "$stamp" ]] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
if [[ "${1:-}" == --check ]]; then
  echo "devstack: node_modules was not installed from the current package-lock.json: run devstack/install.sh" >&2
  exit 1
fi
npm ci --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null
cp package-lock.json "$stamp"
