#!/usr/bin/env bash
# Installs every Debian package the build, the demo and the test suite need.
# Idempotent: packages already present are skipped by apt-get.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates curl
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  libsystemd-dev libsecret-1-dev libsecret-tools libicu-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  qt6-base-dev qt6-svg-dev
  dbus dbus-x11 gnome-keyring
  procps psmisc
  xdg-utils libglib2.0-bin
  # The desktop of the tray tests and the demo: a virtual display, a tray
  # panel, a notification server, CJK fonts, pointer and screenshot tools.
  xvfb xfce4-panel dunst fonts-noto-cjk xdotool imagemagick
  # The Wayland tray hosts: waybar on sway, and GNOME Shell with the
  # AppIndicator extension; the app's Wayland platform and a screenshot tool.
  sway waybar grim qt6-wayland gnome-shell gnome-shell-extension-appindicator dconf-cli python3
  # The real browser of the sign-in test, driven by playwright-core.
  chromium
  # The fuzz targets: clang with libFuzzer.
  clang-14 libfuzzer-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "deps: missing packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if ! command -v node >/dev/null || ! node -e 'process.exit(+process.versions.node.split(".")[0] >= 20 ? 0 : 1)'; then
  echo "deps: Node.js 20 or later is required for the local dev stack (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi
