// COM basics of the platform layer: IUnknown, a reference-counting holder,
// per-thread initialisation, object creation over the layer's class
// registry, task memory and GUID text.
#pragma once

#include "kivwin/types.h"

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    ~IUnknown() = default;  // objects go away through Release only
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

KIVWIN_API extern const IID IID_IUnknown;
KIVWIN_API extern const IID IID_IClassFactory;

// Initialisation models.
#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define COINIT_DISABLE_OLE1DDE 0x4u
#define COINIT_SPEED_OVER_MEMORY 0x8u

// Class contexts.
#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

extern "C" {

// Per thread: the first successful call returns S_OK, later ones with the
// same model S_FALSE (each must be matched by CoUninitialize); a call with the
// other model returns RPC_E_CHANGED_MODE and counts nothing. CoInitialize is
// the single-threaded model.
KIVWIN_API HRESULT WINAPI CoInitialize(LPVOID reserved);
KIVWIN_API HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coInit);
KIVWIN_API void WINAPI CoUninitialize(void);

// Creates an object of a class registered with the layer (kivsim/com.h).
// CO_E_NOTINITIALIZED on a thread without COM, REGDB_E_CLASSNOTREG for an
// unknown class, E_POINTER for a null result pointer.
KIVWIN_API HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid,
                                           LPVOID* object);

KIVWIN_API LPVOID WINAPI CoTaskMemAlloc(SIZE_T bytes);
KIVWIN_API void WINAPI CoTaskMemFree(LPVOID block);

// Braced registry text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper
// case. StringFromGUID2 returns the characters written including the
// terminator (39), or 0 when the buffer is too small.
KIVWIN_API int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity);
// The text is allocated with CoTaskMemAlloc.
KIVWIN_API HRESULT WINAPI StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
KIVWIN_API HRESULT WINAPI StringFromIID(REFIID iid, LPOLESTR* text);
// Parses braced text (hex digits of either case). Malformed text gives
// CO_E_CLASSSTRING and leaves *clsid untouched; null pointers E_INVALIDARG.
KIVWIN_API HRESULT WINAPI CLSIDFromString(LPCOLESTR text, CLSID* clsid);
KIVWIN_API HRESULT WINAPI IIDFromString(LPCOLESTR text, IID* iid);

}  // extern "C"

#include "kivwin/comptr.h"
