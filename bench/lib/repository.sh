# Shared by the benchmark scripts that run zarn itself (sourced, bash): a signed repository made
# with zarn-publish from a folder, and an installation of it. The bench preset trusts the sandbox
# root key, which certified the test repository key in tests/fixtures/keys.
#
#   publish_version BUILD REPO VERSION FOLDER FORM   adds VERSION (FOLDER's files) to REPO, its
#                                                    full-install patch a zip or a folder (FORM)
#   install_version BUILD REPO TARGET VERSION        installs VERSION from the local REPO
# Both set `zarn` and `publish` to the programs of BUILD.

bench_keys=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tests/fixtures/keys

bench_programs() {
    zarn=$1/zarn/zarn.console/zarn
    publish=$1/publisher/zarn-publish
}

publish_version() {
    bench_programs "$1"
    "$publish" add-version "$2" "$3" "$4" --form "$5" --name bench \
        --key "$bench_keys/repository.secret.asc" --public "$bench_keys/repository.public.asc" \
        >/dev/null
}

install_version() {
    bench_programs "$1"
    "$zarn" -q patch -a bench -d "$3" -r "$2" -t local -x "$(command -v xdelta3)" -v "$4" >/dev/null
}
