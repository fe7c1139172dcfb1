#!/usr/bin/env bash
# xfce4-panel 4.18 on X11: its status tray hosts status items (menus drawn
# by the panel from the exported menu) and XEmbed icons alike.
source "$(dirname "$0")/../x11_session.sh"

host_available() {
  local tool
  for tool in Xvfb dbus-daemon gdbus xfce4-panel xdotool xwininfo xprop import convert python3; do
    command -v "$tool" >/dev/null || { echo "xfce4-panel: $tool is not installed (scripts/deps.sh)"; return 77; }
  done
}

host_start() {
  local config="$state/home/.config/xfce4/xfconf/xfce-perchannel-xml"
  mkdir -p "$config"
  cp "$source_dir/scripts/desktop/xfce4-panel.xml" "$config/"
  (exec_in_session setsid xfce4-panel --disable-wm-check) >>"$state/host.log" 2>&1 &
  echo $! >"$state/host.pid"
  remember_pid $!
}

host_ready() { sni_host_registered && xembed_tray_owned; }

host_stop() {
  [[ -f "$state/host.pid" ]] || return 0
  local pid
  pid=$(cat "$state/host.pid")
  in_session xfce4-panel --quit >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
  wait_for 100 eval "! kill -0 $pid" || kill -9 "$pid" 2>/dev/null || true
  rm -f "$state/host.pid"
}

host_window() {
  in_session xdotool search --onlyvisible --class xfce4-panel | head -n1 | grep .
}

x11_main "$@"
