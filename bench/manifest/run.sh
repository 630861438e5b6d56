#!/usr/bin/env bash
# Manifest parsing: the first parse in a fresh process, timed as a whole process (start-up and
# reading the file included; see bench/lib/timing.sh), and the warm parse inside one process,
# with the growth of resident memory that the parsed manifest costs.
#
#   bench/manifest/run.sh BUILD_FOLDER      (a Release build with the benchmarks, e.g. build/bench)
#
# Environment: RUNS (5, at least 9 are used here: one run is short), ROWS (100000), BENCH_RESULTS,
# BENCH_LOG.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/timing.sh"
build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
driver=$build/bench/manifest/manifest_parse
runs=${RUNS:-5}
[ "$runs" -ge 9 ] || runs=9
rows=${ROWS:-100000}
work=$(mktemp -d /tmp/zarn-manifest-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

"$driver" make "$work/manifest" "$rows"
bytes=$(stat -c %s "$work/manifest")
name="manifest of $rows rows, first parse"
# The time row is needed here too, for the MB/s figure.
all=$BENCH_RESULTS
results=$work/results
BENCH_RESULTS=$results
contender "manifest first parse" ":" "'$driver' cold '$work/manifest'"
measure "$name" "$runs"
cat "$results" >>"$all"

cold=$(awk -F'\t' '$1 == "time" { print $5 }' "$results")
warm=$("$driver" warm "$work/manifest" 21)
growth=$("$driver" cold "$work/manifest" | sed -n 's/^peak growth bytes //p')
awk -v b="$bytes" -v c="$cold" -v w="$warm" -v g="$growth" -v r="$rows" 'BEGIN {
    printf "note\tmanifest of %d rows (%.1f MB): first parse in a fresh process %.0f MB/s (whole process), warm parse %.0f MB/s, memory growth %.2fx the file (%.0f bytes a row)\n",
        r, b / 1e6, b / 1e6 / c, b / 1e6 / w, g / b, g / r
}' >>"$all"
