#!/usr/bin/env bash
# lxqt-panel 1.2 on X11 with only its status-notifier plugin: it hosts status
# items and draws their menus with Qt. Without an LXQt theme installed the
# panel is black; the dark variant takes the "dark" theme lxqt-panel ships.
source "$(dirname "$0")/../x11_session.sh"

host_available() { tools_available lxqt-panel; }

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
  # The dark variant: LXQt's own dark theme, whose style sheet draws the
  # panel and its menus.
  if [[ ${TRAY_HOST_THEME:-light} == dark ]]; then
    printf '[General]\ntheme=dark\n' >"$state/home/.config/lxqt/lxqt.conf"
  fi
  spawn_host lxqt-panel
}

host_ready() { sni_host_registered; }

host_stop() { stop_host; }

host_window() {
  in_session xdotool search --onlyvisible --class lxqt-panel | head -n1 | grep .
}

x11_main "$@"
