#!/usr/bin/env bash
# Tray host adapter: GNOME Shell, headless on Wayland, with the AppIndicator
# extension as the tray.
#
#   gnome-shell.sh available|start|stop|restart|start-host-only|stop-host-only
#   gnome-shell.sh env | run CMD ARGS... | click left|right | screenshot FILE
#   gnome-shell.sh windows PID | menus | dismiss | click-menus left|right
#
# The shell is the compositor, so "the tray host" is the extension: restart
# and the late-host case disable and enable it while the shell runs on. A
# small test extension turns on the shell's unsafe mode, through which the
# adapter finds the indicator, clicks it with a virtual pointer of the
# shell's own input stack, and counts windows and open menus.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd -P)
source "$here/../wayland_session.sh"

# The virtual monitor's size in pixels at the screen's scale
# (TRAY_HOST_SCALE, as on a HiDPI screen), and the size the shell's stage,
# where clicks land, speaks in: logical pixels.
readonly scale=${TRAY_HOST_SCALE:-1}
readonly logical_width=1280 logical_height=800
readonly width=$((logical_width * scale)) height=$((logical_height * scale))
readonly tray_extension=ubuntu-appindicators@ubuntu.com
readonly test_extension=wistmoor-tray-test@wistmoor

command=${1:-}
shift || true

host_env() {
  session_env
  [[ -z $(state wayland_display) ]] || echo "WAYLAND_DISPLAY=$(state wayland_display)"
  echo "QT_QPA_PLATFORM=wayland"
  echo "XDG_SESSION_TYPE=wayland"
  echo "XDG_CURRENT_DESKTOP=GNOME"
}

# Runs JavaScript in the shell and prints its result; fails when it throws.
shell_eval() {
  local reply
  reply=$(session_as_user_env gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
    --method org.gnome.Shell.Eval "$1") || return 1
  [[ $reply == "(true, "* ]] || { echo "shell: $reply" >&2; return 1; }
  # The result comes JSON-encoded: a string keeps its quotes.
  reply=${reply#(true, \'}
  reply=${reply%\')}
  reply=${reply#\"}
  printf '%s\n' "${reply%\"}"
}

set_extensions() {
  session_as_user_env dconf write /org/gnome/shell/enabled-extensions "[$1]"
}

start_shell() {
  session_prepare
  local home
  home=$(state home)
  mkdir -p "$home/.local/share/gnome-shell/extensions"
  cp -r "$here/gnome-shell/$test_extension" "$home/.local/share/gnome-shell/extensions/"
  [[ $(id -u) -ne 0 ]] || chown -R "$test_user:" "$home"
  session_start_bus
  # The shell needs a system bus at start; a private one does.
  local system_socket
  system_socket="$(state runtime)/system_bus"
  session_spawn system_bus "$(state runtime)/system_bus.log" \
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$system_socket"
  for _ in $(seq 50); do [[ -S $system_socket ]] && break; sleep 0.1; done
  set_state system_bus "unix:path=$system_socket"
  session_as_user_env dconf write /org/gnome/shell/disable-user-extensions false
  session_as_user_env dconf write /org/gnome/shell/welcome-dialog-last-shown-version "'99'"
  session_as_user_env dconf write /org/gnome/desktop/interface/enable-animations false
  session_as_user_env dconf write /org/gnome/desktop/screensaver/lock-enabled false
  session_as_user_env dconf write /org/gnome/desktop/lockdown/disable-lock-screen true
  set_extensions "'$test_extension'"
  set_state wayland_display wayland-0
  session_spawn shell "$(state runtime)/shell.log" \
    gnome-shell --headless --wayland --no-x11 --wayland-display=wayland-0 --virtual-monitor "${width}x${height}"
  for _ in $(seq 600); do
    if result=$(shell_eval 'imports.ui.main.layoutManager._startingUp ? "starting" : "up"' 2>/dev/null) && [[ $result == up ]]; then
      # Leave the overview the shell opens at start, which covers the desktop,
      # and drop the banner that announces unsafe mode.
      shell_eval 'imports.ui.main.overview.hide(); imports.ui.main.messageTray.getSources().forEach(s => s.destroy()); "ok"' >/dev/null
      return 0
    fi
    session_alive shell || { tail -30 "$(state runtime)/shell.log" >&2; fail "gnome-shell exited at start"; }
    sleep 0.1
  done
  tail -30 "$(state runtime)/shell.log" >&2
  fail "gnome-shell did not come up within 60 s"
}

# The virtual monitor comes up at a scale of 1; the shell offers 2 for a
# monitor as large as this one, and takes it as the user's display
# settings would, for this session only (method 1: no confirmation asked).
display_config() {
  session_as_user_env gdbus call --session --dest org.gnome.Mutter.DisplayConfig \
    --object-path /org/gnome/Mutter/DisplayConfig --method "org.gnome.Mutter.DisplayConfig.$1" "${@:2}"
}

apply_scale() {
  ((scale != 1)) || return 0
  local current serial mode
  current=$(display_config GetCurrentState) || fail "no display configuration from the shell"
  serial=$(sed -n 's/^(uint32 \([0-9]*\),.*/\1/p' <<<"$current")
  mode=$(grep -o "'${width}x${height}@[0-9.]*'" <<<"$current" | head -1)
  [[ -n $serial && -n $mode ]] || fail "the virtual monitor has no mode of ${width}x${height}: $current"
  display_config ApplyMonitorsConfig "$serial" 1 \
    "[(0, 0, $scale.0, 0, true, [('Meta-0', $mode, @a{sv} {})])]" '@a{sv} {}' >/dev/null ||
    fail "the shell refused a scale of $scale"
}

start_tray() {
  set_extensions "'$test_extension', '$tray_extension'"
  session_wait_for_sni_host shell
}

stop_tray() {
  set_extensions "'$test_extension'"
  # Wait until the extension has left the bus, so a following start sees a
  # fresh host.
  for _ in $(seq 100); do
    session_as_user_env gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q false && return 0
    sleep 0.1
  done
  fail "the AppIndicator extension kept the StatusNotifier watcher"
}

# The indicators the extension shows in the panel, as JavaScript.
readonly indicators='Object.entries(imports.ui.main.panel.statusArea).filter(([key]) => key.startsWith("appindicator-")).map(([, item]) => item)'

# Closes an open panel menu, as a person would: with a click on the empty
# desktop. Creates the virtual pointer that clicks use.
dismiss() {
  shell_eval "(() => {
    const { Clutter, GLib } = imports.gi;
    if (!global._wistmoorPointer)
      global._wistmoorPointer = Clutter.get_default_backend().get_default_seat()
        .create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
    if (!Object.values(imports.ui.main.panel.statusArea).some(item => item.menu && item.menu.isOpen))
      return 'none';
    const pointer = global._wistmoorPointer;
    pointer.notify_absolute_motion(GLib.get_monotonic_time(), $((logical_width / 2)), $((logical_height / 2)));
    pointer.notify_button(GLib.get_monotonic_time(), 1, Clutter.ButtonState.PRESSED);
    pointer.notify_button(GLib.get_monotonic_time() + 1000, 1, Clutter.ButtonState.RELEASED);
    return 'closed';
  })()" >/dev/null
  sleep 0.5
}

case $command in
  available)
    session_available gnome-shell dbus-daemon dconf gdbus
    ;;
  start)
    start_shell
    apply_scale
    start_tray
    ;;
  start-host-only)
    start_tray
    ;;
  stop-host-only)
    stop_tray
    ;;
  restart)
    stop_tray
    start_tray
    ;;
  stop)
    session_kill shell
    session_kill system_bus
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
    case ${1:-} in
      left) button=1 ;;   # Clutter.BUTTON_PRIMARY
      right) button=3 ;;  # Clutter.BUTTON_SECONDARY
      *) fail "click: left or right" ;;
    esac
    # A virtual pointer of the shell's input stack moves to the middle of
    # the (only) indicator and presses and releases the button there.
    # A click on the icon while a menu is open only closes that menu.
    dismiss
    # The extension adds the indicator to the panel a moment after the item
    # registers (longer on a loaded machine): a person clicks once it shows.
    for _ in $(seq 100); do
      [[ $(shell_eval "String($indicators.length)" 2>/dev/null) == 1 ]] && break
      sleep 0.1
    done
    shell_eval "(() => {
      const { Clutter, GLib } = imports.gi;
      const pointer = global._wistmoorPointer;
      const items = $indicators;
      if (items.length !== 1) throw new Error(items.length + ' indicators in the panel');
      const [x, y] = items[0].get_transformed_position();
      const [w, h] = items[0].get_transformed_size();
      pointer.notify_absolute_motion(GLib.get_monotonic_time(), x + w / 2, y + h / 2);
      pointer.notify_button(GLib.get_monotonic_time(), $button, Clutter.ButtonState.PRESSED);
      pointer.notify_button(GLib.get_monotonic_time() + 1000, $button, Clutter.ButtonState.RELEASED);
      return 'clicked at ' + Math.round(x + w / 2) + ',' + Math.round(y + h / 2);
    })()" >/dev/null
    # The extension opens its menu on a single left click only once the
    # double-click time has passed.
    sleep 1
    ;;
  screenshot)
    [[ -n ${1:-} ]] || fail "screenshot: FILE"
    mkdir -p "$(dirname "$1")"
    tmp="$(state runtime)/screenshot.png"
    session_as_user_env gdbus call --session --dest org.gnome.Shell.Screenshot --object-path /org/gnome/Shell/Screenshot \
      --method org.gnome.Shell.Screenshot.Screenshot false false "$tmp" | grep -q "(true," ||
      fail "the shell took no screenshot"
    cp "$tmp" "$1"
    ;;
  windows)
    [[ -n ${1:-} ]] || fail "windows: PID"
    pids=$(session_process_tree "$1")
    shell_eval "(() => {
      const pids = [${pids// /, }];
      return String(global.get_window_actors().filter(a => pids.includes(a.meta_window.get_pid())).length);
    })()"
    ;;
  dismiss)
    dismiss
    ;;
  click-menus)
    # The shell opens the indicator's menu on either click.
    [[ ${1:-} == left || ${1:-} == right ]] || fail "click-menus: left or right"
    echo 1
    ;;
  menus)
    # The shell's own menus: every panel menu that is open now.
    shell_eval "String(Object.values(imports.ui.main.panel.statusArea).filter(item => item.menu && item.menu.isOpen).length)"
    ;;
  *)
    fail "unknown subcommand '$command'"
    ;;
esac
