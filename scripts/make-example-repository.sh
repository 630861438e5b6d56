#!/usr/bin/env bash
# Builds the example repository from the version folders in examples/versions with zarn-publish,
# signed with the test repository key (certified by the sandbox root key, so a sandbox build of
# zarn accepts it): versions 1.0 and 1.1, a full install of each, a delta patch from 1.0 to 1.1,
# and in 1.1 a dependency whose installer is a small shell script.
#
# Usage: scripts/make-example-repository.sh OUT_DIR
#   OUT_DIR must be missing or empty.
#   ZARN_PUBLISH=<path>  the zarn-publish program to use (default: the first one built under
#                        build/demo, build/dev or build/release; otherwise it is built with the
#                        demo preset)
#   ZARN_EXAMPLE_VERSIONS=<dir>      the folder holding the version folders 1.0 and 1.1 (default:
#                                    examples/versions)
#   ZARN_EXAMPLE_DEPENDENCIES=<file> the dependency list of 1.1 (default:
#                                    examples/dependencies/1.1.json); the Windows end-to-end test
#                                    gives one whose installer is a Windows program
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 OUT_DIR" >&2
  exit 2
fi
out="$1"
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ -e "$out" && -n "$(ls -A "$out")" ]]; then
  echo "$0: $out is not empty" >&2
  exit 1
fi

publish="${ZARN_PUBLISH:-}"
if [[ -z "$publish" ]]; then
  for preset in demo dev release; do
    if [[ -x "$root/build/$preset/publisher/zarn-publish" ]]; then
      publish="$root/build/$preset/publisher/zarn-publish"
      break
    fi
  done
fi
if [[ -z "$publish" ]]; then
  (cd "$root" && cmake --preset demo >/dev/null && cmake --build --preset demo --target zarn-publish)
  publish="$root/build/demo/publisher/zarn-publish"
fi

keys="$root/tests/fixtures/keys"
versions="${ZARN_EXAMPLE_VERSIONS:-$root/examples/versions}"
dependencies="${ZARN_EXAMPLE_DEPENDENCIES:-$root/examples/dependencies/1.1.json}"
key=(--key "$keys/repository.secret.asc" --public "$keys/repository.public.asc" --name example)

"$publish" add-version "$out" 1.0 "$versions/1.0" --exe bin/game "${key[@]}"
"$publish" add-version "$out" 1.1 "$versions/1.1" --exe bin/game \
  --dependencies "$dependencies" "${key[@]}"
"$publish" make-patch "$out" "$versions/1.0" 1.0 "$versions/1.1" 1.1 "${key[@]}"
"$publish" verify "$out" --root "$root/common/integrity/keys/sandbox-root.asc" --deep
