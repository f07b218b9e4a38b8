// Basic Windows types and result codes, from the Windows SDK. winsock2 comes
// first so that later users of sockets (Boost.Asio) find it already in place.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <cguid.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// The system's own functions and GUIDs need no marking here.
#define KIVWIN_API

// What exported declarations are marked with, in the DLL that defines them
// and in the ones that use them (the import library and auto-import serve those).
#define KIVWIN_EXPORT_SYMBOL __declspec(dllexport)
#define KIVWIN_IMPORT_SYMBOL

#define MAKE_KIV_HRESULT(v) ((HRESULT)(uint32_t)(v))

// An order on GUIDs, for sorted containers (the SDK gives only equality).
inline bool operator<(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
