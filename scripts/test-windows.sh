#!/usr/bin/env bash
# Cross-builds both programs and the tests for Windows with MinGW-w64 and runs the tests under
# Wine: prepares the Windows libraries (from the cache when present), then configures, builds and
# tests with the windows preset.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
bash scripts/windows-deps.sh
deps_done=$SECONDS
cmake --preset windows
cmake --build --preset windows
ctest --preset windows
echo "test-windows: dependencies $((deps_done - started)) s, build and tests $((SECONDS - deps_done)) s"
