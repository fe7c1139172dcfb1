#!/usr/bin/env bash
# xfce4-panel 4.18 on X11: its status tray hosts status items (menus drawn
# by the panel from the exported menu) and XEmbed icons alike.
source "$(dirname "$0")/../x11_session.sh"

host_available() { tools_available xfce4-panel; }

host_start() {
  local config="$state/home/.config/xfce4/xfconf/xfce-perchannel-xml"
  mkdir -p "$config"
  cp "$source_dir/scripts/desktop/xfce4-panel.xml" "$config/"
  spawn_host xfce4-panel --disable-wm-check
}

host_ready() { sni_host_registered && xembed_tray_owned; }

host_stop() { stop_host xfce4-panel --quit; }

host_window() {
  in_session xdotool search --onlyvisible --class xfce4-panel | head -n1 | grep .
}

x11_main "$@"
