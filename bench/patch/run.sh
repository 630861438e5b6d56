#!/usr/bin/env bash
# Patch application: the engine against xdelta3 run by xargs on the same deltas, two at a time
# (the limit of a 2-core machine) and one after another. Every contender is timed as a whole
# process; see bench/lib/timing.sh.
#
#   bench/patch/run.sh BUILD_FOLDER      (a Release build with the benchmarks, e.g. build/bench)
#
# Two data sets: many small deltas (SMALL_COUNT files of 256 KiB, default 400) and a few large
# ones (LARGE_COUNT files of 48 MiB, default 4). Environment: RUNS (5), BENCH_RESULTS, BENCH_LOG.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/timing.sh"
build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
driver=$build/bench/patch/patch_apply_bench
runs=${RUNS:-5}
xdelta=/usr/bin/xdelta3
work=$(mktemp -d /tmp/zarn-patch-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

make_set() { # name count size_kib
    local dir="$work/$1" i f
    mkdir -p "$dir/old" "$dir/patch" "$dir/new"
    : >"$dir/patch/operations"
    : >"$dir/xargs.list"
    for ((i = 0; i < $2; i++)); do
        f="f$i.bin"
        head -c $(($3 * 1024)) /dev/urandom >"$dir/old/$f"
        # The new version: the old bytes with a changed block in the middle and a new tail.
        { head -c $(($3 * 512)) "$dir/old/$f"; head -c 4096 /dev/urandom
          tail -c +$(($3 * 512 + 4097)) "$dir/old/$f"; head -c 8192 /dev/urandom; } >"$dir/new/$f"
        "$xdelta" -e -f -s "$dir/old/$f" "$dir/new/$f" "$dir/patch/$f.vcdiff"
        echo "p:$f" >>"$dir/patch/operations"
        echo "$dir/old/$f $dir/patch/$f.vcdiff $dir/out-xargs/$f" >>"$dir/xargs.list"
    done
}

check_output() { # dir out
    local n
    for n in "$1"/new/*; do
        cmp -s "$n" "$2/$(basename "$n")" || { echo "patch bench: $2 differs from $n" >&2; exit 1; }
    done
}

run_set() { # case-name name count size_kib
    local dir="$work/$2"
    make_set "$2" "$3" "$4"
    # The engine removes the deltas it applied, so it gets a fresh copy of the patch each run.
    contender "patch engine" \
        "rm -rf '$dir/out-engine' '$dir/patch-copy' '$dir/bench-extract' && mkdir '$dir/out-engine' && cp -r '$dir/patch' '$dir/patch-copy'" \
        "'$driver' '$dir/old' '$dir/out-engine' '$dir/patch-copy' '$xdelta'"
    contender "xargs -P2 xdelta3 -d" "rm -rf '$dir/out-xargs' && mkdir '$dir/out-xargs'" \
        "xargs -P2 -L1 -a '$dir/xargs.list' '$xdelta' -d -f -s"
    contender "xdelta3 -d one by one" "rm -rf '$dir/out-xargs' && mkdir '$dir/out-xargs'" \
        "xargs -P1 -L1 -a '$dir/xargs.list' '$xdelta' -d -f -s"
    measure "$1" "$runs"
    check_output "$dir" "$dir/out-engine"
    check_output "$dir" "$dir/out-xargs"
    rm -rf "$dir"
}

run_set "patch ${SMALL_COUNT:-400} x 256 KiB" small "${SMALL_COUNT:-400}" 256
run_set "patch ${LARGE_COUNT:-4} x 48 MiB" large "${LARGE_COUNT:-4}" 49152
