#!/usr/bin/env bash
# verify: `zarn verify` of an installation of 2,000 files of mixed sizes (VERIFY_FILES; 4 KiB to
# 512 KiB, and one file in a hundred of 16 MiB: about 800 MiB in all) against hashing the same
# files with `openssl dgst -sha256`, once in one process and once two processes at a time
# (`xargs -P2`, the limit of a 2-core machine). The files are in the page cache for every
# contender. zarn's verify also reads the stored metadata, checks its signatures and compares
# every entry's size and flags besides the hash. See bench/lib/timing.sh.
#
#   bench/verify/run.sh BUILD_FOLDER    (a Release build of the programs, e.g. build/bench)
#
# Environment: RUNS (5), VERIFY_FILES (2000), BENCH_RESULTS, BENCH_LOG.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/timing.sh"
source "$here/../lib/repository.sh"
build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
runs=${RUNS:-5}
count=${VERIFY_FILES:-2000}
work=$(mktemp -d /tmp/zarn-verify-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

python3 - "$work/v1" "$count" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(27)
for i in range(count):
    rel = "d%02d/f%05d.bin" % (i % 40, i)
    size = 16 << 20 if i % 100 == 50 else rng.randint(1, 128) * 4096
    os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
    with open(os.path.join(root, rel), "wb") as f:
        f.write(rng.randbytes(size))
PY

publish_version "$build" "$work/repo" 1.0 "$work/v1" zip
install_version "$build" "$work/repo" "$work/app" 1.0
(cd "$work/app" && find . -path ./.zarn -prune -o -type f -print0) | sed -z "s|^\./|$work/app/|" >"$work/list"

contender "zarn verify" ":" "'$zarn' -q verify -a bench -d '$work/app'"
contender "openssl dgst -sha256" ":" "xargs -0 -a '$work/list' openssl dgst -sha256"
contender "xargs -P2 openssl dgst" ":" "xargs -0 -P2 -n 100 -a '$work/list' openssl dgst -sha256"
measure "verify $count files, $(du -sm "$work/v1" | cut -f1) MiB" "$runs"
