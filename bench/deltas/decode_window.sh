#!/usr/bin/env bash
# The decode of a delta against an old file larger than xdelta3's default source window (64 MiB):
# with the default window, as zarn decoded every delta before, and with the window zarn now
# gives such a file (-B over all of it, within its decode memory cap). The pair is made here: an
# old file of SIZE_MIB MiB of random bytes, and a new one with its halves swapped (copies from
# far back in the old file, as a relinked library has) and a byte changed every MiB; the delta is
# made with a window over the whole old file, as zarn-publish makes it.
#
#   bench/deltas/decode_window.sh
#
# Environment: SIZE_MIB (192), RUNS (3), XDELTA (xdelta3 on PATH), BENCH_RESULTS, BENCH_LOG.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/timing.sh"
size_mib=${SIZE_MIB:-192}
runs=${RUNS:-3}
xdelta=${XDELTA:-$(command -v xdelta3)}

work=$(mktemp -d /tmp/zarn-decode-window.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

head -c $((size_mib << 20)) /dev/urandom >"$work/old"
python3 - "$work/old" "$work/new" <<'PY'
import random, sys
CHUNK = 16 << 10
random.seed(7)
with open(sys.argv[1], "rb") as old, open(sys.argv[2], "wb") as new:
    old.seek(0, 2)
    chunks = old.tell() // CHUNK
    order = list(range(chunks))
    random.shuffle(order)
    for i, at in enumerate(order):
        old.seek(at * CHUNK)
        block = bytearray(old.read(CHUNK))
        if i % 64 == 0:
            block[100] ^= 0x5A
        new.write(block)
PY

# The window zarn-publish and zarn give the old file: a power of two over all of it.
window=$((1 << 20))
while [ "$window" -lt $((size_mib << 20)) ]; do window=$((window * 2)); done
"$xdelta" -e -f -9 -S djw -B "$window" -s "$work/old" "$work/new" "$work/delta"
note "old file ${size_mib} MiB, delta $(stat -c %s "$work/delta") bytes, window $window"

contender "default window" "rm -f '$work/out'" \
    "'$xdelta' -f -d -s '$work/old' '$work/delta' '$work/out'"
contender "-B $window (zarn)" "rm -f '$work/out'" \
    "'$xdelta' -f -d -B $window -s '$work/old' '$work/delta' '$work/out'"
measure "decode of a ${size_mib} MiB old file" "$runs"
cmp "$work/out" "$work/new"
