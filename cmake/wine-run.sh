#!/bin/sh
# Runs a Windows program under Wine for the build and the tests: no debug chatter, no display
# (a message box falls back to standard error as it does on a machine without a desktop), and a
# Wine prefix of its own in the build tree, set up once under a lock.
set -e
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX="${ZARN_WINEPREFIX:-$(pwd)/wineprefix}"
  # CTest and gtest discovery start here from different folders of one build tree: use the
  # prefix beside CMakeCache.txt when one is found above the working directory.
  dir=$(pwd)
  while [ "$dir" != "/" ]; do
    if [ -f "$dir/CMakeCache.txt" ]; then WINEPREFIX="$dir/wineprefix"; break; fi
    dir=$(dirname "$dir")
  done
  [ -n "${ZARN_WINEPREFIX:-}" ] && WINEPREFIX="$ZARN_WINEPREFIX"
  export WINEPREFIX
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w || true
  ) 9>"$WINEPREFIX.lock"
fi
exec /usr/lib/wine/wine64 "$@"
