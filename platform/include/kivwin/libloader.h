// Module loading, the thread's last error code, system message texts and the
// message box.
//
// LoadLibraryW maps "name.dll" to lib<name>.so in the module directory (see
// kivsim/modules.h for how that directory is chosen). A loaded module is never
// unloaded. A load failure sets the thread's last error to ERROR_MOD_NOT_FOUND.
#pragma once

#include "kivwin/types.h"

#ifndef ERROR_INSUFFICIENT_BUFFER
#define ERROR_INSUFFICIENT_BUFFER 122u
#endif
#ifndef ERROR_MR_MID_NOT_FOUND
#define ERROR_MR_MID_NOT_FOUND 317u
#endif

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u

#define MB_OK 0x00000000u
#define MB_ICONERROR 0x00000010u
#define IDOK 1

#ifndef MAKELANGID
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#endif
#ifndef LANG_NEUTRAL
#define LANG_NEUTRAL 0x00
#endif
#ifndef SUBLANG_DEFAULT
#define SUBLANG_DEFAULT 0x01
#endif

extern "C" {

// Loads the module "name.dll" (or "name") from the module directory. Plain file
// names only: an empty name, a name with a path separator or a module that is
// not there or cannot be loaded fails with ERROR_MOD_NOT_FOUND.
KIVWIN_API HMODULE WINAPI LoadLibraryW(LPCWSTR fileName);

// The calling thread's last error code.
KIVWIN_API DWORD WINAPI GetLastError(void);
KIVWIN_API void WINAPI SetLastError(DWORD code);

// Only FORMAT_MESSAGE_FROM_SYSTEM is supported (inserts are never expanded).
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is really an LPWSTR* that
// receives a text to be freed with LocalFree. Returns the number of characters
// written without the terminator, or 0 with the last error set
// (ERROR_MR_MID_NOT_FOUND for a code without a text).
KIVWIN_API DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                                       LPWSTR buffer, DWORD size, void* arguments);

// Frees a buffer handed out by FormatMessageW; returns NULL.
KIVWIN_API HLOCAL WINAPI LocalFree(HLOCAL memory);

// Never blocks: the text and caption are written to stderr and recorded for
// tests (kivsim/modules.h); the answer is IDOK.
KIVWIN_API int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

}  // extern "C"
