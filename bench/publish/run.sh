#!/usr/bin/env bash
# Publishing: zarn-publish make-patch on a version of 2,000 files in which 10% changed, against
# doing the same by hand: every file of both versions hashed with `openssl dgst -sha256`, one
# `xdelta3 -e` per changed file, then `zip` of the payloads; by hand once as a plain shell loop
# and once with the deltas made by `xargs -P2` (the limit of a 2-core machine). Every contender is
# timed as a whole process; see bench/lib/timing.sh.
#
#   bench/publish/run.sh BUILD_FOLDER    (a Release build of the programs, e.g. build/bench)
#
# The data set is made once: 2,000 files of 4 to 96 KiB in 20 folders; the new version changes
# 200 of them (a block in the middle and a new tail), so 200 deltas are made.
# Environment: RUNS (5), BENCH_RESULTS, BENCH_LOG.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/timing.sh"
build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
publish=$build/publisher/zarn-publish
keys=$(cd "$here/../.." && pwd)/tests/fixtures/keys
runs=${RUNS:-5}
work=$(mktemp -d /tmp/zarn-publish-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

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

# The repository with both versions added, made once; every run of make-patch starts from a copy.
key=(--key "$keys/repository.secret.asc" --public "$keys/repository.public.asc")
"$publish" add-version "$work/base" 1.0 "$work/old" "${key[@]}" >/dev/null
"$publish" add-version "$work/base" 1.1 "$work/new" "${key[@]}" >/dev/null

# By hand: the file names are listed by the shell once; no helper process per file besides the
# hashing and the delta itself.
cat >"$work/by-hand.sh" <<'SH'
set -euo pipefail
work=$1 parallel=$2
out=$work/hand
(cd "$work/old" && find . -type f -print0 | xargs -0 openssl dgst -sha256 >"$out/old.sums")
(cd "$work/new" && find . -type f -print0 | xargs -0 openssl dgst -sha256 >"$out/new.sums")
changed=()
while IFS= read -r -d '' f; do
    cmp -s "$work/old/$f" "$work/new/$f" || changed+=("$f")
done < <(cd "$work/new" && find . -type f -print0)
for f in "${changed[@]}"; do mkdir -p "$out/payload/${f%/*}"; done
if [ "$parallel" = 1 ]; then
    printf '%s\0' "${changed[@]}" | (cd "$work" && xargs -0 -P2 -I{} xdelta3 -e -f -s "old/{}" "new/{}" "hand/payload/{}.vcdiff")
else
    for f in "${changed[@]}"; do
        xdelta3 -e -f -s "$work/old/$f" "$work/new/$f" "$out/payload/$f.vcdiff"
    done
fi
(cd "$out/payload" && zip -q -r -0 ../patch.zip .)
SH

fresh_hand="rm -rf '$work/hand' && mkdir -p '$work/hand/payload'"
contender "zarn-publish make-patch" "rm -rf '$work/repo' && cp -a '$work/base' '$work/repo'" \
    "'$publish' make-patch '$work/repo' '$work/old' 1.0 '$work/new' 1.1 ${key[*]}"
contender "shell loop (xdelta3 -e)" "$fresh_hand" "bash '$work/by-hand.sh' '$work' 0"
contender "xargs -P2 xdelta3 -e" "$fresh_hand" "bash '$work/by-hand.sh' '$work' 1"
measure "make-patch, 2,000 files, 200 changed" "$runs"
