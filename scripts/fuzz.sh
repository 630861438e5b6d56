#!/usr/bin/env bash
# Builds the fuzz targets with clang 19 and runs each for a bounded time on a copy of its seed
# corpus, then prints the executions per target and the stage's duration. The fuzz preset builds
# optimised fuzzers only; the asan preset's build (tests and fuzzers with the same sanitizers, as
# CI makes it) serves as well and is only brought up to date. An input that crashes, hangs or
# breaks a property is left in build/<preset>/artifacts; copy it into fuzz/regressions/<target>/
# so that the ordinary test run replays it from then on.
#
#   bash scripts/fuzz.sh [seconds per target, default 30] [preset: fuzz (default) or asan]
set -euo pipefail
cd "$(dirname "$0")/.."
per_target="${1:-30}"
preset="${2:-fuzz}"
out="build/$preset"
started=$(date +%s)

bash scripts/install-deps.sh
source scripts/compiler-cache.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
built=$(date +%s)

targets=(manifest_fuzz metadata_fuzz operations_fuzz config_fuzz command_line_fuzz pgp_fuzz
         zelmapi_fuzz daemon_fuzz zip_fuzz)
mkdir -p "$out/artifacts"
status=0
for target in "${targets[@]}"; do
  work="$out/corpus/$target"
  rm -rf "$work" && mkdir -p "$work"
  cp fuzz/corpus/"$target"/* "$work"/
  inputs=("$work")
  [ -d fuzz/regressions/"$target" ] && inputs+=(fuzz/regressions/"$target")
  log="$out/$target.log"
  if ! "$out/fuzz/$target" -max_total_time="$per_target" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-" \
      "${inputs[@]}" >"$log" 2>&1; then
    echo "fuzz: $target FAILED (see $log and $out/artifacts)"
    tail -n 30 "$log"
    status=1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  echo "fuzz: $target: $runs executions in ${per_target} s"
done
finished=$(date +%s)
echo "fuzz: install and build $((built - started)) s, fuzzing $((finished - built)) s," \
     "stage $((finished - started)) s"
exit $status
