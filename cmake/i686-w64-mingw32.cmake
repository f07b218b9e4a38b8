# Cross build for 32-bit Windows with mingw-w64 (posix thread model).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake -DKIV_WIN_PREFIX=<prefix>
# KIV_WIN_PREFIX (or the environment's KIV_WIN_PREFIX) is the folder the
# cross-built dependencies are installed into.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KIV_MINGW_TRIPLET i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KIV_MINGW_TRIPLET}-gcc-posix ${KIV_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KIV_MINGW_TRIPLET}-g++-posix ${KIV_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KIV_MINGW_TRIPLET}-windres)
find_program(CMAKE_AR NAMES ${KIV_MINGW_TRIPLET}-gcc-ar-posix ${KIV_MINGW_TRIPLET}-ar)
find_program(CMAKE_RANLIB NAMES ${KIV_MINGW_TRIPLET}-gcc-ranlib-posix ${KIV_MINGW_TRIPLET}-ranlib)

if(NOT KIV_WIN_PREFIX AND DEFINED ENV{KIV_WIN_PREFIX})
  set(KIV_WIN_PREFIX $ENV{KIV_WIN_PREFIX})
endif()
set(KIV_WIN_PREFIX "${KIV_WIN_PREFIX}" CACHE PATH "Prefix of the cross-built dependencies")
# Passed on to the projects try_compile makes.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIV_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${KIV_MINGW_TRIPLET})
if(KIV_WIN_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${KIV_WIN_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} "${KIV_WIN_PREFIX}/lib/pkgconfig:${KIV_WIN_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  # Written by the dependency build: what the prefix holds (KIV_WIN_HAVE_WEBRTC).
  if(EXISTS ${KIV_WIN_PREFIX}/kivwin-deps.cmake)
    include(${KIV_WIN_PREFIX}/kivwin-deps.cmake)
  endif()
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under 32-bit Wine.
find_program(KIV_WINE NAMES wine)
if(KIV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIV_WINE})
endif()
