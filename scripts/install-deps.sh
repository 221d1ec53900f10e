#!/usr/bin/env bash
# Installs everything the build and the tests need. Safe to run again: apt is
# only asked when a package is missing, npm only when the lock file changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config make git
  clang-19 libclang-rt-19-dev
  libsqlite3-dev sqlite3
  nlohmann-json3-dev libcli11-dev libboost1.81-dev
  libwebkit2gtk-4.1-dev webkit2gtk-driver
  libbrotli-dev brotli
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth x11-apps imagemagick xclip libx11-6 libxtst6
  chromium
  python3 openssl procps
  fonts-wqy-microhei fonts-noto-color-emoji
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "install-deps: installing ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ -f ui/package-lock.json ]; then
  stamp=ui/node_modules/.corvane-lock
  if [ ! -f "$stamp" ] || ! cmp -s ui/package-lock.json "$stamp"; then
    (cd ui && npm ci --no-audit --no-fund)
    cp ui/package-lock.json "$stamp"
  fi
fi
