#!/usr/bin/env bash
# lxqt-panel 1.2 on X11 with only its status-notifier plugin: it hosts status
# items and draws their menus with Qt. Without an LXQt theme installed the
# panel is black.
source "$(dirname "$0")/../x11_session.sh"

host_available() {
  local tool
  for tool in Xvfb dbus-daemon gdbus lxqt-panel xdotool xwininfo xprop import convert python3; do
    command -v "$tool" >/dev/null || { echo "lxqt-panel: $tool is not installed (scripts/deps.sh)"; return 77; }
  done
}

host_start() {
  mkdir -p "$state/home/.config/lxqt"
  cat >"$state/home/.config/lxqt/panel.conf" <<'CONF'
[General]
panels=panel1

[panel1]
position=Top
panelSize=30
iconSize=22
plugins=statusnotifier

[statusnotifier]
type=statusnotifier
CONF
  spawn_host lxqt-panel
}

host_ready() { sni_host_registered; }

host_stop() { stop_host; }

host_window() {
  in_session xdotool search --onlyvisible --class lxqt-panel | head -n1 | grep .
}

x11_main "$@"
