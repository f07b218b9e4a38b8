#include "dampener/AudioDampener.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "host/ComScope.h"
#include "host/ThreadNames.h"
#include "kivhost/Logger.h"
#include "kivhost/StringHelper.h"
#include "kivhost/TaskPool.h"
#include "kivwin/com.h"

namespace KivVoice {

namespace {

const wchar_t kTag[] = L"AudioDampener";

// Copies a text the system handed out through `text` and frees it, on every
// path; false when the call failed or handed out nothing.
bool takeText(HRESULT hr, LPWSTR* text, std::wstring* out) {
    const bool ok = SUCCEEDED(hr) && *text != nullptr;
    if (ok) *out = *text;
    CoTaskMemFree(*text);
    *text = nullptr;
    return ok;
}

// A ratio from this value up means no limit.
const float kNoLimitRatio = 0.99f;

}  // namespace

// ---- records ------------------------------------------------------------------

AudioDampener::SessionInfo::SessionInfo()
    : id(),
      instanceId(),
      name(),
      control(),
      volume(),
      limited(false),
      volumeRead(false),
      savedVolume(0.0f),
      muteRead(false),
      savedMute(0),
      appliedRatio(1.0f),
      events() {}

// Members go in reverse order: the event sink (which unregisters) first.
AudioDampener::SessionInfo::~SessionInfo() = default;

AudioDampener::DeviceInfo::DeviceInfo() : id(), device(), sessions(), sessionNotifier() {}

// Members go in reverse order: the session sink first, then the sessions.
AudioDampener::DeviceInfo::~DeviceInfo() = default;

std::shared_ptr<AudioDampener::SessionInfo> AudioDampener::DeviceInfo::createSessionInfo(
    const CComPtr<IAudioSessionControl2>& session) {
    std::shared_ptr<SessionInfo> info = std::make_shared<SessionInfo>();
    info->control = session;
    if (FAILED(session->QueryInterface(IID_ISimpleAudioVolume, reinterpret_cast<void**>(&info->volume))) ||
        !info->volume)
        return nullptr;
    LPWSTR text = nullptr;
    std::wstring identifier;
    if (!takeText(session->GetSessionIdentifier(&text), &text, &identifier)) return nullptr;
    // Every instance of one program shares the identifier; the instance
    // identifier tells them apart (the identifier serves where it cannot be read).
    std::wstring instance;
    if (!takeText(session->GetSessionInstanceIdentifier(&text), &text, &instance)) instance = identifier;
    if (sessions.count(instance) != 0) return nullptr;
    info->id = identifier;
    info->instanceId = instance;
    sessions[instance] = info;
    std::wstring name;
    if (takeText(session->GetDisplayName(&text), &text, &name)) {
        info->name = name;
        Logger::LogW(0, kTag, L"session_added|id=%s, name=%s", info->id.c_str(), info->name.c_str());
    }
    return info;
}

// ---- object -------------------------------------------------------------------

AudioDampener::AudioDampener()
    : stateMutex(),
      deviceNotifier(),
      devices(),
      muting(false),
      ratio(1.0f),
      excludedPids(),
      includedPids(),
      taskMutex(),
      nextTaskId(0),
      pendingTasks(),
      watching(false),
      comInitialisations(),
      lifeline(std::make_shared<Lifeline>()) {}

AudioDampener::~AudioDampener() {
    // Tasks of the pool refer to this object: none may start from now on,
    // and the ones running are waited for.
    {
        std::unique_lock<std::mutex> lock(lifeline->mutex);
        lifeline->open = false;
        if (!onCallbackThread()) lifeline->idle.wait(lock, [this] { return lifeline->running == 0; });
    }
    clearCallbacks();
    // The sinks unregister (the system waits for their running
    // notifications); a notification that came in meanwhile left a task
    // that is withdrawn below.
    {
        ComScope com;
        std::lock_guard<std::mutex> lock(stateMutex);
        watching = false;
        sinkThread.call([this] {
            retryKeptSinks();
            deviceNotifier.reset();
            devices.clear();
        });
    }
    clearCallbacks();
}

HRESULT AudioDampener::start() {
    std::lock_guard<std::mutex> lock(stateMutex);
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(com))
        ++comInitialisations[std::this_thread::get_id()];
    else if (com == RPC_E_CHANGED_MODE)
        // The host's thread is in a single-threaded apartment: the sinks are
        // registered from the module's own thread all the same.
        Logger::LogW(1, kTag, L"start_changed_mode|hr=0x%08X", static_cast<unsigned>(com));
    watching = true;
    HRESULT result = S_OK;
    sinkThread.call([this, &result] { result = watchEndpoints(); });
    return result;
}

HRESULT AudioDampener::watchEndpoints() {
    CComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr)) return hr;
    if (!enumerator) return E_POINTER;  // a success without an object is no success

    CComPtr<IMMDeviceCollection> collection;
    hr = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &collection);
    if (FAILED(hr)) return hr;
    if (!collection) return E_POINTER;

    UINT count = 0;
    if (FAILED(collection->GetCount(&count))) count = 0;
    HRESULT result = S_OK;
    for (UINT i = 0; i < count; ++i) {
        CComPtr<IMMDevice> endpoint;
        result = collection->Item(i, &endpoint);
        if (SUCCEEDED(result) && endpoint) addDevice(endpoint);
    }

    deviceNotifier = makeSink<MMNotificationReceiver>(enumerator, "endpoints");
    deviceNotifier->setOnDeviceAdded(
        [this, enumerator](const std::wstring& endpointId) { handleDeviceAdded(enumerator, endpointId); });
    deviceNotifier->setOnDeviceRemoved([this](const std::wstring& endpointId) { handleDeviceRemoved(endpointId); });
    return result;
}

HRESULT AudioDampener::stop() {
    clearCallbacks();
    {
        // The sinks unregister through COM: also from a thread that did not start.
        ComScope com;
        std::lock_guard<std::mutex> lock(stateMutex);
        watching = false;
        // Released where the enumerator lives (the sinks unregister).
        sinkThread.call([this] {
            retryKeptSinks();  // sinks the system refused to let go before
            deviceNotifier.reset();
            devices.clear();
        });
        // Only an initialisation made on this thread is undone here.
        auto it = comInitialisations.find(std::this_thread::get_id());
        if (it != comInitialisations.end()) {
            if (--it->second == 0) comInitialisations.erase(it);
            CoUninitialize();
        }
    }
    // A notification that came in while the sinks were released left a task.
    clearCallbacks();
    return S_OK;
}

// The policy operations call the sessions on the host's thread, which need
// not have COM of its own.
void AudioDampener::limitVolume(float newRatio, const std::set<DWORD>& excluded, const std::set<DWORD>& included) {
    ComScope com;
    std::lock_guard<std::mutex> lock(stateMutex);
    // A fraction of full volume: NaN is no limit, anything else is held to 0..1.
    ratio = std::isnan(newRatio) ? 1.0f : std::min(1.0f, std::max(0.0f, newRatio));
    if (&excluded != &excludedPids) excludedPids = excluded;
    if (&included != &includedPids) includedPids = included;
    forEachSession([this](const std::shared_ptr<SessionInfo>& s) {
        if (s->volume) applyLimit(s);
    });
}

void AudioDampener::restoreVolume() {
    const std::set<DWORD> none;
    IAudioDampener* self = this;
    self->limitVolume(1.0f, none, none);
}

void AudioDampener::setMute(bool mute, const std::set<DWORD>& excluded, const std::set<DWORD>& included) {
    ComScope com;
    std::lock_guard<std::mutex> lock(stateMutex);
    muting = mute;
    if (&excluded != &excludedPids) excludedPids = excluded;
    if (&included != &includedPids) includedPids = included;
    forEachSession([this, mute](const std::shared_ptr<SessionInfo>& s) { applyMute(s, mute); });
}

void AudioDampener::restoreMute() {
    ComScope com;
    std::lock_guard<std::mutex> lock(stateMutex);
    muting = false;
    forEachSession([this](const std::shared_ptr<SessionInfo>& s) { restoreSessionMute(s); });
}

bool AudioDampener::isMuting() {
    std::lock_guard<std::mutex> lock(stateMutex);
    return muting;
}

void AudioDampener::forEachSession(const std::function<void(const std::shared_ptr<SessionInfo>&)>& fn) {
    for (const auto& device : devices)
        for (const auto& session : device.second->sessions) fn(session.second);
}

// ---- endpoints and sessions ---------------------------------------------------

void AudioDampener::addDevice(const CComPtr<IMMDevice>& endpoint) {
    LPWSTR text = nullptr;
    std::wstring id;
    if (!takeText(endpoint->GetId(&text), &text, &id)) {
        Logger::LogW(3, kTag, L"add_device");
        return;
    }
    Logger::LogW(0, kTag, L"add_device|id=%s", id.c_str());
    if (devices.count(id) != 0) {
        Logger::LogW(0, kTag, L"add_device_duplicate|id=%s", id.c_str());
        return;
    }
    std::shared_ptr<DeviceInfo> info = std::make_shared<DeviceInfo>();
    info->id = id;
    info->device = endpoint;

    CComPtr<IAudioSessionManager2> manager;
    if (FAILED(endpoint->Activate(IID_IAudioSessionManager2, CLSCTX_INPROC_SERVER, nullptr,
                                  reinterpret_cast<void**>(&manager))) ||
        !manager) {
        Logger::LogW(3, kTag, L"activate_device_failed");
        return;
    }
    info->sessionNotifier = makeSink<AudioSessionNotificationReciever>(manager, "sessions");
    std::weak_ptr<DeviceInfo> weakInfo = info;
    info->sessionNotifier->setOnSessionCreated(
        [this, weakInfo](const std::shared_ptr<IAudioSessionControl>& session) {
            handleSessionCreated(weakInfo, session);
        });
    devices[id] = info;

    // The system announces new sessions of the endpoint only once the count
    // of its session list has been read: without that list (some systems do
    // not offer one) the endpoint cannot be watched at all. Its record goes
    // (the sink unregisters); an announcement of the endpoint tries again.
    CComPtr<IAudioSessionEnumerator> sessions;
    HRESULT listed = manager->GetSessionEnumerator(&sessions);
    if (FAILED(listed) || !sessions) {
        Logger::LogW(3, kTag, L"get_session_enumerator_failed|id=%s, hr=0x%08X", id.c_str(),
                     static_cast<unsigned>(listed));
        devices.erase(id);
        return;
    }
    int count = 0;
    listed = sessions->GetCount(&count);
    if (FAILED(listed)) {
        Logger::LogW(3, kTag, L"get_session_count_failed|id=%s, hr=0x%08X", id.c_str(),
                     static_cast<unsigned>(listed));
        devices.erase(id);
        return;
    }
    for (int i = 0; i < count; ++i) {
        CComPtr<IAudioSessionControl> control;
        if (FAILED(sessions->GetSession(i, &control)) || !control) continue;
        CComPtr<IAudioSessionControl2> control2;
        if (FAILED(control.QueryInterface(IID_IAudioSessionControl2, &control2)) || !control2) continue;
        addSession(info, control2);
    }
}

void AudioDampener::addSession(const std::shared_ptr<DeviceInfo>& device,
                               const CComPtr<IAudioSessionControl2>& session) {
    std::shared_ptr<SessionInfo> info = device->createSessionInfo(session);
    if (!info) return;
    info->events = makeSink<AudioSessionEventsReceiver>(CComPtr<IAudioSessionControl>(session.get()), "events");
    std::weak_ptr<DeviceInfo> weakDevice = device;
    std::weak_ptr<SessionInfo> weakSession = info;
    info->events->setOnSessionDisconnected([this, weakDevice, weakSession](AudioSessionDisconnectReason reason) {
        handleSessionDisconnected(weakDevice, weakSession, reason);
    });
    applyLimit(info);
    if (muting) applyMute(info, true);
}

// ---- volume and mute rules ----------------------------------------------------

void AudioDampener::applyLimit(const std::shared_ptr<SessionInfo>& s) {
    if (ratio >= kNoLimitRatio) {
        restoreSession(s);
        return;
    }
    DWORD pid = 0;
    if (FAILED(s->control->GetProcessId(&pid)) || excludedPids.count(pid) != 0 ||
        (!includedPids.empty() && includedPids.count(pid) == 0)) {
        restoreSession(s);
        return;
    }
    if (!s->volumeRead) {
        float current = 0.0f;
        s->volumeRead = SUCCEEDED(s->volume->GetMasterVolume(&current));
        // A limit is always taken from full volume, whatever was read.
        s->appliedRatio = 1.0f;
        s->savedVolume = 1.0f;
        if (!s->volumeRead) {
            Logger::LogW(3, kTag, L"get_volume_failed|id=%s, name=%s", s->id.c_str(), s->name.c_str());
            return;
        }
    }
    if (s->appliedRatio != ratio) {
        const float target = s->savedVolume * ratio;
        const HRESULT hr = s->volume->SetMasterVolume(target, nullptr);
        if (FAILED(hr)) {
            // Left as it is: the next application tries again.
            Logger::LogW(3, kTag, L"set_volume_failed|id=%s, name=%s, hr=0x%08X", s->id.c_str(), s->name.c_str(),
                         static_cast<unsigned>(hr));
            return;
        }
        s->appliedRatio = ratio;
        Logger::LogW(1, kTag, L"limit_volume|id=%s, name=%s, ovol=%f, tvol=%f", s->id.c_str(), s->name.c_str(),
                     static_cast<double>(s->savedVolume), static_cast<double>(target));
        s->limited = true;
    }
}

void AudioDampener::restoreSession(const std::shared_ptr<SessionInfo>& s) {
    if (!s->limited) return;
    float current = 0.0f;
    if (FAILED(s->volume->GetMasterVolume(&current))) current = 0.0f;
    Logger::LogW(1, kTag, L"limit_volume|id=%s, name=%s, ovol=%f, tvol=%f", s->id.c_str(), s->name.c_str(),
                 static_cast<double>(current), static_cast<double>(s->savedVolume));
    const HRESULT hr = s->volume->SetMasterVolume(s->savedVolume, nullptr);
    if (FAILED(hr)) {
        // Still limited: the next restore tries again.
        Logger::LogW(3, kTag, L"set_volume_failed|id=%s, name=%s, hr=0x%08X", s->id.c_str(), s->name.c_str(),
                     static_cast<unsigned>(hr));
        return;
    }
    s->volumeRead = false;
    s->limited = false;
}

void AudioDampener::applyMute(const std::shared_ptr<SessionInfo>& s, bool mute) {
    DWORD pid = 0;
    if (SUCCEEDED(s->control->GetProcessId(&pid)) && excludedPids.count(pid) != 0) return;
    if (!s->volume) return;
    if (!s->muteRead) {
        BOOL state = FALSE;
        s->muteRead = SUCCEEDED(s->volume->GetMute(&state));
        if (s->muteRead) s->savedMute = state;
    }
    if (s->muteRead) {
        if (FAILED(s->volume->SetMute(mute ? TRUE : FALSE, nullptr)))
            Logger::LogW(3, kTag, L"set_mute_failed|sid=%s", s->id.c_str());
    } else {
        Logger::LogW(3, kTag, L"get_mute_failed|sid=%s", s->id.c_str());
    }
}

void AudioDampener::restoreSessionMute(const std::shared_ptr<SessionInfo>& s) {
    // Whatever the exclusions say now: the dampener changed this session.
    if (!s->muteRead || !s->volume) return;
    if (FAILED(s->volume->SetMute(s->savedMute ? TRUE : FALSE, nullptr))) {
        Logger::LogW(3, kTag, L"set_mute_failed|sid=%s", s->id.c_str());
        return;
    }
    // The next episode reads the state afresh: the user may change it meanwhile.
    s->muteRead = false;
}

// ---- notification handlers ----------------------------------------------------

bool AudioDampener::onCallbackThread() {
    return KivTaskManager::TaskPool::getInstance()->IsInThread(KIV_THREADNAME_VOICE_CALLBACK);
}

void AudioDampener::handleDeviceAdded(const CComPtr<IMMDeviceEnumerator>& enumerator,
                                      const std::wstring& endpointId) {
    if (!onCallbackThread()) {
        addCallback([this, enumerator, endpointId] { handleDeviceAdded(enumerator, endpointId); });
        return;
    }
    ComScope com;
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!watching) return;  // stopped meanwhile: other programs' audio is left alone
    sinkThread.call([this, &enumerator, &endpointId] { addAnnouncedDevice(enumerator, endpointId); });
}

void AudioDampener::addAnnouncedDevice(const CComPtr<IMMDeviceEnumerator>& enumerator,
                                       const std::wstring& endpointId) {
    CComPtr<IMMDeviceCollection> collection;
    if (!enumerator || FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &collection)) ||
        !collection)
        return;
    UINT count = 0;
    if (FAILED(collection->GetCount(&count))) count = 0;
    for (UINT i = 0; i < count; ++i) {
        CComPtr<IMMDevice> endpoint;
        if (FAILED(collection->Item(i, &endpoint)) || !endpoint) continue;
        LPWSTR text = nullptr;
        std::wstring id;
        if (!takeText(endpoint->GetId(&text), &text, &id)) continue;
        Logger::LogW(0, kTag, L"on_device_added|id=%s", id.c_str());
        if (id == endpointId) {
            // Announced again (plugged back in): its old record is dead.
            devices.erase(id);
            addDevice(endpoint);
            break;
        }
    }
}

void AudioDampener::handleDeviceRemoved(const std::wstring& endpointId) {
    if (!onCallbackThread()) {
        addCallback([this, endpointId] { handleDeviceRemoved(endpointId); });
        return;
    }
    ComScope com;
    std::lock_guard<std::mutex> lock(stateMutex);
    sinkThread.call([this, &endpointId] { devices.erase(endpointId); });
}

void AudioDampener::handleSessionCreated(const std::weak_ptr<DeviceInfo>& device,
                                         const std::shared_ptr<IAudioSessionControl>& session) {
    if (!onCallbackThread()) {
        addCallback([this, device, session] { handleSessionCreated(device, session); });
        return;
    }
    // Opened before the record is taken: the task may hold the record's last
    // reference, whose release unregisters the endpoint's session sink.
    ComScope com;
    std::shared_ptr<DeviceInfo> record = device.lock();
    if (!record) {
        Logger::LogW(1, kTag, L"session_created");
        return;
    }
    CComPtr<IAudioSessionControl2> control2;
    if (!session || FAILED(session->QueryInterface(IID_IAudioSessionControl2, reinterpret_cast<void**>(&control2))) ||
        !control2)
        return;
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!watching) return;
    // The endpoint may have been forgotten (stop, removal) since the record
    // was resolved: its sessions are no longer ours to change.
    auto it = devices.find(record->id);
    if (it == devices.end() || it->second != record) {
        Logger::LogW(1, kTag, L"session_created");
        return;
    }
    sinkThread.call([this, &record, &control2] { addSession(record, control2); });
}

void AudioDampener::handleSessionDisconnected(const std::weak_ptr<DeviceInfo>& device,
                                              const std::weak_ptr<SessionInfo>& session,
                                              AudioSessionDisconnectReason reason) {
    if (!onCallbackThread()) {
        addCallback([this, device, session, reason] { handleSessionDisconnected(device, session, reason); });
        return;
    }
    ComScope com;
    std::lock_guard<std::mutex> lock(stateMutex);
    std::shared_ptr<DeviceInfo> record = device.lock();
    std::shared_ptr<SessionInfo> info = session.lock();
    if (!record || !info) {
        Logger::LogW(1, kTag, L"session_disconnected");
        return;
    }
    auto it = record->sessions.find(info->instanceId);
    if (it != record->sessions.end() && it->second == info) record->sessions.erase(it);
}

// ---- task hand-off ------------------------------------------------------------

void AudioDampener::addCallback(std::function<void()> task) {
    const uint64_t taskId = nextTaskId.fetch_add(1);
    std::shared_ptr<Lifeline> life = lifeline;

    KivTaskManager::CallbackStruct_t work;
    work.callback = [life, task] {
        {
            std::lock_guard<std::mutex> lock(life->mutex);
            if (!life->open) return;
            ++life->running;
        }
        // However the task ends, it no longer counts as running (the
        // destructor waits for that), and a failure stays in the module.
        struct Done {
            Lifeline& life;
            ~Done() {
                std::lock_guard<std::mutex> lock(life.mutex);
                --life.running;
                life.idle.notify_all();
            }
        } done{*life};
        try {
            task();
        } catch (const std::exception& e) {
            Logger::LogA(3, "AudioDampener", "callback_task_failed|%s", e.what());
        } catch (...) {
            Logger::LogA(3, "AudioDampener", "callback_task_failed");
        }
    };
    work.text = std::string();

    KivTaskManager::CallbackStruct_t completion;
    completion.callback = [this, taskId, life] {
        {
            std::lock_guard<std::mutex> lock(life->mutex);
            if (!life->open) return;
            ++life->running;
        }
        {
            std::lock_guard<std::mutex> lock(taskMutex);
            auto it = pendingTasks.find(taskId);
            if (it != pendingTasks.end()) {
                pendingTasks.erase(it);
            } else {
                const std::string message = StringHelper::WtoUTF8(L"Callback task was remove NOT by task manager");
                Logger::LogA(3, "[VERIFY]", "%s@%s:%d %s", __PRETTY_FUNCTION__, "dampener\\AudioDampener", 475,
                             message.c_str());
            }
        }
        std::lock_guard<std::mutex> lock(life->mutex);
        --life->running;
        life->idle.notify_all();
    };
    completion.text = std::string();

    // The handle is filed before the completion can look for it.
    std::lock_guard<std::mutex> lock(taskMutex);
    boost::shared_ptr<void> handle = KivTaskManager::TaskPool::getInstance()->Run(
        work, true, KIV_THREADNAME_VOICE_CALLBACK, completion, false);
    pendingTasks[taskId] = handle;
}

void AudioDampener::clearCallbacks() {
    std::unordered_map<uint64_t, boost::shared_ptr<void>> dropped;
    {
        std::lock_guard<std::mutex> lock(taskMutex);
        dropped.swap(pendingTasks);
    }
    // Released here: withdrawing a task frees what it holds.
}

}  // namespace KivVoice
