# Sourced by the build scripts: compile through ccache when it is at hand, so that a run after a
# change recompiles only what changed. Clones in other folders share the cache (paths are taken
# relative to the clone); a cache folder or base set by the caller is kept.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi
