// Property stores of Core Audio endpoints (IMMDevice::OpenPropertyStore) and
// the property values they hand out.
#pragma once

#include "kivwin/com.h"

#ifndef KIVWIN_PROPERTYKEY_DEFINED
#define KIVWIN_PROPERTYKEY_DEFINED
struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};
#endif
typedef const PROPERTYKEY& REFPROPERTYKEY;

typedef unsigned short VARTYPE;
#define VT_EMPTY 0
#define VT_UI4 19
#define VT_LPWSTR 31

// The value kinds the endpoints use: nothing, a 32-bit number or a text
// allocated with CoTaskMemAlloc (freed by PropVariantClear).
struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        ULONG ulVal;
        LPWSTR pwszVal;
        ULONGLONG uhVal;
    };
};

inline void PropVariantInit(PROPVARIANT* value) {
    value->vt = VT_EMPTY;
    value->wReserved1 = value->wReserved2 = value->wReserved3 = 0;
    value->uhVal = 0;
}

extern "C" {
// Frees what the value holds and leaves it VT_EMPTY; E_INVALIDARG for null.
KIVWIN_API HRESULT WINAPI PropVariantClear(PROPVARIANT* value);
}

struct IPropertyStore : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) = 0;
    // A key the store does not hold gives S_OK with VT_EMPTY.
    virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) = 0;
    // Endpoint stores are read-only here: STG_E_ACCESSDENIED.
    virtual HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, const PROPVARIANT& value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;

protected:
    ~IPropertyStore() = default;
};

KIVWIN_API extern const IID IID_IPropertyStore;
// The endpoint's DirectSound device GUID as braced text (VT_LPWSTR).
KIVWIN_API extern const PROPERTYKEY PKEY_AudioEndpoint_GUID;
// The endpoint's friendly name (VT_LPWSTR).
KIVWIN_API extern const PROPERTYKEY PKEY_Device_FriendlyName;

#define STG_E_ACCESSDENIED MAKE_KIV_HRESULT(0x80030005u)
