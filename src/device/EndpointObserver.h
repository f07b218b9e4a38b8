// Endpoint change observer: turns the Core Audio endpoint notifications into
// calls on InternalDeviceChangeCallback, naming every endpoint by its
// DirectSound device GUID.
#pragma once

#include <atomic>

#include "host/MtaThread.h"
#include "kivwin/mmdevice.h"

namespace KivVoice {

// Endpoint states handed to onDeviceStateChanged.
enum InternalDeviceState {
    kInternalDeviceActive = 0,
    kInternalDeviceDisabled = 1,
    kInternalDeviceNotPresent = 2,
    kInternalDeviceUnplugged = 3,
};

// Every operation has an empty default body; an implementation overrides
// what it needs. Called on the notifying system thread.
class InternalDeviceChangeCallback {
public:
    virtual void onDefaultCaptureDeviceChanged() {}
    virtual void onDefaultRenderDeviceChanged() {}
    virtual void onDeviceAdded(const GUID& device) { (void)device; }
    virtual void onDeviceRemoved(const GUID& device) { (void)device; }
    virtual void onDeviceStateChanged(const GUID& device, int state) {
        (void)device;
        (void)state;
    }

protected:
    ~InternalDeviceChangeCallback() = default;
};

// Maps a Core Audio device state to the value above; -1 for a state outside
// the four documented ones, so it never reads as one of them.
int mapEndpointState(DWORD state);

// The COM sink registered with the device enumerator. Its first reference
// belongs to its owner, so Release never frees it.
class CAudioDeviceChangeObserver : public IMMNotificationClient {
public:
    CAudioDeviceChangeObserver() = default;
    CAudioDeviceChangeObserver(const CAudioDeviceChangeObserver&) = delete;
    CAudioDeviceChangeObserver& operator=(const CAudioDeviceChangeObserver&) = delete;
    virtual ~CAudioDeviceChangeObserver() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) override;

    void setCallback(InternalDeviceChangeCallback* callback) { callback_.store(callback); }
    ULONG refCount() const { return static_cast<ULONG>(refCount_.load()); }

private:
    std::atomic<long> refCount_{1};
    std::atomic<InternalDeviceChangeCallback*> callback_{nullptr};
};

// Keeps one observer registered with the shared enumerator for its life;
// the registration calls run on a thread of the handler's own in the
// multithreaded apartment (joined when the handler goes).
class InternalDeviceChangeHandler {
public:
    explicit InternalDeviceChangeHandler(InternalDeviceChangeCallback* callback);
    virtual ~InternalDeviceChangeHandler();
    InternalDeviceChangeHandler(const InternalDeviceChangeHandler&) = delete;
    InternalDeviceChangeHandler& operator=(const InternalDeviceChangeHandler&) = delete;

    CAudioDeviceChangeObserver& observer() { return observer_; }

private:
    CAudioDeviceChangeObserver observer_;
    MtaThread apartment_;
};

// The process-wide enumerator, created on first use in the multithreaded
// apartment (once per process; empty for good when that fails). Returns a
// new reference or null.
IMMDeviceEnumerator* sharedDeviceEnumerator();

// At unload: lets the shared enumerator go (later users find none), unless
// the process is terminating.
void releaseSharedDeviceEnumerator();

// The endpoint's DirectSound device GUID, GUID_NULL when it cannot be found.
GUID endpointIdToGuid(const wchar_t* endpointId);

}  // namespace KivVoice
