#!/usr/bin/env bash
# An XEmbed-only tray, as i3bar, lxpanel and stalonetray are: trayer owns the
# tray selection of the screen and embeds icon windows; there is no
# status-item watcher on the bus, and applications draw their own menus.
source "$(dirname "$0")/../x11_session.sh"

host_available() {
  local tool
  for tool in Xvfb dbus-daemon gdbus trayer xdotool xwininfo xprop import convert python3; do
    command -v "$tool" >/dev/null || { echo "xembed: $tool is not installed (scripts/deps.sh)"; return 77; }
  done
}

host_start() {
  # A light grey tray: XEmbed icons are pixels, which no tray recolours.
  (exec_in_session setsid trayer --edge top --align right --widthtype pixel --width 120 --height 30 \
    --SetDockType false --transparent true --alpha 0 --tint 0xdcdcdc) >>"$state/host.log" 2>&1 &
  echo $! >"$state/host.pid"
  remember_pid $!
}

host_ready() { xembed_tray_owned; }

host_stop() {
  [[ -f "$state/host.pid" ]] || return 0
  local pid
  pid=$(cat "$state/host.pid")
  kill "$pid" 2>/dev/null || true
  wait_for 100 eval "! kill -0 $pid" || kill -9 "$pid" 2>/dev/null || true
  rm -f "$state/host.pid"
}

host_window() {
  in_session xdotool search --onlyvisible --class trayer | head -n1 | grep .
}

x11_main "$@"
