#!/usr/bin/env bash
# The room a patch run takes at its fullest against what `patch-size` says (which `patch` checks
# before it downloads): a first install and a delta update, each from a zip and from a folder
# patch, into a target on a tmpfs of its own whose use peak.py samples through statvfs while zarn
# runs. One line a case: patch-size's number, the measured peak and their ratio, which must never
# be below 1 (the check must not let through a run that does not fit). Not a timing benchmark:
# bench/run-all leaves it out.
#
#   bench/room/measure.sh BUILD_FOLDER   (a build that trusts the sandbox key, e.g. build/bench;
#                                         run as root, which may mount the tmpfs)
#
# Environment: FILES (200 files a version), FILE_KIB (256), TMPFS_MIB (512).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/repository.sh"
build=$(cd "${1:?usage: measure.sh BUILD_FOLDER}" && pwd)
files=${FILES:-200}
file_kib=${FILE_KIB:-256}
tmpfs_mib=${TMPFS_MIB:-512}
xdelta=$(command -v xdelta3)

work=$(mktemp -d /tmp/zarn-room-bench.XXXXXX)
volume=$work/volume
cleanup() {
    umount "$volume" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$volume"
mount -t tmpfs -o "size=${tmpfs_mib}m" tmpfs "$volume"

# Version 1.0: random files in ten folders. Version 1.1: a tenth changed in the middle (deltas),
# a tenth removed, a tenth new, one large file grown.
mkdir -p "$work/v1.0" "$work/v1.1"
for ((i = 0; i < files; i++)); do
    mkdir -p "$work/v1.0/d$((i % 10))"
    head -c $((file_kib * 1024)) /dev/urandom >"$work/v1.0/d$((i % 10))/f$i.bin"
done
cp -r "$work/v1.0/." "$work/v1.1"
for ((i = 0; i < files; i += 10)); do
    f=$work/v1.1/d$((i % 10))/f$i.bin
    printf 'changed in 1.1' | dd of="$f" bs=1 seek=$((file_kib * 512)) conv=notrunc status=none
    rm -f "$work/v1.1/d$(((i + 1) % 10))/f$((i + 1)).bin"
    head -c $((file_kib * 1024)) /dev/urandom >"$work/v1.1/d$((i % 10))/new$i.bin"
done
head -c $((file_kib * 4096)) /dev/urandom >>"$work/v1.1/d0/f0.bin"

measure() { # name repo target installed version
    local name=$1 repo=$2 target=$3 installed=$4 version=$5 size peak samples
    rm -rf "$target"
    [ -z "$installed" ] || install_version "$build" "$repo" "$target" "$installed"
    size=$("$zarn" -q patch-size -a bench -d "$target" -r "$repo" -t local -v "$version" 2>&1 |
        sed -n 's/.*Done getting patch size: \([0-9-]*\) bytes.*/\1/p')
    read -r peak samples < <(python3 "$here/peak.py" "$volume" "$zarn" -q patch -a bench \
        -d "$target" -r "$repo" -t local -x "$xdelta" -v "$version")
    awk -v n="$name" -v s="$size" -v p="$peak" -v k="$samples" 'BEGIN {
        printf "%-22s patch-size %12d  peak %12d  ratio %.3f  (%d samples)\n", n, s, p, s / p, k }'
}

for form in zip folder; do
    repo=$work/repo-$form
    publish_version "$build" "$repo" 1.0 "$work/v1.0" "$form"
    publish_version "$build" "$repo" 1.1 "$work/v1.1" "$form" >/dev/null
    "$publish" make-patch "$repo" "$work/v1.0" 1.0 "$work/v1.1" 1.1 --form "$form" \
        --key "$bench_keys/repository.secret.asc" >/dev/null
    measure "first install ($form)" "$repo" "$volume/game" "" 1.0
    measure "delta update ($form)" "$repo" "$volume/game" 1.0 1.1
done
