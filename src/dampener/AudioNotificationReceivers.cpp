/*
 * Receives Core Audio notifications about endpoints, new sessions and a session's disconnection,
 * and hands them to callbacks. A constructor registers its sink with the system object; after that
 * a system thread enters one of the On... methods, which copies the callback under callbackMutex_
 * and runs the copy with the lock released. Teardown goes through unregister, which makeSink's
 * deleter calls before it frees the sink. A sink that fails to unregister leaves a retry in the
 * shared KeptSinks list, where it stays until a later retryKeptSinks call succeeds.
 */
#include "dampener/AudioNotificationReceivers.h"

#include <memory>
#include <utility>
#include <vector>

#include "host/NoEscape.h"
#include "kivhost/Logger.h"
#include "kivwin/modulethread.h"

namespace KivVoice {

namespace {

const wchar_t kDampenerTag[] = L"AudioDampener";

// QueryInterface of a sink: itself for IUnknown and its own interface.
template <class Interface>
HRESULT answerFor(Interface* self, REFIID wanted, REFIID own, void** object) {
    if (!object) return E_POINTER;
    // Callers name the interface as the template argument, so self is already the interface
    // pointer that a COM client expects to find behind the void pointer.
    if (wanted == IID_IUnknown || wanted == own) {
        *object = self;
        // COM requires the pointer handed out to carry its own reference, which the client gives
        // back with Release.
        self->AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// Unregisters a sink from the object it registered on; on success the
// object is let go. S_OK when the sink holds no object.
template <class Object, class Sink>
HRESULT unregisterFrom(CComPtr<Object>& object, HRESULT (STDMETHODCALLTYPE Object::*call)(Sink*), Sink* sink) {
    if (!object) return S_OK;
    // The object and method types are spelled out by the callers, so one body serves three
    // different unregister methods. On failure the object is kept, because a later attempt needs
    // it to call the same method again.
    const HRESULT hr = (object.get()->*call)(sink);
    if (SUCCEEDED(hr)) object.Release();
    return hr;
}

// A copy of the callback taken under its lock, so that setting it while a
// notification arrives is safe.
template <class Callback>
Callback copyOf(std::mutex& m, const Callback& callback) {
    // The lock covers only the copy. The caller runs the copy unlocked, so a callback may itself
    // set or clear callbacks without deadlocking on this non-recursive mutex. The price is that a
    // callback copied just before clearCallbacks can still be running after it returns.
    std::lock_guard<std::mutex> lock(m);
    return callback;
}

}  // namespace

// ---- MMNotificationReceiver -------------------------------------------------

MMNotificationReceiver::MMNotificationReceiver(const CComPtr<IMMDeviceEnumerator>& enumerator)
    : enumerator_(), refCount_(0), callbackMutex_(), onDeviceAdded_(), onDeviceRemoved_() {
    // A notification arriving between registration and the first setter call finds an empty
    // callback and is dropped. A null enumerator or a refused registration leaves enumerator_
    // empty, so registered() answers false and unregister() has nothing to undo.
    if (enumerator && SUCCEEDED(enumerator->RegisterEndpointNotificationCallback(this))) enumerator_ = enumerator;
}

MMNotificationReceiver::~MMNotificationReceiver() {
    // After makeSink's deleter this is a no-op: its own unregister call succeeded and emptied
    // enumerator_. It does the work for a sink that is destroyed without that deleter.
    unregister();
    clearCallbacks();
    enumerator_.Release();
}

HRESULT MMNotificationReceiver::unregister() {
    return unregisterFrom<IMMDeviceEnumerator, IMMNotificationClient>(
        enumerator_, &IMMDeviceEnumerator::UnregisterEndpointNotificationCallback, this);
}

void MMNotificationReceiver::clearCallbacks() {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    // Assigning nullptr can destroy what the callback captured while the lock is held, so a
    // captured object's destructor must not call back into this sink's setters.
    onDeviceAdded_ = nullptr;
    onDeviceRemoved_ = nullptr;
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

// The count starts at 0, not at the 1 usual for COM objects, and is atomic because the system may
// change it from its own threads.
ULONG MMNotificationReceiver::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG MMNotificationReceiver::Release() { return static_cast<ULONG>(--refCount_); }

// An endpoint plugged back in arrives as a change to active, one unplugged
// or disabled as a change away from it: they are an endpoint added and one
// removed.
HRESULT MMNotificationReceiver::OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) {
    noEscape(kDampenerTag, "OnDeviceStateChanged", [&] {
        // The conditional yields a reference to one of the two members, not a copy, so the member
        // is first read inside copyOf, under the lock. Any state other than active picks the
        // removed callback: disabled followed by unplugged reports the same endpoint as removed
        // twice.
        DeviceCallback callback =
            copyOf(callbackMutex_, newState == DEVICE_STATE_ACTIVE ? onDeviceAdded_ : onDeviceRemoved_);
        if (callback) callback(deviceId ? std::wstring(deviceId) : std::wstring());
    });
    return S_OK;
}

HRESULT MMNotificationReceiver::OnDeviceAdded(LPCWSTR deviceId) {
    noEscape(kDampenerTag, "OnDeviceAdded", [&] {
        DeviceCallback callback = copyOf(callbackMutex_, onDeviceAdded_);
        // A null id is passed on as an empty string, since building a std::wstring from a null
        // pointer is undefined.
        if (callback) callback(deviceId ? std::wstring(deviceId) : std::wstring());
    });
    return S_OK;
}

HRESULT MMNotificationReceiver::OnDeviceRemoved(LPCWSTR deviceId) {
    noEscape(kDampenerTag, "OnDeviceRemoved", [&] {
        DeviceCallback callback = copyOf(callbackMutex_, onDeviceRemoved_);
        if (callback) callback(deviceId ? std::wstring(deviceId) : std::wstring());
    });
    return S_OK;
}

HRESULT MMNotificationReceiver::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) { return S_OK; }

HRESULT MMNotificationReceiver::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) { return S_OK; }

// ---- AudioSessionNotificationReciever ---------------------------------------

AudioSessionNotificationReciever::AudioSessionNotificationReciever(const CComPtr<IAudioSessionManager2>& manager)
    : manager_(), refCount_(0), callbackMutex_(), onSessionCreated_() {
    // Without a manager the sink stays unregistered but usable: setters work, registered() is
    // false and unregister() returns S_OK.
    if (!manager) return;
    const HRESULT hr = manager->RegisterSessionNotification(this);
    if (SUCCEEDED(hr)) {
        manager_ = manager;
    } else {
        Logger::LogW(3, L"AudioDampener", L"register_session_notification_failed|hr=0x%08X", static_cast<unsigned>(hr));
    }
}

AudioSessionNotificationReciever::~AudioSessionNotificationReciever() {
    unregister();
    clearCallbacks();
    manager_.Release();
}

HRESULT AudioSessionNotificationReciever::unregister() {
    return unregisterFrom<IAudioSessionManager2, IAudioSessionNotification>(
        manager_, &IAudioSessionManager2::UnregisterSessionNotification, this);
}

void AudioSessionNotificationReciever::clearCallbacks() {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onSessionCreated_ = nullptr;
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
    noEscape(kDampenerTag, "OnSessionCreated", [&] {
        SessionCallback callback = copyOf(callbackMutex_, onSessionCreated_);
        // This test precedes AddRef, so the early return leaves no reference to give back.
        if (!callback || !newSession) return;
        // The system's pointer is only borrowed for the duration of the call. The added reference
        // lets the callback store the session and use it later; the deleter returns that reference
        // when the last shared owner goes.
        newSession->AddRef();
        std::shared_ptr<IAudioSessionControl> session(newSession, [](IAudioSessionControl* s) { s->Release(); });
        callback(session);
    });
    return S_OK;
}

// ---- AudioSessionEventsReceiver ---------------------------------------------

AudioSessionEventsReceiver::AudioSessionEventsReceiver(const CComPtr<IAudioSessionControl>& control)
    : control_(), refCount_(0), callbackMutex_(), onSessionDisconnected_() {
    // control_ holds a reference to the session control for as long as the sink is registered, so
    // the object needed for unregistering cannot disappear first.
    if (control && SUCCEEDED(control->RegisterAudioSessionNotification(this))) control_ = control;
}

AudioSessionEventsReceiver::~AudioSessionEventsReceiver() {
    unregister();
    clearCallbacks();
    control_.Release();
}

HRESULT AudioSessionEventsReceiver::unregister() {
    return unregisterFrom<IAudioSessionControl, IAudioSessionEvents>(
        control_, &IAudioSessionControl::UnregisterAudioSessionNotification, this);
}

void AudioSessionEventsReceiver::clearCallbacks() {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onSessionDisconnected_ = nullptr;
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

// These events have no callback here; S_OK simply acknowledges them.
HRESULT AudioSessionEventsReceiver::OnDisplayNameChanged(LPCWSTR, LPCGUID) { return S_OK; }
HRESULT AudioSessionEventsReceiver::OnIconPathChanged(LPCWSTR, LPCGUID) { return S_OK; }
HRESULT AudioSessionEventsReceiver::OnSimpleVolumeChanged(float, BOOL, LPCGUID) { return S_OK; }
HRESULT AudioSessionEventsReceiver::OnChannelVolumeChanged(DWORD, float*, DWORD, LPCGUID) { return S_OK; }
HRESULT AudioSessionEventsReceiver::OnGroupingParamChanged(LPCGUID, LPCGUID) { return S_OK; }
HRESULT AudioSessionEventsReceiver::OnStateChanged(AudioSessionState) { return S_OK; }

HRESULT AudioSessionEventsReceiver::OnSessionDisconnected(AudioSessionDisconnectReason reason) {
    noEscape(kDampenerTag, "OnSessionDisconnected", [&] {
        // The reason is passed through unchanged, and the callback decides what each value means.
        DisconnectCallback callback = copyOf(callbackMutex_, onSessionDisconnected_);
        if (callback) callback(reason);
    });
    return S_OK;
}

// ---- sinks the system would not let go ----------------------------------------

namespace {

// Each retry owns one sink through its captured pointer and answers true once that sink has been
// deleted. The mutex guards both the list and the pin.
struct KeptSinks {
    std::mutex mutex;
    std::vector<std::function<bool()>> retries;
    // The system may still call a kept sink: the module stays loaded while
    // there is one.
    std::unique_ptr<kivwin::ModuleReference> pin;
};

KeptSinks& keptSinks() {
    static KeptSinks* kept = new KeptSinks();  // a kept sink may outlive static destructors
    return *kept;
}

}  // namespace

void keepUnreleasedSink(const char* kind, HRESULT hr, std::function<bool()> retry) {
    // kind must be a non-null, terminated string. It is widened character by character without a
    // code page conversion, so it should be plain ASCII.
    Logger::LogW(3, L"AudioDampener", L"unregister_failed|sink=%s, hr=0x%08X",
                 std::wstring(kind, kind + std::char_traits<char>::length(kind)).c_str(),
                 static_cast<unsigned>(hr));
    KeptSinks& k = keptSinks();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.retries.push_back(std::move(retry));
    // One pin covers all kept sinks, so a second one arriving finds it set and adds only its
    // retry.
    if (!k.pin) k.pin.reset(new kivwin::ModuleReference());
}

size_t retryKeptSinks() {
    KeptSinks& k = keptSinks();
    std::vector<std::function<bool()>> retries;
    {
        std::lock_guard<std::mutex> lock(k.mutex);
        // The list is taken out so that the retries run without the lock: they call into the
        // system, which may wait for a running notification, and keepUnreleasedSink must not block
        // meanwhile.
        retries.swap(k.retries);
    }
    std::vector<std::function<bool()>> still;
    for (auto& retry : retries)
        if (!retry()) still.push_back(std::move(retry));
    std::lock_guard<std::mutex> lock(k.mutex);
    // Failed retries are appended, not swapped back, because new sinks may have been added in the
    // meantime. With three retries of which one fails, and one sink added during the run, the
    // result is 2.
    for (auto& retry : still) k.retries.push_back(std::move(retry));
    // Emptiness is judged after the merge and under the lock, so a sink added during the run keeps
    // the pin.
    if (k.retries.empty()) k.pin.reset();
    return k.retries.size();
}

}  // namespace KivVoice
