#!/usr/bin/env bash
# exe-path: the answer from an installation's stored metadata, which is checked at every read
# along the chain of a download (the stored key certified by the root key, the document signed
# by that key). Timed inside one process as the median of many calls, against parsing the
# document alone (the cost before the check), on a repository of VERSIONS versions published by
# zarn-publish with the committed test keys.
#
#   bench/exe_path/run.sh BUILD_FOLDER    (a Release build of the programs, e.g. build/bench)
#
# Environment: RUNS (5; each run is 50 calls), VERSIONS (50), BENCH_RESULTS, BENCH_LOG.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/timing.sh"
build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
source_root=$(cd "$here/../.." && pwd)
publish=$build/publisher/zarn-publish
driver=$build/bench/exe_path/exe_path_driver
keys=$source_root/tests/fixtures/keys
root_key=$source_root/common/integrity/keys/sandbox-root.asc
runs=${RUNS:-5}
versions=${VERSIONS:-50}
work=$(mktemp -d /tmp/zarn-exe-path-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

# One small version published once, then the document grown to VERSIONS versions by re-adding
# it under new names (each add signs the document again).
mkdir -p "$work/v/bin"
printf '#!/bin/sh\necho game\n' >"$work/v/bin/game"
for i in $(seq 1 "$versions"); do
    "$publish" add-version "$work/repo" "1.$i" "$work/v" --exe bin/game \
        --key "$keys/repository.secret.asc" --public "$keys/repository.public.asc" \
        >/dev/null 2>>"$BENCH_LOG"
done
app=$work/game/.zarn/game
mkdir -p "$app/_keys"
cp "$work/repo/repository.json" "$work/repo/repository.json.asc" "$app/"
cp "$work/repo/_keys/public.gpg" "$app/_keys/"
printf '1.1' >"$app/version"
bytes=$(stat -c %s "$app/repository.json")

checked=()
parsed=()
for _ in $(seq 1 "$runs"); do
    out=$("$driver" "$root_key" "$work/game" game 1.1 50)
    checked+=("$(sed -n 's/^checked //p' <<<"$out")")
    parsed+=("$(sed -n 's/^parse-only //p' <<<"$out")")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
note "exe-path from stored metadata of $versions versions ($bytes bytes): checked $(median "${checked[@]}") ms a call (median of $runs runs of 50), the document parsed alone $(median "${parsed[@]}") ms"
