#!/usr/bin/env bash
# Installs the dependencies, builds the programs (release preset) and runs zarn on a small
# built-in example: its version, then the installed version of a sample target directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target zarn fennick
zarn=build/release/zarn/zarn.console/zarn

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== zarn version"
"$zarn" version

echo "== zarn installed-version on a directory without an installation"
mkdir -p "$work/game"
"$zarn" installed-version -a demo -d "$work/game"

echo "== zarn installed-version on a directory whose metadata folder records version 1.2"
mkdir -p "$work/game/.zarn/demo"
printf '1.2' > "$work/game/.zarn/demo/version"
"$zarn" installed-version -a demo -d "$work/game"
