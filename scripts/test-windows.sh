#!/usr/bin/env bash
# Cross-builds for Windows with MinGW-w64 and runs the tests under Wine: prepares the Windows
# libraries (from the cache when present), configures and builds everything with the windows
# preset, runs every test program that the Windows build has (one CTest entry per program; the
# Linux-only programs and the cases that cannot work under Wine are listed with their reasons in
# tests/CMakeLists.txt), prints each program's counts, and then runs scripts/windows-e2e.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
bash scripts/windows-deps.sh
deps_done=$SECONDS
source scripts/compiler-cache.sh
cmake --preset windows
cmake --build --preset windows
results=build/windows/test-results
rm -rf "$results"
status=0
ctest --preset windows || status=$?

# Each program leaves a GoogleTest XML report: passed, failed and skipped cases (the cases left
# out by the skip list do not run at all and are not counted here).
python3 - "$results" <<'PY'
import glob, os, sys
import xml.etree.ElementTree as ET
total = {"passed": 0, "failed": 0, "skipped": 0}
print(f"{'test program':32} {'passed':>7} {'failed':>7} {'skipped':>8}")
for report in sorted(glob.glob(os.path.join(sys.argv[1], "*.xml"))):
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    for case in ET.parse(report).getroot().iter("testcase"):
        if case.find("failure") is not None:
            counts["failed"] += 1
        elif case.get("result") == "skipped" or case.find("skipped") is not None:
            counts["skipped"] += 1
        else:
            counts["passed"] += 1
    for k in total:
        total[k] += counts[k]
    name = os.path.basename(report)[:-4]
    print(f"{name:32} {counts['passed']:>7} {counts['failed']:>7} {counts['skipped']:>8}")
print(f"{'all':32} {total['passed']:>7} {total['failed']:>7} {total['skipped']:>8}")
PY

bash scripts/windows-e2e.sh || status=$?
echo "test-windows: dependencies $((deps_done - started)) s, build and tests $((SECONDS - deps_done)) s"
exit "$status"
