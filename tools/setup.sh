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
  strace xdotool openbox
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

# FTP servers that Debian installs only in place of vsftpd (its FTP server packages conflict with one
# another): proftpd and pure-ftpd are unpacked into build-servers/ (git-ignored) with the libraries
# they need that the machine lacks, never installed. The tests start them from there with
# LD_LIBRARY_PATH pointing at the unpacked libraries (tests/fixtures/ftp_servers.hpp).
unpack_ftp_servers() {
  local dir=build-servers
  local wanted=(proftpd-core pure-ftpd)
  local libs=(libhiredis0.14 libmemcached11 libmemcachedutil2 libhashkit2 libsasl2-2 libsodium23 libpcre2-posix3
              libpcre2-8-0 libcap2 libacl1 libattr1 libidn2-0 libncursesw6 libtinfo6 libpam0g libcrypt1 libssl3 zlib1g)
  local p
  for p in "${libs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || wanted+=("$p")
  done
  local stamp="$dir/unpacked.txt"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${wanted[*]}" ]; then return 0; fi
  rm -rf "$dir/debs" "$dir/root"
  mkdir -p "$dir/debs" "$dir/root"
  if ! (cd "$dir/debs" && apt-get download -qq "${wanted[@]}" 2>/dev/null); then
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    (cd "$dir/debs" && apt-get download -qq "${wanted[@]}")
  fi
  for p in "$dir"/debs/*.deb; do dpkg-deb -x "$p" "$dir/root"; done
  local missing
  missing=$(LD_LIBRARY_PATH="$dir/root/usr/lib/x86_64-linux-gnu" ldd "$dir/root/usr/sbin/proftpd" \
            "$dir/root/usr/sbin/pure-ftpd" "$dir/root/usr/bin/pure-pw" | grep "not found" || true)
  if [ -n "$missing" ]; then
    echo "the unpacked FTP servers lack libraries:" >&2
    echo "$missing" >&2
    return 1
  fi
  rm -rf "$dir/debs"
  echo "${wanted[*]}" > "$stamp"
}
unpack_ftp_servers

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
