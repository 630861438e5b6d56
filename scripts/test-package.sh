#!/usr/bin/env bash
# Builds the Debian package with the release preset, checks it with lintian (no errors allowed),
# installs it with apt-get (which must resolve its dependencies from the registry), runs the
# installed programs and reads a manual page, then removes the package again.
# Needs root (or sudo); scripts/install-deps.sh installs lintian and lowdown.
#
#   scripts/test-package.sh [BUILD_FOLDER]     (default build/release, made with the preset)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

if [ $# -eq 0 ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target package
    build=$root/build/release
else
    build=$(cd "$1" && pwd)
    cmake --build "$build" --target package
fi
deb=$(ls "$build"/zarn_*.deb | head -n 1)
echo "test-package: $deb"
dpkg-deb --field "$deb" Depends

# Errors fail the check; warnings are shown.
lintian --no-tag-display-limit "$deb" | tee "$build/lintian.txt"
if grep -q '^E:' "$build/lintian.txt"; then
    echo "test-package: lintian reports errors" >&2
    exit 1
fi

cleanup() { $SUDO apt-get remove -y -qq zarn >/dev/null 2>&1 || true; }
trap cleanup EXIT
$SUDO apt-get install -y -qq "$deb"
test "$(command -v zarn)" = /usr/bin/zarn
zarn version
zarn-publish --help >/dev/null 2>&1
LC_ALL=C MANPAGER=cat man zarn | grep -q "limit"
man -w fennick zarn-publish
test -f /usr/share/bash-completion/completions/zarn
echo "test-package: the package installs and its programs and pages work"
