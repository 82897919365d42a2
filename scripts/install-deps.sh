#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the tools need.
# Idempotent: packages already present are skipped, and apt is only asked when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev libqt5sql5-sqlite libsqlite3-dev sqlite3 libssl-dev openssl zlib1g-dev
  libgtest-dev libbenchmark-dev
  unicode-data fonts-dejavu-core
  python3 python3-aiosmtpd apache2
  # The second WebDAV peer of the tests. The package enables a system lighttpd on port 80 (where
  # services may start); the tests never use it: they run their own on a port they pick.
  lighttpd lighttpd-mod-webdav
  xvfb xauth imagemagick x11-utils
  postfix
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# postfix is only wanted for its smtp-sink test server: "No configuration" leaves the mail
# system unconfigured (no main.cf), so it does not serve mail.
echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
