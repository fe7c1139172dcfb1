#!/usr/bin/env bash
# Tray host adapter: waybar's tray on a headless sway (Wayland).
#
#   sway-waybar.sh available|start|stop|restart|start-host-only|stop-host-only
#   sway-waybar.sh env | run CMD ARGS... | click left|right | screenshot FILE
#   sway-waybar.sh windows PID | menus | dismiss
#
# State lives in $TRAY_HOST_STATE. sway refuses to run as root, so as root
# everything (compositor, bus, bar and the app started through `run`) runs
# as an unprivileged test user; otherwise as the calling user.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd -P)
source "$here/../wayland_session.sh"

# The output's size in pixels, its scale (TRAY_HOST_SCALE, as on a HiDPI
# screen: sway draws every surface at that many pixels a logical pixel and
# tells GTK and Qt to do the same), and the size the bar and the pointer
# speak in: logical pixels.
readonly width=1280 height=800 bar_height=30
readonly scale=${TRAY_HOST_SCALE:-1}
readonly logical_width=$((width / scale)) logical_height=$((height / scale))

command=${1:-}
shift || true

host_env() {
  session_env
  [[ -z $(state wayland_display) ]] || echo "WAYLAND_DISPLAY=$(state wayland_display)"
  [[ -z $(state swaysock) ]] || echo "SWAYSOCK=$(state swaysock)"
  echo "QT_QPA_PLATFORM=wayland"
  echo "XDG_SESSION_TYPE=wayland"
  echo "XDG_CURRENT_DESKTOP=sway"
}

write_configs() {
  local home=$1
  mkdir -p "$home/.config/sway" "$home/.config/waybar"
  cat >"$home/.config/sway/config" <<EOF
output HEADLESS-1 resolution ${width}x${height} scale $scale position 0 0 bg #3c4a5a solid_color
default_border none
EOF
  # The bar holds the tray alone, so the app's icon is its right-most item
  # and a click at a fixed point hits it.
  cat >"$home/.config/waybar/config" <<EOF
{
  "layer": "top",
  "position": "top",
  "height": $bar_height,
  "modules-left": [],
  "modules-center": [],
  "modules-right": ["tray"],
  "tray": { "icon-size": 20, "spacing": 8 }
}
EOF
  cat >"$home/.config/waybar/style.css" <<'EOF'
* { font-family: sans-serif; font-size: 13px; }
window#waybar { background: #20252b; color: #e8e8e8; }
#tray { padding: 0 6px; }
EOF
}

start_compositor() {
  session_prepare
  write_configs "$(state home)"
  [[ $(id -u) -ne 0 ]] || chown -R "$test_user:" "$(state home)"
  session_start_bus
  session_spawn sway "$(state runtime)/sway.log" \
    env WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway
  local socket="" ipc=""
  for _ in $(seq 300); do
    socket=$(cd "$(state runtime)" && ls wayland-? 2>/dev/null | head -1 || true)
    ipc=$(ls "$(state runtime)"/sway-ipc.*.sock 2>/dev/null | head -1 || true)
    [[ -n $socket && -n $ipc ]] && break
    session_alive sway || { tail -20 "$(state runtime)/sway.log" >&2; fail "sway exited at start"; }
    sleep 0.1
  done
  [[ -n $socket && -n $ipc ]] || fail "sway did not open its Wayland socket within 30 s"
  set_state wayland_display "$socket"
  set_state swaysock "$ipc"
}

start_bar() {
  # The bar's Wayland traffic is traced, which tells which of its menus
  # (xdg popups) are open.
  session_spawn waybar "$(state runtime)/waybar.log" env WAYLAND_DEBUG=1 waybar
  session_wait_for_sni_host waybar
}

stop_bar() { session_kill waybar; }

# Closes an open menu of the bar, as a person would: with a click on the
# empty desktop.
dismiss() {
  [[ $(python3 "$here/open-popups.py" "$(state runtime)/waybar.log") != 0 ]] || return 0
  VIRTUAL_POINTER_HOLD=0.5 session_as_user_env python3 "$here/virtual-pointer.py" click \
    $((logical_width / 2)) $((logical_height / 2)) left "$logical_width" "$logical_height"
}

case $command in
  available)
    session_available sway waybar grim dbus-daemon python3
    ;;
  start)
    start_compositor
    start_bar
    ;;
  start-host-only)
    start_bar
    ;;
  stop-host-only)
    stop_bar
    ;;
  restart)
    stop_bar
    start_bar
    ;;
  stop)
    stop_bar
    session_kill sway
    session_stop_bus
    session_cleanup
    ;;
  env)
    host_env
    ;;
  run)
    session_run "$@"
    ;;
  click)
    [[ ${1:-} == left || ${1:-} == right ]] || fail "click: left or right"
    # A click on the icon while a menu is open only closes that menu.
    dismiss
    # The tray is the right-most module: its only icon sits one padding and
    # half an icon from the right edge, in the middle of the bar.
    session_as_user_env python3 "$here/virtual-pointer.py" click $((logical_width - 6 - 10)) $((bar_height / 2)) \
      "$1" "$logical_width" "$logical_height"
    ;;
  screenshot)
    [[ -n ${1:-} ]] || fail "screenshot: FILE"
    mkdir -p "$(dirname "$1")"
    tmp="$(state runtime)/screenshot.png"
    session_as_user_env grim "$tmp"
    cp "$tmp" "$1"
    ;;
  windows)
    [[ -n ${1:-} ]] || fail "windows: PID"
    # Every toplevel of the process in sway's tree (tiled or floating).
    session_as_user_env swaymsg -t get_tree -r | python3 -c '
import json, sys
pids = {int(pid) for pid in sys.argv[1].split()}
def walk(node):
    own = 1 if node.get("pid") in pids and node.get("type") in ("con", "floating_con") else 0
    return own + sum(walk(child) for child in node.get("nodes", []) + node.get("floating_nodes", []))
print(walk(json.load(sys.stdin)))' "$(session_process_tree "$1")"
    ;;
  dismiss)
    dismiss
    ;;
  menus)
    # Menus of the bar are xdg popups; count those created and not yet
    # destroyed in its protocol trace.
    python3 "$here/open-popups.py" "$(state runtime)/waybar.log"
    ;;
  *)
    fail "unknown subcommand '$command'"
    ;;
esac
