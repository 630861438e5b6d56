#!/usr/bin/env bash
# Installs the dependencies, builds with a preset (dev by default; asan and release also work)
# and runs every test through CTest. ZARN_CTEST_EXCLUDE_LABEL leaves out the tests whose label
# (their test program's name) matches it, e.g. "publisher_roundtrip_test|publisher_large_file_test".
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
bash scripts/install-deps.sh
source scripts/compiler-cache.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
exclude=()
[ -n "${ZARN_CTEST_EXCLUDE_LABEL:-}" ] && exclude=(-LE "^(${ZARN_CTEST_EXCLUDE_LABEL})\$")
ctest --preset "$preset" "${exclude[@]}"
