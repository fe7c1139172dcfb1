#!/usr/bin/env bash
# KDE Plasma 5.27 on X11. Two programs make its tray: kded5, whose
# statusnotifierwatcher module is the watcher items register with, and
# plasmashell, whose system tray applet is the host: it draws an item's
# exported menu with Qt on a right click and sends Activate on a left click.
# Both are "the tray host" here, stopped and started together, so a restart
# also makes the item register with a new watcher. The layout
# (hosts/plasma/) is one top panel holding only the system tray, with every
# item shown. Runs as root, with no window manager.
source "$(dirname "$0")/../x11_session.sh"

readonly plasma_layout="$here/hosts/plasma"

host_available() { tools_available kded5 plasmashell dbus-update-activation-environment plasma-apply-colorscheme; }

# What a Plasma session sets. The bus starts kglobalaccel5 and
# kactivitymanagerd on demand, with its own environment: without the display
# they abort, and plasmashell gives up on the missing activity manager.
plasma_environment() {
  grep -q '^KDE_FULL_SESSION=' "$state/env" && return 0
  cat >>"$state/env" <<'VARS'
XDG_SESSION_TYPE=x11
XDG_CURRENT_DESKTOP=KDE
KDE_FULL_SESSION=true
KDE_SESSION_VERSION=5
VARS
  in_session dbus-update-activation-environment DISPLAY QT_QPA_PLATFORM HOME XDG_CONFIG_HOME XDG_DATA_HOME \
    XDG_CACHE_HOME XDG_RUNTIME_DIR XDG_SESSION_TYPE XDG_CURRENT_DESKTOP KDE_FULL_SESSION KDE_SESSION_VERSION
}

# The process that owns a name on the session bus.
bus_name_pid() {
  in_session gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" 2>/dev/null |
    sed -n 's/^(uint32 \([0-9]*\),)$/\1/p' | grep .
}

watcher_up() { ! sni_watcher_gone; }

host_start() {
  plasma_environment
  # The dark variant: Plasma draws its menus in the colour scheme that
  # kdeglobals holds, as its settings write it.
  if [[ ${TRAY_HOST_THEME:-light} == dark ]] && ! grep -qs '^ColorScheme=BreezeDark' "$state/home/.config/kdeglobals"; then
    in_session plasma-apply-colorscheme BreezeDark >>"$state/host.log" 2>&1 ||
      { echo "plasma-apply-colorscheme BreezeDark failed" >&2; return 1; }
  fi
  # A fresh copy each time: plasmashell writes its layout back as it runs.
  install -m 644 "$plasma_layout"/* "$state/home/.config/"
  # kded5 may already run: the bus starts it when a program calls it.
  if ! bus_name_pid org.kde.kded5 >/dev/null; then
    (exec_in_session setsid kded5) >>"$state/host.log" 2>&1 &
    remember_pid $!
  fi
  wait_for 150 watcher_up || { echo "kded5 offers no status-item watcher" >&2; return 1; }
  spawn_host plasmashell --no-respawn
}

host_ready() { sni_host_registered; }

host_stop() {
  stop_host
  local pid
  pid=$(bus_name_pid org.kde.kded5) || return 0
  kill "$pid" 2>/dev/null || true
  wait_for 100 eval "! kill -0 $pid" || kill -9 "$pid" 2>/dev/null || true
}

# The panel: plasmashell's dock window (its other one is the desktop).
host_window() {
  local id
  for id in $(in_session xdotool search --onlyvisible --class plasmashell 2>/dev/null); do
    in_session xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_DOCK &&
      { echo "$id"; return 0; }
  done
  return 1
}

x11_main "$@"
