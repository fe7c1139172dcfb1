# What the X11 tray host adapters (tests/tray/hosts/) share: a virtual
# display (Xvfb), a private session bus and a fresh HOME, the subcommands
# that only need the display (env, run, click, screenshot, windows, menus,
# dismiss), and the bookkeeping of what was started.
#
# An adapter defines:
#   host_available   exit status 0, or print why not and return 77
#   host_start       start the tray host in the session (spawn_host)
#   host_stop        stop the tray host and nothing else (stop_host)
#   host_ready       exit status 0 once the host serves the tray
#   host_window      print the X window id of the area that shows the icons
# and then calls x11_main "$@".
set -euo pipefail

state=${TRAY_HOST_STATE:?TRAY_HOST_STATE names the adapter state directory}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
source "$here/session_look.sh"

remember_pid() { echo "$1" >>"$state/pids"; }

# host_available for an adapter whose host is the given programs: they and
# what this file uses are installed, or it says which is not and returns 77.
tools_available() {
  local tool
  for tool in Xvfb dbus-daemon gdbus xdotool xwininfo xprop display import convert python3 "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/deps.sh)"; return 77; }
  done
}

session_env() {
  cat "$state/env"
}

# Runs a command with the session's environment (and nothing of the caller's
# display or bus).
in_session() {
  local -a vars
  mapfile -t vars <"$state/env"
  env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_PID "${vars[@]}" "$@"
}

# The same, in place of this shell: the caller gets the command's pid.
exec_in_session() {
  local -a vars
  mapfile -t vars <"$state/env"
  exec env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_PID "${vars[@]}" "$@"
}

# Starts the tray host, the command after it, in the session; its pid is
# kept for stop_host and for the final clean-up.
spawn_host() {
  (exec_in_session setsid "$@") >>"$state/host.log" 2>&1 &
  echo $! >"$state/host.pid"
  remember_pid $!
}

# Stops the tray host: with its own quit command when one follows, else (or
# when that fails) with SIGTERM, and SIGKILL after ten seconds.
stop_host() {
  [[ -f "$state/host.pid" ]] || return 0
  local pid
  pid=$(cat "$state/host.pid")
  { (($#)) && in_session "$@" >/dev/null 2>&1; } || kill "$pid" 2>/dev/null || true
  wait_for 100 eval "! kill -0 $pid" || kill -9 "$pid" 2>/dev/null || true
  rm -f "$state/host.pid"
}

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

sni_host_registered() {
  [[ $(in_session gdbus call --session --dest org.kde.StatusNotifierWatcher \
    --object-path /StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered 2>/dev/null) == "(<true>,)" ]]
}

sni_watcher_gone() {
  ! in_session gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true
}

# Whether an XEmbed tray owns the tray selection of screen 0.
xembed_tray_owned() {
  [[ $(in_session python3 -c '
import ctypes, ctypes.util
x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XInternAtom.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGetSelectionOwner.restype = ctypes.c_ulong
d = x.XOpenDisplay(None)
print(x.XGetSelectionOwner(d, x.XInternAtom(d, b"_NET_SYSTEM_TRAY_S0", 0)) if d else 0)
' 2>/dev/null || echo 0) != 0 ]]
}

session_start() {
  mkdir -p "$state/home/.config" "$state/home/.local/share" "$state/home/.cache"
  mkdir -m 700 -p "$state/run"
  : >"$state/pids"
  # Xvfb picks a free display and writes its number to the descriptor.
  local display_fd display_number
  exec {display_fd}<> <(:)
  Xvfb -displayfd "$display_fd" -screen 0 1280x800x24 -nolisten tcp >"$state/xvfb.log" 2>&1 &
  remember_pid $!
  read -r -t 10 -u "$display_fd" display_number || { echo "Xvfb did not start" >&2; return 1; }
  exec {display_fd}<&-
  cat >"$state/env" <<VARS
DISPLAY=:$display_number
QT_QPA_PLATFORM=xcb
NO_AT_BRIDGE=1
HOME=$state/home
XDG_CONFIG_HOME=$state/home/.config
XDG_DATA_HOME=$state/home/.local/share
XDG_CACHE_HOME=$state/home/.cache
XDG_RUNTIME_DIR=$state/run
$(session_data_dirs)
VARS
  session_scale >>"$state/env"
  write_theme_settings "$state/home/.config"
  # The bus starts services (xfconfd, a notification server) with this
  # environment, so they find the session's config and display.
  local bus_info
  bus_info=$(in_session dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1)
  remember_pid "$(sed -n 2p <<<"$bus_info")"
  echo "DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus_info")" >>"$state/env"
  # A desktop of the Wayland sessions' colour rather than Xvfb's black, on
  # which a black menu (a dark theme's) would not show where it lies.
  # (xsetroot's colour does not reach Xvfb's screen; ImageMagick's display
  # tiles the root with it, and exits with status 1 when done.)
  in_session display -window root -size 8x8 "xc:#3c4a5a" || true
}

# Everything this session started: the recorded pids, and whatever else runs
# with its runtime directory (the bus's services, the app, a keyring).
session_stop() {
  [[ -f "$state/env" ]] || return 0
  local -a pids=()
  local environ pid
  for environ in $(grep -lzxF "XDG_RUNTIME_DIR=$state/run" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${environ#/proc/}
    pids+=("${pid%/environ}")
  done
  [[ -f "$state/pids" ]] && mapfile -t -O "${#pids[@]}" pids < <(tac "$state/pids")
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    wait_for 50 eval "! kill -0 $pid" || kill -9 "$pid" 2>/dev/null || true
  done
  rm -f "$state/env" "$state/pids"
}

# The tray host's own process, started and stopped apart from the session.
tray_start() {
  host_start
  wait_for 150 host_ready || { echo "the tray host did not come up" >&2; cat "$state/host.log" >&2 2>/dev/null; return 1; }
}

tray_stop() {
  host_stop
  wait_for 100 tray_gone || { echo "the tray host did not stop" >&2; return 1; }
}

tray_gone() { sni_watcher_gone && ! xembed_tray_owned; }

# Mapped toplevels on screen as "id override type pid", one a line.
toplevels() {
  local id info
  in_session xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p' | while read -r id; do
    info=$(in_session xwininfo -id "$id" 2>/dev/null) || continue
    grep -q "Map State: IsViewable" <<<"$info" || continue
    local x y w h
    x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
    y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
    w=$(sed -n 's/.*Width: *//p' <<<"$info")
    h=$(sed -n 's/.*Height: *//p' <<<"$info")
    # Toolkits keep small helper windows mapped off screen.
    ((x + w > 0 && y + h > 0 && w > 4 && h > 4)) || continue
    local override=no
    grep -q "Override Redirect State: yes" <<<"$info" && override=yes
    local props type pid
    props=$(in_session xprop -id "$id" _NET_WM_WINDOW_TYPE _NET_WM_PID 2>/dev/null || true)
    type=$(sed -n 's/^_NET_WM_WINDOW_TYPE(ATOM) = //p' <<<"$props" | tr -d ' ')
    pid=$(sed -n 's/^_NET_WM_PID(CARDINAL) = \([0-9]*\)/\1/p' <<<"$props")
    echo "$id $override ${type:-none} ${pid:-0}"
  done
}

# Windows a process shows: mapped toplevels that the window manager would
# manage, which popups (menus, tooltips) are not.
count_windows() {
  toplevels | awk -v pid="$1" '$2 == "no" && $4 == pid' | wc -l
}

# Open menus of any program: mapped popups that are not tooltips or
# notifications. GTK types its menus as such; a Qt menu is a popup typed
# as a normal window.
count_menus() {
  toplevels | awk '$2 == "yes" && $3 !~ /TOOLTIP|NOTIFICATION|DND|SPLASH/' | wc -l
}

# The centre of the icon in the host's tray area: the bounding box of what
# differs from the area's background. The tests' trays hold only the app's
# icon.
icon_centre() {
  local window geometry shot
  window=$(host_window) || { echo "no tray area on screen" >&2; return 1; }
  shot="$state/area.png"
  in_session import -window "$window" "$shot"
  # Without the area's edges (a panel's border line), -trim cuts the border
  # of the corner pixel's colour: what is left is the icon, at +X+Y.
  geometry=$(convert "$shot" -shave 3x3 +repage -fuzz 8% -trim -format '%w %h %X %Y' info: 2>/dev/null)
  local w h x y
  read -r w h x y <<<"$geometry"
  x=$((x + 3)) y=$((y + 3))
  ((w > 1 && h > 1 && w < 200)) || return 1
  local origin ox oy
  origin=$(in_session xwininfo -id "$window" | sed -n 's/.*Absolute upper-left \([XY]\): *\(-\?[0-9]*\)/\2/p' | tr '\n' ' ')
  read -r ox oy <<<"$origin"
  echo "$((ox + x + w / 2)) $((oy + y + h / 2))"
}

click_icon() {
  local button centre="" cx cy
  case "$1" in left) button=1 ;; right) button=3 ;; *) echo "click left|right" >&2; return 2 ;; esac
  # A host draws the icon a moment after the item registered, and on a busy
  # machine that moment is seconds: the bound is by the clock, and generous.
  local deadline=$((SECONDS + 30))
  until centre=$(icon_centre 2>"$state/icon.err"); do
    ((SECONDS < deadline)) || break
    sleep 0.2
  done
  [[ -n $centre ]] || { cat "$state/icon.err" >&2; echo "no icon in the tray area within 30 s" >&2; return 1; }
  read -r cx cy <<<"$centre"
  in_session xdotool mousemove "$cx" "$cy" sleep 0.2 click "$button"
}

x11_main() {
  local command=${1:-}
  shift || true
  case "$command" in
    available) host_available ;;
    start) session_start && tray_start ;;
    stop) session_stop ;;
    restart) tray_stop && tray_start ;;
    stop-host-only) tray_stop ;;
    start-host-only) tray_start ;;
    env) session_env ;;
    run) exec_in_session "$@" ;;
    click) click_icon "$@" ;;
    screenshot) in_session import -window root "$1" ;;
    dismiss) in_session xdotool key Escape ;;
    windows) count_windows "$1" ;;
    menus) count_menus ;;
    *) echo "usage: $0 available|start|stop|restart|start-host-only|stop-host-only|env|run CMD...|click left|right|screenshot FILE|windows PID|menus|dismiss" >&2
       return 2 ;;
  esac
}
