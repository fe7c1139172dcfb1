#!/usr/bin/env bash
# Runs a command inside a private desktop session: a fresh HOME and
# XDG_RUNTIME_DIR, a private D-Bus session bus and an unlocked gnome-keyring.
# Everything started here is stopped when the command ends, also on failure.
#
#   scripts/session.sh [--desktop] [--] COMMAND [ARGS...]
#
# --desktop adds a virtual display (Xvfb) with a real tray panel
# (xfce4-panel), ready when the command starts. Its display is given to the
# command as WISTMOOR_TEST_DISPLAY, not DISPLAY, so that only what asks for
# it runs on the display (a notification server, say, is then started by the
# test that wants one, and not by D-Bus for whichever test notifies first).
set -euo pipefail

desktop=0
while (($#)); do
  case "$1" in
    --desktop) desktop=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
(($#)) || { echo "usage: $0 [--desktop] [--] COMMAND [ARGS...]" >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd)
session_dir=$(mktemp -d "${TMPDIR:-/tmp}/wistmoor-session.XXXXXX")
pids=()

cleanup() {
  local pid environ
  # Whatever else runs in this session goes too: a daemon that a test
  # restarted, a child that outlived its test.
  if [[ -n "${XDG_RUNTIME_DIR:-}" ]]; then
    for environ in $(grep -lzxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" /proc/[0-9]*/environ 2>/dev/null); do
      pid=${environ#/proc/}
      pid=${pid%/environ}
      [[ $pid == "$$" || $pid == "$BASHPID" ]] || pids+=("$pid")
    done
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$session_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export HOME="$session_dir/home"
export XDG_RUNTIME_DIR="$session_dir/run"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_PID DISPLAY WAYLAND_DISPLAY

# Private session bus.
bus_info=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1)
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus_info")
pids+=("$(sed -n 2p <<<"$bus_info")")
export DBUS_SESSION_BUS_ADDRESS

# Unlocked keyring. The password must not be empty: an empty one makes the
# daemon try to prompt, and the login collection never appears.
keyring_password="wistmoor-test-$RANDOM$RANDOM"
printf %s "$keyring_password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$session_dir/keyring.log" 2>&1 &
pids+=("$!")
gdbus wait --session --timeout 10 org.freedesktop.secrets
for _ in $(seq 50); do
  locked=$(gdbus call --session --dest org.freedesktop.secrets \
    --object-path /org/freedesktop/secrets/collection/login \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null || true)
  [[ "$locked" == "(<false>,)" ]] && break
  sleep 0.1
done
[[ "${locked:-}" == "(<false>,)" ]] || { echo "session: the keyring did not unlock" >&2; exit 1; }
# A throwaway password of a throwaway keyring: tests that lock the keyring
# use it to unlock it again.
export WISTMOOR_TEST_KEYRING_PASSWORD="$keyring_password"

if ((desktop)); then
  # Xvfb picks a free display and writes its number to the descriptor.
  exec {display_fd}<> <(:)
  Xvfb -displayfd "$display_fd" -screen 0 1280x800x24 -nolisten tcp >"$session_dir/xvfb.log" 2>&1 &
  pids+=("$!")
  read -r -t 10 -u "$display_fd" display_number || { echo "session: Xvfb did not start" >&2; exit 1; }
  exec {display_fd}<&-
  export WISTMOOR_TEST_DISPLAY=":$display_number"

  panel_config="$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
  mkdir -p "$panel_config"
  cp "$here/desktop/xfce4-panel.xml" "$panel_config/"
  DISPLAY="$WISTMOOR_TEST_DISPLAY" NO_AT_BRIDGE=1 xfce4-panel --disable-wm-check >"$session_dir/panel.log" 2>&1 &
  pids+=("$!")
  # Ready once the panel's tray has registered as a status-item host.
  for _ in $(seq 100); do
    hosted=$(gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
      --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered \
      2>/dev/null || true)
    [[ "$hosted" == "(<true>,)" ]] && break
    sleep 0.1
  done
  [[ "${hosted:-}" == "(<true>,)" ]] || { echo "session: the tray panel did not start" >&2; cat "$session_dir/panel.log" >&2; exit 1; }
fi

status=0
"$@" || status=$?
exit "$status"
