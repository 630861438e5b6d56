#!/bin/sh
# Patch application speed and memory: the engine against a shell loop that runs xdelta3 on the
# same deltas one after another.
#   bench/patch/run.sh <patch_apply_bench binary> [work folder]
# Two data sets: many small deltas (400 files of 256 KiB) and a few large ones (4 files of 48 MiB).
# Memory: the maximum resident set size from /usr/bin/time -v (which includes the largest xdelta3
# child) and the engine process's own peak.
set -eu
driver=$(readlink -f "$1")
work=${2:-$(mktemp -d /tmp/patch-bench.XXXXXX)}
xdelta=/usr/bin/xdelta3
mkdir -p "$work"

make_set() { # name count size_kib
    set_dir="$work/$1"
    rm -rf "$set_dir"
    mkdir -p "$set_dir/old" "$set_dir/patch" "$set_dir/new"
    ops="$set_dir/patch/operations"
    : > "$ops"
    i=0
    while [ "$i" -lt "$2" ]; do
        f="f$i.bin"
        head -c "$(( $3 * 1024 ))" /dev/urandom > "$set_dir/old/$f"
        # The new version: the old bytes with a changed block in the middle and a new tail.
        { head -c "$(( $3 * 512 ))" "$set_dir/old/$f"; head -c 4096 /dev/urandom;
          tail -c "+$(( $3 * 512 + 4097 ))" "$set_dir/old/$f"; head -c 8192 /dev/urandom; } > "$set_dir/new/$f"
        "$xdelta" -e -f -s "$set_dir/old/$f" "$set_dir/new/$f" "$set_dir/patch/$f.vcdiff"
        echo "p:$f" >> "$ops"
        i=$((i + 1))
    done
}

loop_run() { # name
    set_dir="$work/$1"
    rm -rf "$set_dir/loop-out"; mkdir -p "$set_dir/loop-out"
    start=$(date +%s.%N)
    for d in "$set_dir"/patch/*.vcdiff; do
        f=$(basename "$d" .vcdiff)
        "$xdelta" -f -d -s "$set_dir/old/$f" "$d" "$set_dir/loop-out/$f"
    done
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

engine_run() { # name
    set_dir="$work/$1"
    rm -rf "$set_dir/engine-out" "$set_dir/patch-copy"
    mkdir -p "$set_dir/engine-out"
    cp -r "$set_dir/patch" "$set_dir/patch-copy"   # the engine removes applied deltas
    /usr/bin/time -v "$driver" "$set_dir/old" "$set_dir/engine-out" "$set_dir/patch-copy" "$xdelta" \
        > /dev/null 2> "$set_dir/engine.log"
    seconds=$(sed -n 's/^engine seconds: //p' "$set_dir/engine.log")
    # /usr/bin/time counts the largest reaped child too; the driver reports its own peak apart.
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$set_dir/engine.log")
    own=$(sed -n 's/^engine own peak RSS:[[:space:]]*\([0-9]*\).*/\1/p' "$set_dir/engine.log")
    for n in "$set_dir"/new/*; do cmp -s "$n" "$set_dir/engine-out/$(basename "$n")" || { echo "MISMATCH $n"; exit 1; }; done
    echo "$seconds $rss/$own"
}

report() { # name count size_kib
    echo "== $1: $2 deltas of files of $3 KiB =="
    make_set "$1" "$2" "$3"
    loop1=$(loop_run "$1"); e1=$(engine_run "$1")
    loop2=$(loop_run "$1"); e2=$(engine_run "$1")
    echo "shell loop seconds: $loop1 / $loop2"
    echo "engine seconds:     ${e1% *} / ${e2% *} (max RSS with children/engine alone: ${e1#* } and ${e2#* } KiB)"
    echo "speed-up:           $(echo "scale=2; ($loop1 + $loop2) / (${e1% *} + ${e2% *})" | bc)"
}

report small 400 256
report large 4 49152
[ -z "${2:-}" ] && rm -rf "$work"
