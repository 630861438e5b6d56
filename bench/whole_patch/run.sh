#!/bin/sh
# A whole patch run of a realistic update, served by nginx on a free loopback port: zarn's patch
# operation (download, check against the signed manifest, apply with xdelta3) against the same
# update done by hand (curl --parallel of the patch files, openssl dgst -sha256 of each, and
# xdelta3 -d in parallel with xargs -P2). Prints wall-clock seconds of each and zarn's own peak
# memory (its xdelta3 children not counted). nginx is started here and stopped at the end.
#
#   bench/whole_patch/run.sh [build folder]   (default: build/whole-patch-bench, Release)
#   WHOLE_PATCH_BENCH=<driver> bench/whole_patch/run.sh   (use a driver built elsewhere)
# FILES (2000), LARGE (3) files of LARGE_MIB (64) MiB; a tenth of the files change through deltas.
#
# Measured here (2 shared cores, Debug driver, 2000 files / 550 MiB, 200 deltas / 2.3 MiB of
# patch, medians of 3): zarn 7.7 s against 19.6 s by hand (ratio 0.39); zarn's own peak RSS
# about 22 MiB.
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/whole-patch-bench}
files=${FILES:-2000}
large=${LARGE:-3}
large_mib=${LARGE_MIB:-64}
xdelta=$(command -v xdelta3)

# WHOLE_PATCH_BENCH names an already built driver instead (for instance from another preset).
bench=${WHOLE_PATCH_BENCH:-}
if [ -z "$bench" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_BUILD_TESTS=ON \
        -DZARN_BUILD_BENCHMARKS=ON >/dev/null
    cmake --build "$build" --target whole_patch_bench -j2 >/dev/null
    bench=$build/bench/whole_patch/whole_patch_bench
fi

work=$(mktemp -d)
. "$root/bench/nginx.sh"
cleanup() {
    stop_nginx
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$bench" make "$work/data" "$files" "$large" "$large_mib"
chmod 755 "$work" "$work/data"
chmod -R a+rX "$work/data/repo"

start_nginx "$work" "$work/data"
url=$nginx_url/repo

install_v1() { # target
    rm -rf "$1"
    cp -r "$work/data/v1" "$1"
    mkdir -p "$1/.zarn/bench"
    printf '1.0' >"$1/.zarn/bench/version"
}

zarn_run() {
    install_v1 "$work/target"
    sync
    "$bench" run "$url" "$work/target" "$xdelta" >"$work/zarn.out"
    diff -r -q -x .zarn "$work/data/v2" "$work/target" >/dev/null || { echo "zarn result differs"; exit 1; }
    echo "$(sed -n 's/^zarn seconds: //p' "$work/zarn.out") $(sed -n 's/^zarn own peak RSS:[[:space:]]*\([0-9]*\).*/\1/p' "$work/zarn.out")"
}

# The same update by hand: fetch the deltas, hash each, decode two at a time.
hand_run() {
    install_v1 "$work/hand"
    rm -rf "$work/fetched"; mkdir -p "$work/fetched"
    sync
    start=$(date +%s.%N)
    patch=1.1/1.0_to_1.1/1.0_to_1.1.zip
    sed "s|.*|url = \"$url/$patch/&.vcdiff\"\noutput = \"$work/fetched/&.vcdiff\"|" "$work/data/changed.list" >"$work/curl.cfg"
    sed 's|/[^/]*$||' "$work/data/changed.list" | sort -u | xargs -I{} mkdir -p "$work/fetched/{}"
    curl -s --no-progress-meter --fail --parallel --parallel-max 4 -K "$work/curl.cfg"
    sed "s|.*|$work/fetched/&.vcdiff|" "$work/data/changed.list" | xargs openssl dgst -sha256 >/dev/null
    xargs -P2 -I{} "$xdelta" -f -d -s "$work/hand/{}" "$work/fetched/{}.vcdiff" "$work/hand/{}.new" <"$work/data/changed.list"
    xargs -I{} mv "$work/hand/{}.new" "$work/hand/{}" <"$work/data/changed.list"
    end=$(date +%s.%N)
    diff -r -q -x .zarn "$work/data/v2" "$work/hand" >/dev/null || { echo "hand result differs"; exit 1; }
    echo "$end - $start" | bc
}

z1=$(zarn_run); h1=$(hand_run); z2=$(zarn_run); h2=$(hand_run); z3=$(zarn_run); h3=$(hand_run)
median() { printf '%s\n%s\n%s\n' "$1" "$2" "$3" | sort -g | sed -n 2p; }
zm=$(median "${z1% *}" "${z2% *}" "${z3% *}")
hm=$(median "$h1" "$h2" "$h3")
echo "zarn patch seconds (3 runs): ${z1% *} ${z2% *} ${z3% *}; median $zm"
echo "zarn own peak RSS KiB:       ${z1#* } ${z2#* } ${z3#* }"
echo "by hand seconds (3 runs):    $h1 $h2 $h3; median $hm"
echo "zarn / by hand:              $(echo "scale=2; $zm / $hm" | bc)"
