# Shared by the Wayland tray host adapters (sourced): a private session for
# a compositor, its bar or shell, and the app: an unprivileged user when run
# as root (compositors refuse root), a home and runtime directory of its
# own, a private session bus, and processes that stop with their group.
#
# The adapter defines host_env, which prints the NAME=VALUE lines of its
# session; everything here keeps its state in $TRAY_HOST_STATE.

readonly test_user=wistmoor-tray-test
source "$(dirname "${BASH_SOURCE[0]}")/session_look.sh"

fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# Only `available` runs without a state directory (sourced, $1 is the
# adapter's subcommand).
if [[ ${1:-} != available ]]; then
  [[ -n ${TRAY_HOST_STATE:-} ]] || fail "TRAY_HOST_STATE is not set"
  mkdir -p "$TRAY_HOST_STATE"
fi

state() { cat "$TRAY_HOST_STATE/$1" 2>/dev/null || true; }
set_state() { printf '%s\n' "$2" >"$TRAY_HOST_STATE/$1"; }

# Exit 77 with the reason when a program the host needs is missing.
session_available() {
  local missing=()
  for program in "$@"; do command -v "$program" >/dev/null || missing+=("$program"); done
  if ((${#missing[@]})); then
    echo "not installed: ${missing[*]} (scripts/deps.sh installs them)"
    exit 77
  fi
  if [[ $(id -u) -eq 0 ]] && ! id "$test_user" >/dev/null 2>&1 && ! command -v useradd >/dev/null; then
    echo "running as root needs an unprivileged test user, and useradd is missing"
    exit 77
  fi
  exit 0
}

session_user() {
  if [[ $(id -u) -eq 0 ]]; then echo "$test_user"; else id -un; fi
}

# Runs a command as the session's user.
as_user() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u "$test_user" -- "$@"
  else
    "$@"
  fi
}

session_prepare() {
  if [[ $(id -u) -eq 0 ]] && ! id "$test_user" >/dev/null 2>&1; then
    useradd --system --create-home --shell /usr/sbin/nologin "$test_user" || fail "cannot create user $test_user"
  fi
  # The app and the adapter's helpers run as that user too, so it must reach
  # them (tests/tray/tray_host_test.sh copies both where anyone can read).
  local folder
  for folder in ${WISTMOOR_BIN_DIR:+"$WISTMOOR_BIN_DIR"} "${here:-$(cd "$(dirname "$0")" && pwd)}"; do
    if [[ $(id -u) -eq 0 ]] && ! runuser -u "$test_user" -- test -r "$folder" -a -x "$folder"; then
      fail "user $test_user cannot read $folder: the program and the adapters must lie in folders open to other users"
    fi
  done
  local base
  base=$(mktemp -d "${TMPDIR:-/tmp}/wistmoor-tray-wayland.XXXXXX")
  mkdir -p "$base/home" "$base/runtime"
  write_theme_settings "$base/home/.config" || fail "bad theme"
  chmod 755 "$base"
  chmod 700 "$base/runtime"
  [[ $(id -u) -eq 0 ]] && chown -R "$test_user:" "$base/home" "$base/runtime"
  set_state base "$base"
  set_state home "$base/home"
  set_state runtime "$base/runtime"
}

# The lines every Wayland session has; host_env adds the host's own.
session_env() {
  echo "HOME=$(state home)"
  echo "USER=$(session_user)"
  echo "XDG_RUNTIME_DIR=$(state runtime)"
  echo "DBUS_SESSION_BUS_ADDRESS=unix:path=$(state runtime)/bus"
  echo "PATH=/usr/local/bin:/usr/bin:/bin"
  echo "LANG=${LANG:-C.UTF-8}"
  session_data_dirs
  local system_bus
  system_bus=$(state system_bus)
  [[ -z $system_bus ]] || echo "DBUS_SYSTEM_BUS_ADDRESS=$system_bus"
}

# The caller's settings meant for the app pass through, the sanitizers'
# too (the sanitized suite's reports and suppressions).
passed_env() {
  env | grep -E '^(WISTMOOR_[A-Z0-9_]*|LC_ALL|[A-Z]+SAN_OPTIONS)=' || true
}

session_as_user_env() {
  local lines=()
  mapfile -t lines < <(passed_env; host_env)
  as_user env -i "${lines[@]}" "$@"
}

session_run() {
  [[ $# -gt 0 ]] || fail "run: CMD ARGS..."
  local lines=()
  mapfile -t lines < <(passed_env; host_env)
  if [[ $(id -u) -eq 0 ]]; then
    exec runuser -u "$test_user" -- env -i "${lines[@]}" "$@"
  fi
  exec env -i "${lines[@]}" "$@"
}

# Starts a process of the session in a process group of its own, so that
# stopping it also stops what it started.
session_spawn() {
  local name=$1 log=$2
  shift 2
  local lines=()
  mapfile -t lines < <(host_env)
  if [[ $(id -u) -eq 0 ]]; then
    setsid runuser -u "$test_user" -- env -i "${lines[@]}" "$@" >"$log" 2>&1 </dev/null &
  else
    setsid env -i "${lines[@]}" "$@" >"$log" 2>&1 </dev/null &
  fi
  set_state "$name.pid" "$!"
}

session_alive() {
  local pid
  pid=$(state "$1.pid")
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null
}

session_kill() {
  local pid
  pid=$(state "$1.pid")
  [[ -n $pid ]] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || true
  for _ in $(seq 30); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  rm -f "$TRAY_HOST_STATE/$1.pid"
}

session_start_bus() {
  local socket
  socket="$(state runtime)/bus"
  session_spawn bus "$(state runtime)/bus.log" \
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$socket"
  for _ in $(seq 50); do
    [[ -S $socket ]] && return 0
    sleep 0.1
  done
  fail "the session bus did not start: $(cat "$(state runtime)/bus.log")"
}

session_stop_bus() { session_kill bus; }

# Waits until a StatusNotifier host is registered with the watcher.
session_wait_for_sni_host() {
  local name=$1 reply
  for _ in $(seq 300); do
    reply=$(session_as_user_env gdbus call --session --dest org.kde.StatusNotifierWatcher \
      --object-path /StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get \
      org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered 2>/dev/null || true)
    [[ $reply == *true* ]] && return 0
    if ! session_alive "$name"; then
      tail -20 "$(state runtime)/$name.log" >&2 || true
      fail "$name exited before it registered a StatusNotifier host"
    fi
    sleep 0.1
  done
  tail -20 "$(state runtime)/$name.log" >&2 || true
  fail "$name registered no StatusNotifier host within 30 s"
}

# PID and all its descendants: `run` execs through runuser, so the pid the
# driver holds may be the parent of the app's own process.
session_process_tree() {
  local pids=("$1") i=0
  while ((i < ${#pids[@]})); do
    mapfile -t -O "${#pids[@]}" pids < <(pgrep -P "${pids[i]}" || true)
    i=$((i + 1))
  done
  echo "${pids[*]}"
}

session_cleanup() {
  local base
  base=$(state base)
  [[ -z $base ]] || rm -rf "$base"
  rm -f "$TRAY_HOST_STATE"/*
}
