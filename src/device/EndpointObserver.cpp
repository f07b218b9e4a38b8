/*
 * Receives Core Audio endpoint notifications and passes them on to a callback, with endpoint ids
 * translated to DirectSound GUIDs and states to small numbers. A handler sets the callback on its
 * observer, then registers the observer through an enumerator shared by the process; destruction
 * takes the registration back. The same enumerator serves the id translation inside the
 * notifications, so it is created once and handed out with a counted reference for each user. When
 * it could not be created, handlers still construct but get no notifications, and translations
 * give GUID_NULL.
 */
#include "device/EndpointObserver.h"

#include <mutex>

#include "host/MtaThread.h"
#include "host/NoEscape.h"
#include "kivwin/modulethread.h"
#include "kivwin/propsys.h"

namespace KivVoice {

namespace {

const wchar_t kObserverTag[] = L"KivVoice";

// Holds the one enumerator until unload.
struct SharedEnumerator {
    std::once_flag attempted;
    IMMDeviceEnumerator* enumerator = nullptr;
    // Shares the path of the explicit release: if that has already run, the pointer is null and
    // nothing is released twice.
    ~SharedEnumerator() { releaseSharedDeviceEnumerator(); }
};

SharedEnumerator& sharedEnumeratorHolder() {
    // A function-local static is built on first use, so callers do not depend on the
    // initialisation order of other globals.
    static SharedEnumerator holder;
    return holder;
}

}  // namespace

IMMDeviceEnumerator* sharedDeviceEnumerator() {
    SharedEnumerator& h = sharedEnumeratorHolder();
    // Callers arriving during the creation wait here until it is over. A failed creation still
    // returns normally and so uses up the flag; later calls get null without another attempt.
    std::call_once(h.attempted, [&h] {
        // Made in the multithreaded apartment, whatever the first user's
        // apartment: notification, worker and host threads all use it.
        MtaThread maker;
        maker.call([&h] {
            void* object = nullptr;
            if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                           &object)) &&
                object)
                h.enumerator = static_cast<IMMDeviceEnumerator*>(object);
        });
    });
    // The added reference belongs to the caller; the holder keeps its own, so a caller's Release
    // does not end the shared object.
    if (h.enumerator) h.enumerator->AddRef();
    return h.enumerator;
}

void releaseSharedDeviceEnumerator() {
    SharedEnumerator& h = sharedEnumeratorHolder();
    // At the process's end the system's audio modules may be unloaded
    // before this one: their object is left alone.
    if (!h.enumerator || kivwin::processTerminating()) return;
    // Only the holder's reference goes; users that already took one keep a live object. The once
    // flag stays used, so no new enumerator is made afterwards.
    h.enumerator->Release();
    h.enumerator = nullptr;
}

GUID endpointIdToGuid(const wchar_t* endpointId) {
    GUID result = GUID_NULL;
    CComPtr<IMMDeviceEnumerator> enumerator;
    // Attach takes over the reference already counted for this caller. Plain assignment would add
    // a second one that nobody releases.
    enumerator.Attach(sharedDeviceEnumerator());
    if (!enumerator || !endpointId) return result;
    CComPtr<IMMDevice> device;
    if (FAILED(enumerator->GetDevice(endpointId, &device)) || !device) return result;
    CComPtr<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, &store)) || !store) return result;
    PROPVARIANT value;
    PropVariantInit(&value);
    if (FAILED(store->GetValue(PKEY_AudioEndpoint_GUID, &value))) {
        PropVariantClear(&value);
        return result;
    }
    // A missing or non-text value leaves GUID_NULL; malformed text too.
    if (value.vt == VT_LPWSTR && value.pwszVal) CLSIDFromString(value.pwszVal, &result);
    PropVariantClear(&value);
    return result;
}

// The cases match single states, not a mask: ACTIVE (1) combined with UNPLUGGED (8) is 9 and gives
// -1.
int mapEndpointState(DWORD state) {
    switch (state) {
        case DEVICE_STATE_ACTIVE: return kInternalDeviceActive;
        case DEVICE_STATE_DISABLED: return kInternalDeviceDisabled;
        case DEVICE_STATE_NOTPRESENT: return kInternalDeviceNotPresent;
        case DEVICE_STATE_UNPLUGGED: return kInternalDeviceUnplugged;
        default: return -1;
    }
}

HRESULT STDMETHODCALLTYPE CAudioDeviceChangeObserver::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMMNotificationClient) {
        // COM requires a reference for each pointer handed out, which the receiver gives back
        // through Release.
        AddRef();
        *object = static_cast<IMMNotificationClient*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CAudioDeviceChangeObserver::AddRef() { return static_cast<ULONG>(++refCount_); }

// Only counts. After QueryInterface has raised the count from 1 to 2, Release returns 1; even at 0
// the object stays, since it is a member of the handler.
ULONG STDMETHODCALLTYPE CAudioDeviceChangeObserver::Release() { return static_cast<ULONG>(--refCount_); }

HRESULT STDMETHODCALLTYPE CAudioDeviceChangeObserver::OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) {
    noEscape(kObserverTag, "OnDeviceStateChanged", [&] {
        // The pointer is loaded once, so the null check and the call see the same callback even if
        // setCallback runs in between.
        if (InternalDeviceChangeCallback* cb = callback_.load())
            cb->onDeviceStateChanged(endpointIdToGuid(deviceId), mapEndpointState(newState));
    });
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CAudioDeviceChangeObserver::OnDeviceAdded(LPCWSTR deviceId) {
    noEscape(kObserverTag, "OnDeviceAdded", [&] {
        // The id is translated only when there is a callback, which spares the device and property
        // lookups otherwise.
        if (InternalDeviceChangeCallback* cb = callback_.load()) cb->onDeviceAdded(endpointIdToGuid(deviceId));
    });
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CAudioDeviceChangeObserver::OnDeviceRemoved(LPCWSTR deviceId) {
    noEscape(kObserverTag, "OnDeviceRemoved", [&] {
        // A removed endpoint may no longer open; the callback then receives GUID_NULL and must not
        // take it for a particular device.
        if (InternalDeviceChangeCallback* cb = callback_.load()) cb->onDeviceRemoved(endpointIdToGuid(deviceId));
    });
    return S_OK;
}

// The role is not looked at, so one change of default that Windows reports for several roles
// reaches the callback several times. Implementations have to tolerate repeats and ask for the new
// default themselves.
HRESULT STDMETHODCALLTYPE CAudioDeviceChangeObserver::OnDefaultDeviceChanged(EDataFlow flow, ERole, LPCWSTR) {
    noEscape(kObserverTag, "OnDefaultDeviceChanged", [&] {
        InternalDeviceChangeCallback* cb = callback_.load();
        if (!cb) return;
        if (flow == eRender)
            cb->onDefaultRenderDeviceChanged();
        else if (flow == eCapture)
            cb->onDefaultCaptureDeviceChanged();
    });
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CAudioDeviceChangeObserver::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) {
    return S_OK;
}

// Registered and unregistered on the handler's own thread of the
// multithreaded apartment, where the enumerator lives.
InternalDeviceChangeHandler::InternalDeviceChangeHandler(InternalDeviceChangeCallback* callback) {
    // The system may notify before the registration call returns.
    observer_.setCallback(callback);
    apartment_.call([this] {
        CComPtr<IMMDeviceEnumerator> enumerator;
        enumerator.Attach(sharedDeviceEnumerator());
        if (enumerator) enumerator->RegisterEndpointNotificationCallback(&observer_);
    });
}

InternalDeviceChangeHandler::~InternalDeviceChangeHandler() {
    // The observer is a member, so its registration has to end here, before the members are
    // destroyed.
    apartment_.call([this] {
        CComPtr<IMMDeviceEnumerator> enumerator;
        enumerator.Attach(sharedDeviceEnumerator());
        if (enumerator) enumerator->UnregisterEndpointNotificationCallback(&observer_);
    });
}

}  // namespace KivVoice
