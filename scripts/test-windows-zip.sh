#!/usr/bin/env bash
# Makes the Windows zip with the windows-release preset and checks it the way a user gets it: the
# zip holds exactly zarn.exe, fennick.exe, zarn-publish.exe and xdelta3.exe; unpacked into an empty
# folder away from the build tree, under Wine, zarn.exe reports the production environment,
# zarn-publish.exe publishes two versions of a small folder (a delta made by the zip's xdelta3.exe)
# and verifies the repository deeply (every patch applied with that xdelta3.exe), zarn.exe refuses
# that repository, whose keys the production root key did not certify, and fennick.exe reports
# that no launcher is installed.
#
#   scripts/test-windows-zip.sh [BUILD_FOLDER]   (default build/windows-release, made with the preset)
#
# Needs the libraries of scripts/windows-deps.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ $# -eq 0 ]; then
    source scripts/compiler-cache.sh
    cmake --preset windows-release >/dev/null
    cmake --build --preset windows-release --target package
    build=$root/build/windows-release
else
    build=$(cd "$1" && pwd)
    cmake --build "$build" --target package
fi
zip=$(ls "$build"/zarn-*-windows-x64.zip | head -n 1)
echo "test-windows-zip: $zip"

fail() {
    echo "test-windows-zip: FAILED: $*" >&2
    exit 1
}

entries=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
[ "$entries" = "fennick.exe xdelta3.exe zarn-publish.exe zarn.exe " ] ||
    fail "the zip holds: $entries"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/zarn"
unzip -q "$zip" -d "$work/zarn"
export ZARN_WINEPREFIX="$build/wineprefix"
wine=$root/cmake/wine-run.sh

# The Windows form of a Linux path as Wine maps it (drive Z: is the Linux root).
winpath() {
    local p
    p=$(realpath -m "$1")
    printf 'Z:%s' "${p//\//\\}"
}

# Runs a program of the zip from the unpacked folder, as after unpacking it by hand; Windows
# programs end their lines with CR LF.
run() {
    "$wine" "./$1" "${@:2}" 2>&1 | tr -d '\r'
}

cd "$work/zarn"
version=$(run zarn.exe version)
echo "$version"
grep -qx "zarn env: production" <<<"$version" || fail "zarn.exe is not a production build"

# Two versions that differ a little, so that the patch between them carries a delta.
mkdir -p "$work/versions/1.0" "$work/versions/1.1"
seq 1 30000 >"$work/versions/1.0/data.txt"
{ seq 1 30000; echo "one more line"; } >"$work/versions/1.1/data.txt"
echo "first" >"$work/versions/1.0/readme.txt"
echo "second" >"$work/versions/1.1/readme.txt"
keys=$root/tests/fixtures/keys
repository=$(winpath "$work/repository")
sign=(--key "$(winpath "$keys/repository.secret.asc")" --xdelta xdelta3.exe)
run zarn-publish.exe add-version "$repository" 1.0 "$(winpath "$work/versions/1.0")" \
    "${sign[@]}" --public "$(winpath "$keys/repository.public.asc")" --name example
made=$(run zarn-publish.exe add-version "$repository" 1.1 "$(winpath "$work/versions/1.1")" \
    "${sign[@]}" --patch-from-last 1)
echo "$made"
grep -q "^kept 1 of 2 deltas" <<<"$made" || fail "zarn-publish.exe made no delta with xdelta3.exe"
run zarn-publish.exe verify "$repository" --deep --xdelta xdelta3.exe \
    --root "$(winpath "$root/common/integrity/keys/sandbox-root.asc")"

# The test repository key is certified by the sandbox root key, which a production build does not
# trust.
status=0
refused=$(run zarn.exe patch -a example -d "$(winpath "$work/game")" -r "$repository" \
    -t local -v 1.0) || status=$?
[ "$status" -eq 1 ] || fail "zarn.exe patch exited with $status on a sandbox-signed repository"
grep -q "\[ERROR\] patch: .*found no signature from the root key" <<<"$refused" ||
    fail "zarn.exe did not refuse the sandbox-signed repository: $refused"
echo "test-windows-zip: zarn.exe refuses the sandbox-signed repository"

status=0
started=$(run fennick.exe) || status=$?
[ "$status" -eq 1 ] && grep -q "Could not locate any valid installation" <<<"$started" ||
    fail "fennick.exe exited with $status: $started"
echo "test-windows-zip: fennick.exe reports that no launcher is installed"
echo "test-windows-zip: the zip holds the three programs and xdelta3.exe, and they work under Wine"
