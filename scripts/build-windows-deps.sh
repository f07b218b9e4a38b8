#!/usr/bin/env bash
# Cross-builds the module's dependencies for 32-bit Windows (i686-w64-mingw32) as static
# libraries into a prefix cached outside the checkout (see scripts/windows-env.sh), from Debian
# source packages fetched with `apt-get source` (opus, speex, soxr, libsndfile, boost, googletest,
# zlib, rapidxml), each at the exact version windows-env.sh resolved and keyed the prefix by,
# plus webrtc-audio-processing 0.3 from the archive in ../shared/deps or the tree named by
# KIV_WEBRTC_SOURCE.
# It also installs what the Windows build and its runs under Wine need. Safe to run again: a
# finished prefix is reused; a half-built one is built again.
#
# Usage: scripts/build-windows-deps.sh          (prints the prefix on its last line)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
JOBS=${JOBS:-4}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

log() { echo "windows-deps: $*" >&2; }

# --- packages ---------------------------------------------------------------------------------
PACKAGES=(
  build-essential cmake ninja-build pkg-config dpkg-dev xz-utils
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
  bison autoconf automake libtool python3
  wine wine32:i386 libpulse0:i386 pulseaudio pulseaudio-utils
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

install_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do installed "$p" || missing+=("$p"); done
  [ "${#missing[@]}" -eq 0 ] && return 0
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    log "adding the i386 architecture (32-bit Wine)"
    $SUDO dpkg --add-architecture i386
  fi
  log "installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Source packages need a deb-src entry for bookworm main; add one if apt has none.
ensure_deb_src() {
  if [ -n "$(apt-cache showsrc opus 2>/dev/null | grep -m1 '^Version: 1.3.1')" ]; then return 0; fi
  log "adding a deb-src entry for bookworm main"
  $SUDO tee /etc/apt/sources.list.d/kivvoice-deb-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $SUDO apt-get update -qq
}

install_packages
# The prefix's key holds the exact source versions: apt must know the source packages first.
ensure_deb_src
# shellcheck source=windows-env.sh
. "$repo/scripts/windows-env.sh"

P="$KIV_WIN_PREFIX"
if [ -f "$P/.complete" ]; then
  log "cached prefix $P"
  echo "$P"
  exit 0
fi

mkdir -p "$KIV_WIN_CACHE"
exec 9>"$KIV_WIN_CACHE/.lock"
flock 9
if [ -f "$P/.complete" ]; then echo "$P"; exit 0; fi   # built by another run meanwhile

SRC="$KIV_WIN_CACHE/src"           # downloaded source packages, shared by every key
WORK="$KIV_WIN_CACHE/work-${P##*/}"
mkdir -p "$SRC" "$WORK" "$P"
started=$(date +%s)

HOST=$KIV_WIN_TRIPLE
export CC=$KIV_WIN_CC CXX=$KIV_WIN_CXX AR=$HOST-ar RANLIB=$HOST-ranlib
export CFLAGS="$KIV_WIN_DEP_CFLAGS" CXXFLAGS="$KIV_WIN_DEP_CFLAGS"
export PKG_CONFIG_LIBDIR="$P/lib/pkgconfig" PKG_CONFIG_PATH=""

done_mark() { touch "$P/.done-$1"; }
is_done() { [ -f "$P/.done-$1" ]; }

# Unpacks the Debian source package $1 into $WORK/$1 with Debian's patches applied, at the exact
# version named in KIV_WIN_SOURCES (the one the prefix is keyed by).
unpack_source() {
  local pkg=$1 entry version="" dsc
  for entry in $KIV_WIN_SOURCES; do
    [ "${entry%%=*}" = "$pkg" ] && version=${entry#*=}
  done
  if [ -z "$version" ]; then
    log "no source package $pkg in the archive"
    return 1
  fi
  dsc="$SRC/${pkg}_${version#*:}.dsc"
  if [ ! -f "$dsc" ]; then
    (cd "$SRC" && apt-get source -qq --download-only "$pkg=$version")
  fi
  rm -rf "$WORK/$pkg"
  dpkg-source --no-check -x "$dsc" "$WORK/$pkg" >/dev/null
}

cmake_cross() {
  cmake -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86 \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_RC_COMPILER="$HOST-windres" \
    -DCMAKE_FIND_ROOT_PATH="$P;/usr/$HOST" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="" -DCMAKE_CXX_FLAGS_RELEASE="" \
    -DCMAKE_INSTALL_PREFIX="$P" -DBUILD_SHARED_LIBS=OFF "$@"
}

# Configures, builds and installs the CMake project unpacked in $WORK/$1 (options follow).
cmake_project() {
  local dir="$WORK/$1"
  shift
  cmake_cross -S "$dir" -B "$dir/build" "$@" >/dev/null
  cmake --build "$dir/build" -j"$JOBS" >/dev/null
  cmake --install "$dir/build" >/dev/null
}

build_opus() {
  is_done opus && return 0
  log "opus 1.3.1"
  unpack_source opus
  cd "$WORK/opus"
  # Without _FORTIFY_SOURCE=0 the static library calls __memcpy_chk, which mingw's CRT lacks.
  ./configure -q --host="$HOST" --prefix="$P" --enable-static --disable-shared --disable-doc \
    --disable-extra-programs CFLAGS="$CFLAGS"
  make -s -j"$JOBS" install
  done_mark opus
}

build_speex() {
  is_done speex && return 0
  log "speex 1.2.1 (libspeex)"
  unpack_source speex
  cd "$WORK/speex"
  [ -x configure ] || autoreconf -fi >/dev/null 2>&1
  ./configure -q --host="$HOST" --prefix="$P" --enable-static --disable-shared --disable-binaries
  make -s -C libspeex -j"$JOBS" install
  make -s -C include install
  make -s install-pkgconfigDATA
  done_mark speex
}

build_soxr() {
  is_done soxr && return 0
  log "soxr 0.1.3"
  unpack_source libsoxr
  cmake_project libsoxr -DCMAKE_C_FLAGS="$CFLAGS" -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF \
    -DWITH_OPENMP=OFF -DWITH_LSR_BINDINGS=OFF -DWITH_VR32=OFF
  # soxr installs no pkg-config file when built for Windows.
  cat >"$P/lib/pkgconfig/soxr.pc" <<EOF
prefix=$P
exec_prefix=\${prefix}
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: soxr
Description: High quality, one-dimensional sample-rate conversion library
Version: 0.1.3
Libs: -L\${libdir} -lsoxr
Cflags: -I\${includedir}
EOF
  done_mark soxr
}

build_googletest() {
  is_done googletest && return 0
  log "googletest 1.12.1 with gmock"
  unpack_source googletest
  cmake_project googletest -DCMAKE_CXX_FLAGS="$CXXFLAGS" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  done_mark googletest
}

# Only the suites read sound files (WAV); no external codec libraries.
build_sndfile() {
  is_done sndfile && return 0
  log "libsndfile 1.2.0 (without external codecs)"
  unpack_source libsndfile
  cmake_project libsndfile -DCMAKE_C_FLAGS="$CFLAGS" -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF \
    -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DBUILD_REGTEST=OFF \
    -DENABLE_CPACK=OFF -DINSTALL_MANPAGES=OFF
  done_mark sndfile
}

build_boost() {
  is_done boost && return 0
  log "boost 1.74 (thread, system, date_time, headers)"
  unpack_source boost1.74
  cd "$WORK/boost1.74"
  # Debian's tarball has no generated parser for the build engine.
  if [ ! -f tools/build/src/engine/jamgram.cpp ]; then
    (cd tools/build/src/engine && bison -y -d -o jamgram.cpp jamgram.y)
  fi
  # The build engine is a native program: bootstrap it without the cross compilers.
  env -u CC -u CXX -u AR -u RANLIB -u CFLAGS -u CXXFLAGS ./bootstrap.sh --with-toolset=gcc \
    --with-libraries=thread,system,date_time >/dev/null
  echo "using gcc : mingw : $CXX : <archiver>$AR <ranlib>$RANLIB ;" >"$WORK/user-config.jam"
  env -u CC -u CXX -u CFLAGS -u CXXFLAGS ./b2 -q -d0 -j"$JOBS" \
    --user-config="$WORK/user-config.jam" --prefix="$P" \
    --with-thread --with-system --with-date_time \
    toolset=gcc-mingw target-os=windows threadapi=win32 address-model=32 architecture=x86 \
    binary-format=pe abi=ms variant=release link=static runtime-link=shared threading=multi \
    cflags="$KIV_WIN_DEP_CFLAGS" cxxflags="$KIV_WIN_DEP_CFLAGS" install
  done_mark boost
}

# The host framework's compression (static libz.a and its headers).
build_zlib() {
  is_done zlib && return 0
  log "zlib 1.2.13"
  unpack_source zlib
  cd "$WORK/zlib"
  # Debian's source has no win32/ folder: its configure script cross-builds the static library.
  CROSS_PREFIX="$HOST-" ./configure --static --prefix="$P" >/dev/null
  make -s -j"$JOBS" install
  done_mark zlib
}

# The XML parser: headers only, where the module includes them from (rapidxml/).
build_rapidxml() {
  is_done rapidxml && return 0
  log "rapidxml 1.13 (headers)"
  unpack_source rapidxml
  mkdir -p "$P/include/rapidxml"
  cp "$WORK/rapidxml"/rapidxml*.hpp "$P/include/rapidxml/"
  done_mark rapidxml
}

# --- webrtc-audio-processing 0.3 ----------------------------------------------------------------
build_webrtc() {
  is_done webrtc && return 0
  local tree="$WORK/webrtc"
  rm -rf "$tree"
  if [ -n "${KIV_WEBRTC_SOURCE:-}" ]; then
    log "webrtc-audio-processing from $KIV_WEBRTC_SOURCE"
    cp -a "$KIV_WEBRTC_SOURCE" "$tree"
  elif [ -n "$KIV_WEBRTC_TARBALL" ]; then
    log "webrtc-audio-processing 0.3 from $KIV_WEBRTC_TARBALL"
    mkdir -p "$tree"
    tar -xJf "$KIV_WEBRTC_TARBALL" -C "$tree" --strip-components=1
  else
    log "no webrtc-audio-processing source (set KIV_WEBRTC_SOURCE or put" \
        "webrtc-audio-processing-0.3.tar.xz in ../shared/deps): the Windows build leaves" \
        "the WebRTC-based capture filter out"
    return 0
  fi
  cd "$tree"
  bash "$repo/scripts/windows-webrtc-mingw.sh" "$tree"
  autoreconf -fi >/dev/null 2>&1
  ./configure -q --host="$HOST" --prefix="$P" --enable-static --disable-shared
  make -s -j"$JOBS" install >/dev/null
  done_mark webrtc
}

# Each build writes its output to a log in the work folder, shown only when it fails. Each runs
# in a subshell that stops at its first failing command (run as the condition of an `if`, the
# subshell would ignore `set -e` and report a failed step as built).
for dep in zlib rapidxml opus speex soxr sndfile googletest boost webrtc; do
  set +e
  (set -e; build_$dep) >"$WORK/$dep.log" 2>&1
  dep_rc=$?
  set -e
  if [ "$dep_rc" -ne 0 ]; then
    grep "^windows-deps:" "$WORK/$dep.log" >&2 || true
    tail -n 40 "$WORK/$dep.log" >&2
    log "building $dep failed (full log: $WORK/$dep.log)"
    exit 1
  fi
  grep "^windows-deps:" "$WORK/$dep.log" >&2 || true
done

# --- what the Windows toolchain file includes -------------------------------------------------
have_webrtc=OFF
is_done webrtc && have_webrtc=ON
cat >"$P/kivwin-deps.cmake" <<EOF
# Written by scripts/build-windows-deps.sh: the static Windows dependencies in this prefix.
set(KIV_WIN_PREFIX "$P")
list(APPEND CMAKE_FIND_ROOT_PATH "$P" "/usr/$HOST")
list(APPEND CMAKE_PREFIX_PATH "$P")
set(Boost_ROOT "$P")
set(Boost_USE_STATIC_LIBS ON)
set(GTest_ROOT "$P")
set(ZLIB_USE_STATIC_LIBS ON)
set(KIV_WIN_HAVE_WEBRTC $have_webrtc)
set(ENV{PKG_CONFIG_LIBDIR} "$P/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
EOF
touch "$P/.complete"
rm -rf "$WORK"
log "prefix ready in $(( $(date +%s) - started )) s: $P"
echo "$P"
