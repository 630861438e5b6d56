#!/usr/bin/env bash
# Builds the Debian package with the release preset, checks it with lintian (no errors allowed),
# has apt resolve its dependencies from the registry as for a system without any of them, installs
# it with apt-get, runs the installed programs and reads a manual page, then removes the package
# again.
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
lintian --tag-display-limit 0 "$deb" | tee "$build/lintian.txt"
if grep -q '^E:' "$build/lintian.txt"; then
    echo "test-package: lintian reports errors" >&2
    exit 1
fi

# What apt would install on a system that has none of the dependencies yet: with an empty list
# of installed packages every one of them must resolve from the registry, including those this
# machine already has.
no_packages=$(mktemp)
apt-get install --simulate --no-install-recommends -o Dir::State::status="$no_packages" "$deb" \
    >"$build/apt-resolve.txt"
rm -f "$no_packages"
echo "test-package: on an empty system apt would install $(grep -c '^Inst ' "$build/apt-resolve.txt") packages (see $build/apt-resolve.txt)"

cleanup() { $SUDO apt-get remove -y -qq zarn >/dev/null 2>&1 || true; }
trap cleanup EXIT
$SUDO apt-get install -y -qq "$deb"
test "$(command -v zarn)" = /usr/bin/zarn
zarn version
zarn-publish --help >/dev/null 2>&1
LC_ALL=C MANPAGER=cat man zarn | grep -q "limit"
man -w fennick zarn-publish
bash -c 'for program in zarn zarn-publish; do
    source /usr/share/bash-completion/completions/$program && complete -p $program
done'
echo "test-package: the package installs and its programs and pages work"
