// The dampener's three Core Audio notification sinks. Each registers itself
// on the system object it is made with and keeps that object only when the
// registration succeeded; its destructor unregisters it (the system then
// waits for a notification that is running). The reference count never
// frees a sink: it lives as long as the shared reference owning it, made by
// makeSink. When the system refuses to let a sink go, the sink is kept
// alive with its callbacks cleared (the system may still call it) and
// unregistered again by retryKeptSinks.
// The callbacks run on the system thread that delivers the notification.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kivwin/audiopolicy.h"
#include "kivwin/mmdevice.h"

namespace KivVoice {

// Endpoint notifications of a device enumerator.
class MMNotificationReceiver final : public IMMNotificationClient {
public:
    using DeviceCallback = std::function<void(const std::wstring& endpointId)>;

    explicit MMNotificationReceiver(const CComPtr<IMMDeviceEnumerator>& enumerator);
    ~MMNotificationReceiver();
    MMNotificationReceiver(const MMNotificationReceiver&) = delete;
    MMNotificationReceiver& operator=(const MMNotificationReceiver&) = delete;

    void setOnDeviceAdded(DeviceCallback callback);
    void setOnDeviceRemoved(DeviceCallback callback);
    bool registered() const { return enumerator_.get() != nullptr; }
    // Unregisters (S_OK when not registered) and, on success, lets the object go.
    HRESULT unregister();
    void clearCallbacks();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) override;

private:
    CComPtr<IMMDeviceEnumerator> enumerator_;
    std::atomic<long> refCount_;
    std::mutex callbackMutex_;  // the callbacks are set while notifications may arrive
    DeviceCallback onDeviceAdded_;
    DeviceCallback onDeviceRemoved_;
};

// New sessions of one endpoint's session manager.
class AudioSessionNotificationReciever final : public IAudioSessionNotification {
public:
    using SessionCallback = std::function<void(const std::shared_ptr<IAudioSessionControl>& session)>;

    explicit AudioSessionNotificationReciever(const CComPtr<IAudioSessionManager2>& manager);
    ~AudioSessionNotificationReciever();
    AudioSessionNotificationReciever(const AudioSessionNotificationReciever&) = delete;
    AudioSessionNotificationReciever& operator=(const AudioSessionNotificationReciever&) = delete;

    void setOnSessionCreated(SessionCallback callback);
    bool registered() const { return manager_.get() != nullptr; }
    HRESULT unregister();
    void clearCallbacks();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* newSession) override;

private:
    CComPtr<IAudioSessionManager2> manager_;
    std::atomic<long> refCount_;
    std::mutex callbackMutex_;
    SessionCallback onSessionCreated_;
};

// Events of one session.
class AudioSessionEventsReceiver final : public IAudioSessionEvents {
public:
    using DisconnectCallback = std::function<void(AudioSessionDisconnectReason reason)>;

    explicit AudioSessionEventsReceiver(const CComPtr<IAudioSessionControl>& control);
    ~AudioSessionEventsReceiver();
    AudioSessionEventsReceiver(const AudioSessionEventsReceiver&) = delete;
    AudioSessionEventsReceiver& operator=(const AudioSessionEventsReceiver&) = delete;

    void setOnSessionDisconnected(DisconnectCallback callback);
    bool registered() const { return control_.get() != nullptr; }
    HRESULT unregister();
    void clearCallbacks();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR name, LPCGUID eventContext) override;
    HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR path, LPCGUID eventContext) override;
    HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float volume, BOOL mute, LPCGUID eventContext) override;
    HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD channels, float* volumes, DWORD changedChannel,
                                                     LPCGUID eventContext) override;
    HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID group, LPCGUID eventContext) override;
    HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState state) override;
    HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason reason) override;

private:
    CComPtr<IAudioSessionControl> control_;
    std::atomic<long> refCount_;
    std::mutex callbackMutex_;
    DisconnectCallback onSessionDisconnected_;
};

// Keeps a sink that could not be unregistered; `retry` unregisters it again
// and frees it, answering whether it is gone.
void keepUnreleasedSink(const char* kind, HRESULT hr, std::function<bool()> retry);
// Tries every kept sink again; the number still kept.
size_t retryKeptSinks();

// A sink owned by the shared reference: released, it unregisters and is
// freed, or is kept while the system refuses to let it go.
template <class Sink, class Object>
std::shared_ptr<Sink> makeSink(const Object& object, const char* kind) {
    return std::shared_ptr<Sink>(new Sink(object), [kind](Sink* sink) {
        const HRESULT hr = sink->unregister();
        if (SUCCEEDED(hr)) {
            delete sink;
            return;
        }
        sink->clearCallbacks();
        keepUnreleasedSink(kind, hr, [sink] {
            if (FAILED(sink->unregister())) return false;
            delete sink;
            return true;
        });
    });
}

}  // namespace KivVoice
