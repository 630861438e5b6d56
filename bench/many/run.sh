#!/usr/bin/env bash
# Many small files: an application of 10,000 and of 100,000 files of 1 KiB (MANY_SIZES) in 100
# folders, its full install one zip, installed from a local repository. Timed as whole processes
# (see bench/lib/timing.sh), per size:
#   - install: `zarn patch` into an empty folder against `unzip -q` of the same zip plus
#     `openssl dgst -sha256` over the unpacked files (what unpacking and checking cost by hand);
#   - verify: `zarn verify` against `openssl dgst -sha256` over the installed files;
#   - a 10% update (a delta patch of every tenth file), heal of 2 damaged files and uninstall:
#     zarn alone.
# A note per size gives zarn's peak memory (resident set, largest process) of each verb, measured
# once more outside the timed rounds with /usr/bin/time.
#
#   bench/many/run.sh BUILD_FOLDER    (a Release build of the programs, e.g. build/bench)
#
# Environment: RUNS (5), MANY_SIZES ("10000 100000"), BENCH_RESULTS, BENCH_LOG.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/timing.sh"
source "$here/../lib/repository.sh"
build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
runs=${RUNS:-5}
sizes=${MANY_SIZES:-10000 100000}
xdelta=$(command -v xdelta3)
bench_programs "$build"
work=$(mktemp -d /tmp/zarn-many-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

# Peak resident memory of one run of a command, in MiB.
peak_mib() {
    /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null 2>>"$BENCH_LOG"
    awk '{ printf "%.0f", $1 / 1024 }' "$work/peak"
}

for count in $sizes; do
    rm -rf "$work/v1" "$work/v2" "$work/repo" "$work/pristine" "$work/updated"
    python3 - "$work" "$count" <<'PY'
import os, random, sys
work, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(count)
for i in range(count):
    rel = "d%02d/f%06d.bin" % (i % 100, i)
    data = rng.randbytes(1024)
    for side in ("v1", "v2"):
        os.makedirs(os.path.join(work, side, os.path.dirname(rel)), exist_ok=True)
    open(os.path.join(work, "v1", rel), "wb").write(data)
    if i % 10 == 0:
        data = data[:512] + rng.randbytes(64) + data[576:]
    open(os.path.join(work, "v2", rel), "wb").write(data)
PY
    key=(--key "$bench_keys/repository.secret.asc" --public "$bench_keys/repository.public.asc")
    publish_version "$build" "$work/repo" 1.0 "$work/v1" zip
    publish_version "$build" "$work/repo" 1.1 "$work/v2" zip
    "$publish" make-patch "$work/repo" "$work/v1" 1.0 "$work/v2" 1.1 --name bench "${key[@]}" >/dev/null
    install_version "$build" "$work/repo" "$work/pristine" 1.0
    zip=$work/repo/1.0/-1_to_1.0/-1_to_1.0.zip
    n=$(printf "%'d" "$count")
    patch="'$zarn' -q patch -a bench -d '$work/app' -r '$work/repo' -t local -x '$xdelta'"
    restore="rm -rf '$work/app' && cp -a '$work/pristine' '$work/app'"

    contender "zarn patch" "rm -rf '$work/app'" "$patch -v 1.0"
    contender "unzip -q, openssl dgst" "rm -rf '$work/unzipped'" \
        "sh -c 'unzip -q \"$zip\" -d \"$work/unzipped\" && find \"$work/unzipped\" -type f -print0 | xargs -0 openssl dgst -sha256'"
    measure "install $n x 1 KiB (zip)" "$runs"
    rm -rf "$work/unzipped"

    (cd "$work/pristine" && find . -path ./.zarn -prune -o -type f -print0) | sed -z "s|^\./|$work/pristine/|" >"$work/list"
    contender "zarn verify" ":" "'$zarn' -q verify -a bench -d '$work/pristine'"
    contender "openssl dgst -sha256" ":" "xargs -0 -a '$work/list' openssl dgst -sha256"
    measure "verify $n x 1 KiB" "$runs"

    contender "zarn patch (10% update)" "$restore" "$patch -v 1.1"
    measure "update 10% of $n x 1 KiB" "$runs"

    damage="$restore && echo damaged >'$work/app/d07/f$(printf %06d 7).bin' && rm '$work/app/d13/f$(printf %06d 13).bin'"
    contender "zarn heal (2 files)" "$damage" \
        "'$zarn' -q heal -a bench -d '$work/app' -r '$work/repo' -t local"
    measure "heal 2 of $n x 1 KiB" "$runs"

    contender "zarn uninstall" "$restore" "'$zarn' -q uninstall -a bench -d '$work/app'"
    measure "uninstall $n x 1 KiB" "$runs"

    # Peak memory of each verb, one more run each.
    rm -rf "$work/app"
    p_install=$(peak_mib "$zarn" -q patch -a bench -d "$work/app" -r "$work/repo" -t local -x "$xdelta" -v 1.0)
    p_verify=$(peak_mib "$zarn" -q verify -a bench -d "$work/app")
    p_update=$(peak_mib "$zarn" -q patch -a bench -d "$work/app" -r "$work/repo" -t local -x "$xdelta" -v 1.1)
    echo damaged >"$work/app/d07/f$(printf %06d 7).bin"
    p_heal=$(peak_mib "$zarn" -q heal -a bench -d "$work/app" -r "$work/repo" -t local)
    p_uninstall=$(peak_mib "$zarn" -q uninstall -a bench -d "$work/app")
    note "$n files of 1 KiB, zarn's peak memory: install $p_install MiB, verify $p_verify MiB," \
        "10% update $p_update MiB, heal $p_heal MiB, uninstall $p_uninstall MiB"
done
