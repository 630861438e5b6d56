#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again:
# apt-get skips what is already installed. Needs root (or sudo) and Debian's package registry.
# With the argument "windows" it installs what the Windows cross-build and its tests under Wine
# need instead (scripts/windows-deps.sh calls it so).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev libbenchmark-dev clang-format
  libcurl4-openssl-dev librnp-dev libbotan-2-dev nlohmann-json3-dev libzip-dev libfmt-dev
  libasio-dev libcpp-httplib-dev
  xdelta3 nginx-light gnupg zip unzip openssl curl bc python3 faketime
  zenity xvfb xauth tmux lowdown lintian
  clang-19 libclang-rt-19-dev
)
if [ "${1:-}" = "windows" ]; then
  packages=(
    build-essential cmake ninja-build pkg-config python3 dpkg-dev ca-certificates ccache
    g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev wine64
    xdelta3 gnupg zip
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${missing[*]}"
