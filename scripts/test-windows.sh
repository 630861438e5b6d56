#!/usr/bin/env bash
# Cross-builds for Windows with MinGW-w64 and runs the tests under Wine: prepares the Windows
# libraries (from the cache when present), then configures, builds and tests with the windows
# preset. Only the programs whose Windows forms are finished are built and tested so far (the
# bootstrapper, its logger and its error box); the rest of zarn follows.
set -euo pipefail
cd "$(dirname "$0")/.."
programs=(fennick fennick_test dialog_test orvane_log_test)
tests="^(fennick_test|dialog_test|orvane_log_test)$"
started=$SECONDS
bash scripts/windows-deps.sh
deps_done=$SECONDS
cmake --preset windows
cmake --build --preset windows --target "${programs[@]}"
ctest --preset windows -L "$tests"
echo "test-windows: dependencies $((deps_done - started)) s, build and tests $((SECONDS - deps_done)) s"
