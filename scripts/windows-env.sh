# Sourced (not run) by the Windows build scripts and the make targets:
#   . scripts/windows-env.sh
# It names the cross compilers and the dependency prefix the Windows build links against.
#
#   KIV_WIN_TRIPLE       i686-w64-mingw32
#   KIV_WIN_CC/CXX       the posix-threads mingw-w64 compilers
#   KIV_WIN_PREFIX       static dependency libraries for Windows (include/, lib/, lib/pkgconfig/,
#                        lib/cmake/), cached outside the checkout and keyed by the source
#                        versions, the flags and the compiler version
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
# Bump when the recipe in build-windows-deps.sh changes what lands in the prefix.
KIV_WIN_RECIPE=2
KIV_WIN_VERSIONS="opus=1.3.1 speex=1.2.1 libsoxr=0.1.3 libsndfile=1.2.0 boost1.74=1.74.0 googletest=1.12.1"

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
  local cc_version webrtc
  cc_version="$("$KIV_WIN_CXX" --version 2>/dev/null | head -n1)"
  if [ -n "${KIV_WEBRTC_SOURCE:-}" ]; then
    webrtc="tree:$(cd "$KIV_WEBRTC_SOURCE" 2>/dev/null && pwd)"
  elif [ -n "$KIV_WEBRTC_TARBALL" ]; then
    webrtc="tar:$(sha256sum "$KIV_WEBRTC_TARBALL" | cut -c1-16)"
  else
    webrtc="none"
  fi
  printf '%s\n' "$KIV_WIN_RECIPE" "$KIV_WIN_VERSIONS" "$KIV_WIN_DEP_CFLAGS" "$cc_version" "$webrtc" \
    | sha256sum | cut -c1-16
}

export KIV_WIN_PREFIX=${KIV_WIN_PREFIX:-$KIV_WIN_CACHE/deps-$(kiv_win_key)}
export KIV_WIN_DEPS_CMAKE="$KIV_WIN_PREFIX/kivwin-deps.cmake"
