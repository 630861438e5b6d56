#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over every source of the tree, using the dev
# preset's compilation database. Exits non-zero when any check fires.
# clang-tidy 19 is needed: older ones cannot read this standard library's <expected>.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v run-clang-tidy-19 >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang-tidy-19
fi
cmake --preset dev >/dev/null
# The generated sources must exist before clang-tidy reads the files that include them.
cmake --build --preset dev --target all >/dev/null
root="$(pwd)"
run-clang-tidy-19 -quiet -p build/dev -j"$(nproc)" \
  "^${root}/(common|zarn|fennick|orvane-log|dialog|publisher|tests|bench)/" "$@"
