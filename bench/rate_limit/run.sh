#!/usr/bin/env bash
# How close the download speed limit keeps the achieved rate: one large file and many files in
# parallel, served by nginx on a loopback port, downloaded by the URL fetcher under a few limits.
# Each run's achieved rate is noted against its limit (rate_limit_bench prints it); the limited
# downloads are not timed against other contenders, since their time is the limit's.
#
#   bench/rate_limit/run.sh BUILD_FOLDER      (a Release build with the benchmarks, e.g. build/bench)
#
# Environment: LIMITS ("1M 8M 32M"), TOTAL_MIB (16), BENCH_RESULTS and BENCH_LOG (see timing.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/timing.sh"
build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
bench=$build/bench/rate_limit/rate_limit_bench
limits=${LIMITS:-1M 8M 32M}
total_mib=${TOTAL_MIB:-16}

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

# Each limited download takes about TOTAL_MIB / limit seconds.
for limit in $limits; do
    for set in one many; do
        rm -rf "$work/out"
        mapfile -t files < <(cd "$work/www" && find "$set" -type f | sort)
        line=$("$bench" "$nginx_url" "$limit" "$work/out" "${files[@]}" 2>>"$BENCH_LOG")
        note "rate limit $limit, $set: $line"
        echo "rate_limit: $limit $set: $line" >&2
    done
done
