#!/usr/bin/env bash
# Builds the Debian package of both programs into build/
# (build/wistmoor-desktop_<version>_<arch>.deb), from the build in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
rm -f build/wistmoor-desktop_*.deb
(cd build && cpack -G DEB >/dev/null)
ls build/wistmoor-desktop_*.deb
