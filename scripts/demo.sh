#!/usr/bin/env bash
# Installs the dependencies, builds the programs and runs zarn on a small built-in example: a
# signed local repository with versions 1.0 and 1.1. The build trusts the sandbox root key, whose
# test keys signed the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset demo >/dev/null
cmake --build --preset demo --target zarn fennick make_example_repository
bin=build/demo
zarn=$bin/zarn/zarn.console/zarn

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/tests/repo_builder/make_example_repository" "$work/repository"
mkdir -p "$work/game"

run() {
  echo
  echo "\$ zarn $*"
  "$zarn" "$@"
}

run version
run installed-version -a demo -d "$work/game"
run versions -a demo -d "$work/game" -r "$work/repository" -t local
run repository-tree -a demo -d "$work/game" -r "$work/repository" -t local
run exe-path -a demo -d "$work/game" -v 1.1
echo
echo "The metadata folder now holds the verified copy of the repository's metadata:"
(cd "$work/game" && find .zarn -type f | sort)
printf '1.1' > "$work/game/.zarn/demo/version"
run installed-version -a demo -d "$work/game"
