#!/bin/bash
# Publishing speed: zarn-publish make-patch on a version of 2,000 files in which 10% changed,
# against doing the same by hand with a shell loop (every file of both versions hashed with
# `openssl dgst -sha256`, one `xdelta3 -e` per changed file, then `zip` of the payloads).
#   bench/publish/run.sh <zarn-publish binary> [runs (default 3)] [work folder]
# Prints every run's seconds and the medians. The data set is made once: 2,000 files of 4 to
# 96 KiB in 20 folders; the new version changes 200 of them (a block in the middle and a new
# tail), so 200 deltas are made.
set -euo pipefail
publish=$(readlink -f "$1")
runs=${2:-3}
work=${3:-$(mktemp -d /tmp/publish-bench.XXXXXX)}
keys="$(cd "$(dirname "$0")/../.." && pwd)/tests/fixtures/keys"
mkdir -p "$work"

make_versions() {
    rm -rf "$work/old" "$work/new"
    python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
rng = random.Random(2000)
for i in range(2000):
    rel = "d%02d/f%04d.bin" % (i % 20, i)
    size = rng.randint(4, 96) * 1024
    data = rng.randbytes(size)
    for side in ("old", "new"):
        os.makedirs(os.path.join(work, side, os.path.dirname(rel)), exist_ok=True)
    open(os.path.join(work, "old", rel), "wb").write(data)
    if i % 10 == 0:
        mid = size // 2
        data = data[:mid] + rng.randbytes(2048) + data[mid + 2048:] + rng.randbytes(1024)
    open(os.path.join(work, "new", rel), "wb").write(data)
PY
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

tool_run() {
    rm -rf "$work/repo"
    local key=(--key "$keys/repository.secret.asc" --public "$keys/repository.public.asc")
    "$publish" add-version "$work/repo" 1.0 "$work/old" "${key[@]}" > /dev/null
    "$publish" add-version "$work/repo" 1.1 "$work/new" "${key[@]}" > /dev/null
    local start end
    start=$(date +%s.%N)
    "$publish" make-patch "$work/repo" "$work/old" 1.0 "$work/new" 1.1 "${key[@]}" > /dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

hand_run() {
    rm -rf "$work/hand"
    mkdir -p "$work/hand/payload"
    local start end
    start=$(date +%s.%N)
    (cd "$work/old" && find . -type f -print0 | sort -z | xargs -0 -n 1 openssl dgst -sha256 > "$work/hand/old.sums")
    (cd "$work/new" && find . -type f -print0 | sort -z | xargs -0 -n 1 openssl dgst -sha256 > "$work/hand/new.sums")
    while IFS= read -r f; do
        if ! cmp -s "$work/old/$f" "$work/new/$f"; then
            mkdir -p "$work/hand/payload/$(dirname "$f")"
            xdelta3 -e -f -s "$work/old/$f" "$work/new/$f" "$work/hand/payload/$f.vcdiff"
        fi
    done < <(cd "$work/new" && find . -type f | sort)
    (cd "$work/hand/payload" && zip -q -r -0 ../patch.zip .)
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

echo "making the data set in $work"
make_versions
tool=(); hand=()
for ((i = 0; i < runs; i++)); do
    tool+=("$(tool_run)")
    hand+=("$(hand_run)")
done
tool_median=$(printf '%s\n' "${tool[@]}" | median)
hand_median=$(printf '%s\n' "${hand[@]}" | median)
echo "zarn-publish make-patch seconds: ${tool[*]} (median $tool_median)"
echo "shell loop seconds:              ${hand[*]} (median $hand_median)"
echo "speed-up (median):               $(echo "scale=2; $hand_median / $tool_median" | bc)"
[ -z "${3:-}" ] && rm -rf "$work"
