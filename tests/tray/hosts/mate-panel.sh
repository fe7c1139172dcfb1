#!/usr/bin/env bash
# mate-panel 1.27 on X11 with one top panel holding only its notification
# area, an applet run as a process of its own: it hosts status items (and
# brings its own status-item watcher when the session has none) and XEmbed
# icons alike, and draws an item's exported menu with GTK.
source "$(dirname "$0")/../x11_session.sh"

host_available() { tools_available mate-panel; }

# The panel reads its layout from GSettings: a key file in the session's
# config folder keeps it off the user's settings and needs no dconf service.
panel_layout() {
  grep -q '^GSETTINGS_BACKEND=' "$state/env" || echo GSETTINGS_BACKEND=keyfile >>"$state/env"
  mkdir -p "$state/home/.config/glib-2.0/settings"
  cat >"$state/home/.config/glib-2.0/settings/keyfile" <<'KEYS'
[org/mate/panel/general]
toplevel-id-list=['top']
object-id-list=['notification-area']

[org/mate/panel/toplevels/top]
orientation='top'
expand=true
size=30

[org/mate/panel/objects/notification-area]
object-type='applet'
applet-iid='NotificationAreaAppletFactory::NotificationArea'
toplevel-id='top'
position=10
panel-right-stick=true
locked=true
KEYS
}

# A MATE session's settings daemon tells GTK to show menu icons (MATE's
# "menus have icons", on by default); GTK alone shows none, so the menu of
# the panel's applet would lose the status disc and the dashboard's icons.
# The settings file says what the daemon would.
menu_images() {
  local ini=$state/home/.config/gtk-3.0/settings.ini
  mkdir -p "${ini%/*}"
  [[ -s $ini ]] || echo '[Settings]' >"$ini"
  grep -q '^gtk-menu-images=' "$ini" || echo 'gtk-menu-images=1' >>"$ini"
}

host_start() {
  panel_layout
  menu_images
  spawn_host mate-panel
}

host_ready() { sni_host_registered && xembed_tray_owned; }

host_stop() { stop_host; }

# The applet's own window inside the panel: the panel draws a grip beside
# it, which would widen the area the icon is looked for in.
host_window() {
  local id
  for id in $(in_session xdotool search --onlyvisible --class notification-area-applet 2>/dev/null); do
    in_session xwininfo -id "$id" 2>/dev/null | grep -qE '^ *Height: *([2-9][0-9]|[0-9]{3,})$' &&
      { echo "$id"; return 0; }
  done
  return 1
}

x11_main "$@"
