#!/usr/bin/env bash
# Installs the Debian packages that one or more uses need; without an argument, what building and
# running the manager needs.
#
#   scripts/install-deps.sh [build] [test] [bench] [screenshots]
#
#   build        compiler, CMake, Ninja, Qt 5, SQLite, OpenSSL, zlib and a font for the window
#                (make build, make run)
#   test         build, and the tests' peers: Python with aiosmtpd, apache2 (mod_dav), lighttpd
#                (mod_webdav), postfix (its smtp-sink), the sqlite3 and openssl programs, the
#                Unicode data, and Xvfb, xwininfo and twm for the window's test on an X server
#                of its own (make test)
#   bench        build, and Google Benchmark (make bench)
#   screenshots  Xvfb and ImageMagick for tools/screenshot_window.sh
#
# Idempotent: packages already present are skipped, and apt is only asked when something is
# missing. No system service is left running or enabled: the web and mail servers are only
# programs the tests start themselves, on ports they pick. While apt installs, a policy-rc.d
# keeps every service from starting; afterwards the services of the packages installed here are
# stopped and disabled (services of packages that were installed before are left as they were).
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev libqt5sql5-sqlite libsqlite3-dev libssl-dev zlib1g-dev
  fonts-dejavu-core
)
TEST_PACKAGES=(
  python3 python3-aiosmtpd sqlite3 openssl unicode-data
  # The window's test starts an X server of its own, with and without a window manager.
  xvfb x11-utils twm
  apache2 lighttpd lighttpd-mod-webdav
  # Only for its smtp-sink test server: "No configuration" (below) leaves the mail system
  # unconfigured (no main.cf), so it does not serve mail.
  postfix
)
BENCH_PACKAGES=(libbenchmark-dev libgtest-dev)
SCREENSHOT_PACKAGES=(xvfb xauth imagemagick x11-utils)

uses=("$@")
[ ${#uses[@]} -eq 0 ] && uses=(build)
PACKAGES=("${BUILD_PACKAGES[@]}")
for use in "${uses[@]}"; do
  case "$use" in
    build) ;;
    test) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
    bench) PACKAGES+=("${BENCH_PACKAGES[@]}") ;;
    screenshots) PACKAGES+=("${SCREENSHOT_PACKAGES[@]}") ;;
    -h | --help)
      sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "install-deps: unknown use \"$use\" (build, test, bench or screenshots)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present (${uses[*]})"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Services that the packages already present have: they stay as they are.
services_of() {
  # The system services a package ships: its systemd units and its init scripts.
  dpkg-query -L "$@" 2>/dev/null |
    sed -n -e 's|^/lib/systemd/system/\([^/@]*\)\.service$|\1|p' \
           -e 's|^/usr/lib/systemd/system/\([^/@]*\)\.service$|\1|p' \
           -e 's|^/etc/init\.d/\([^/]*\)$|\1|p' | sort -u
}
before=$(dpkg-query -W -f='${binary:Package}\n' 2>/dev/null | sed 's/:.*//' | sort -u)

# No service starts while apt installs (invoke-rc.d asks policy-rc.d; 101 = action forbidden).
# A policy-rc.d that was there already is put back afterwards.
POLICY=/usr/sbin/policy-rc.d
policy_saved=""
if [ -e "$POLICY" ]; then
  policy_saved=$(mktemp)
  $SUDO cp -p "$POLICY" "$policy_saved"
fi
restore_policy() {
  if [ -n "$policy_saved" ]; then
    $SUDO cp -p "$policy_saved" "$POLICY"
    rm -f "$policy_saved"
  else
    $SUDO rm -f "$POLICY"
  fi
}
trap restore_policy EXIT
printf '#!/bin/sh\n# install-deps: no service starts while packages are installed.\nexit 101\n' |
  $SUDO tee "$POLICY" >/dev/null
$SUDO chmod 755 "$POLICY"

if [[ " ${missing[*]} " == *" postfix "* ]]; then
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

# Every package this run installed (the ones asked for and what they pulled in): its services are
# stopped and disabled, whatever the package's scripts did.
after=$(dpkg-query -W -f='${binary:Package}\n' 2>/dev/null | sed 's/:.*//' | sort -u)
installed=$(comm -13 <(echo "$before") <(echo "$after"))
services=""
[ -n "$installed" ] && services=$(services_of $installed)
for service in $services; do
  if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
    $SUDO systemctl stop "$service" 2>/dev/null || true
  elif [ -x "/etc/init.d/$service" ]; then
    $SUDO "/etc/init.d/$service" stop >/dev/null 2>&1 || true
  fi
  if command -v systemctl >/dev/null; then
    $SUDO systemctl disable "$service" >/dev/null 2>&1 || true
  elif command -v deb-systemd-helper >/dev/null; then
    $SUDO deb-systemd-helper disable "$service.service" >/dev/null 2>&1 || true
  fi
  if [ -x "/etc/init.d/$service" ] && command -v update-rc.d >/dev/null; then
    $SUDO update-rc.d "$service" disable >/dev/null 2>&1 || true
  fi
  echo "install-deps: system service $service stopped and disabled (the tests start their own)"
done
