// dsound.dll's private device property set, reached through the library's
// class-object entry, the module functions that find that entry, and the
// Windows version.
//
// GetModuleHandleW / LoadLibraryW of L"dsound.dll" give the layer's own
// dsound module (kivsim/mixers.h switches it off); GetProcAddress on it
// answers "DllGetClassObject". Other module names go to the layer's loader
// (kivwin/libloader.h).
#pragma once

#include "kivwin/com.h"

typedef INT_PTR(WINAPI* FARPROC)();
typedef HRESULT(WINAPI* LPFNGETCLASSOBJECT)(REFCLSID clsid, REFIID iid, LPVOID* object);

KIVWIN_API extern const CLSID CLSID_DirectSoundPrivate;
KIVWIN_API extern const GUID DSPROPSETID_DirectSoundDevice;
KIVWIN_API extern const IID IID_IKsPropertySet;

enum DSPROPERTY_DIRECTSOUNDDEVICE {
    DSPROPERTY_DIRECTSOUNDDEVICE_WAVEDEVICEMAPPING_A = 1,
    DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_1 = 2,
    DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_1 = 3,
    DSPROPERTY_DIRECTSOUNDDEVICE_WAVEDEVICEMAPPING_W = 4,
    DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_A = 5,
    DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W = 6,
    DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A = 7,
    DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_W = 8,
};

enum DIRECTSOUNDDEVICE_DATAFLOW {
    DIRECTSOUNDDEVICE_DATAFLOW_RENDER = 0,
    DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE = 1,
};

enum DIRECTSOUNDDEVICE_TYPE {
    DIRECTSOUNDDEVICE_TYPE_EMULATED = 0,
    DIRECTSOUNDDEVICE_TYPE_VXD = 1,
    DIRECTSOUNDDEVICE_TYPE_WDM = 2,
};

// Product name (in) and data flow (in) to DirectSound GUID (out).
struct DSPROPERTY_DIRECTSOUNDDEVICE_WAVEDEVICEMAPPING_W_DATA {
    LPWSTR DeviceName;
    DIRECTSOUNDDEVICE_DATAFLOW DataFlow;
    GUID DeviceId;
};

// Data flow and DirectSound GUID (in) to the rest (out). The texts point
// into the answer buffer behind the record, so the full answer is larger
// than the record: a Get reports the size it needs in `returned`.
struct DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA {
    DIRECTSOUNDDEVICE_TYPE Type;
    DIRECTSOUNDDEVICE_DATAFLOW DataFlow;
    GUID DeviceId;
    LPWSTR Description;
    LPWSTR Module;
    LPWSTR Interface;
    ULONG WaveDeviceId;
};

// Property sets of a kernel-streaming object. Only Get of the two properties
// above is served: with a buffer smaller than the record E_INVALIDARG (the
// needed size in `returned`); with the record only, success and the needed
// size; with the full size, the full answer. GUID_NULL, an unknown device (or name)
// gives E_NOTFOUND with `returned` 0.
struct IKsPropertySet : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Set(REFGUID propSet, ULONG id, LPVOID instanceData, ULONG instanceLength,
                                          LPVOID propertyData, ULONG dataLength) = 0;
    virtual HRESULT STDMETHODCALLTYPE Get(REFGUID propSet, ULONG id, LPVOID instanceData, ULONG instanceLength,
                                          LPVOID propertyData, ULONG dataLength, ULONG* returned) = 0;
    virtual HRESULT STDMETHODCALLTYPE QuerySupport(REFGUID propSet, ULONG id, ULONG* typeSupport) = 0;

protected:
    ~IKsPropertySet() = default;
};
typedef IKsPropertySet* LPKSPROPERTYSET;

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
typedef OSVERSIONINFOW* LPOSVERSIONINFOW;
#define VER_PLATFORM_WIN32_NT 2u

extern "C" {

// A module that is already loaded (never loads one); null with
// ERROR_MOD_NOT_FOUND otherwise.
KIVWIN_API HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName);
// null with ERROR_PROC_NOT_FOUND when the module does not export the name.
KIVWIN_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);
// dwOSVersionInfoSize must be set; FALSE otherwise.
KIVWIN_API BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info);

}  // extern "C"
