#!/usr/bin/env bash
# The Debian package as a user gets it: built from the build tree, its
# contents and dependencies listed, unpacked into a temporary root, and the
# unpacked programs run (the tray app in the test session, ended by SIGTERM
# like a desktop logout ends it).
#
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/wistmoor-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/wistmoor-desktop_*.deb)
echo "built $(basename "$deb")"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/local/bin/wistmoor-proxy ./usr/local/bin/WistmoorAuth \
         ./usr/local/share/applications/WistmoorAuth.desktop \
         ./etc/xdg/autostart/WistmoorAuth.desktop \
         ./usr/local/share/icons/hicolor/scalable/apps/StatusBarIcon-symbolic.svg \
         ./usr/local/share/wistmoor-auth/info.json; do
  grep -qxF "$f" <<<"$contents" || fail "package lacks $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Computed from the programs' libraries, not written by hand.
for lib in libcurl4 libqt6widgets6 libqt6svg6 libsecret-1-0 libsystemd0; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done
dpkg-deb -e "$deb" "$work/control"
grep -qxF /etc/xdg/autostart/WistmoorAuth.desktop "$work/control/conffiles" || fail "autostart entry is no conffile"

root="$work/root"
dpkg-deb -x "$deb" "$root"
autostart="$root/etc/xdg/autostart/WistmoorAuth.desktop"
for line in "Exec=/usr/local/bin/WistmoorAuth" X-GNOME-Autostart-Delay= "X-KDE-autostart-after=panel" \
            "X-LXQt-Need-Tray=true"; do
  grep -q "^$line" "$autostart" || fail "autostart entry lacks $line"
done

usage=$("$root/usr/local/bin/wistmoor-proxy" -h 2>&1) || fail "wistmoor-proxy -h failed"
grep -q -- "-server" <<<"$usage" || fail "wistmoor-proxy -h printed: $usage"

# The unpacked tray app starts, reads the unpacked information dictionary,
# says at launch that Linux has no push service, and quits on SIGTERM.
run="$work/run"
mkdir -m 700 "$run"
XDG_RUNTIME_DIR="$run" QT_QPA_PLATFORM=offscreen WISTMOOR_AUTH_INFO="$root/usr/local/share/wistmoor-auth/info.json" \
  "$root/usr/local/bin/WistmoorAuth" >"$work/app.out" 2>"$work/app.err" &
app=$!
for _ in $(seq 100); do [[ -s "$work/app.out" ]] && break; sleep 0.1; done
grep -q '^\[Push\] ' "$work/app.out" || { cat "$work/app.err" >&2; fail "WistmoorAuth did not start"; }
kill -TERM "$app"
status=0
wait "$app" || status=$?
[[ $status -eq 0 ]] || { cat "$work/app.err" >&2; fail "WistmoorAuth ended with $status after SIGTERM"; }
echo "ok"
