#!/usr/bin/env bash
# Installs the Debian packages one job needs, in one apt-get call.
# Idempotent and silent when all are present; otherwise one line per apt-get
# step, with apt's whole output in build/deps.log (its last lines are
# printed when a step fails).
#
#   scripts/deps.sh [--print] [JOB...]
#
# JOB is what the packages are for (more than one adds their lists):
#   demo             scripts/demo.sh: the programs, the dev stack, a private
#                    session and the desktop with its tray panel
#   demo-no-desktop  scripts/demo.sh --no-desktop: no display or panel
#   test             scripts/test.sh, the default: everything the suite runs
#   bench            scripts/bench.sh: the full build and a private session
#   fuzz             scripts/fuzz.sh: the programs and clang's libFuzzer
# --print lists the packages and installs nothing.
#
# Each real tray host of the tests names its own packages in
# tests/tray/hosts/HOST.packages (one a line, # starts a comment), so adding
# a host adds its packages to the test job and to no other.
set -euo pipefail
cd "$(dirname "$0")/.."

# The lists, one per purpose.
# Compilers and the libraries of both programs.
programs=(build-essential cmake pkg-config
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  libsystemd-dev libsecret-1-dev libicu-dev
  qt6-base-dev qt6-svg-dev libxcb1-dev)
# The test programs and the benchmark.
test_build=(libgtest-dev libgmock-dev libcpp-httplib-dev)
# npm fetches the dev stack's packages over HTTPS.
devstack=(ca-certificates)
# scripts/session.sh: a private session bus, an unlocked keyring, and the
# command-line clients of both (gdbus, gio, secret-tool).
session=(dbus gnome-keyring libglib2.0-bin libsecret-tools)
# scripts/session.sh --desktop and the demo on it: a virtual display with a
# tray panel, CJK fonts for the menus, a pointer tool, screenshots, and the
# desktop's URL handlers.
desktop=(xvfb xfce4-panel fonts-noto-cjk xdotool imagemagick xdg-utils)
# What the tests themselves use besides: a notification server, an X11
# session bus launcher, process tools, window inspection, python3 helpers,
# and the accessibility bus with its Python client, which read Qt's menu as
# a screen reader does.
tests=(dunst dbus-x11 procps psmisc x11-utils python3 at-spi2-core python3-pyatspi)
# The package test: Debian policy and desktop entry checks.
package=(lintian desktop-file-utils)
# What every real tray host's session uses (tests/tray/*_session.sh); each
# host's own packages come from its .packages file.
tray_hosts=(xvfb dbus xdotool x11-utils imagemagick python3 procps)
# The real browser of the sign-in test, driven by playwright-core.
browser=(chromium)
# The fuzz targets: clang with libFuzzer.
fuzz=(clang-14 libfuzzer-14-dev)

# The packages of every host's file.
host_packages() {
  local file line word
  for file in tests/tray/hosts/*.packages; do
    [[ -f $file ]] || continue
    # Package names, one or more a line; "#" starts a comment.
    while read -r line; do
      for word in ${line%%#*}; do echo "$word"; done
    done <"$file"
  done
}

print=0
jobs=()
for arg in "$@"; do
  case $arg in
    --print) print=1 ;;
    demo | demo-no-desktop | test | bench | fuzz) jobs+=("$arg") ;;
    *) echo "usage: $0 [--print] [demo|demo-no-desktop|test|bench|fuzz]..." >&2; exit 2 ;;
  esac
done
((${#jobs[@]})) || jobs=(test)

packages=()
for job in "${jobs[@]}"; do
  case $job in
    demo) packages+=("${programs[@]}" "${devstack[@]}" "${session[@]}" "${desktop[@]}") ;;
    demo-no-desktop) packages+=("${programs[@]}" "${devstack[@]}" "${session[@]}") ;;
    test)
      packages+=("${programs[@]}" "${test_build[@]}" "${devstack[@]}" "${session[@]}" "${desktop[@]}"
        "${tests[@]}" "${package[@]}" "${tray_hosts[@]}" "${browser[@]}")
      mapfile -t -O "${#packages[@]}" packages < <(host_packages)
      ;;
    bench) packages+=("${programs[@]}" "${test_build[@]}" "${session[@]}") ;;
    fuzz) packages+=("${programs[@]}" "${fuzz[@]}") ;;
  esac
done
# Each once, in the order first named.
declare -A seen=()
unique=()
for p in "${packages[@]}"; do
  [[ -n ${seen[$p]:-} ]] || unique+=("$p")
  seen[$p]=1
done
packages=("${unique[@]}")

if ((print)); then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

# One query for all: dpkg-query names the installed ones (and complains
# about packages it has never seen, which are missing too).
declare -A installed=()
while read -r state name; do
  [[ $state == installed ]] && installed[$name]=1
done < <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done

log=build/deps.log
# Runs one apt-get step with its output in the log; on failure shows the
# log's end and stops.
step() {
  local title=$1
  shift
  echo "deps: $title (log: $log)"
  if ! "$@" >>"$log" 2>&1; then
    echo "deps: $title failed; the end of $log:" >&2
    tail -n 25 "$log" >&2
    exit 1
  fi
}

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "deps: missing packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  mkdir -p build
  : >"$log"
  # Another install may hold dpkg's lock for a while.
  apt_options=(-q -o DPkg::Lock::Timeout=600)
  step "updating the package lists" apt-get "${apt_options[@]}" update
  step "installing ${missing[*]}" \
    apt-get "${apt_options[@]}" install -y --no-install-recommends "${missing[@]}"
fi

if ! command -v node >/dev/null || ! node -e 'process.exit(+process.versions.node.split(".")[0] >= 20 ? 0 : 1)'; then
  echo "deps: Node.js 20 or later is required for the local dev stack (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi
