// Basic Windows-shaped types, result codes and helpers of the platform layer.
// Module code includes only kivwin/ headers; tests and tools may also use the
// virtual sound system's control API in kivsim/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(KIVPLATFORM_BUILD)
#define KIVWIN_API __attribute__((visibility("default")))
#else
#define KIVWIN_API __attribute__((visibility("default")))
#endif

// What exported declarations are marked with, in the library that defines
// them and in the ones that use them.
#define KIVWIN_EXPORT_SYMBOL __attribute__((visibility("default")))
#define KIVWIN_IMPORT_SYMBOL __attribute__((visibility("default")))

#define WINAPI
#define STDMETHODCALLTYPE
#define CALLBACK

typedef int BOOL;
typedef int INT;
typedef short SHORT;
typedef unsigned short USHORT;
typedef float FLOAT;
typedef size_t SIZE_T;
typedef void* PVOID;
typedef unsigned char BYTE;
typedef unsigned short WORD;
// Fixed at 32 bits, like UINT, LONG and ULONG here, because long is 64 bits wide on many 64-bit
// non-Windows systems and would change struct sizes and wrap-around.
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
// Signed, so the top bit of a failure code makes the value negative; SUCCEEDED and FAILED rest on
// that.
typedef int32_t HRESULT;
// As wide as the compiler's wchar_t, which is usually 4 bytes on Linux, so byte counts need
// sizeof(WCHAR) rather than 2.
typedef wchar_t WCHAR;
typedef char CHAR;
typedef const wchar_t* LPCWSTR;
typedef wchar_t* LPWSTR;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef LONG* LPLONG;
typedef BYTE* LPBYTE;
typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

// Opaque in this layer: security attributes are accepted and ignored.
struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// 100-nanosecond intervals since 1601-01-01 (UTC).
struct FILETIME {
    // The halves join as (high << 32) | low: high 1 and low 5 give 4294967301. The struct is only
    // 4-byte aligned, so join them by shifting instead of casting its address to a ULONGLONG
    // pointer.
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
typedef FILETIME* LPFILETIME;

struct KivHandleTag;
// Each handle kind points to its own incomplete struct, so the compiler rejects an HWND passed
// where a HANDLE is expected.
typedef KivHandleTag* HANDLE;
struct KivWindowTag;
typedef KivWindowTag* HWND;
struct KivModuleTag;
typedef KivModuleTag* HMODULE;
typedef HMODULE HINSTANCE;
typedef void* HLOCAL;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INFINITE 0xFFFFFFFFu

// Results of the wait functions.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
// Keeps WAIT_OBJECT_0 + index within 0 to 63, below WAIT_ABANDONED_0 (128).
#define MAXIMUM_WAIT_OBJECTS 64u

// Thread priorities.
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
// Lies outside the range of real priorities, -15 to 15, so it cannot be mistaken for one.
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

union LARGE_INTEGER {
    // Overlays QuadPart with the low half first, which matches only on a little-endian machine:
    // QuadPart 0x100000002 reads as LowPart 2 and HighPart 1.
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

// 16 bytes, laid out as on Windows.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID _GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const GUID& REFIID;
typedef const GUID& REFCLSID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;

// Comparing raw bytes works because the fields (4 + 2 + 2 + 8) leave no padding.
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }
// A consistent order for sorted containers, but not a numeric one: on a little-endian machine
// Data1 0x100 sorts before Data1 1, as its first byte is 0.
inline bool operator<(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

KIVWIN_API extern const GUID GUID_NULL;

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// Goes through uint32_t to keep the bit pattern, then turns signed: 0x80004005 becomes
// -2147467259.
#define MAKE_KIV_HRESULT(v) ((HRESULT)(uint32_t)(v))

#define S_OK ((HRESULT)0)
// Passes SUCCEEDED, so only a comparison with S_OK tells the two apart.
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL MAKE_KIV_HRESULT(0x80004001u)
#define E_NOINTERFACE MAKE_KIV_HRESULT(0x80004002u)
#define E_POINTER MAKE_KIV_HRESULT(0x80004003u)
#define E_ABORT MAKE_KIV_HRESULT(0x80004004u)
#define E_FAIL MAKE_KIV_HRESULT(0x80004005u)
#define E_UNEXPECTED MAKE_KIV_HRESULT(0x8000FFFFu)
#define E_OUTOFMEMORY MAKE_KIV_HRESULT(0x8007000Eu)
// The low 16 bits carry a Windows error code: 0x57 is 87, ERROR_INVALID_PARAMETER.
#define E_INVALIDARG MAKE_KIV_HRESULT(0x80070057u)
#define E_NOTFOUND MAKE_KIV_HRESULT(0x80070490u)
#define CO_E_NOTINITIALIZED MAKE_KIV_HRESULT(0x800401F0u)
#define CO_E_CLASSSTRING MAKE_KIV_HRESULT(0x800401F3u)
#define REGDB_E_CLASSNOTREG MAKE_KIV_HRESULT(0x80040154u)
#define RPC_E_CHANGED_MODE MAKE_KIV_HRESULT(0x80010106u)
#define CLASS_E_NOAGGREGATION MAKE_KIV_HRESULT(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE MAKE_KIV_HRESULT(0x80040111u)
#define E_HANDLE MAKE_KIV_HRESULT(0x80070006u)
#define E_ACCESSDENIED MAKE_KIV_HRESULT(0x80070005u)

// Windows error codes (GetLastError).
#define ERROR_SUCCESS 0u
// These plain codes are positive, so FAILED is false for them; compare with ERROR_SUCCESS instead.
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
