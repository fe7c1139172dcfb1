#!/usr/bin/env bash
# The proxy as hosts built on the MCP SDKs start it: with the SDK's default
# child environment, which leaves out DBUS_SESSION_BUS_ADDRESS and
# XDG_RUNTIME_DIR. The session bus lies where systemd puts it,
# /run/user/UID/bus, in a private mount namespace with its own /run/user, so
# the machine's is untouched. The proxy must find it and send the token.
#
#   tests/e2e/host-environment.sh      (as root: it needs a mount namespace)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

source "$here/mount-namespace.sh"
in_private_mount_namespace host-environment "$@"

uid=$(id -u)
work=$(mktemp -d "${TMPDIR:-/tmp}/wistmoor-host-env.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mount -t tmpfs -o mode=755 tmpfs /run/user
mkdir -m 700 "/run/user/$uid"
export XDG_RUNTIME_DIR="/run/user/$uid" HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
unset DBUS_SESSION_BUS_PID DISPLAY WAYLAND_DISPLAY
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
pids+=("$(dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --fork --nopidfile --print-pid=1)")

password="host-env-$RANDOM$RANDOM"
printf %s "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/keyring.log" 2>&1 &
pids+=("$!")
gdbus wait --session --timeout 10 org.freedesktop.secrets
for _ in $(seq 50); do
  locked=$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets/collection/login \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null || true)
  [[ $locked == "(<false>,)" ]] && break
  sleep 0.1
done
token="host-env-token-$RANDOM"
for _ in $(seq 50); do
  printf %s "$token" | secret-tool store --label=token service com.zornik.wistmoor-auth \
    account com.zornik.wistmoor-auth.access_token 2>>"$work/store.log" && break
  sleep 0.1
done
[[ $(secret-tool lookup service com.zornik.wistmoor-auth account com.zornik.wistmoor-auth.access_token) == "$token" ]] ||
  { echo "host-environment: the keyring did not take the token" >&2; cat "$work/store.log" "$work/keyring.log" >&2; exit 1; }

# The client runs with neither variable; the SDK passes on only its few.
env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR WISTMOOR_EXPECTED_TOKEN="$token" \
  node --test --test-reporter=spec "$here/host-environment.test.mjs"
