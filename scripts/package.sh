#!/usr/bin/env bash
# Builds the Debian package of both programs,
# build/wistmoor-desktop_<version>_<arch>.deb, in a build tree of its own
# (build-package/) configured for /usr: the desktop entries name
# /usr/bin/WistmoorAuth and the app reads /usr/share/wistmoor-auth/info.json.
#
#   scripts/package.sh [OUT_DIR]   puts the .deb in OUT_DIR (default build/)
#
# WISTMOOR_PACKAGE_TREE names another build tree for the package.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build}
tree=${WISTMOOR_PACKAGE_TREE:-build-package}
# Debian's build flags: stack protector, fortified libc calls, relocations
# read-only and bound at start, and no build path in the programs.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DWISTMOOR_BUILD_APP=ON -DWISTMOOR_BUILD_TESTS=OFF -DWISTMOOR_BUILD_BENCH=OFF >/dev/null
cmake --build "$tree" -j "$(nproc)" >/dev/null
rm -f "$tree"/wistmoor-desktop_*.deb
(cd "$tree" && cpack -G DEB >/dev/null)
mkdir -p "$out"
rm -f "$out"/wistmoor-desktop_*.deb
mv "$tree"/wistmoor-desktop_*.deb "$out"/
ls "$out"/wistmoor-desktop_*.deb
