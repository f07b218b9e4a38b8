#!/usr/bin/env bash
# Builds everything for 32-bit Windows (`make windows`): the cross-built dependency prefix
# (cached, see build-windows-deps.sh), then kivvoice.dll, kivconfigmanager.dll, the host
# framework DLL, the test suites and the host program with the mingw-w64 toolchain.
#
# Usage: scripts/build-windows.sh [build-folder] [jobs]     (default build-windows, 4)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build=${1:-build-windows}
jobs=${2:-4}
cd "$repo"

started=$(date +%s)
prefix="$(JOBS=$jobs bash scripts/build-windows-deps.sh | tail -n 1)"
deps_done=$(date +%s)
. scripts/windows-env.sh

# A build folder configured against another prefix starts afresh (CMake keeps what it found).
if [ -f "$build/CMakeCache.txt" ] && ! grep -qxF "KIV_WIN_PREFIX:PATH=$prefix" "$build/CMakeCache.txt"; then
  rm -f "$build/CMakeCache.txt"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/i686-w64-mingw32.cmake" -DKIV_WIN_PREFIX="$prefix"
cmake --build "$build" -j "$jobs"
echo "build-windows: dependencies $(( deps_done - started )) s, build $(( $(date +%s) - deps_done )) s;" \
  "$(cd "$build" && pwd)/bin/kivvoice.dll" >&2
