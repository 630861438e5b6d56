#!/usr/bin/env bash
# Hashing: the manifest hash of a 1 GiB file (HASH_MIB) against `openssl dgst -sha256` on the same
# file, both timed as whole processes reading it from the page cache; see bench/lib/timing.sh.
#
#   bench/hash/run.sh BUILD_FOLDER      (a Release build with the benchmarks, e.g. build/bench)
#
# Environment: RUNS (5), HASH_MIB (1024), BENCH_RESULTS, BENCH_LOG.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/timing.sh"
build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
runs=${RUNS:-5}
mib=${HASH_MIB:-1024}
work=$(mktemp -d /tmp/zarn-hash-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/data"
contender "GenerateHash" ":" "'$build/bench/hash/hash_file' '$work/data'"
contender "openssl dgst -sha256" ":" "openssl dgst -sha256 '$work/data'"
measure "sha256 of $mib MiB" "$runs"
