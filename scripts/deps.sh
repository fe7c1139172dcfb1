#!/usr/bin/env bash
# Installs every Debian package the build, the demo and the test suite need.
# Idempotent and silent when all are present; otherwise one line per apt-get
# step, with apt's whole output in build/deps.log (its last lines are
# printed when a step fails).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git ca-certificates curl
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  libsystemd-dev libsecret-1-dev libsecret-tools libicu-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  qt6-base-dev qt6-svg-dev libxcb1-dev
  dbus dbus-x11 gnome-keyring
  procps psmisc
  xdg-utils libglib2.0-bin
  # The package test: Debian policy and desktop entry checks.
  lintian desktop-file-utils
  # The desktop of the tray tests and the demo: a virtual display, a tray
  # panel, a notification server, CJK fonts, pointer and screenshot tools.
  xvfb xfce4-panel dunst fonts-noto-cjk xdotool imagemagick
  # The other X11 tray hosts of tests/tray: a Qt panel and an XEmbed-only
  # tray; xwininfo and xprop tell menus from windows.
  lxqt-panel trayer x11-utils python3
  # The Wayland tray hosts: waybar on sway, and GNOME Shell with the
  # AppIndicator extension; the app's Wayland platform and a screenshot tool.
  sway waybar grim qt6-wayland gnome-shell gnome-shell-extension-appindicator dconf-cli
  # The KDE Plasma tray host: plasmashell's system tray, kded5 whose module is
  # the status-item watcher, and plasma-desktop, which holds the shell itself.
  plasma-workspace kded5 plasma-desktop
  # The MATE tray host: mate-panel with its notification area.
  mate-panel
  # The Cinnamon tray host: the shell, its status-item watcher, and xrandr,
  # which gives the virtual display a mode the shell accepts.
  cinnamon xapp-sn-watcher x11-xserver-utils
  # The real browser of the sign-in test, driven by playwright-core.
  chromium
  # The fuzz targets: clang with libFuzzer.
  clang-14 libfuzzer-14-dev
)

# One query for all: dpkg-query names the installed ones (and complains
# about packages it has never seen, which are missing too).
declare -A installed=()
while read -r state name; do
  [[ $state == installed ]] && installed[$name]=1
done < <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done

log=build/deps.log
# Runs one apt-get step with its output in the log; on failure shows the
# log's end and stops.
step() {
  local title=$1
  shift
  echo "deps: $title (log: $log)"
  if ! "$@" >>"$log" 2>&1; then
    echo "deps: $title failed; the end of $log:" >&2
    tail -n 25 "$log" >&2
    exit 1
  fi
}

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "deps: missing packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  mkdir -p build
  : >"$log"
  # Another install may hold dpkg's lock for a while.
  apt_options=(-q -o DPkg::Lock::Timeout=600)
  step "updating the package lists" apt-get "${apt_options[@]}" update
  step "installing ${missing[*]}" \
    apt-get "${apt_options[@]}" install -y --no-install-recommends "${missing[@]}"
fi

if ! command -v node >/dev/null || ! node -e 'process.exit(+process.versions.node.split(".")[0] >= 20 ? 0 : 1)'; then
  echo "deps: Node.js 20 or later is required for the local dev stack (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi
