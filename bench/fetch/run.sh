#!/usr/bin/env bash
# Downloads a few large files and a few thousand small files from nginx on a loopback port with
# the URL fetcher (4 transfers at once), with curl --parallel --parallel-max 4 into files, and
# with the same curl transfers written to /dev/null (what the network and server alone cost).
# Every contender is timed as a whole process; see bench/lib/timing.sh.
#
#   bench/fetch/run.sh BUILD_FOLDER      (a Release build with the benchmarks, e.g. build/bench)
#
# Environment: RUNS (5), LARGE_COUNT (4), LARGE_MIB (128), SMALL_COUNT (3000), SMALL_BYTES (4096),
# BENCH_RESULTS and BENCH_LOG (see timing.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/timing.sh"
build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
bench=$build/bench/fetch/fetch_bench
runs=${RUNS:-5}
large_count=${LARGE_COUNT:-4}
large_mib=${LARGE_MIB:-128}
small_count=${SMALL_COUNT:-3000}
small_bytes=${SMALL_BYTES:-4096}

source "$here/../nginx.sh"
work=$(mktemp -d /tmp/zarn-fetch-bench.XXXXXX)
cleanup() {
    stop_nginx
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The files to serve: the small ones spread over 50 folders, as a patch spreads them.
mkdir -p "$work/www/large" "$work/www/small"
for ((i = 0; i < large_count; i++)); do
    head -c $((large_mib * 1024 * 1024)) /dev/urandom >"$work/www/large/file$i.bin"
done
for ((d = 0; d < 50; d++)); do
    per=$(((small_count - d + 49) / 50))
    [ "$per" -gt 0 ] || continue
    mkdir -p "$work/www/small/d$d"
    head -c $((per * small_bytes)) /dev/urandom | split -b "$small_bytes" -d -a 5 - "$work/www/small/d$d/f"
done
# nginx's workers run as an unprivileged user: they need to reach and read the files.
chmod 755 "$work"
chmod -R a+rX "$work/www"
(cd "$work/www" && find large -type f | sort >"$work/large.list" && find small -type f | sort >"$work/small.list")

start_nginx "$work" "$work/www"
base=$nginx_url

# curl's parallel mode reads every address and output from one configuration file.
curl_config() { # list output-folder-or-/dev/null
    while read -r path; do
        if [ "$2" = /dev/null ]; then out=/dev/null; else out="$2/$path"; fi
        printf 'url = "%s/%s"\noutput = "%s"\n' "$base" "$path" "$out"
    done <"$1"
}

run_set() { # case-name set
    local name=$1 set=$2
    curl_config "$work/$set.list" "$work/out-curl" >"$work/$set-files.conf"
    curl_config "$work/$set.list" /dev/null >"$work/$set-null.conf"
    local curl="curl --silent --no-progress-meter --show-error --fail --parallel --parallel-max 4"
    contender "url fetcher" "rm -rf '$work/out-zarn'" "'$bench' '$base' '$work/$set.list' '$work/out-zarn'"
    contender "curl --parallel-max 4" "rm -rf '$work/out-curl'" "$curl --create-dirs --config '$work/$set-files.conf'"
    contender "curl to /dev/null" ":" "$curl --config '$work/$set-null.conf'"
    measure "$name" "$runs"
    for out in out-zarn out-curl; do
        if ! diff -r "$work/$out/$set" "$work/www/$set" >/dev/null; then
            echo "fetch bench: $out holds files that differ from the served ones" >&2
            exit 1
        fi
    done
    rm -rf "$work/out-zarn" "$work/out-curl"
}

run_set "download $large_count x $large_mib MiB" large
run_set "download $small_count x $((small_bytes / 1024)) KiB" small
