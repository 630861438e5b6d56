#!/usr/bin/env bash
# The Windows programs end to end under Wine, on the Linux machine that built them:
#  1. zarn.exe installs version 1.0 of the example repository and updates it to 1.1 (a delta
#     patch decoded by the Windows xdelta3.exe, and the installer of a dependency that 1.1 adds),
#     once from the repository folder and once from an HTTP server on 127.0.0.1; after each step
#     the installed files must equal the version folder byte for byte and the version file must
#     name the version.
#  2. zarn.exe installs three versions of a launcher side by side, and fennick.exe, placed beside
#     them, must start the newest one with its own arguments.
# The example repository is made on the Linux side by scripts/make-example-repository.sh, from a
# copy of examples/versions whose symbolic link is a plain file (Wine cannot make links) and with
# a Windows program as the dependency's installer.
#
# Needs the windows build (zarn, fennick, fake_launcher) in build/windows and the libraries of
# scripts/windows-deps.sh; scripts/test-windows.sh runs it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build/windows"
zarn_exe="$bin/zarn/zarn.console/zarn.exe"
fennick_exe="$bin/fennick/fennick.exe"
launcher_exe="$bin/tests/fennick/fake_launcher.exe"
xdelta_exe="$root/build/windows-deps/bin/xdelta3.exe"
wine="$root/cmake/wine-run.sh"
export ZARN_WINEPREFIX="$bin/wineprefix"

for f in "$zarn_exe" "$fennick_exe" "$launcher_exe" "$xdelta_exe"; do
  [[ -f "$f" ]] || { echo "windows-e2e: $f is missing (build the windows preset first)" >&2; exit 1; }
done

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "windows-e2e: FAILED: $*" >&2
  exit 1
}

# The Windows form of a Linux path as Wine maps it (drive Z: is the Linux root).
winpath() {
  local p
  p="$(realpath -m "$1")"
  printf 'Z:%s' "${p//\//\\}"
}

zarn() {
  echo "\$ zarn.exe $*"
  "$wine" "$zarn_exe" -q "$@"
}

# The installed tree equals the version folder (file contents, folders, nothing more), and the
# version file holds the version name.
check_installed() { # target app version-folder version
  local target="$1" app="$2" folder="$3" version="$4"
  diff -r --exclude=.zarn "$folder" "$target" >/dev/null ||
    { diff -r --exclude=.zarn "$folder" "$target" || true; fail "$target differs from $folder"; }
  local recorded
  recorded="$(cat "$target/.zarn/$app/version" 2>/dev/null || echo "<missing>")"
  [[ "$recorded" == "$version" ]] || fail "$target: version file holds '$recorded', not '$version'"
  echo "windows-e2e: $target holds $version ($(find "$target" -path "$target/.zarn" -prune -o -type f -print | wc -l) files, byte-equal)"
}

# --- the example repository, with a Windows installer for the dependency of 1.1 ---------------
example="$work/example"
mkdir -p "$example/dependencies/runtime"
cp -rL "$root/examples/versions" "$example/versions"
cp "$launcher_exe" "$example/dependencies/runtime/install.exe"
cat >"$example/dependencies/1.1.json" <<'JSON'
[
  {
    "path": "runtime",
    "folder": "runtime",
    "exePath": "runtime/install.exe",
    "parameters": ["--quiet"],
    "acceptedCodes": [3010],
    "name": "Example runtime"
  }
]
JSON
ZARN_EXAMPLE_VERSIONS="$example/versions" ZARN_EXAMPLE_DEPENDENCIES="$example/dependencies/1.1.json" \
  bash "$root/scripts/make-example-repository.sh" "$work/repository" >/dev/null

# An HTTP server on a free port of 127.0.0.1, serving the repository folder.
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/repository" >"$work/http.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/.*port \([0-9][0-9]*\).*/\1/p' "$work/http.log" | head -n1)"
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || fail "the HTTP server did not start: $(cat "$work/http.log")"

xdelta=(-x "$(winpath "$xdelta_exe")")
for source in local url; do
  if [[ "$source" == local ]]; then
    repo=(-r "$(winpath "$work/repository")" -t local)
  else
    repo=(-r "http://127.0.0.1:$port/" -t url)
  fi
  game="$work/game-$source"
  zarn patch -a example -d "$(winpath "$game")" "${repo[@]}" "${xdelta[@]}" -v 1.0
  check_installed "$game" example "$example/versions/1.0" 1.0
  zarn patch -a example -d "$(winpath "$game")" "${repo[@]}" "${xdelta[@]}" -n
  check_installed "$game" example "$example/versions/1.1" 1.1
  # The dependency's installer (the recording test program) ran with its parameters.
  ran="$game/.zarn/example/1.1/_dependencies/runtime/args.txt"
  [[ -f "$ran" && "$(tr '\0' '|' <"$ran")" == "--quiet|" ]] ||
    fail "the installer of the dependency of 1.1 did not run with --quiet"
  installed="$("$wine" "$zarn_exe" -q installed-version -a example -d "$(winpath "$game")" 2>/dev/null)"
  [[ "$installed" == *1.1* ]] || fail "installed-version printed '$installed'"
done

# --- launcher installations written by zarn.exe, started by fennick.exe -------------------------
publish="${ZARN_PUBLISH:-}"
for preset in demo dev release; do
  [[ -z "$publish" && -x "$root/build/$preset/publisher/zarn-publish" ]] &&
    publish="$root/build/$preset/publisher/zarn-publish"
done
keys="$root/tests/fixtures/keys"
key=(--key "$keys/repository.secret.asc" --public "$keys/repository.public.asc" --name launcher)
for version in 1.0 1.2 1.10; do
  mkdir -p "$work/launcher/$version"
  cp "$launcher_exe" "$work/launcher/$version/Orvane Launcher.exe"
  printf '%s\n' "$version" >"$work/launcher/$version/release.txt"
  "$publish" add-version "$work/launcher-repository" "$version" "$work/launcher/$version" \
    --exe "Orvane Launcher.exe" "${key[@]}" >/dev/null
done
launchers="$work/launchers"
for version in 1.0 1.2 1.10; do
  zarn patch -a launcher-v2 -d "$(winpath "$launchers/launcher-v2.$version")" \
    -r "$(winpath "$work/launcher-repository")" -t local "${xdelta[@]}" -v "$version"
  check_installed "$launchers/launcher-v2.$version" launcher-v2 "$work/launcher/$version" "$version"
done
cp "$fennick_exe" "$launchers/fennick.exe"
echo "\$ fennick.exe --from-e2e \"two words\""
"$wine" "$launchers/fennick.exe" --from-e2e "two words"
# The launcher is started detached; its arguments file appears last, in one rename.
started="$launchers/launcher-v2.1.10/args.txt"
for _ in $(seq 300); do
  [[ -f "$started" ]] && break
  sleep 0.1
done
[[ -f "$started" ]] || fail "fennick.exe did not start the newest launcher (1.10)"
[[ "$(tr '\0' '|' <"$started")" == "--from-e2e|two words|" ]] ||
  fail "the launcher got the arguments '$(tr '\0' '|' <"$started")'"
for version in 1.0 1.2; do
  [[ ! -f "$launchers/launcher-v2.$version/args.txt" ]] || fail "fennick.exe started launcher $version"
done
echo "windows-e2e: fennick.exe started launcher 1.10 with its arguments"
echo "windows-e2e: passed"
