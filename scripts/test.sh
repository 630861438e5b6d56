#!/usr/bin/env bash
# Installs the dependencies, builds with a preset (dev by default; asan and release also work)
# and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
