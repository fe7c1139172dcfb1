#!/usr/bin/env bash
# An XEmbed-only tray, as i3bar, lxpanel and stalonetray are: trayer owns the
# tray selection of the screen and embeds icon windows; there is no
# status-item watcher on the bus, and applications draw their own menus.
source "$(dirname "$0")/../x11_session.sh"

host_available() { tools_available trayer; }

host_start() {
  # A light grey tray: XEmbed icons are pixels, which no tray recolours.
  spawn_host trayer --edge top --align right --widthtype pixel --width 120 --height 30 \
    --SetDockType false --transparent true --alpha 0 --tint 0xdcdcdc
}

host_ready() { xembed_tray_owned; }

host_stop() { stop_host; }

host_window() {
  in_session xdotool search --onlyvisible --class trayer | head -n1 | grep .
}

x11_main "$@"
