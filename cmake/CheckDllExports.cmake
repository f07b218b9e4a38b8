# Checks a built Windows DLL as a host sees it (run with cmake -P):
#   -DDLL=<file> -DOBJDUMP=<objdump> [-DINTERFACE=voice|none]
# Every DLL it imports must be a system DLL, one of ours or one of the three
# DLLs of the compiler's runtime shipped beside it (libstdc++, libgcc,
# winpthread); nothing else, zlib1.dll included. With INTERFACE=voice, its
# export table must be the voice module's interface: the entry routine, the
# four configuration getters and the two filter base classes (members, vtables,
# type information), and nothing else. With INTERFACE=none it exports nothing
# (a module that only registers its classes when it is loaded).
cmake_minimum_required(VERSION 3.16)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read ${DLL}")
endif()
set(failures)

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
set(allowed kernel32.dll user32.dll ole32.dll oleaut32.dll advapi32.dll ws2_32.dll winmm.dll dsound.dll
  msvcrt.dll shell32.dll kivhostfw.dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
foreach(line ${imports})
  string(REGEX REPLACE "DLL Name: " "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" lower)
  if(NOT lower IN_LIST allowed)
    list(APPEND failures "imports ${name}")
  endif()
endforeach()

if(INTERFACE)
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
  if(at LESS 0)
    if(INTERFACE STREQUAL "voice")
      list(APPEND failures "no export table")
    endif()
    set(exports)
  else()
    string(SUBSTRING "${dump}" ${at} -1 table)
    # The table ends at the first empty line.
    string(FIND "${table}" "\n\n" end)
    if(end GREATER 0)
      string(SUBSTRING "${table}" 0 ${end} table)
    endif()
    string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
    set(exports)
    foreach(row ${rows})
      string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
      string(STRIP "${name}" name)
      list(APPEND exports ${name})
    endforeach()
  endif()
endif()
if(INTERFACE STREQUAL "none")
  foreach(name ${exports})
    list(APPEND failures "exports ${name}")
  endforeach()
  list(LENGTH exports count)
  message(STATUS "${DLL}: ${count} exports")
elseif(INTERFACE STREQUAL "voice")
  set(required DllMain
    _Z17voiceConfigGetIntRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE
    _Z18voiceConfigGetBoolRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE
    _Z20voiceConfigGetDoubleRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE
    _Z20voiceConfigGetStringRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE
    _ZTVN8KivVoice25KivVoiceCaptureFilterBaseE _ZTVN8KivVoice24KivVoiceRenderFilterBaseE
    _ZTIN8KivVoice25KivVoiceCaptureFilterBaseE _ZTIN8KivVoice24KivVoiceRenderFilterBaseE)
  foreach(name ${required})
    if(NOT name IN_LIST exports)
      list(APPEND failures "does not export ${name}")
    endif()
  endforeach()
  foreach(name ${exports})
    if(name IN_LIST required)
      continue()
    endif()
    if(NOT name MATCHES "^_ZN?K?8KivVoice(25KivVoiceCaptureFilterBase|24KivVoiceRenderFilterBase)")
      list(APPEND failures "exports ${name}")
    endif()
  endforeach()
  list(LENGTH exports count)
  message(STATUS "${DLL}: ${count} exports")
endif()

if(failures)
  string(REPLACE ";" "\n  " text "${failures}")
  message(FATAL_ERROR "${DLL}:\n  ${text}")
endif()
message(STATUS "${DLL}: imports and exports as a host expects")
