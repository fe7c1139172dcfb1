#!/usr/bin/env bash
# The Debian package as a user gets it: built for /usr by scripts/package.sh,
# checked by lintian and desktop-file-validate, installed with apt (as root;
# otherwise unpacked into a scratch root), the wistmoor-auth: handler looked
# up the way xdg-open and GIO look it up, a sign-in's callback opened with
# `gio open` and taken by the running installed app, then purged, leaving
# nothing behind; and an install from the build tree into a scratch prefix
# registers the handler there.
#
#   package_test.sh SOURCE_DIR BUILD_DIR
#
# Runs in a session from scripts/session.sh (a private bus and keyring; with
# --desktop, a display for the app).
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
package=wistmoor-desktop
work=$(mktemp -d "${TMPDIR:-/tmp}/wistmoor-package.XXXXXX")
installed=0
pids=()
# Desktop settings of this test's own: a handler that another test of the
# session registered for itself must not answer for the package.
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"

apt_get() {
  # Other installs may hold dpkg's lock for a while.
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q "$@"
}
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if ((installed)); then
    apt_get purge "$package" >"$work/purge-on-exit.log" 2>&1 || { cat "$work/purge-on-exit.log" >&2; status=1; }
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Waits up to 30 s (a loaded machine) for a command to succeed.
wait_for() {
  for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# --- The package and its contents -------------------------------------------
"$src/scripts/package.sh" "$work/out" >"$work/package.log" 2>&1 ||
  { tail -n 40 "$work/package.log" >&2; fail "scripts/package.sh failed"; }
deb=$(ls "$work"/out/"$package"_*.deb)
echo "built $(basename "$deb")"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for f in /usr/bin/wistmoor-proxy /usr/bin/WistmoorAuth \
         /usr/share/applications/WistmoorAuth.desktop \
         /etc/xdg/autostart/WistmoorAuth.desktop \
         /usr/share/icons/hicolor/scalable/apps/StatusBarIcon-symbolic.svg \
         /usr/share/icons/hicolor/scalable/status/wistmoor-circle-symbolic.svg \
         /usr/share/icons/hicolor/scalable/status/wistmoor-circle-fill-red.svg \
         /usr/share/icons/hicolor/scalable/status/wistmoor-circle-fill-yellow.svg \
         /usr/share/icons/hicolor/scalable/status/wistmoor-circle-fill-green.svg \
         /usr/share/icons/hicolor/scalable/status/wistmoor-doc-text-fill-symbolic.svg \
         /usr/share/icons/hicolor/scalable/status/wistmoor-folder-fill-symbolic.svg \
         /usr/share/icons/hicolor/scalable/status/wistmoor-newspaper-fill-symbolic.svg \
         /usr/share/icons/hicolor/scalable/status/wistmoor-sparkles-symbolic.svg \
         /usr/share/wistmoor-auth/info.json \
         /usr/share/man/man1/wistmoor-proxy.1.gz /usr/share/man/man1/WistmoorAuth.1.gz \
         /usr/share/doc/$package/copyright /usr/share/doc/$package/changelog.gz; do
  grep -qxF "$f" "$work/contents" || fail "package lacks $f"
done
# Nothing outside /usr and /etc/xdg/autostart, and no desktop database of
# its own (that belongs to the system and is written by dpkg's trigger).
stray=$(grep -v -e '^/usr/\(bin\|share\)/' -e '^/etc/xdg/autostart/' -e '/$' "$work/contents" || true)
[[ -z $stray ]] || fail "package holds files outside /usr and /etc/xdg/autostart: $stray"
! grep -q -e '^/usr/local' -e 'mimeinfo.cache' "$work/contents" || fail "package holds /usr/local or a mimeinfo.cache"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Computed from the programs' libraries, not written by hand.
for dep in libcurl4 libqt6widgets6 libqt6svg6 libsecret-1-0 libsystemd0 desktop-file-utils; do
  grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep"
done
dpkg-deb -e "$deb" "$work/control"
[[ $(cat "$work/control/conffiles") == /etc/xdg/autostart/WistmoorAuth.desktop ]] ||
  fail "conffiles should be the autostart entry alone, is: $(cat "$work/control/conffiles")"

# Debian policy, as lintian checks it: not one error or warning (its
# informational notes are printed for whoever reads the log).
lintian --fail-on error,warning --display-info "$deb" || fail "lintian reports errors or warnings"

root="$work/root"
dpkg-deb -x "$deb" "$root"
version=$(dpkg-deb -f "$deb" Version)
[[ $(zcat "$root/usr/share/doc/$package/changelog.gz" | head -n 1) == "$package ($version) "* ]] ||
  fail "the change log's newest entry is not for $version (packaging/debian/changelog)"
for entry in "$root/usr/share/applications/WistmoorAuth.desktop" "$root/etc/xdg/autostart/WistmoorAuth.desktop"; do
  desktop-file-validate "$entry" >"$work/validate.out" 2>&1 || true
  [[ ! -s $work/validate.out ]] || { cat "$work/validate.out" >&2; fail "desktop-file-validate: ${entry#"$root"}"; }
done
grep -qxF "Exec=/usr/bin/WistmoorAuth %u" "$root/usr/share/applications/WistmoorAuth.desktop" ||
  fail "the handler's entry does not start /usr/bin/WistmoorAuth with the URL"
for line in "Exec=/usr/bin/WistmoorAuth" X-GNOME-Autostart-Delay= "X-KDE-autostart-after=panel" \
            "X-LXQt-Need-Tray=true"; do
  grep -q "^$line" "$root/etc/xdg/autostart/WistmoorAuth.desktop" || fail "autostart entry lacks $line"
done
usage=$("$root/usr/bin/wistmoor-proxy" -h 2>&1) || fail "wistmoor-proxy -h failed"
grep -q -- "-server" <<<"$usage" || fail "wistmoor-proxy -h printed: $usage"

# Both lookups find the handler in an applications folder under DATA_DIRS
# (the session's own folder holds none).
check_handler_found() {
  local data_dirs=$1 gio_answer xdg_answer
  gio_answer=$(XDG_DATA_DIRS=$data_dirs gio mime x-scheme-handler/wistmoor-auth 2>&1) || true
  grep -q "^Default application for .*: WistmoorAuth.desktop$" <<<"$gio_answer" &&
    grep -qx $'\tWistmoorAuth.desktop' <<<"$gio_answer" || fail "GIO finds no handler: $gio_answer"
  xdg_answer=$(XDG_DATA_DIRS=$data_dirs xdg-mime query default x-scheme-handler/wistmoor-auth 2>&1) || true
  [[ $xdg_answer == WistmoorAuth.desktop ]] || fail "xdg-mime finds no handler: $xdg_answer"
}

# --- Installed from the build tree into a prefix of one's own -------------------
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/cmake-install.log" 2>&1 ||
  { cat "$work/cmake-install.log" >&2; fail "cmake --install failed"; }
grep -q "^x-scheme-handler/wistmoor-auth=.*WistmoorAuth.desktop" "$prefix/share/applications/mimeinfo.cache" ||
  fail "cmake --install did not register the handler in $prefix/share/applications"
# The entries name the program where it was installed (GIO skips an entry
# whose program is missing).
grep -qxF "Exec=$prefix/bin/WistmoorAuth %u" "$prefix/share/applications/WistmoorAuth.desktop" ||
  fail "the installed entry does not start $prefix/bin/WistmoorAuth"
check_handler_found "$prefix/share"
[[ -f $prefix/etc/xdg/autostart/WistmoorAuth.desktop ]] || fail "cmake --install put no autostart entry in $prefix/etc/xdg/autostart"
[[ -f $prefix/share/man/man1/WistmoorAuth.1.gz && -f $prefix/share/man/man1/wistmoor-proxy.1.gz ]] ||
  fail "cmake --install put no manual pages in $prefix/share/man/man1"

if [[ $(id -u) -ne 0 ]]; then
  # No install without root: the unpacked tree as dpkg's trigger leaves it.
  # (GIO itself skips an entry whose program, /usr/bin/WistmoorAuth, is not
  # there, so only its cache is checked.)
  echo "note: not root, so the package is checked unpacked; installing it, GIO's answer, gio open and purging it need root"
  update-desktop-database "$root/usr/share/applications"
  grep -q "^x-scheme-handler/wistmoor-auth=.*WistmoorAuth.desktop" "$root/usr/share/applications/mimeinfo.cache" ||
    fail "update-desktop-database did not register the handler"
  xdg_answer=$(XDG_DATA_DIRS="$root/usr/share" xdg-mime query default x-scheme-handler/wistmoor-auth 2>&1) || true
  [[ $xdg_answer == WistmoorAuth.desktop ]] || fail "xdg-mime finds no handler: $xdg_answer"
  echo "ok (unpacked)"
  exit 0
fi

# --- Installed with apt ----------------------------------------------------------
# The package's state in dpkg's database: installed, config-files, ... or
# nothing at all.
package_state() { dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true; }
if [[ $(package_state) != "" && $(package_state) != not-installed ]]; then
  fail "$package is already installed on this machine; this test installs and purges it itself"
fi
installed=1
apt_get install "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt-get install failed"; }
echo "installed $(dpkg-query -W -f='${Package} ${Version}' "$package")"
check_handler_found /usr/local/share:/usr/share
grep -q "^x-scheme-handler/wistmoor-auth=.*WistmoorAuth.desktop" /usr/share/applications/mimeinfo.cache ||
  fail "dpkg's trigger did not register the handler in /usr/share/applications/mimeinfo.cache"
man -w wistmoor-proxy >/dev/null && man -w WistmoorAuth >/dev/null || fail "man does not find the manual pages"

# The installed app, signing in: its browser is a recorder, its provider a
# token endpoint on 127.0.0.1. The provider's redirect comes back through
# `gio open`, which starts /usr/bin/WistmoorAuth with the URL as the desktop
# would; that process hands it to the running app, which exchanges the code.
cat >"$work/token-server.mjs" <<'EOF'
import { createServer } from 'node:http';
import { appendFileSync } from 'node:fs';
const [record] = process.argv.slice(2);
const server = createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    appendFileSync(record, `${req.method} ${req.url} ${body}\n`);
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ access_token: 'package-test-access', refresh_token: 'package-test-refresh',
                             token_type: 'Bearer', expires_in: 300 }));
  });
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
EOF
node "$work/token-server.mjs" "$work/token-requests" >"$work/token-port" &
pids+=($!)
wait_for test -s "$work/token-port" || fail "the token endpoint did not start"
issuer="http://127.0.0.1:$(cat "$work/token-port")/realms/wistmoor"
printf '{ "KEYCLOAK_ISSUER": "%s", "MCP_SERVER_URL": "http://127.0.0.1:9" }\n' "$issuer" >"$work/info.json"

applications="${XDG_DATA_HOME:?}/applications"
mkdir -p "$applications"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' "$work/opened" >"$work/browser"
chmod 755 "$work/browser"
printf '[Desktop Entry]\nType=Application\nName=Browser\nExec=%s %%u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n' \
  "$work/browser" >"$applications/package-test-browser.desktop"
export XDG_CURRENT_DESKTOP=GNOME NO_AT_BRIDGE=1
for scheme in http https; do xdg-mime default package-test-browser.desktop "x-scheme-handler/$scheme"; done
if [[ -n ${WISTMOOR_TEST_DISPLAY:-} ]]; then
  app_env=(DISPLAY="$WISTMOOR_TEST_DISPLAY" QT_QPA_PLATFORM=xcb)
else
  app_env=(QT_QPA_PLATFORM=offscreen)
fi
env "${app_env[@]}" WISTMOOR_AUTH_INFO="$work/info.json" /usr/bin/WistmoorAuth --login >"$work/app.out" 2>"$work/app.err" &
app=$!
pids+=("$app")
wait_for grep -q "^$issuer/protocol/openid-connect/auth?" "$work/opened" ||
  { cat "$work/app.out" "$work/app.err" >&2; fail "the installed app did not open its sign-in page"; }

# A callback opened by someone else first: without the sign-in's state it
# is refused and the sign-in keeps waiting for the real one.
gio open "wistmoor-auth://callback?code=someone-elses-code&state=guess" 2>/dev/null || true
wait_for grep -qF "[OAuth] callback ignored: its state does not match the pending sign-in" "$work/app.out" ||
  { cat "$work/app.out" "$work/app.err" >&2; fail "a callback without the sign-in's state was not refused"; }
state=$(sed -n 's/^.*[?&]state=\([^&#]*\).*$/\1/p' "$work/opened" | head -n 1)
[[ -n $state ]] || fail "the sign-in page was opened without a state: $(cat "$work/opened")"
gio open "wistmoor-auth://callback?code=package-test-code&state=$state" 2>"$work/gio.err" ||
  { cat "$work/gio.err" >&2; fail "gio open of the callback failed"; }
wait_for grep -qF "[OAuth] 登入成功，token 已存入 Keychain" "$work/app.out" ||
  { cat "$work/app.out" "$work/app.err" "$work/gio.err" >&2; fail "the callback opened by gio did not reach the running app"; }
grep -q "^POST /realms/wistmoor/protocol/openid-connect/token .*code=package-test-code" "$work/token-requests" ||
  fail "the code from the callback was not exchanged: $(cat "$work/token-requests")"
! grep -q "someone-elses-code" "$work/token-requests" || fail "a refused callback's code reached the token endpoint"
stored=$(secret-tool lookup service com.zornik.wistmoor-auth account com.zornik.wistmoor-auth.access_token)
[[ $stored == package-test-access ]] || fail "the keyring holds no access token after the sign-in"
kill -TERM "$app"
status=0
wait "$app" || status=$?
[[ $status -eq 0 ]] || { cat "$work/app.err" >&2; fail "WistmoorAuth ended with $status after SIGTERM"; }
secret-tool clear service com.zornik.wistmoor-auth

# --- Purged: nothing of ours is left ----------------------------------------
apt_get purge "$package" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
installed=0
[[ $(package_state) == "" || $(package_state) == not-installed ]] || fail "$package is $(package_state) after purge"
while read -r f; do
  [[ $f == */ || ! -e $f ]] || fail "$f is left after purge"
done <"$work/contents"
for dir in /usr/share/wistmoor-auth /usr/share/doc/$package; do
  [[ ! -e $dir ]] || fail "$dir is left after purge"
done
! grep -q "WistmoorAuth.desktop" /usr/share/applications/mimeinfo.cache ||
  fail "mimeinfo.cache still names WistmoorAuth.desktop after purge"
gio_answer=$(gio mime x-scheme-handler/wistmoor-auth 2>&1) || true
! grep -q WistmoorAuth.desktop <<<"$gio_answer" || fail "GIO still finds the handler after purge: $gio_answer"

echo "ok"
