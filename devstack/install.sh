#!/usr/bin/env bash
# Installs the dev stack's npm packages exactly as package-lock.json pins
# them (npm ci), preferring the local npm cache. Skipped when the installed
# tree already came from the current lockfile.
set -euo pipefail
cd "$(dirname "$0")"

stamp=node_modules/.installed-from-lockfile
if [[ -f "$stamp" ]] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
npm ci --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null
cp package-lock.json "$stamp"
