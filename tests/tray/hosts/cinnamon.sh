#!/usr/bin/env bash
# Cinnamon 5.6 on X11, with one top panel holding only its status applet.
# Two programs make its tray: xapp-sn-watcher, the status-item watcher,
# which hands each item on to the panel as an XApp status icon and draws the
# item's exported menu with GTK; and cinnamon, the window manager and shell
# whose applet shows those icons. Both are "the tray host" here, stopped and
# started together. Cinnamon draws its panel inside its own compositor, not
# in an X window of its own: the icon is looked for in the panel's strip of
# the screen, and windows are the ones the window manager manages.
source "$(dirname "$0")/../x11_session.sh"

readonly panel_height=30

host_available() { tools_available cinnamon xrandr; }

# The virtual display's only mode has no refresh rate, which the window
# manager rejects ("Invalid mode 1280x800 (-nan)"): with no monitor it draws
# nothing at all. A 60 Hz mode of the same size gives it one. The display
# resets itself, dropping an added mode, whenever its last client leaves: a
# client that stays for the session keeps it.
refresh_mode_set() { in_session xrandr | grep -qE '^ +1280x800_60 .*\*'; }

set_refresh_mode() {
  in_session xrandr --newmode 1280x800_60 83.50 1280 1352 1480 1680 800 803 809 831 -hsync +vsync 2>/dev/null
  in_session xrandr --addmode screen 1280x800_60 && in_session xrandr --output screen --mode 1280x800_60
  refresh_mode_set
}

display_mode() {
  refresh_mode_set && return 0
  # A client that connects while the display resets is refused and ends:
  # it tries again until it holds a connection.
  (while :; do in_session xprop -root -spy; sleep 0.1; done) >/dev/null 2>&1 &
  remember_pid $!
  wait_for 100 set_refresh_mode || { echo "no 60 Hz mode on the display" >&2; return 1; }
}

# The panel and its applets come from GSettings: a key file in the
# session's config folder keeps them off the user's settings.
cinnamon_settings() {
  grep -q '^GSETTINGS_BACKEND=' "$state/env" ||
    printf '%s\n' GSETTINGS_BACKEND=keyfile XDG_CURRENT_DESKTOP=X-Cinnamon XDG_SESSION_TYPE=x11 >>"$state/env"
  in_session dbus-update-activation-environment GSETTINGS_BACKEND XDG_CURRENT_DESKTOP XDG_SESSION_TYPE
  mkdir -p "$state/home/.config/glib-2.0/settings"
  cat >"$state/home/.config/glib-2.0/settings/keyfile" <<KEYS
[org/cinnamon]
panels-enabled=['1:0:top']
panels-height=['1:$panel_height']
enabled-applets=['panel1:right:0:xapp-status@cinnamon.org:1']
next-applet-id=2
KEYS
}

# The process that owns a name on the session bus.
bus_name_pid() {
  in_session gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" 2>/dev/null |
    sed -n 's/^(uint32 \([0-9]*\),)$/\1/p' | grep .
}

host_start() {
  display_mode || return 1
  cinnamon_settings
  spawn_host cinnamon --replace
}

host_ready() { sni_host_registered; }

# The watcher outlives the shell unless stopped: the bus started it.
host_stop() {
  stop_host
  local pid
  pid=$(bus_name_pid org.kde.StatusNotifierWatcher) || return 0
  kill "$pid" 2>/dev/null || true
  wait_for 100 eval "! kill -0 $pid" || kill -9 "$pid" 2>/dev/null || true
}

host_window() { return 1; }

# The centre of the icon in the panel's strip of the screen, which holds
# nothing else.
icon_centre() {
  local shot="$state/area.png" geometry w h x y
  in_session import -window root -crop "1280x$panel_height+0+0" +repage "$shot"
  geometry=$(convert "$shot" -shave 3x3 +repage -fuzz 8% -trim -format '%w %h %X %Y' info: 2>/dev/null)
  read -r w h x y <<<"$geometry"
  ((w > 1 && h > 1 && w < 200)) || return 1
  echo "$((x + 3 + w / 2)) $((y + 3 + h / 2))"
}

# Under a window manager an application's windows are in its client list
# (and framed, so not children of the root).
count_windows() {
  local id n=0
  for id in $(in_session xprop -root _NET_CLIENT_LIST | grep -o '0x[0-9a-f]*'); do
    [[ $(in_session xprop -id "$id" _NET_WM_PID 2>/dev/null) == "_NET_WM_PID(CARDINAL) = $1" ]] && n=$((n + 1))
  done
  echo "$n"
}

# Open menus, as for the other hosts, but not the window manager's guard
# window: an unmanaged window over the whole screen that it keeps mapped.
count_menus() {
  local n=0 id override type pid
  while read -r id override type pid; do
    [[ $override == yes && ! $type =~ TOOLTIP|NOTIFICATION|DND|SPLASH ]] || continue
    in_session xprop -id "$id" WM_NAME 2>/dev/null | grep -qF '"mutter guard window"' && continue
    n=$((n + 1))
  done < <(toplevels)
  echo "$n"
}

x11_main "$@"
