#!/usr/bin/env bash
# Installs the dependencies, builds the programs and shows zarn's main job on a small built-in
# example: a signed local repository with versions 1.0 and 1.1. A first install of 1.0 into an
# empty directory, an update to 1.1 through a delta patch (which also runs the installer of a
# dependency that 1.1 adds), the installed version before and after, the patch size, and an
# uninstall, with what the directory holds after each step. The build trusts the sandbox root key,
# whose test keys signed the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset demo >/dev/null
cmake --build --preset demo --target zarn fennick zarn-publish
bin=build/demo
zarn=$bin/zarn/zarn.console/zarn

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
game=$work/game

# The example repository: one step, so that another way of making it can take its place.
# Made with zarn-publish from the version folders in examples/.
ZARN_PUBLISH="$bin/publisher/zarn-publish" bash scripts/make-example-repository.sh "$work/repository"

run() {
  echo
  echo "\$ zarn $*"
  "$zarn" -q "$@"
}

# What the target directory holds: files with their permission bits, the metadata folder last.
show() {
  echo "--- $game now holds:"
  if [ ! -e "$game" ]; then
    echo "(nothing: the directory is gone)"
    return
  fi
  (cd "$game" && find . -path ./.zarn -prune -o \( -type f -printf '%m  %p\n' \) -o \
    \( -type l -printf 'link %p -> %l\n' \) | sort -k2)
  (cd "$game" && find .zarn -type f 2>/dev/null | sort | sed 's/^/    /')
}

repo=(-r "$work/repository" -t local)
# zarn runs the xdelta3 program that -x names (by default the one beside zarn, then on PATH).
xdelta=(-x "$(command -v xdelta3)")
run version
run installed-version -a demo -d "$game"
run versions -a demo -d "$game" "${repo[@]}"
run patch-size -a demo -d "$game" "${repo[@]}" -v 1.0
run patch -a demo -d "$game" "${repo[@]}" "${xdelta[@]}" -v 1.0
show
run installed-version -a demo -d "$game"
"$game/bin/game"
run patch-size -a demo -d "$game" "${repo[@]}" -v 1.1
run patch -a demo -d "$game" "${repo[@]}" "${xdelta[@]}" -n
show
run installed-version -a demo -d "$game"
"$game/bin/game"
run exe-path -a demo -d "$game" -v 1.1
run uninstall -a demo -d "$game"
show
