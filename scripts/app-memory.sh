#!/usr/bin/env bash
# Prints WistmoorAuth's own memory once a minute while it runs signed in
# against the local dev stack, in a private desktop session with a real
# tray panel: a health check every 60 s, a renewal every 240 s, figures every
# 600 s, and a menu rebuild after each. Private_Dirty (from
# /proc/PID/smaps_rollup) is the memory the process itself has written; a
# steady rise over the hour is what a long-running tray app must not show.
#
#   scripts/app-memory.sh [MINUTES]     60 by default
#
# Needs a build (scripts/build.sh) and the dev stack (devstack/install.sh).
# It prints figures and judges nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-60}
[[ "$minutes" =~ ^[0-9]+$ ]] || { echo "usage: $0 [MINUTES]" >&2; exit 2; }
if [[ -z "${WISTMOOR_APP_MEMORY_SESSION:-}" ]]; then
  exec env WISTMOOR_APP_MEMORY_SESSION=1 scripts/session.sh --desktop -- "$0" "$minutes"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

node devstack/start.mjs --quiet --port-file "$work/stack.json" --app-info-file "$work/info.json" >"$work/stack.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do [[ -s "$work/stack.json" ]] && break; sleep 0.1; done
[[ -s "$work/stack.json" ]] || { echo "app-memory: the dev stack did not start" >&2; exit 1; }
node devstack/keyring-login.mjs --port-file "$work/stack.json" >/dev/null

DISPLAY="$WISTMOOR_TEST_DISPLAY" QT_QPA_PLATFORM=xcb NO_AT_BRIDGE=1 WISTMOOR_AUTH_INFO="$work/info.json" \
  build/bin/WistmoorAuth >"$work/app.log" 2>&1 &
app=$!
pids+=("$app")

field() { awk -v name="$1:" '$1 == name { print $2 }' "/proc/$app/smaps_rollup"; }
printf '%6s  %18s  %8s  %7s  %4s\n' minute "Private_Dirty KiB" "Rss KiB" threads fds
first=""
firstFds=""
for ((minute = 0; minute <= minutes; minute++)); do
  ((minute == 0)) && sleep 5 || sleep 60
  kill -0 "$app" 2>/dev/null || { echo "app-memory: WistmoorAuth ended:" >&2; cat "$work/app.log" >&2; exit 1; }
  dirty=$(field Private_Dirty)
  fds=$(ls "/proc/$app/fd" | wc -l)
  printf '%6d  %18d  %8d  %7d  %4d\n' "$minute" "$dirty" "$(field Rss)" \
    "$(ls "/proc/$app/task" | wc -l)" "$fds"
  # The first minute holds the start-up; growth is counted from its end.
  ((minute == 1)) && first=$dirty && firstFds=$fds
done
if [[ -n "$first" ]] && ((minutes > 1)); then
  echo "Private_Dirty from minute 1 to minute $minutes: $((dirty - first)) KiB" \
    "($(((dirty - first) * 60 / (minutes - 1))) KiB an hour)"
  # One renewal every 4 minutes: a descriptor kept by each shows here.
  echo "open descriptors from minute 1 to minute $minutes: $firstFds -> $fds"
fi
