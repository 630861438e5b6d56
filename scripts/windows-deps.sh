#!/usr/bin/env bash
# Prepares the libraries and tools the Windows build needs, cross-compiled with MinGW-w64 from
# Debian's own source packages: bzip2, json-c, Botan 2 (only the modules rnp and zarn use), rnp,
# curl (Schannel), libzip, fmt, googletest, nlohmann-json, cpp-httplib, asio and xdelta3.exe.
#
# The result is kept in a cache folder outside the clone, one sub-folder per set of package
# versions (and recipe revision), and reused when present; build/windows-deps in the clone points
# at it. Options: ZARN_WINDOWS_DEPS_CACHE (cache folder, default ~/.cache/zarn-windows-deps),
# ZARN_WINDOWS_DEPS_JOBS (parallel jobs, default 2).
set -eEuo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${ZARN_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zarn-windows-deps}"
jobs="${ZARN_WINDOWS_DEPS_JOBS:-2}"
# Raise when a recipe below changes in a way that changes the result.
recipe_revision=1
sources=(bzip2 json-c botan rnp curl libzip fmtlib googletest nlohmann-json3 cpp-httplib xdelta3)
triple=x86_64-w64-mingw32

bash "$root/scripts/install-deps.sh" windows

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# Source packages need deb-src entries: the same URIs, suites, components and keyring as the
# system's Debian binary entries.
ensure_deb_src() {
  if apt-get source --print-uris -qq bzip2 >/dev/null 2>&1; then return; fi
  local list=/etc/apt/sources.list.d/debian.sources
  if [ -f "$list" ]; then
    sed 's/^Types: deb$/Types: deb-src/' "$list" | $SUDO tee /etc/apt/sources.list.d/zarn-deb-src.sources >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee /etc/apt/sources.list.d/zarn-deb-src.list >/dev/null
  fi
  $SUDO apt-get update -qq
}

# The source packages' .dsc names carry their versions: "botan_2.19.3+dfsg-1+deb12u1.dsc".
dsc_of() {
  apt-get source --print-uris -qq "$@" | grep -o "[^/' ]*\.dsc'" | tr -d "'" | sed 's/%2b/+/g'
}

ensure_deb_src
# One look-up for all packages: each apt run reads the whole package index.
versions="$(dsc_of "${sources[@]}")"$'\n'
for p in "${sources[@]}"; do
  grep -q "^${p}_" <<<"$versions" || { echo "windows-deps: no source package $p" >&2; exit 1; }
done
# asio's source package is not always on the mirror; its headers come from the binary package,
# which is architecture-independent.
versions+="$(apt-cache policy libasio-dev | sed -n 's/^ *Candidate: //p')"$'\n'
key="$(printf '%srevision %s\n' "$versions" "$recipe_revision" | sha256sum | cut -c1-16)"
prefix="$cache/$key"

link_result() {
  mkdir -p "$root/build"
  ln -sfn "$prefix" "$root/build/windows-deps"
  echo "windows-deps: $prefix"
}

if [ -f "$prefix/.complete" ]; then
  echo "windows-deps: using the cache ($key)"
  link_result
  exit 0
fi

work="$cache/$key.work"
mkdir -p "$prefix" "$work/src" "$work/build"
printf '%s' "$versions" >"$prefix/versions.txt"
started=$SECONDS

export CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-gcc-ar-posix RANLIB=$triple-gcc-ranlib-posix
toolchain="$root/cmake/mingw-w64.cmake"
cmake_build() { # source-folder build-name cmake-options...
  local src="$1" name="$2"
  shift 2
  cmake -S "$src" -B "$work/build/$name" -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DZARN_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$work/build/$name.log" 2>&1
}

# Unpacks a source package (with Debian's patches) once; prints its folder.
unpack() {
  local p="$1"
  if [ ! -f "$work/src/$p.unpacked" ]; then
    (cd "$work/src" && apt-get source -qq "$p" >/dev/null 2>&1)
    touch "$work/src/$p.unpacked"
  fi
  find "$work/src" -maxdepth 1 -type d -name "$p-*" | head -n1
}

trap 'echo "windows-deps: failed; the build logs are in $work/build" >&2' ERR
step() { # name function: runs each package once, so an interrupted run resumes
  if [ -f "$prefix/.done-$1" ]; then return; fi
  local t=$SECONDS
  echo "windows-deps: building $1"
  local src
  src="$(unpack "$1")"
  [ -n "$src" ] || { echo "windows-deps: cannot unpack $1" >&2; exit 1; }
  "$2" "$src"
  touch "$prefix/.done-$1"
  echo "windows-deps: $1 done in $((SECONDS - t)) s"
}

mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$prefix/bin"

build_bzip2() {
  local b="$work/build/bzip2"
  mkdir -p "$b"
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    $CC -O2 -D_FILE_OFFSET_BITS=64 -c "$1/$f.c" -o "$b/$f.o"
  done
  rm -f "$prefix/lib/libbz2.a"
  $AR rcs "$prefix/lib/libbz2.a" "$b"/*.o
  cp "$1/bzlib.h" "$prefix/include/"
}

build_json_c() {
  cmake_build "$1" json-c -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF -DBUILD_APPS=OFF \
    -DDISABLE_WERROR=ON -DENABLE_THREADING=OFF
  cmake --build "$work/build/json-c" -j"$jobs" --target install >>"$work/build/json-c.log" 2>&1
}

# Botan modules: what rnp's build checks for, plus base64, hex and SHA-2 for zarn.
botan_modules=(
  ffi bigint hex base64 pgp_s2k aes blowfish camellia cast128 des cbc cfb auto_rng system_rng
  hmac hmac_drbg crc24 md5 sha1 sha2_32 sha2_64 sha3 rmd160 dl_group dl_algo ec_group ecc_key
  pubkey curve25519 dsa ecdh ecdsa ed25519 elgamal rsa eme_pkcs1 emsa_pkcs1 emsa_raw kdf
  rfc3394 sp800_56a
)
build_botan() {
  local b="$work/build/botan"
  local IFS=,
  (cd "$1" && python3 configure.py --os=mingw --cpu=x86_64 --cc=gcc --cc-bin="$CXX" \
    --ar-command="$AR" --minimized-build --enable-modules="${botan_modules[*]}" \
    --build-targets=static --without-documentation --no-install-python-module \
    --with-build-dir="$b" --prefix="$prefix" >"$work/build/botan.log" 2>&1)
  unset IFS
  make -C "$1" -f "$b/Makefile" -j"$jobs" libs >>"$work/build/botan.log" 2>&1
  make -C "$1" -f "$b/Makefile" install >>"$work/build/botan.log" 2>&1
  # The static library needs Windows' random source and sockets library besides.
  sed -i 's/^Libs: \(.*\)$/Libs: \1 -ladvapi32 -luser32 -lws2_32 -lcrypt32/' "$prefix/lib/pkgconfig/botan-2.pc"
}

build_rnp() {
  # rnp collects its dependencies' file names for its own pkg-config file, which fails for the
  # static Windows libraries; this script writes that file itself.
  sed -i 's/^get_linked_libs(libs dirs librnp)$/set(libs) \# not needed here/' "$1/src/lib/CMakeLists.txt"
  # Debian's patch takes the version and time stamp from the package build's environment.
  DEB_VERSION="$(cat "$1/version.txt")" SOURCE_DATE_EPOCH=0 cmake_build "$1" rnp -DCRYPTO_BACKEND=botan -DBUILD_TESTING=OFF -DENABLE_DOC=OFF \
    -DENABLE_SM2=Off -DENABLE_AEAD=Off -DENABLE_TWOFISH=Off -DENABLE_IDEA=Off \
    -DENABLE_BRAINPOOL=Off -DBOTAN2_INCLUDE_DIR="$prefix/include/botan-2" \
    -DBOTAN2_LIBRARY="$prefix/lib/libbotan-2.a" -DJSON-C_INCLUDE_DIR="$prefix/include/json-c" \
    -DJSON-C_LIBRARY="$prefix/lib/libjson-c.a" -DBZIP2_INCLUDE_DIR="$prefix/include" \
    -DBZIP2_LIBRARIES="$prefix/lib/libbz2.a"
  cmake --build "$work/build/rnp" -j"$jobs" --target librnp >>"$work/build/rnp.log" 2>&1
  mkdir -p "$prefix/include/rnp"
  cp "$1/include/rnp/rnp.h" "$1/include/rnp/rnp_err.h" "$work/build/rnp/src/lib/rnp/rnp_export.h" \
    "$prefix/include/rnp/"
  cp "$work/build/rnp/src/lib/librnp.a" "$prefix/lib/"
  cat >"$prefix/lib/pkgconfig/librnp.pc" <<PC
prefix=$prefix
Name: librnp
Description: OpenPGP library (static, Windows)
Version: $(cat "$1/version.txt")
Requires: botan-2
Cflags: -I\${prefix}/include -DRNP_STATIC
Libs: -L\${prefix}/lib -lrnp -ljson-c -lbz2 -lz
PC
}

build_curl() {
  cmake_build "$1" curl -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZSTD=OFF -DCURL_BROTLI=OFF -DENABLE_MANUAL=OFF \
    -DCURL_DISABLE_LDAP=ON -DENABLE_UNICODE=ON -DPICKY_COMPILER=OFF
  cmake --build "$work/build/curl" -j"$jobs" --target install >>"$work/build/curl.log" 2>&1
}

build_libzip() {
  cmake_build "$1" libzip -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DENABLE_ZSTD=OFF
  cmake --build "$work/build/libzip" -j"$jobs" --target install >>"$work/build/libzip.log" 2>&1
  # The static library needs zlib and Windows' crypto library at link time.
  sed -i 's/^Libs: \(.*\)$/Libs: \1 -lz -lbcrypt -ladvapi32/' "$prefix/lib/pkgconfig/libzip.pc"
  sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DZIP_STATIC/' "$prefix/lib/pkgconfig/libzip.pc"
}

build_fmtlib() {
  cmake_build "$1" fmt -DFMT_TEST=OFF -DFMT_DOC=OFF
  cmake --build "$work/build/fmt" -j"$jobs" --target install >>"$work/build/fmt.log" 2>&1
}

build_googletest() {
  cmake_build "$1" googletest -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
  cmake --build "$work/build/googletest" -j"$jobs" --target install >>"$work/build/googletest.log" 2>&1
}

build_nlohmann_json3() {
  cmake_build "$1" nlohmann-json -DJSON_BuildTests=OFF -DJSON_Install=ON
  cmake --build "$work/build/nlohmann-json" --target install >>"$work/build/nlohmann-json.log" 2>&1
}

build_cpp_httplib() {
  cp "$1/httplib.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$prefix
Name: cpp-httplib
Description: header-only HTTP server and client (Windows)
Version: 0.11.4
Cflags: -I\${prefix}/include
Libs: -lws2_32 -lcrypt32
PC
}

build_xdelta3() {
  # The decoder program alone, as Debian builds it but without external compressors.
  $triple-gcc-posix -O2 -DXD3_MAIN=1 -DXD3_DEBUG=0 -DXD3_WIN32=1 -DSECONDARY_DJW=1 \
    -DSECONDARY_FGK=1 -DEXTERNAL_COMPRESSION=0 -DSHELL_TESTS=0 -DREGRESSION_TEST=0 \
    -DSIZEOF_SIZE_T=8 -DSIZEOF_UNSIGNED_LONG_LONG=8 -static -o "$prefix/bin/xdelta3.exe" \
    "$1/xdelta3.c" 2>"$work/build/xdelta3.log"
}

build_asio() {
  local b="$work/build/asio"
  mkdir -p "$b"
  (cd "$b" && apt-get download -qq libasio-dev >/dev/null 2>&1)
  dpkg-deb -x "$b"/libasio-dev_*.deb "$b/root"
  cp -r "$b/root/usr/include/asio" "$b/root/usr/include/asio.hpp" "$prefix/include/"
}

# zlib is the one library Debian ships prebuilt for MinGW (libz-mingw-w64-dev).
step bzip2 build_bzip2
step json-c build_json_c
step botan build_botan
step rnp build_rnp
step curl build_curl
step libzip build_libzip
step fmtlib build_fmtlib
step googletest build_googletest
step nlohmann-json3 build_nlohmann_json3
step cpp-httplib build_cpp_httplib
step xdelta3 build_xdelta3
if [ ! -f "$prefix/.done-asio" ]; then
  build_asio
  touch "$prefix/.done-asio"
fi

touch "$prefix/.complete"
rm -rf "$work"
echo "windows-deps: built in $((SECONDS - started)) s"
link_result
