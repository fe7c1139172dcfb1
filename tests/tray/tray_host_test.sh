#!/usr/bin/env bash
# WistmoorAuth in a real tray host, driven from outside the way a user meets
# it: the icon shows up, a right and a left click each open one menu and no
# window, the icon comes back when the host restarts and when the host
# starts after the application, and quitting through the menu ends it with
# status 0. The menus show the dashboard (figures from a statistics server
# on 127.0.0.1), and on every screenshot of an opened menu the dashboard
# rows' icons stand out from the menu's background: a contrast of at least
# 3:1 (tests/tray/menu_contrast.py). The application's icons lie in the
# session's data folders as an install puts them, so hosts may draw them by
# name. Screenshots are kept under build/tray-hosts/: HOST-icon.png (the
# icon), HOST-right.png and HOST.png (the menus of a right and a left click).
#
#   tests/tray/tray_host_test.sh HOST [light|dark|scaled]
#
# The variant: "dark" gives the session a dark theme (GTK's dark variant,
# and what the adapter of a host with a theme of its own sets);
# "scaled" draws the session at twice the size, as on a HiDPI screen
# (GDK_SCALE and QT_SCALE_FACTOR 2 on X11, the output's scale on Wayland),
# and the row icons must be drawn at that scale. Either names the
# screenshots HOST-VARIANT-*.png and ends the run after the clicks and a
# quit: the host's restarts do not depend on the look.
#
# HOST names an adapter, tests/tray/hosts/HOST.sh, which runs the host
# headless and answers these subcommands (state in $TRAY_HOST_STATE):
#   available              0, or the reason and 77 when it cannot run here
#   start | stop           the whole session (display, buses, tray host);
#                          start returns once the host serves the tray
#   restart                the tray host alone, stopped and started again
#   stop-host-only         the tray host alone stopped, the session kept
#   start-host-only        the tray host alone started, returns when ready
#   env                    NAME=VALUE lines of the session
#   run CMD ARGS...        CMD in the session (execs)
#   click left|right       a real click on the icon
#   screenshot FILE        the whole screen as PNG
#   windows PID            toplevel windows PID has mapped (menus excluded)
#   menus                  menus open now, or "unknown"
#   dismiss                closes an open menu (optional: a host may have none)
#   click-menus left|right menus a click opens on this host (optional: 1)
# Exit status: 0 passed, 1 failed, 77 the host cannot run here.
set -uo pipefail

host=${1:?usage: tray_host_test.sh HOST [light|dark|scaled]}
variant=${2:-light}
case $variant in
  light) ;;
  dark) export TRAY_HOST_THEME=dark ;;
  scaled) export TRAY_HOST_SCALE=2 ;;
  *) echo "the variant is light, dark or scaled, not $variant"; exit 1 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
bin=${WISTMOOR_BIN_DIR:?WISTMOOR_BIN_DIR names the directory of WistmoorAuth}
shots="$bin/../tray-hosts"
mkdir -p "$shots"

[[ -x "$here/hosts/$host.sh" ]] || { echo "no adapter for $host ($here/hosts/$host.sh)"; exit 1; }

TRAY_HOST_STATE=$(mktemp -d "${TMPDIR:-/tmp}/tray-$host.XXXXXX")
export TRAY_HOST_STATE
work=$(mktemp -d "${TMPDIR:-/tmp}/tray-$host-driver.XXXXXX")
# A host that runs as an unprivileged user (the Wayland compositors refuse
# root) runs the program, and the adapter's helpers (a virtual pointer, say),
# as that user, who may not enter the checkout (a folder only root can read,
# a home folder of mode 0700). So everything the session runs comes from a
# folder anyone can read: the program, its settings file, and the adapters
# with all they use, laid out as in the checkout.
chmod 755 "$work"
install -d -m 755 "$work/bin" "$work/src/tests" "$work/src/scripts"
install -m 755 "$bin/WistmoorAuth" "$work/bin/WistmoorAuth"
cp -r "$here" "$work/src/tests/tray"
cp -r "$source_dir/scripts/desktop" "$work/src/scripts/desktop"
chmod -R a+rX "$work/src"
install -d -m 755 "$work/share"
cp -r "$source_dir/packaging/icons" "$work/share/icons"
chmod -R a+rX "$work/share"
export TRAY_HOST_DATA_DIR="$work/share"
adapter="$work/src/tests/tray/hosts/$host.sh"
program_bin="$work/bin"
export WISTMOOR_BIN_DIR="$program_bin"
# Nor may that user's processes start in the checkout.
cd "$work"
app_run_pid=""
keyring_pid=""
stats_pid=""
shot_base="$shots/$host"
[[ $variant == light ]] || shot_base+="-$variant"
atspi_pid=""

cleanup() {
  [[ -n "$app_run_pid" ]] && kill "$app_run_pid" 2>/dev/null
  [[ -n "$keyring_pid" ]] && kill "$keyring_pid" 2>/dev/null
  [[ -n "$stats_pid" ]] && kill "$stats_pid" 2>/dev/null
  [[ -n "$atspi_pid" ]] && kill "$atspi_pid" 2>/dev/null
  "$adapter" stop >/dev/null 2>&1
  rm -rf "$TRAY_HOST_STATE" "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

reason=$("$adapter" available 2>&1)
case $? in
  0) ;;
  77) echo "SKIP: $host cannot run here: $reason"; exit 77 ;;
  *) echo "$host: available failed: $reason"; exit 1 ;;
esac

failures=0
pass() { echo "ok: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# Ends the run at a failure the later steps depend on.
fatal() {
  fail "$@"
  [[ -f "$work/app.log" ]] && { echo "--- application log"; cat "$work/app.log"; }
  exit 1
}
session() { "$adapter" run "$@"; }

# Polls the command after $1 (seconds) until it succeeds.
within() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

"$adapter" start || fatal "$host did not start"
pass "$host started"

# Status items register with org.kde.StatusNotifierWatcher; a session
# without one is an XEmbed tray.
if session gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true; then
  protocol=sni
else
  protocol=xembed
fi
echo "tray protocol: $protocol"

# An unlocked keyring: a session without one would have the desktop start a
# locked one, which asks for a password on screen.
"$adapter" run sh -c 'printf %s tray-test-keyring | exec gnome-keyring-daemon --foreground --unlock --components=secrets' \
  >"$work/keyring.log" 2>&1 &
keyring_pid=$!
session gdbus wait --session --timeout 10 org.freedesktop.secrets || fatal "no keyring in the session"

# The dashboard's figures, which the application fetches at launch.
python3 "$here/stats_server.py" >"$work/stats.port" 2>"$work/stats.log" &
stats_pid=$!
within 10 test -s "$work/stats.port" || fatal "the statistics server did not start: $(cat "$work/stats.log")"
printf '{"MCP_SERVER_URL": "http://127.0.0.1:%s"}\n' "$(cat "$work/stats.port")" >"$work/info.json"

# Where Qt draws the menu itself (an XEmbed tray), a screen reader reads it
# over the accessibility bus: the session gets one, marked as used by a
# screen reader, as one sets it, and the application runs with its
# accessibility bridge (the session turns it off for the hosts).
app_env=()
if [[ $protocol == xembed ]]; then
  "$adapter" run /usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/atspi.log" 2>&1 &
  atspi_pid=$!
  session gdbus wait --session --timeout 10 org.a11y.Bus || fatal "no accessibility bus: $(cat "$work/atspi.log")"
  session gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.freedesktop.DBus.Properties.Set org.a11y.Status ScreenReaderEnabled '<true>' >/dev/null ||
    fatal "the accessibility bus cannot be turned on"
  app_env=(-u NO_AT_BRIDGE)
fi

# The application's process: `run` may start it through a helper (runuser).
app_pid() {
  local pid=$1 child
  for _ in 1 2 3 4; do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == WistmoorAuth ]] && { echo "$pid"; return 0; }
    child=$(pgrep -P "$pid" | head -n1) || return 1
    pid=$child
  done
  return 1
}

start_app() {
  "$adapter" run env "${app_env[@]}" WISTMOOR_AUTH_INFO="$work/info.json" "$program_bin/WistmoorAuth" \
    >>"$work/app.log" 2>&1 &
  app_run_pid=$!
  within 10 app_pid "$app_run_pid" >/dev/null || fatal "WistmoorAuth did not start"
  pid=$(app_pid "$app_run_pid")
}

# The item the application registered with the host, as its bus name.
registered_item() {
  local items entry name owner
  items=$(session gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems \
    2>/dev/null) || return 1
  for entry in $(grep -o "'[^']*'" <<<"$items" | tr -d "'"); do
    name=${entry%%/*}
    name=${name%%@*}
    owner=$(session gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null)
    [[ $owner == "(uint32 $pid,)" ]] && { echo "$name"; return 0; }
  done
  return 1
}

# An XEmbed icon is a mapped window of the application inside the tray's
# window, not a toplevel.
embedded_icon() {
  local window tree
  for window in $(session xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
    tree=$(session xwininfo -tree -id "$window" 2>/dev/null) || continue
    local root parent
    root=$(sed -n 's/^ *Root window id: \(0x[0-9a-f]*\).*/\1/p' <<<"$tree")
    parent=$(sed -n 's/^ *Parent window id: \(0x[0-9a-f]*\).*/\1/p' <<<"$tree")
    [[ -n $parent && $parent != "$root" ]] && { echo "$window"; return 0; }
  done
  return 1
}

icon_shown() {
  if [[ $protocol == sni ]]; then registered_item >/dev/null; else embedded_icon >/dev/null; fi
}

menu_layout() {
  local item=$1 path
  path=$(session gdbus call --session --dest "$item" --object-path /StatusNotifierItem \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu 2>/dev/null |
    grep -o "objectpath '[^']*'" | cut -d"'" -f2)
  [[ -n $path ]] || return 1
  session gdbus call --session --dest "$item" --object-path "$path" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []' 2>/dev/null
}

item_property() {
  session gdbus call --session --dest "$1" --object-path /StatusNotifierItem \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$2" 2>&1
}

signed_out_menu() {
  local layout
  layout=$(menu_layout "$1") || return 1
  grep -qF "'登入 Zornik 帳號…'" <<<"$layout" && grep -qF "'結束'" <<<"$layout"
}

dashboard_shown() { menu_layout "$1" | grep -qF "'    專題文章"; }

# The id of the row labelled $2 in the exported menu of item $1.
row_id() {
  menu_layout "$1" | grep -oP "\(\K[0-9]+(?=, \{[^}]*'label': <'$2'>)" | head -n1
}

# --- The icon registers, with the signed-out menu.
start_app
# An XEmbed icon follows the wait for a status-item host.
within 20 icon_shown || fatal "no icon in the tray (pid $pid)"
pass "icon in the tray over $protocol"
if [[ $protocol == sni ]]; then
  item=$(registered_item)
  within 5 signed_out_menu "$item" && pass "exported menu has the signed-out rows" ||
    fail "exported menu lacks the signed-out rows: $(menu_layout "$item")"
  within 10 dashboard_shown "$item" && pass "exported menu has the dashboard" ||
    fail "exported menu lacks the dashboard: $(menu_layout "$item")"
  # What the host shows on hovering, and hands to its screen reader for the
  # icon: the title, and the sign-in state the menu shows.
  title=$(item_property "$item" Title)
  [[ $title == "(<'Wistmoor'>,)" ]] && pass "the item's title is Wistmoor" || fail "the item's title: $title"
  tip=$(item_property "$item" ToolTip)
  grep -qF "'Wistmoor', '登入 Zornik 帳號…')" <<<"$tip" && pass "the tool tip tells that nobody is signed in" ||
    fail "the tool tip: $tip"
fi

# The icon alone in the tray, before a menu covers it.
sleep 1
icon_shot="$shot_base-icon.png"
"$adapter" screenshot "$icon_shot" || fail "no screenshot of the icon"

# The row icons on the screenshot $1 of an opened menu, top to bottom: the
# header's coloured circle, then the four dashboard rows, whose icons must
# stand out from the menu's background by at least 3:1, light or dark. The
# header's figure is shown, not judged: its colour is the state's own, and
# hosts that grey disabled rows fade it.
check_contrast() {
  local shot=$1 what=$2 figures count low small
  figures=$(python3 "$here/menu_contrast.py" "$icon_shot" "$shot" 2>"$work/contrast.log") ||
    { fail "$what: no menu found on $shot: $(cat "$work/contrast.log")"; return; }
  echo "$what: $(cat "$work/contrast.log"); icons (top bottom colour contrast):"
  sed 's/^/  /' <<<"$figures"
  count=$(grep -c . <<<"$figures")
  if ((count != 5)); then
    fail "$what: $count row icons found on the menu, not the header's and four dashboard rows' (see $shot)"
    return
  fi
  low=$(tail -n 4 <<<"$figures" | awk '$4 < 3.0')
  [[ -z $low ]] && pass "$what: the dashboard rows' icons stand out from the menu, 3:1 or more" ||
    fail "$what: dashboard icons below 3:1 (see $shot): $low"
  # 16 logical pixels, less the symbols' margins, drawn at the scale. (The
  # header's circle is measured as it stands out: hosts that grey disabled
  # rows fade its rim into the background.)
  local least=$((10 * ${TRAY_HOST_SCALE:-1}))
  small=$(tail -n 4 <<<"$figures" | awk -v least="$least" '$2 - $1 + 1 < least')
  [[ -z $small ]] && pass "$what: the row icons are drawn at the screen's scale" ||
    fail "$what: row icons under $least pixels high (see $shot): $small"
}

# --- Each click opens exactly one menu and no window.
menus_open() { [[ $("$adapter" menus) == "$1" ]]; }
for button in right left; do
  sleep 0.5
  "$adapter" click "$button" || { fail "$button click: the icon was not found on screen"; continue; }
  sleep 1.5
  menus=$("$adapter" menus)
  windows=$("$adapter" windows "$pid")
  shot="$shot_base.png"
  [[ $button == right ]] && shot="$shot_base-right.png"
  "$adapter" screenshot "$shot" || fail "no screenshot of the $button click"
  # A host may open no menu for a button by design; its adapter says.
  expected=$("$adapter" click-menus "$button" 2>/dev/null) || expected=1
  if [[ $menus == unknown ]]; then
    echo "note: $host cannot count menus; see $shot"
  elif [[ $menus == "$expected" ]]; then
    pass "$button click opens $menus menu(s), as $host does"
  else
    fail "$button click opens $menus menus, not $expected (see $shot)"
  fi
  ((expected == 0)) || check_contrast "$shot" "$button click's menu"
  [[ $windows == 0 ]] && pass "$button click opens no window" || fail "$button click opens $windows windows"
  "$adapter" dismiss >/dev/null 2>&1
  [[ $menus == unknown ]] || within 5 menus_open 0 || fail "the menu of the $button click did not close"
done

# Quits through the menu's last row: an exported row is clicked over
# DBusMenu; a menu that Qt draws itself (XEmbed) is opened with a click and
# its last row chosen with the keyboard.
quit_through_menu() {
  if [[ $protocol == sni ]]; then
    local item id
    item=$(registered_item) || return 1
    id=$(row_id "$item" "結束")
    [[ -n $id ]] || { echo "no quit row in the exported menu"; return 1; }
    session gdbus call --session --dest "$item" --object-path /MenuBar --method com.canonical.dbusmenu.Event \
      "$id" clicked '<int32 0>' 0 >/dev/null
  else
    "$adapter" click left && sleep 1 && session xdotool key Up Return
  fi
}

# Sets reason when it fails.
app_exits_with_0() {
  local status=0
  if ! within 10 eval '! kill -0 "$pid" 2>/dev/null'; then
    reason="still running"
    kill "$app_run_pid"
    wait "$app_run_pid"
    app_run_pid=""
    return 1
  fi
  wait "$app_run_pid" || status=$?
  app_run_pid=""
  [[ $status == 0 ]] || { reason="exit status $status"; return 1; }
}

# --- Qt's own menu reads over AT-SPI as it shows: each row's text, without
# the indent, a value one space after its label; the rows' roles, and the
# rows that cannot be chosen not enabled.
if [[ $protocol == xembed ]]; then
  cat >"$work/menu-rows" <<'ROWS'
menu item|disabled|Wistmoor
separator|disabled|
menu item|disabled|Wistmoor知識庫 · 儀表板
menu item|disabled|專題文章 1234 篇
menu item|disabled|專案文章 56 篇
menu item|disabled|Skill 技能 7 份
menu item|disabled|新聞更新 2026-12-01
separator|disabled|
menu item|enabled|登入 Zornik 帳號…
separator|disabled|
menu item|enabled|結束
ROWS
  # The system's Python, which has python3-pyatspi.
  if session /usr/bin/python3 "$work/src/tests/tray/menu_accessibility.py" "$pid" "$work/menu-rows" \
    "$adapter" click left >"$work/menu-read.log" 2>&1; then
    pass "Qt's menu reads over AT-SPI as it shows"
  else
    fail "Qt's menu over AT-SPI: $(cat "$work/menu-read.log")"
  fi
  "$adapter" screenshot "$shots/$host-read.png" || fail "no screenshot of the menu read"
  "$adapter" dismiss >/dev/null 2>&1
  within 5 menus_open 0 || fail "the menu read over AT-SPI did not close"
fi

finish() {
  if ((failures)); then
    echo "--- application log"
    cat "$work/app.log"
    echo "$host ($variant): $failures failed"
    exit 1
  fi
  echo "$host ($variant): all passed"
  exit 0
}

# The look of the menus is all a variant changes.
if [[ $variant != light ]]; then
  quit_through_menu || fail "quit row not reached"
  app_exits_with_0 && pass "quit through the menu ends with status 0" || fail "quit through the menu: $reason"
  finish
fi

# --- A restarted host shows the icon again.
if "$adapter" restart; then
  within 15 icon_shown && pass "icon back after the host restarted" || fail "no icon after the host restarted"
else
  fail "$host did not restart"
fi

quit_through_menu || fail "quit row not reached"
app_exits_with_0 && pass "quit through the menu ends with status 0" || fail "quit through the menu: $reason"

# --- A host that starts after the application still gets the icon.
"$adapter" stop-host-only || fatal "$host did not stop"
start_app
# Past the application's wait for a tray: it has told the user there is none.
within 15 grep -q "no system tray found" "$work/app.log" || fail "no word that there is no tray"
"$adapter" start-host-only || fatal "$host did not start again"
within 20 icon_shown && pass "icon shown once the host started after the application" ||
  fail "no icon once the host started after the application"
quit_through_menu || fail "quit row not reached"
app_exits_with_0 && pass "quit ends with status 0" || fail "quit: $reason"

finish
