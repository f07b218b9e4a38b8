# The Windows configuration (i686-w64-mingw32, see cmake/i686-w64-mingw32.cmake):
# the dependencies come from the cross-built prefix KIV_WIN_PREFIX as static
# libraries, the runtime of the compiler is linked in statically, so the DLLs
# and programs need no runtime DLL besides the system's.
#
# Without a prefix (KIV_WIN_HEADERS_ONLY=ON, or no KIV_WIN_PREFIX) the module
# is only compiled, against a staging folder of the third-party headers
# (KIV_WIN_STAGING_INCLUDE); nothing is linked and no test is built.

option(KIV_WIN_HEADERS_ONLY "Compile the module for Windows without linking (no dependency prefix)" OFF)
set(KIV_WIN_STAGING_INCLUDE "" CACHE PATH "Third-party headers for a compile-only Windows build")
if(NOT KIV_WIN_PREFIX OR NOT EXISTS ${KIV_WIN_PREFIX}/lib)
  set(KIV_WIN_HEADERS_ONLY ON)
endif()

# One shared runtime for every binary (see above); its DLLs go next to them.
add_link_options(-shared-libgcc)
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "Windows: the compiler's runtime ${dll} is not there (${path})")
  endif()
  get_filename_component(path "${path}" REALPATH)
  file(COPY ${path} DESTINATION ${CMAKE_BINARY_DIR}/bin)
endforeach()
add_compile_options(-Wno-attributes)
# Doubles and floats round as on every other target: SSE2 arithmetic, not the
# x87 unit's wider intermediates (the signal processing is exact to the bit,
# and the module already needs SSE2).
add_compile_options(-msse2 -mfpmath=sse)

find_package(Threads REQUIRED)
# zlib for Windows comes from the prefix, cross-built from Debian's source package
# (never a prebuilt one the machine may have installed).
set(ZLIB_USE_STATIC_LIBS ON)
if(NOT KIV_WIN_HEADERS_ONLY)
  set(ZLIB_ROOT ${KIV_WIN_PREFIX})
endif()
find_package(ZLIB REQUIRED)
if(NOT KIV_WIN_HEADERS_ONLY AND NOT ZLIB_INCLUDE_DIRS MATCHES "^${KIV_WIN_PREFIX}/")
  message(FATAL_ERROR "Windows: zlib found outside the dependency prefix (${ZLIB_INCLUDE_DIRS})")
endif()

if(KIV_WIN_HEADERS_ONLY)
  message(STATUS "Windows: compile-only build against ${KIV_WIN_STAGING_INCLUDE}")
  if(NOT KIV_WIN_STAGING_INCLUDE)
    message(FATAL_ERROR "Windows: neither a dependency prefix (KIV_WIN_PREFIX) nor a staging include folder")
  endif()
  foreach(t PkgConfig::OPUS PkgConfig::SPEEX PkgConfig::SOXR PkgConfig::WEBRTC_APM
            Boost::thread Boost::system Boost::date_time Boost::headers)
    add_library(${t} INTERFACE IMPORTED)
    set_target_properties(${t} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${KIV_WIN_STAGING_INCLUDE})
  endforeach()
  set_target_properties(PkgConfig::WEBRTC_APM PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KIV_WIN_STAGING_INCLUDE};${KIV_WIN_STAGING_INCLUDE}/webrtc_audio_processing")
  set(KIV_HAVE_WEBRTC ON)
else()
  find_package(PkgConfig REQUIRED)
  set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH OFF)
  pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
  pkg_check_modules(SPEEX REQUIRED IMPORTED_TARGET speex)
  pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
  # Only suites read sound files; without the library they are left out.
  pkg_check_modules(SNDFILE QUIET IMPORTED_TARGET sndfile)
  if(DEFINED KIV_WIN_HAVE_WEBRTC AND NOT KIV_WIN_HAVE_WEBRTC)
    set(KIV_HAVE_WEBRTC OFF)
  else()
    pkg_check_modules(WEBRTC_APM IMPORTED_TARGET webrtc-audio-processing)
    set(KIV_HAVE_WEBRTC ${WEBRTC_APM_FOUND})
  endif()
  set(Boost_USE_STATIC_LIBS ON)
  set(Boost_USE_STATIC_RUNTIME OFF)
  set(Boost_USE_MULTITHREADED ON)
  find_package(Boost 1.65 REQUIRED COMPONENTS thread system date_time)
  find_package(GTest REQUIRED)
  # Boost.Thread's static library on Windows needs these.
  foreach(t Boost::thread Boost::system Boost::date_time)
    if(TARGET ${t})
      set_property(TARGET ${t} APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS BOOST_THREAD_USE_LIB BOOST_ALL_NO_LIB)
    endif()
  endforeach()
endif()

# Every target sees the Windows SDK the same way: Windows 7 and later, no
# min/max macros, winsock2 before the rest, M_PI and friends from <cmath>.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX WIN32_LEAN_AND_MEAN _USE_MATH_DEFINES
  BOOST_USE_WINDOWS_H)

# rapidxml (headers only) comes from the prefix too, from Debian's source package.
if(NOT KIV_WIN_HEADERS_ONLY AND NOT EXISTS ${KIV_WIN_PREFIX}/include/rapidxml/rapidxml.hpp)
  message(FATAL_ERROR "Windows: the dependency prefix ${KIV_WIN_PREFIX} has no rapidxml")
endif()

# DLLs carry the names hosts load them by: kivvoice.dll, kivconfigmanager.dll.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")

# Cases whose expectation holds only where the stand-in runs, left out of the
# Windows run of their suite (suite, then the cases as a googletest filter):
# - at process exit Windows runs the program's exit handlers before it
#   detaches the DLLs, so a handler registered before the module was loaded
#   runs while the module is still loaded (not after its static destructors).
set(KIV_WINDOWS_LEFT_OUT_CASES
  "host_device_signals_e2e_test|DeviceSignalsEndToEndDeathTest.UnloadTakesTheSignalsOutOfTheTableAndOrphansHostConnections")
if(NOT KIV_HAVE_WEBRTC)
  # The capture chain counts the WebRTC-based filter.
  list(APPEND KIV_WINDOWS_LEFT_OUT_CASES "frame_processor_test|FrameProcessor.FilterOrderAndIdentity")
endif()

# Suites whose shared test headers hold helpers over the virtual sound
# system's controls that these suites never call: built on Windows all the
# same (the unused inline helpers leave no reference behind).
set(KIV_WINDOWS_SUITES_WITHOUT_CONTROLS frame_processor_test capture_filters_test builtin_filter_setup_test)
