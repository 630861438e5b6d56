#!/usr/bin/env bash
# Deltas on a real application: two consecutive builds of one Debian package (by default
# libreoffice-core from bookworm and its security update, 115 MB installed, one 69 MB shared
# library that the update relinks), published with zarn-publish and updated with zarn from nginx.
#
#   bench/deltas/run.sh BUILD_FOLDER    (a Release build that trusts the sandbox root key: the
#                                        bench preset, as bench/run-all builds it, or demo)
#
# Reports, per changed file and in total, the bytes that travel:
#   now         the entry in zarn-publish's patch (delta or whole file, deflated where smaller)
#   before      what the tool made before deltas reached the whole old file: xdelta3's default
#               settings (64 MiB source window, no secondary compression), stored in the zip
#               uncompressed, kept when smaller than the uncompressed file
#   xdelta3 -9  the reference: xdelta3 -9 -S none with a window over the whole old file, deflated
#               (the file deflated where that delta does not decode with zarn's command line)
#   zstd        zstd -19 --long=31 --patch-from (a format zarn does not read; for scale)
#   deflated    the new file deflated (what it costs in the full install)
# then make-patch's wall time and peak memory (xdelta3 children included), and the client's
# update (zarn patch from nginx) against the same update by hand (curl of the patch, unzip, xdelta3
# -d of every delta with xargs -P2; no hash checked, nothing moved into place), timed as whole
# processes (bench/lib/timing.sh).
# Environment: PACKAGE, OLD_VERSION, NEW_VERSION (the pair), DELTAS_CACHE (where the packages are
# kept, default ~/.cache/zarn-bench-deltas), RUNS (3), SIZES_ONLY (1: the sizes and make-patch
# only), BENCH_RESULTS, BENCH_LOG.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/../lib/timing.sh"
source "$root/bench/nginx.sh"
build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
publish=$build/publisher/zarn-publish
zarn=$build/zarn/zarn.console/zarn
keys=$root/tests/fixtures/keys
runs=${RUNS:-3}
package=${PACKAGE:-libreoffice-core}
old_version=${OLD_VERSION:-4:7.4.7-1+deb12u13}
new_version=${NEW_VERSION:-4:7.4.7-1+deb12u14}
cache=${DELTAS_CACHE:-$HOME/.cache/zarn-bench-deltas}/$package
command -v zstd >/dev/null || apt-get install -y -qq zstd >/dev/null

# The two builds, downloaded and unpacked once.
unpack() { # version folder
    [ -d "$cache/$2" ] && return
    rm -rf "$cache/dl-$2" && mkdir -p "$cache/dl-$2"
    (cd "$cache/dl-$2" && apt-get download -qq "$package=$1" 2>/dev/null)
    dpkg-deb -x "$cache"/dl-"$2"/*.deb "$cache/$2.tmp"
    # Links to absolute paths point into the system, outside what a version folder may hold.
    find "$cache/$2.tmp" -type l -lname '/*' -delete
    mv "$cache/$2.tmp" "$cache/$2"
}
mkdir -p "$cache"
unpack "$old_version" old
unpack "$new_version" new
old=$cache/old new=$cache/new

work=$(mktemp -d /tmp/zarn-deltas-bench.XXXXXX)
cleanup() {
    stop_nginx 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
chmod 755 "$work"

key=(--key "$keys/repository.secret.asc" --public "$keys/repository.public.asc")
"$publish" add-version "$work/repo" 1.0 "$old" "${key[@]}" --name "$package" >/dev/null
"$publish" add-version "$work/repo" 1.1 "$new" "${key[@]}" >/dev/null
/usr/bin/time -f '%e %M' -o "$work/make-patch.time" \
    "$publish" make-patch "$work/repo" "$old" 1.0 "$new" 1.1 "${key[@]}" >"$work/make-patch.out"
read -r make_wall make_kib <"$work/make-patch.time"

# Per changed file: the sizes of every contender.
patch_zip=$work/repo/1.1/1.0_to_1.1/1.0_to_1.1.zip
full_zip=$work/repo/1.1/-1_to_1.1/-1_to_1.1.zip
unzip -Zl "$patch_zip" | awk 'NF >= 10 && $1 ~ /^-/ { print $6 "\t" $NF }' >"$work/entries.tsv"
mkdir -p "$work/ref"
find "$new" \( -type f -o -type l \) -print0 | sort -z >"$work/files"
printf '%-52s %11s %11s %11s %11s %11s %11s\n' file size deflated before now "xdelta3 -9" zstd \
    >"$work/table.txt"
totals=(0 0 0 0 0 0)
while IFS= read -r -d '' path; do
    rel=${path#"$new"/}
    [ -L "$path" ] && continue
    if [ -f "$old/$rel" ] && ! [ -L "$old/$rel" ] && cmp -s "$old/$rel" "$path"; then continue; fi
    size=$(stat -c %s "$path")
    deflated=$(gzip -9 -c "$path" | wc -c)
    now=$(awk -F'\t' -v a="$rel" -v b="$rel.vcdiff" '$2 == a || $2 == b { s += $1 } END { print s + 0 }' "$work/entries.tsv")
    if [ -f "$old/$rel" ]; then
        xdelta3 -e -f -S none -s "$old/$rel" "$path" "$work/ref/before" 2>/dev/null
        before=$(stat -c %s "$work/ref/before")
        [ "$before" -lt "$size" ] || before=$size
        window=$(( $(stat -c %s "$old/$rel") ))
        xdelta3 -e -f -D -9 -S none -B "$(( window < 1048576 ? 1048576 : (window > 2147483648 ? 2147483648 : window) ))" \
            -s "$old/$rel" "$path" "$work/ref/x9"
        x9=$(gzip -9 -c "$work/ref/x9" | wc -c)
        [ "$x9" -lt "$deflated" ] || x9=$deflated
        # A delta that zarn's decode command line cannot turn back (an old file that starts like
        # a gzip stream is decompressed by xdelta3 first) can only travel as the whole file.
        if ! xdelta3 -f -d -s "$old/$rel" "$work/ref/x9" "$work/ref/x9.out" 2>/dev/null ||
            ! cmp -s "$work/ref/x9.out" "$path"; then
            x9=$deflated
        fi
        zstd -q -f -19 --long=31 --patch-from="$old/$rel" "$path" -o "$work/ref/z" 2>/dev/null
        zs=$(stat -c %s "$work/ref/z")
    else
        before=$size x9=$deflated zs=$(zstd -q -19 -c "$path" | wc -c)
    fi
    name=$rel
    [ ${#name} -le 52 ] || name="...${name: -49}"
    printf '%-52s %11d %11d %11d %11d %11d %11d\n' "$name" "$size" "$deflated" "$before" \
        "$now" "$x9" "$zs" >>"$work/table.txt"
    i=0
    for v in "$size" "$deflated" "$before" "$now" "$x9" "$zs"; do
        totals[i]=$((totals[i] + v)); i=$((i + 1))
    done
done <"$work/files"
printf '%-52s %11d %11d %11d %11d %11d %11d\n' "all changed files" "${totals[@]}" >>"$work/table.txt"
patch_bytes=$(stat -c %s "$patch_zip")
full_bytes=$(stat -c %s "$full_zip")
{
    echo "deltas: $package $old_version -> $new_version ($(du -sb "$new" | cut -f1) bytes installed)"
    cat "$work/table.txt"
    echo "patch archive $patch_bytes bytes, full install $full_bytes bytes:" \
        "$(awk -v a="$patch_bytes" -v b="$full_bytes" 'BEGIN { printf "%.3f", a / b }') of the full install"
    echo "make-patch: ${make_wall} s, peak memory $((make_kib / 1024)) MiB (its xdelta3 children included)"
} | tee "$work/report.txt" >&2
while IFS= read -r line; do note "$line"; done <"$work/report.txt"

# The update, from nginx: zarn against the same by hand (SIZES_ONLY=1 stops before it).
[ "${SIZES_ONLY:-0}" = 1 ] && exit 0
chmod -R a+rX "$work/repo"
start_nginx "$work" "$work/repo"
"$zarn" patch -a app -d "$work/base" -r "$nginx_url" -t url -v 1.0 -x "$(command -v xdelta3)" >/dev/null
cat >"$work/by-hand.sh" <<'SH'
set -euo pipefail
work=$1 url=$2 target=$3
curl -sf -o "$work/hand.zip" "$url/1.1/1.0_to_1.1/1.0_to_1.1.zip"
rm -rf "$work/hand" && mkdir -p "$work/hand" && unzip -q "$work/hand.zip" -d "$work/hand"
(cd "$work/hand" && find . -name '*.vcdiff' -print0 | sed -z 's/\.vcdiff$//' |
    xargs -0 -P2 -I{} xdelta3 -d -f -s "$target/{}" "{}.vcdiff" "{}.new")
SH
fresh="rm -rf '$work/target' && cp -a '$work/base' '$work/target'"
contender "zarn patch 1.0 -> 1.1 (nginx)" "$fresh" \
    "'$zarn' patch -a app -d '$work/target' -r '$nginx_url' -t url -v 1.1 -x '$(command -v xdelta3)'"
contender "by hand: curl, unzip, xargs -P2 xdelta3 -d" "$fresh" \
    "bash '$work/by-hand.sh' '$work' '$nginx_url' '$work/target'"
measure "update $package (patch $patch_bytes bytes)" "$runs"
eval "$fresh"
/usr/bin/time -f '%e %M' -o "$work/update.time" "$zarn" patch -a app -d "$work/target" \
    -r "$nginx_url" -t url -v 1.1 -x "$(command -v xdelta3)" >/dev/null
read -r update_wall update_kib <"$work/update.time"
note "zarn's update: ${update_wall} s, peak memory $((update_kib / 1024)) MiB (xdelta3 children included)"
