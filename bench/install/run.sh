#!/usr/bin/env bash
# A full install from a folder patch served by nginx on a loopback port: `zarn patch -t url` into
# an empty folder (repository metadata and signatures, the download of every file of the patch,
# the check of each against the signed manifest, placing the files with their permission bits,
# the version file) against `curl --parallel --parallel-max 4` fetching the same files into a
# folder. Twice: 3,000 files of 4 KiB (SMALL_COUNT, SMALL_BYTES) and 4 files of 128 MiB
# (LARGE_COUNT, LARGE_MIB). Every contender is timed as a whole process; see bench/lib/timing.sh.
#
#   bench/install/run.sh BUILD_FOLDER    (a Release build of the programs, e.g. build/bench)
#
# Environment: RUNS (5), SMALL_COUNT (3000), SMALL_BYTES (4096), LARGE_COUNT (4), LARGE_MIB (128),
# BENCH_RESULTS, BENCH_LOG.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/timing.sh"
source "$here/../lib/repository.sh"
source "$here/../nginx.sh"
build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
runs=${RUNS:-5}
small_count=${SMALL_COUNT:-3000}
small_bytes=${SMALL_BYTES:-4096}
large_count=${LARGE_COUNT:-4}
large_mib=${LARGE_MIB:-128}
xdelta=$(command -v xdelta3)

work=$(mktemp -d /tmp/zarn-install-bench.XXXXXX)
cleanup() {
    stop_nginx
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Two repositories, one version each, their full-install patches as folders.
mkdir -p "$work/small" "$work/large" "$work/www"
for ((d = 0; d < 50; d++)); do
    per=$(((small_count - d + 49) / 50))
    [ "$per" -gt 0 ] || continue
    mkdir -p "$work/small/d$d"
    head -c $((per * small_bytes)) /dev/urandom | split -b "$small_bytes" -d -a 5 - "$work/small/d$d/f"
done
for ((i = 0; i < large_count; i++)); do
    head -c $((large_mib * 1024 * 1024)) /dev/urandom >"$work/large/file$i.bin"
done
for set in small large; do
    publish_version "$build" "$work/www/$set" 1.0 "$work/$set" folder
    rm -rf "$work/$set"
done
chmod 755 "$work"
chmod -R a+rX "$work/www"
start_nginx "$work" "$work/www"

curl="curl --silent --no-progress-meter --show-error --fail --parallel --parallel-max 4"
for set in small large; do
    patch=1.0/-1_to_1.0/-1_to_1.0.zip
    (cd "$work/www/$set/$patch" && find . -type f ! -name operations | sed 's|^\./||' | sort) >"$work/$set.list"
    while read -r path; do
        printf 'url = "%s/%s/%s/%s"\noutput = "%s/out-curl/%s"\n' \
            "$nginx_url" "$set" "$patch" "$path" "$work" "$path"
    done <"$work/$set.list" >"$work/$set.conf"
    if [ "$set" = small ]; then
        name="full install $small_count x $((small_bytes / 1024)) KiB"
    else
        name="full install $large_count x $large_mib MiB"
    fi
    contender "zarn patch" "rm -rf '$work/app'" \
        "'$zarn' -q patch -a bench -d '$work/app' -r '$nginx_url/$set' -t url -x '$xdelta' -v 1.0"
    contender "curl --parallel-max 4" "rm -rf '$work/out-curl'" \
        "$curl --create-dirs --config '$work/$set.conf'"
    measure "$name" "$runs"
    if ! diff -r -x .zarn "$work/app" "$work/out-curl" >/dev/null; then
        echo "install bench: zarn's installation differs from curl's files" >&2
        exit 1
    fi
    rm -rf "$work/app" "$work/out-curl"
done
