// Core Audio endpoints: the device enumerator (created with CoCreateInstance
// of CLSID_MMDeviceEnumerator), endpoint devices and collections of them.
// Endpoints are the virtual sound system's devices (kivsim/devices.h);
// kivsim/coreaudio.h controls the rest.
#pragma once

#include "kivwin/com.h"

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2, EDataFlow_enum_count = 3 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2, ERole_enum_count = 3 };

// Endpoint states (also the masks of EnumAudioEndpoints).
#define DEVICE_STATE_ACTIVE 0x00000001u
#define DEVICE_STATE_DISABLED 0x00000002u
#define DEVICE_STATE_NOTPRESENT 0x00000004u
#define DEVICE_STATE_UNPLUGGED 0x00000008u
#define DEVICE_STATEMASK_ALL 0x0000000Fu

// Storage access modes of OpenPropertyStore.
#define STGM_READ 0x00000000u
#define STGM_WRITE 0x00000001u
#define STGM_READWRITE 0x00000002u

struct IPropertyStore;

#ifndef KIVWIN_PROPERTYKEY_DEFINED
#define KIVWIN_PROPERTYKEY_DEFINED
struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};
#endif

// Endpoint notifications. A registered client hears them on a system thread
// of the layer (never on the thread that caused the change), one at a time,
// in the order of the changes; install or uninstall of a device gives
// added or removed, plug, unplug, enable or disable gives a state change.
struct IMMNotificationClient : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR deviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR deviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) = 0;

protected:
    ~IMMNotificationClient() = default;
};

struct IMMDevice : IUnknown {
    // Creates an object on the endpoint: IID_IAudioSessionManager or
    // IID_IAudioSessionManager2 (kivwin/audiopolicy.h); E_NOINTERFACE for any
    // other, AUDCLNT_E_DEVICE_INVALIDATED once the device is gone or not active.
    virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, void* activationParams,
                                               void** object) = 0;
    // A read-only store (kivwin/propsys.h); STG_E_ACCESSDENIED for write access.
    virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
    // The endpoint id text, allocated with CoTaskMemAlloc.
    virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) = 0;
    // DEVICE_STATE_*; NOTPRESENT once the device was removed.
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* state) = 0;

protected:
    ~IMMDevice() = default;
};

// Every endpoint also answers for IMMEndpoint.
struct IMMEndpoint : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetDataFlow(EDataFlow* flow) = 0;

protected:
    ~IMMEndpoint() = default;
};

// A snapshot: later changes to the devices do not alter its order or size.
struct IMMDeviceCollection : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(UINT* count) = 0;
    // E_INVALIDARG past the end.
    virtual HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) = 0;

protected:
    ~IMMDeviceCollection() = default;
};

struct IMMDeviceEnumerator : IUnknown {
    // Endpoints of the flow (or eAll) whose state is in the mask, in the order
    // the devices were added. E_INVALIDARG for a bad flow or mask.
    virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                                         IMMDeviceCollection** devices) = 0;
    // E_NOTFOUND when the flow has no active default device; E_INVALIDARG for eAll or
    // a bad role.
    virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role,
                                                              IMMDevice** endpoint) = 0;
    // Any state; E_NOTFOUND for an unknown id.
    virtual HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) = 0;
    // The client is held (AddRef) until it is unregistered; E_POINTER for null.
    virtual HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
    // E_NOTFOUND for a client that is not registered. Returns once no
    // notification to the client is running (unless called from inside one of
    // its notifications); none follows.
    virtual HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;

protected:
    ~IMMDeviceEnumerator() = default;
};

KIVWIN_API extern const CLSID CLSID_MMDeviceEnumerator;
KIVWIN_API extern const IID IID_IMMDeviceEnumerator;
KIVWIN_API extern const IID IID_IMMDevice;
KIVWIN_API extern const IID IID_IMMEndpoint;
KIVWIN_API extern const IID IID_IMMDeviceCollection;
KIVWIN_API extern const IID IID_IMMNotificationClient;
