// The audio policy configuration objects that change the system's default
// endpoints. Two forms exist: one on Windows Vista and one from Windows 7 on;
// they differ only in where their default-endpoint method sits. The methods
// before it are not used here and are declared as placeholders that keep the
// slots in place.
#pragma once

#include "kivwin/com.h"
#include "kivwin/mmdevice.h"

// Windows Vista form.
KIVWIN_API extern const CLSID CLSID_PolicyConfigVista;
KIVWIN_API extern const IID IID_IPolicyConfigVista;
// Windows 7 form.
KIVWIN_API extern const CLSID CLSID_PolicyConfig;
KIVWIN_API extern const IID IID_IPolicyConfig;

// The default-endpoint method is the tenth after IUnknown's three.
struct IPolicyConfigVista : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Unused1() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused2() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused3() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused4() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused5() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused6() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused7() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused8() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused9() = 0;
    // Makes the endpoint with this id the default of its flow for the role.
    virtual HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(LPCWSTR endpointId, ERole role) = 0;

protected:
    ~IPolicyConfigVista() = default;
};

// The default-endpoint method is the eleventh after IUnknown's three.
struct IPolicyConfig : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Unused1() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused2() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused3() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused4() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused5() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused6() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused7() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused8() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused9() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused10() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(LPCWSTR endpointId, ERole role) = 0;

protected:
    ~IPolicyConfig() = default;
};
