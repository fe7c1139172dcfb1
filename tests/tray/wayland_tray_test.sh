#!/usr/bin/env bash
# WistmoorAuth in a real Wayland tray host (tests/tray/hosts/HOST.sh), driven
# the way a user meets it: the icon registers with the signed-out menu; real
# right and left clicks open the host's menu (as many as the host opens for
# that button) and never a window; the icon comes back when the host
# restarts and when it starts after the app; quitting through the menu ends
# the app with status 0. Screenshots go to build/tray-hosts/HOST*.png.
#
#   tests/tray/wayland_tray_test.sh HOST
#
# Exit status: 0 passed, 1 failed, 77 the host cannot run here.
set -uo pipefail

host=${1:?usage: wayland_tray_test.sh HOST}
here=$(cd "$(dirname "$0")" && pwd -P)
adapter="$here/hosts/$host.sh"
bin=${WISTMOOR_BIN_DIR:?WISTMOOR_BIN_DIR names the directory of WistmoorAuth}
shots="$bin/../tray-hosts"
mkdir -p "$shots"

reason=$("$adapter" available 2>&1)
case $? in
  0) ;;
  77) echo "SKIP: $host cannot run here: $reason"; exit 77 ;;
  *) echo "$host: available failed: $reason"; exit 1 ;;
esac

TRAY_HOST_STATE=$(mktemp -d "${TMPDIR:-/tmp}/tray-$host.XXXXXX")
export TRAY_HOST_STATE
# The app may run as the host's own user: its files must be readable.
work=$(mktemp -d "${TMPDIR:-/tmp}/tray-$host-app.XXXXXX")
chmod 755 "$work"
run_pid=""
keyring_pid=""

cleanup() {
  [[ -z $run_pid ]] || kill "$run_pid" 2>/dev/null
  [[ -z $keyring_pid ]] || kill "$keyring_pid" 2>/dev/null
  "$adapter" stop >/dev/null 2>&1
  rm -rf "$TRAY_HOST_STATE" "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failures=0
pass() { echo "ok: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
fatal() {
  fail "$@"
  echo "--- app log"
  cat "$work/app.log" 2>/dev/null
  exit 1
}
session() { "$adapter" run "$@"; }
within() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

"$adapter" start || fatal "$host did not start"
pass "$host started"

# An unlocked keyring, so that nothing asks for a password on screen.
session sh -c 'printf %s tray-test | exec gnome-keyring-daemon --foreground --unlock --components=secrets' \
  >"$work/keyring.log" 2>&1 &
keyring_pid=$!
session gdbus wait --session --timeout 10 org.freedesktop.secrets || fatal "no keyring in the session"
echo '{}' >"$work/info.json"
chmod 644 "$work/info.json"

# The app's own pid: `run` may go through runuser.
app_pid() {
  local pid=$1
  for _ in 1 2 3 4; do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == WistmoorAuth ]] && { echo "$pid"; return 0; }
    pid=$(pgrep -P "$pid" | head -n1) || return 1
  done
  return 1
}

start_app() {
  "$adapter" run env WISTMOOR_AUTH_INFO="$work/info.json" "$bin/WistmoorAuth" >>"$work/app.log" 2>&1 &
  run_pid=$!
  within 10 app_pid "$run_pid" >/dev/null || fatal "WistmoorAuth did not start"
  pid=$(app_pid "$run_pid")
}

# The bus name of the item that the app registered with the host.
registered_item() {
  local entry name
  for entry in $(session gdbus call --session --dest org.kde.StatusNotifierWatcher \
    --object-path /StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>/dev/null | grep -o "'[^']*'" | tr -d "'"); do
    name=${entry%%/*}
    name=${name%%@*}
    [[ $(session gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null) == "(uint32 $pid,)" ]] &&
      { echo "$name"; return 0; }
  done
  return 1
}
icon_shown() { registered_item >/dev/null; }

menu_layout() {
  session gdbus call --session --dest "$1" --object-path /MenuBar \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>/dev/null
}
signed_out_menu() {
  local layout
  layout=$(menu_layout "$1") || return 1
  grep -qF "'登入 Zornik 帳號…'" <<<"$layout" && grep -qF "'結束'" <<<"$layout"
}

quit_through_menu() {
  local item id
  item=$(registered_item) || return 1
  id=$(menu_layout "$item" | grep -oP "\(\K[0-9]+(?=, \{[^}]*'label': <'結束'>)" | head -n1)
  [[ -n $id ]] || return 1
  session gdbus call --session --dest "$item" --object-path /MenuBar --method com.canonical.dbusmenu.Event \
    -- "$id" clicked '<int32 0>' 0 >/dev/null
}

app_exits_with_0() {
  local status=0
  within 10 eval '! kill -0 "$pid" 2>/dev/null' || { reason="still running"; return 1; }
  wait "$run_pid" || status=$?
  run_pid=""
  [[ $status == 0 ]] || { reason="exit status $status"; return 1; }
}

start_app
within 20 icon_shown || fatal "no icon in the tray (pid $pid)"
pass "icon registered with the host"
item=$(registered_item)
within 5 signed_out_menu "$item" && pass "exported menu has the signed-out rows" ||
  fail "exported menu lacks the signed-out rows: $(menu_layout "$item")"

menus_are() { [[ $("$adapter" menus) == "$1" ]]; }
for button in right left; do
  "$adapter" click "$button" || { fail "$button click: the icon was not found"; continue; }
  sleep 1.5
  expected=$("$adapter" click-menus "$button")
  menus=$("$adapter" menus)
  windows=$("$adapter" windows "$pid")
  # HOST.png shows the menu of the right click; HOST-left.png the left.
  shot="$shots/$host.png"
  [[ $button == left ]] && shot="$shots/$host-left.png"
  "$adapter" screenshot "$shot" || fail "no screenshot after the $button click"
  [[ $menus == "$expected" ]] && pass "$button click opens $menus menu(s)" ||
    fail "$button click opens $menus menus, not $expected (see $shot)"
  [[ $windows == 0 ]] && pass "$button click opens no window" || fail "$button click opens $windows windows (see $shot)"
  "$adapter" dismiss
  within 5 menus_are 0 || fail "the menu of the $button click did not close"
done

if "$adapter" restart; then
  within 15 icon_shown && pass "icon back after the host restarted" || fail "no icon after the host restarted"
else
  fail "$host did not restart"
fi
quit_through_menu || fail "quit row not reached"
app_exits_with_0 && pass "quit through the menu ends with status 0" || fail "quit: $reason"

"$adapter" stop-host-only || fatal "$host did not stop its tray"
start_app
within 15 grep -q "no system tray found" "$work/app.log" || fail "no word that there is no tray"
"$adapter" start-host-only || fatal "$host did not start its tray again"
within 20 icon_shown && pass "icon shown once the host started after the app" ||
  fail "no icon once the host started after the app"
quit_through_menu || fail "quit row not reached"
app_exits_with_0 && pass "quit ends with status 0" || fail "quit: $reason"

if ((failures)); then
  echo "--- app log"
  cat "$work/app.log"
  echo "$host: $failures failed"
  exit 1
fi
echo "$host: all passed"
