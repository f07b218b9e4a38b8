// DirectSound entry points: object creation, enumeration, default devices.
#include <string>

#include "dsound_common.h"
#include "faults_internal.h"

using namespace kivsim;
using namespace kivsim::detail;

namespace {

// Shared body of the two create functions, run with core().m held. The checks are ordered, and the
// first that fails decides the result: injected fault, null object pointer, aggregation, device
// lookup, busy device. make then receives shared ownership of the device.
template <class T>
HRESULT createLocked(const char* call, LPCGUID guid, Flow flow, T** object, LPUNKNOWN outer,
                     HRESULT (*make)(std::shared_ptr<Device>, T**)) {
    HRESULT hr;
    bool nullObject = false;
    if (faultLocked(call, nullptr, guid ? *guid : GUID_NULL, &hr, &nullObject)) {
        // An injected failure clears the caller's pointer only when the fault asks for it;
        // otherwise the old value stays.
        if (object && nullObject) *object = nullptr;
        return hr;
    }
    if (!object) return DSERR_INVALIDPARAM;
    *object = nullptr;
    if (outer) return DSERR_NOAGGREGATION;
    std::shared_ptr<Device> d = resolveDeviceLocked(guid, flow);
    if (!d || !d->usable()) return DSERR_NODRIVER;
    if (d->info.busy) return DSERR_ALLOCATED;
    return make(std::move(d), object);
}

// Holds copies of the strings, so the entries remain valid once the lock is gone and the registry
// may change.
struct EnumEntry {
    GUID guid;
    std::wstring description;
    std::wstring module;
};

// Works in two phases: it collects the usable devices of one flow under the lock, then reports
// them from the copy. A device removed in between is still reported.
HRESULT enumerate(Flow flow, LPDSENUMCALLBACKW callback, LPVOID context, const wchar_t* primaryName) {
    if (!callback) return DSERR_INVALIDPARAM;
    std::vector<EnumEntry> entries;
    {
        std::lock_guard<std::mutex> l(core().m);
        HRESULT hr;
        if (faultLocked(flow == Flow::Render ? "DirectSoundEnumerateW" : "DirectSoundCaptureEnumerateW", nullptr,
                        GUID_NULL, &hr))
            return hr;
        Registry& r = registryLocked();
        for (const GUID& g : r.order) {
            const Device& d = *r.devices[g];
            if (d.info.flow == flow && d.usable()) entries.push_back({g, d.info.description, d.info.module});
        }
    }
    // With no usable device even the primary entry is skipped, so the callback does not run at
    // all.
    if (entries.empty()) return DS_OK;
    // Called without the layer's lock: the callback may call the layer.
    if (!callback(nullptr, primaryName, L"", context)) return DS_OK;
    for (EnumEntry& e : entries)
        if (!callback(&e.guid, e.description.c_str(), e.module.c_str(), context)) break;
    return DS_OK;
}

}  // namespace

extern "C" {

HRESULT WINAPI DirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* object, LPUNKNOWN outer) {
    std::lock_guard<std::mutex> l(core().m);
    return createLocked<IDirectSound8>("DirectSoundCreate8", device, Flow::Render, object, outer,
                                       &createRenderDeviceLocked);
}

HRESULT WINAPI DirectSoundCaptureCreate8(LPCGUID device, LPDIRECTSOUNDCAPTURE8* object, LPUNKNOWN outer) {
    std::lock_guard<std::mutex> l(core().m);
    return createLocked<IDirectSoundCapture8>("DirectSoundCaptureCreate8", device, Flow::Capture, object, outer,
                                              &createCaptureDeviceLocked);
}

HRESULT WINAPI DirectSoundEnumerateW(LPDSENUMCALLBACKW callback, LPVOID context) {
    return enumerate(Flow::Render, callback, context, L"Primary Sound Driver");
}

HRESULT WINAPI DirectSoundCaptureEnumerateW(LPDSENUMCALLBACKW callback, LPVOID context) {
    return enumerate(Flow::Capture, callback, context, L"Primary Sound Capture Driver");
}

// Maps the default-device GUIDs to the device that currently fills the role. The voice and the
// plain defaults resolve alike. Another GUID is looked up as a device and comes back unchanged if
// found.
HRESULT WINAPI GetDeviceID(LPCGUID source, LPGUID dest) {
    if (!source || !dest) return DSERR_INVALIDPARAM;
    std::lock_guard<std::mutex> l(core().m);
    HRESULT hr;
    if (faultLocked("GetDeviceID", nullptr, *source, &hr)) return hr;
    std::shared_ptr<Device> d;
    if (*source == DSDEVID_DefaultPlayback || *source == DSDEVID_DefaultVoicePlayback)
        d = resolveDeviceLocked(nullptr, Flow::Render);
    else if (*source == DSDEVID_DefaultCapture || *source == DSDEVID_DefaultVoiceCapture)
        d = resolveDeviceLocked(nullptr, Flow::Capture);
    else
        d = findDeviceLocked(*source);
    if (!d) return DSERR_NODRIVER;
    *dest = d->info.guid;
    return DS_OK;
}

}  // extern "C"
