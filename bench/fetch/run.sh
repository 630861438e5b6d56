#!/bin/sh
# Downloads a few large files and a few thousand small files from nginx on a free loopback port,
# once with the URL fetcher (4 transfers at once) and once with curl --parallel --parallel-max 4,
# and prints the wall-clock seconds of each. nginx is started here and stopped at the end.
#
#   bench/fetch/run.sh [build folder]     (default: build/fetch-bench, configured as Release)
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/fetch-bench}
large_count=${LARGE_COUNT:-4}
large_mib=${LARGE_MIB:-128}
small_count=${SMALL_COUNT:-3000}
small_bytes=${SMALL_BYTES:-4096}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_BUILD_TESTS=OFF \
    -DZARN_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target fetch_bench -j2 >/dev/null
bench=$build/bench/fetch/fetch_bench

work=$(mktemp -d)
. "$root/bench/nginx.sh"
cleanup() {
    stop_nginx
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The files to serve.
mkdir -p "$work/www/large" "$work/www/small"
i=0
while [ $i -lt "$large_count" ]; do
    head -c $((large_mib * 1024 * 1024)) /dev/urandom >"$work/www/large/file$i.bin"
    i=$((i + 1))
done
python3 - "$work/www/small" "$small_count" "$small_bytes" <<'PY'
import os, sys
folder, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    sub = os.path.join(folder, "d%02d" % (i % 50))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d.dat" % i), "wb") as f:
        f.write(os.urandom(size))
PY
# nginx's workers run as an unprivileged user: they need to reach and read the files.
chmod 755 "$work"
chmod -R a+rX "$work/www"
(cd "$work/www" && find large -type f | sort >"$work/large.list" && find small -type f | sort >"$work/small.list")

start_nginx "$work" "$work/www"
base=$nginx_url

# curl's parallel mode: one configuration file naming every address and output.
curl_config() {
    while read -r path; do
        printf 'url = "%s/%s"\noutput = "%s/%s"\n' "$base" "$path" "$2" "$path"
    done <"$1"
}

seconds() { python3 -c 'import time; print(time.monotonic())'; }

run_set() {
    name=$1 dir=$2 list=$work/$2.list
    rm -rf "$work/out-zarn" "$work/out-curl"
    zarn=$("$bench" "$base" "$list" "$work/out-zarn")
    curl_config "$list" "$work/out-curl" >"$work/curl.conf"
    start=$(seconds)
    curl --silent --no-progress-meter --show-error --fail --create-dirs --parallel --parallel-max 4 --config "$work/curl.conf"
    end=$(seconds)
    curl_took=$(python3 -c "print(round($end - $start, 3))")
    for out in out-zarn out-curl; do
        if ! diff -r "$work/$out/$dir" "$work/www/$dir" >/dev/null; then
            echo "$out: downloaded files differ from the served ones" >&2
            exit 1
        fi
    done
    printf '%-40s url fetcher %8.3f s    curl --parallel-max 4 %8.3f s\n' "$name" "$zarn" "$curl_took"
}

run_set "large: $large_count x $large_mib MiB" large
run_set "small: $small_count x $small_bytes bytes" small
