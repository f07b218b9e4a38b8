# Sourced (not run) by the Windows build scripts and the make targets:
#   . scripts/windows-env.sh
# It names the cross compilers and the dependency prefix the Windows build links against.
#
#   KIV_WIN_TRIPLE       i686-w64-mingw32
#   KIV_WIN_CC/CXX       the posix-threads mingw-w64 compilers
#   KIV_WIN_PREFIX       static dependency libraries for Windows (include/, lib/, lib/pkgconfig/,
#                        lib/cmake/), cached outside the checkout and keyed by the exact Debian
#                        source package versions, the flags, a hash of the recipe (the dependency
#                        scripts and the patches they apply) and the installed versions of the
#                        cross compilers and of the mingw-w64 runtime and headers
#   KIV_WIN_SOURCES      the Debian source packages the prefix is built from, "package=version"
#                        each (the newest Debian revision of each upstream version the archive
#                        serves; empty versions where apt knows no source package yet)
#   KIV_WIN_DEPS_CMAKE   $KIV_WIN_PREFIX/kivwin-deps.cmake: include it from the toolchain file;
#                        it points CMake and pkg-config at the prefix and sets KIV_WIN_HAVE_WEBRTC
#   KIV_WIN_BUILD        the Windows build folder of the checkout (default build-windows)
#   KIV_WEBRTC_TARBALL   the webrtc-audio-processing 0.3 archive used, or empty
#
# Settings read: KIV_WIN_CACHE (cache root, default ~/.cache/kivvoice-win),
# KIV_WEBRTC_SOURCE (an unpacked webrtc-audio-processing 0.3 tree to build instead of the archive),
# KIV_DEPS_DIR (folder holding webrtc-audio-processing-0.3.tar.xz, default ../shared/deps).

KIV_WIN_REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export KIV_WIN_TRIPLE=i686-w64-mingw32
export KIV_WIN_CC=${KIV_WIN_CC:-i686-w64-mingw32-gcc-posix}
export KIV_WIN_CXX=${KIV_WIN_CXX:-i686-w64-mingw32-g++-posix}
export KIV_WIN_BUILD=${KIV_WIN_BUILD:-build-windows}
# Flags every dependency is compiled with (part of the cache key).
export KIV_WIN_DEP_CFLAGS="-O2 -D_FORTIFY_SOURCE=0 -fno-stack-protector"
# The Debian source packages and the upstream version taken of each.
KIV_WIN_UPSTREAM="opus=1.3.1 speex=1.2.1 libsoxr=0.1.3 libsndfile=1.2.0 boost1.74=1.74.0 googletest=1.12.1
  zlib=1.2.13 rapidxml=1.13"
# What the prefix is built by: its scripts and the patches they apply.
KIV_WIN_RECIPE_FILES="scripts/build-windows-deps.sh scripts/windows-webrtc-mingw.sh scripts/windows-env.sh"
# The toolchain packages whose installed versions key the prefix.
KIV_WIN_TOOLCHAIN_PACKAGES="g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev mingw-w64-common"

# The exact Debian version (with its epoch) of source package $1 for upstream version $2: the
# newest revision the archive serves, empty when apt knows none.
kiv_win_source_version() {
  local pkg=$1 upstream=$2
  apt-cache showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' \
    | grep -E "^([0-9]+:)?${upstream//./\\.}[-+~.]" | sort -V | tail -n 1
}

KIV_WIN_SOURCES=""
for kiv_entry in $KIV_WIN_UPSTREAM; do
  KIV_WIN_SOURCES="$KIV_WIN_SOURCES ${kiv_entry%%=*}=$(kiv_win_source_version "${kiv_entry%%=*}" "${kiv_entry#*=}")"
done
KIV_WIN_SOURCES="${KIV_WIN_SOURCES# }"
export KIV_WIN_SOURCES

export KIV_WIN_CACHE=${KIV_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kivvoice-win}

KIV_WEBRTC_TARBALL=""
if [ -z "${KIV_WEBRTC_SOURCE:-}" ]; then
  kiv_deps_dir="${KIV_DEPS_DIR:-$KIV_WIN_REPO/../shared/deps}"
  if [ -f "$kiv_deps_dir/webrtc-audio-processing-0.3.tar.xz" ]; then
    KIV_WEBRTC_TARBALL="$(cd "$kiv_deps_dir" && pwd)/webrtc-audio-processing-0.3.tar.xz"
  fi
fi
export KIV_WEBRTC_TARBALL

kiv_win_key() {
  local toolchain recipe webrtc
  toolchain="$(dpkg-query -W -f='${Package}=${Version} ' $KIV_WIN_TOOLCHAIN_PACKAGES 2>/dev/null)"
  recipe="$(cd "$KIV_WIN_REPO" && sha256sum $KIV_WIN_RECIPE_FILES | cut -c1-64 | sha256sum | cut -c1-16)"
  if [ -n "${KIV_WEBRTC_SOURCE:-}" ]; then
    webrtc="tree:$(cd "$KIV_WEBRTC_SOURCE" 2>/dev/null && pwd)"
  elif [ -n "$KIV_WEBRTC_TARBALL" ]; then
    webrtc="tar:$(sha256sum "$KIV_WEBRTC_TARBALL" | cut -c1-16)"
  else
    webrtc="none"
  fi
  printf '%s\n' "$KIV_WIN_SOURCES" "$KIV_WIN_DEP_CFLAGS" "$toolchain" "$recipe" "$webrtc" \
    | sha256sum | cut -c1-16
}

export KIV_WIN_PREFIX=${KIV_WIN_PREFIX:-$KIV_WIN_CACHE/deps-$(kiv_win_key)}
export KIV_WIN_DEPS_CMAKE="$KIV_WIN_PREFIX/kivwin-deps.cmake"
