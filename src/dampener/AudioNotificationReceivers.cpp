#include "dampener/AudioNotificationReceivers.h"

#include <utility>

#include "kivhost/Logger.h"

namespace KivVoice {

namespace {

// QueryInterface of a sink: itself for IUnknown and its own interface.
template <class Interface>
HRESULT answerFor(Interface* self, REFIID wanted, REFIID own, void** object) {
    if (!object) return E_POINTER;
    if (wanted == IID_IUnknown || wanted == own) {
        *object = self;
        self->AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// A copy of the callback taken under its lock, so that setting it while a
// notification arrives is safe.
template <class Callback>
Callback copyOf(std::mutex& m, const Callback& callback) {
    std::lock_guard<std::mutex> lock(m);
    return callback;
}

}  // namespace

// ---- MMNotificationReceiver -------------------------------------------------

MMNotificationReceiver::MMNotificationReceiver(const CComPtr<IMMDeviceEnumerator>& enumerator)
    : enumerator_(), refCount_(0), callbackMutex_(), onDeviceAdded_(), onDeviceRemoved_() {
    if (enumerator && SUCCEEDED(enumerator->RegisterEndpointNotificationCallback(this))) enumerator_ = enumerator;
}

MMNotificationReceiver::~MMNotificationReceiver() {
    if (enumerator_) enumerator_->UnregisterEndpointNotificationCallback(this);
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        onDeviceAdded_ = nullptr;
        onDeviceRemoved_ = nullptr;
    }
    enumerator_.Release();
}

void MMNotificationReceiver::setOnDeviceAdded(DeviceCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onDeviceAdded_ = std::move(callback);
}

void MMNotificationReceiver::setOnDeviceRemoved(DeviceCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onDeviceRemoved_ = std::move(callback);
}

HRESULT MMNotificationReceiver::QueryInterface(REFIID iid, void** object) {
    return answerFor<IMMNotificationClient>(this, iid, IID_IMMNotificationClient, object);
}

ULONG MMNotificationReceiver::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG MMNotificationReceiver::Release() { return static_cast<ULONG>(--refCount_); }

HRESULT MMNotificationReceiver::OnDeviceStateChanged(LPCWSTR, DWORD) { return S_OK; }

HRESULT MMNotificationReceiver::OnDeviceAdded(LPCWSTR deviceId) {
    DeviceCallback callback = copyOf(callbackMutex_, onDeviceAdded_);
    if (callback) callback(deviceId ? std::wstring(deviceId) : std::wstring());
    return S_OK;
}

HRESULT MMNotificationReceiver::OnDeviceRemoved(LPCWSTR deviceId) {
    DeviceCallback callback = copyOf(callbackMutex_, onDeviceRemoved_);
    if (callback) callback(deviceId ? std::wstring(deviceId) : std::wstring());
    return S_OK;
}

HRESULT MMNotificationReceiver::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) { return S_OK; }

HRESULT MMNotificationReceiver::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) { return S_OK; }

// ---- AudioSessionNotificationReciever ---------------------------------------

AudioSessionNotificationReciever::AudioSessionNotificationReciever(const CComPtr<IAudioSessionManager2>& manager)
    : manager_(), refCount_(0), callbackMutex_(), onSessionCreated_() {
    if (!manager) return;
    const HRESULT hr = manager->RegisterSessionNotification(this);
    if (SUCCEEDED(hr)) {
        manager_ = manager;
    } else {
        Logger::LogW(3, L"AudioDampener", L"register_session_notification_failed|hr=0x%08X", static_cast<unsigned>(hr));
    }
}

AudioSessionNotificationReciever::~AudioSessionNotificationReciever() {
    if (manager_) manager_->UnregisterSessionNotification(this);
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        onSessionCreated_ = nullptr;
    }
    manager_.Release();
}

void AudioSessionNotificationReciever::setOnSessionCreated(SessionCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onSessionCreated_ = std::move(callback);
}

HRESULT AudioSessionNotificationReciever::QueryInterface(REFIID iid, void** object) {
    return answerFor<IAudioSessionNotification>(this, iid, IID_IAudioSessionNotification, object);
}

ULONG AudioSessionNotificationReciever::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG AudioSessionNotificationReciever::Release() { return static_cast<ULONG>(--refCount_); }

HRESULT AudioSessionNotificationReciever::OnSessionCreated(IAudioSessionControl* newSession) {
    SessionCallback callback = copyOf(callbackMutex_, onSessionCreated_);
    if (!callback || !newSession) return S_OK;
    newSession->AddRef();
    std::shared_ptr<IAudioSessionControl> session(newSession, [](IAudioSessionControl* s) { s->Release(); });
    callback(session);
    return S_OK;
}

// ---- AudioSessionEventsReceiver ---------------------------------------------

AudioSessionEventsReceiver::AudioSessionEventsReceiver(const CComPtr<IAudioSessionControl>& control)
    : control_(), refCount_(0), callbackMutex_(), onSessionDisconnected_() {
    if (control && SUCCEEDED(control->RegisterAudioSessionNotification(this))) control_ = control;
}

AudioSessionEventsReceiver::~AudioSessionEventsReceiver() {
    if (control_) control_->UnregisterAudioSessionNotification(this);
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        onSessionDisconnected_ = nullptr;
    }
    control_.Release();
}

void AudioSessionEventsReceiver::setOnSessionDisconnected(DisconnectCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onSessionDisconnected_ = std::move(callback);
}

HRESULT AudioSessionEventsReceiver::QueryInterface(REFIID iid, void** object) {
    return answerFor<IAudioSessionEvents>(this, iid, IID_IAudioSessionEvents, object);
}

ULONG AudioSessionEventsReceiver::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG AudioSessionEventsReceiver::Release() { return static_cast<ULONG>(--refCount_); }

HRESULT AudioSessionEventsReceiver::OnDisplayNameChanged(LPCWSTR, LPCGUID) { return S_OK; }
HRESULT AudioSessionEventsReceiver::OnIconPathChanged(LPCWSTR, LPCGUID) { return S_OK; }
HRESULT AudioSessionEventsReceiver::OnSimpleVolumeChanged(float, BOOL, LPCGUID) { return S_OK; }
HRESULT AudioSessionEventsReceiver::OnChannelVolumeChanged(DWORD, float*, DWORD, LPCGUID) { return S_OK; }
HRESULT AudioSessionEventsReceiver::OnGroupingParamChanged(LPCGUID, LPCGUID) { return S_OK; }
HRESULT AudioSessionEventsReceiver::OnStateChanged(AudioSessionState) { return S_OK; }

HRESULT AudioSessionEventsReceiver::OnSessionDisconnected(AudioSessionDisconnectReason reason) {
    DisconnectCallback callback = copyOf(callbackMutex_, onSessionDisconnected_);
    if (callback) callback(reason);
    return S_OK;
}

}  // namespace KivVoice
