#!/usr/bin/env bash
# Makes an unpacked webrtc-audio-processing 0.3 tree build with mingw-w64 for 32-bit Windows:
# a mingw case in configure.ac, the Windows system wrappers instead of the POSIX ones, and the
# few spots that only MSVC or a case-insensitive file system accept. Run on a fresh copy of the
# tree (build-windows-deps.sh does), before `autoreconf -fi`.
set -euo pipefail
tree=${1:?usage: windows-webrtc-mingw.sh <tree>}
cd "$tree"

# configure.ac: Windows defines, the C++ dialect mingw's headers need, winmm for timeGetTime.
# PLATFORM_CFLAGS also lands in the pkg-config Cflags, so users of the library get WEBRTC_WIN.
python3 - <<'EOF'
import re
p = "configure.ac"
s = open(p).read()
s = s.replace("""    # FIXME: Add Windows support
)""", """    [*-*mingw*],
        [
         OS_CFLAGS="-D_USE_MATH_DEFINES= -DNOMINMAX -DWIN32_LEAN_AND_MEAN"
         PLATFORM_CFLAGS="-DWEBRTC_WIN"
         OS_LIBS="-lwinmm"
        ]
)
AC_SUBST(OS_LIBS)""")
s = s.replace("-std=c++11", "-std=gnu++11")
open(p, "w").write(s)

p = "webrtc-audio-processing.pc.in"
s = open(p).read()
s = s.replace("-lwebrtc_audio_processing", "-lwebrtc_audio_processing @OS_LIBS@")
open(p, "w").write(s)

# The Windows system wrappers instead of the POSIX ones.
p = "webrtc/system_wrappers/Makefile.am"
s = open(p).read()
s = s.replace("""libsystem_wrappers_la_SOURCES += source/critical_section_posix.cc \\
				 source/event_timer_posix.cc \\
				 source/rw_lock_posix.cc \\
				 source/thread_posix.cc \\
				 source/trace_posix.cc""",
"""libsystem_wrappers_la_SOURCES += source/critical_section_win.cc \\
				 source/event_timer_win.cc \\
				 source/rw_lock_win.cc \\
				 source/thread_win.cc \\
				 source/trace_win.cc""")
open(p, "w").write(s)

p = "webrtc/modules/audio_processing/Makefile.am"
s = open(p).read()
s = s.replace("""$(LIBWEBRTC_PRIVATEARCH) \\
				       -lpthread""", """$(LIBWEBRTC_PRIVATEARCH) \\
				       $(OS_LIBS)""")
open(p, "w").write(s)

def edit(path, old, new, count=1):
    s = open(path, encoding="latin-1").read()
    if old not in s:
        raise SystemExit("windows-webrtc-mingw: %s: expected text not found: %r" % (path, old))
    open(path, "w", encoding="latin-1").write(s.replace(old, new, count))

# Header names as a case-sensitive file system spells them.
import os
for root, _, files in os.walk("webrtc"):
    for f in files:
        if f.endswith((".h", ".cc", ".c")):
            path = os.path.join(root, f)
            s = open(path, encoding="latin-1").read()
            t = s.replace("<Windows.h>", "<windows.h>").replace("<Mmsystem.h>", "<mmsystem.h>")
            t = t.replace("\"Mmsystem.h\"", "<mmsystem.h>")
            if t != s:
                open(path, "w", encoding="latin-1").write(t)

# The library's own Windows header is not in the release; windows.h is what it wraps.
edit("webrtc/base/event.h", '#include "webrtc/base/win32.h"', "#include <windows.h>")
# Backtraces need glibc's execinfo.h.
edit("webrtc/base/checks.cc", "#if defined(__GLIBCXX__) && !defined(__UCLIBC__)",
     "#if defined(__GLIBCXX__) && !defined(__UCLIBC__) && !defined(_WIN32)", 2)
# Naming a thread by a structured exception is MSVC-only syntax.
edit("webrtc/base/platform_thread.cc", "RTC_DCHECK(strlen(name) < 64);\n#if defined(WEBRTC_WIN)",
     "RTC_DCHECK(strlen(name) < 64);\n#if defined(WEBRTC_WIN) && defined(_MSC_VER)")
# MSVC inline assembly; mingw has lrint.
edit("webrtc/modules/audio_coding/codecs/isac/main/source/os_specific_inline.h",
     "#if defined(WEBRTC_POSIX)", "#if defined(WEBRTC_POSIX) || defined(__MINGW32__)")
# The generic reader-writer lock needs a condition variable wrapper the release lacks; the
# native slim lock is there on every Windows the module supports.
edit("webrtc/system_wrappers/source/rw_lock.cc",
     '#include "webrtc/system_wrappers/source/rw_lock_generic.h"\n', "")
edit("webrtc/system_wrappers/source/rw_lock.cc", "  return new RWLockGeneric();\n", "  return nullptr;\n")
EOF
