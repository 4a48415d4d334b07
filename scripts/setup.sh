#!/usr/bin/env bash
# Installs, as root on Debian bookworm, everything that building, running and testing need.
# Safe to run again: apt and npm skip what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkgconf ccache git python3 patch
  juce-modules-source
  libasound2-dev libcurl4-gnutls-dev libfreetype-dev
  libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev libxrender-dev
  libgtk-3-dev libwebkit2gtk-4.0-dev
  libpng-dev libjpeg-dev zlib1g-dev libflac-dev libvorbis-dev libogg-dev
  libplist-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth imagemagick sox
  chromium
  iproute2 util-linux mount strace
  faketime
  locales
)

missing=()
# Node may come from another channel than Debian; take Debian's only when there is none. The npm
# packages in package-lock.json are pinned to releases that run on Debian's Node (18 on bookworm);
# tests/setup checks it, and .npmrc makes `npm ci` refuse a package that the Node at hand cannot
# run.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Fonts (and later the page's test tools) come from the npm lock file.
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
