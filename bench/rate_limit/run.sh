#!/usr/bin/env bash
# How close the download speed limit keeps the achieved rate: one large file and many files in
# parallel, served by nginx on a loopback port, downloaded by the URL fetcher under a few limits.
# Each case runs RUNS rounds and notes the median achieved rate against its limit, with the
# lowest and highest (rate_limit_bench measures each run); the limited downloads are not timed
# against other contenders, since their time is the limit's. The same downloads without a limit
# are noted first: they show what the fetcher reaches on its own, so that every limit below it
# is what binds.
#
#   bench/rate_limit/run.sh BUILD_FOLDER      (a Release build with the benchmarks, e.g. build/bench)
#
# Environment: LIMITS ("1M 8M 32M 128M"), TOTAL_MIB (16), RUNS (5), BENCH_RESULTS and BENCH_LOG (see
# timing.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/timing.sh"
build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
bench=$build/bench/rate_limit/rate_limit_bench
limits=${LIMITS:-1M 8M 32M 128M}
total_mib=${TOTAL_MIB:-16}
runs=${RUNS:-5}

source "$here/../nginx.sh"
work=$(mktemp -d /tmp/zarn-rate-bench.XXXXXX)
cleanup() {
    stop_nginx
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/www/one" "$work/www/many"
head -c $((total_mib * 1024 * 1024)) /dev/urandom >"$work/www/one/big.bin"
for ((i = 0; i < 64; i++)); do
    head -c $((total_mib * 1024 * 1024 / 64)) /dev/urandom >"$work/www/many/f$i.bin"
done
chmod 755 "$work"
chmod -R a+rX "$work/www"
start_nginx "$work" "$work/www"

# Runs rate_limit_bench RUNS times on one set under one limit and notes the medians.
limited_case() {
    local limit=$1 set=$2 r line rates="" percents="" seconds="" files
    mapfile -t files < <(cd "$work/www" && find "$set" -type f | sort)
    for ((r = 0; r < runs; r++)); do
        rm -rf "$work/out"
        line=$("$bench" "$nginx_url" "$limit" "$work/out" "${files[@]}" 2>>"$BENCH_LOG")
        echo "rate_limit: $limit $set: $line" >&2
        seconds+="$(sed -E 's/.*: ([0-9.]+) s, .*/\1/' <<<"$line")"$'\n'
        rates+="$(sed -E 's/.* s, ([0-9]+) B\/s.*/\1/' <<<"$line")"$'\n'
        [ "$limit" = 0 ] || percents+="$(sed -E 's/.*\(([0-9.]+)% of the limit\).*/\1/' <<<"$line")"$'\n'
    done
    local count=${#files[@]} s rate
    read -r _ s _ < <(printf '%s' "$seconds" | bench_stats 1)
    if [ "$limit" = 0 ]; then
        read -r _ rate _ < <(printf '%s' "$rates" | bench_stats 1)
        note "rate limit none, $count files of ${total_mib} MiB in all: median $s s," \
            "$(awk -v r="$rate" 'BEGIN { printf "%.0f", r / 1048576 }') MiB/s ($runs runs)"
        return
    fi
    local median low high
    read -r low median high < <(printf '%s' "$percents" | bench_stats 1)
    note "rate limit $limit, $count files of ${total_mib} MiB in all: median $median% of the" \
        "limit (lowest $low%, highest $high%), median $s s ($runs runs)"
}

for set in one many; do limited_case 0 "$set"; done
# Each limited download takes about TOTAL_MIB / limit seconds.
for limit in $limits; do
    for set in one many; do limited_case "$limit" "$set"; done
done
