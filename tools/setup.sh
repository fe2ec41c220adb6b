#!/usr/bin/env bash
# Installs every Debian and npm package the project needs. Safe to run again: a second run changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  build-essential clang lld cmake ninja-build pkg-config git ca-certificates ccache
  libasio-dev nlohmann-json3-dev libexpected-dev libfmt-dev
  libssl-dev libargon2-dev libicu-dev libidn2-dev libssh-dev
  freerdp2-dev libwinpr2-dev libkrb5-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libx11-dev
  libbrotli-dev zlib1g-dev libboost-dev libboost-stacktrace-dev
  libgtest-dev libgmock-dev libclang-rt-14-dev
  chromium
  openssh-server openssh-client tinysshd python3 python3-asyncssh putty-tools
  vsftpd python3-pyftpdlib python3-openssl curl
  xrdp freerdp2-shadow-x11 freerdp2-x11 winpr-utils krb5-kdc krb5-admin-server krb5-user
  xvfb xauth x11-utils dbus dbus-x11 procps iproute2 openssl desktop-file-utils webkit2gtk-driver x11-apps
)

missing=()
# Node.js 20 with npm comes from the machine or from Debian (nodejs + npm).
command -v npm >/dev/null 2>&1 || PKGS+=(nodejs npm)
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # Services installed here must not start on their own: tests start their own instances.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 0755 /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A ui/node_modules that is a symbolic link is another checkout's install, shared with this one: npm ci
# would wipe it under that checkout, so it is left as it is.
if [ -f ui/package-lock.json ] && [ ! -L ui/node_modules ]; then
  if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
    (cd ui && npm ci --no-audit --no-fund)
  fi
fi

# The compiler cache every build goes through (tools/ccache_launcher.sh): large enough for the
# five build trees of two checkouts.
command -v ccache >/dev/null 2>&1 && ccache --max-size=25G >/dev/null
