// Core Audio sessions: each endpoint's session manager, the sessions of the
// endpoint and their controls, and what the controls record.
#include <unistd.h>

#include <climits>
#include <map>
#include <vector>

#include "comobj.h"
#include "coreaudio_internal.h"
#include "kivsim/coreaudio.h"

const IID IID_IAudioSessionManager = {0xBFA971F1, 0x4D5E, 0x40BB, {0x93, 0x5E, 0x96, 0x70, 0x39, 0xBF, 0xBE, 0xE4}};
const IID IID_IAudioSessionManager2 = {0x77AA99A0, 0x1BD6, 0x484F, {0x8B, 0xC7, 0x2C, 0x65, 0x4C, 0x9A, 0x9B, 0x6F}};
const IID IID_IAudioSessionControl = {0xF4B1A599, 0x7266, 0x4319, {0xA8, 0xCA, 0xE7, 0x0A, 0xCB, 0x11, 0xE8, 0xCD}};
const IID IID_IAudioSessionControl2 = {0xBFB7FF88, 0x7239, 0x4FC9, {0x8F, 0xA2, 0x07, 0xC9, 0x50, 0xBE, 0x9C, 0x6D}};

namespace kivsim {
namespace detail {

namespace {

struct Session {
    AudioSessionInfo info;
    std::wstring iconPath;
    GUID groupingParam = GUID_NULL;
};

// The sessions of one endpoint, valid while `device` is the registry's
// device of that GUID (a device added anew starts without sessions).
struct EndpointSessions {
    std::weak_ptr<Device> device;
    std::vector<std::shared_ptr<Session>> sessions;
};

struct SessionTable {
    std::map<GUID, EndpointSessions> endpoints;
    uint64_t nextInstance = 1;
};

SessionTable& table() {
    static auto* t = new SessionTable();
    return *t;
}

std::vector<std::shared_ptr<Session>>& sessionsOfLocked(const std::shared_ptr<Device>& d) {
    EndpointSessions& e = table().endpoints[d->info.guid];
    if (e.device.lock() != d) {
        e.device = d;
        e.sessions.clear();
    }
    return e.sessions;
}

std::wstring guidText(const GUID& g) {
    wchar_t buf[39];
    StringFromGUID2(g, buf, 39);
    return buf;
}

std::wstring executablePath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return L"kivsim-process";
    std::wstring path;
    for (ssize_t i = 0; i < n; ++i) path += static_cast<wchar_t>(static_cast<unsigned char>(buf[i]));
    return path;
}

// This process's session of the group on the device, made on first use.
std::shared_ptr<Session> ownSessionLocked(const std::shared_ptr<Device>& d, const GUID& group) {
    std::vector<std::shared_ptr<Session>>& list = sessionsOfLocked(d);
    const DWORD pid = static_cast<DWORD>(getpid());
    for (const auto& s : list)
        if (s->info.ownProcess && s->info.processId == pid && s->info.group == group) return s;
    auto s = std::make_shared<Session>();
    s->info.endpoint = d->info.guid;
    s->info.group = group;
    s->info.processId = pid;
    s->info.ownProcess = true;
    s->info.identifier = endpointIdOf(d->info) + L"|" + executablePath() + L"%b" + guidText(group);
    s->info.instanceIdentifier = s->info.identifier + L"|" + std::to_wstring(table().nextInstance++);
    s->info.state = AudioSessionStateInactive;
    list.push_back(s);
    return s;
}

class SessionControl final : public IAudioSessionControl2, public ComObjectBase {
public:
    SessionControl(std::shared_ptr<Device> device, std::shared_ptr<Session> session)
        : dev_(std::move(device)), s_(std::move(session)) {}

    ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object) *object = nullptr;
        CoreAudioCall call("IAudioSessionControl2::QueryInterface", self(), dev_->info.guid);
        if (call.failed) return call.hr;
        if (!object) return E_POINTER;
        if (iid != IID_IUnknown && iid != IID_IAudioSessionControl && iid != IID_IAudioSessionControl2)
            return E_NOINTERFACE;
        addRef();
        *object = static_cast<IAudioSessionControl2*>(this);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* state) override {
        Call c(this, "IAudioSessionControl2::GetState");
        if (c.failed) return c.hr;
        if (!state) return E_POINTER;
        *state = static_cast<AudioSessionState>(s_->info.state);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* name) override {
        if (name) *name = nullptr;
        Call c(this, "IAudioSessionControl2::GetDisplayName");
        if (c.failed) return c.hr;
        return copyTaskText(s_->info.displayName, name);
    }

    HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR name, LPCGUID) override {
        Call c(this, "IAudioSessionControl2::SetDisplayName");
        if (c.failed) return c.hr;
        if (!name) return E_POINTER;
        s_->info.displayName = name;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR* path) override {
        if (path) *path = nullptr;
        Call c(this, "IAudioSessionControl2::GetIconPath");
        if (c.failed) return c.hr;
        return copyTaskText(s_->iconPath, path);
    }

    HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR path, LPCGUID) override {
        Call c(this, "IAudioSessionControl2::SetIconPath");
        if (c.failed) return c.hr;
        if (!path) return E_POINTER;
        s_->iconPath = path;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID* group) override {
        Call c(this, "IAudioSessionControl2::GetGroupingParam");
        if (c.failed) return c.hr;
        if (!group) return E_POINTER;
        *group = s_->groupingParam;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID group, LPCGUID) override {
        Call c(this, "IAudioSessionControl2::SetGroupingParam");
        if (c.failed) return c.hr;
        if (!group) return E_POINTER;
        s_->groupingParam = *group;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR* id) override {
        if (id) *id = nullptr;
        Call c(this, "IAudioSessionControl2::GetSessionIdentifier");
        if (c.failed) return c.hr;
        return copyTaskText(s_->info.identifier, id);
    }

    HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR* id) override {
        if (id) *id = nullptr;
        Call c(this, "IAudioSessionControl2::GetSessionInstanceIdentifier");
        if (c.failed) return c.hr;
        return copyTaskText(s_->info.instanceIdentifier, id);
    }

    HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* processId) override {
        Call c(this, "IAudioSessionControl2::GetProcessId");
        if (c.failed) return c.hr;
        if (!processId) return E_POINTER;
        *processId = s_->info.processId;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() override {
        Call c(this, "IAudioSessionControl2::IsSystemSoundsSession");
        if (c.failed) return c.hr;
        return S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE SetDuckingPreference(BOOL optOut) override {
        Call c(this, "IAudioSessionControl2::SetDuckingPreference");
        if (c.failed) return c.hr;
        ++s_->info.duckingPreferenceCalls;
        s_->info.duckingOptOut = optOut != FALSE;
        return S_OK;
    }

private:
    // One call: the fault check, then AUDCLNT_E_DEVICE_INVALIDATED once the
    // endpoint is gone or not active.
    struct Call : CoreAudioCall {
        Call(SessionControl* c, const char* name) : CoreAudioCall(name, c->self(), c->dev_->info.guid) {
            if (!failed && !c->dev_->usable()) {
                failed = true;
                hr = AUDCLNT_E_DEVICE_INVALIDATED;
            }
        }
    };

    const void* self() const { return static_cast<const IAudioSessionControl2*>(this); }

    std::shared_ptr<Device> dev_;
    std::shared_ptr<Session> s_;
};

class SessionManager final : public IAudioSessionManager2, public ComObjectBase {
public:
    explicit SessionManager(std::shared_ptr<Device> device) : dev_(std::move(device)) {}

    KIVSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID sessionGuid, DWORD,
                                                     IAudioSessionControl** control) override {
        if (control) *control = nullptr;
        CoreAudioCall call("IAudioSessionManager2::GetAudioSessionControl", self(), dev_->info.guid);
        if (call.failed) return call.hr;
        if (!control) return E_POINTER;
        if (!dev_->usable()) return AUDCLNT_E_DEVICE_INVALIDATED;
        std::shared_ptr<Session> s = ownSessionLocked(dev_, sessionGuid ? *sessionGuid : GUID_NULL);
        *control = new SessionControl(dev_, std::move(s));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID, DWORD, ISimpleAudioVolume** volume) override {
        if (volume) *volume = nullptr;
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** sessions) override {
        if (sessions) *sessions = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RegisterDuckNotification(LPCWSTR, IAudioVolumeDuckNotification*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterDuckNotification(IAudioVolumeDuckNotification*) override {
        return E_NOTIMPL;
    }

private:
    const void* self() const { return static_cast<const IAudioSessionManager2*>(this); }
    void* findInterface(REFIID iid) {
        if (iid == IID_IUnknown || iid == IID_IAudioSessionManager || iid == IID_IAudioSessionManager2)
            return static_cast<IAudioSessionManager2*>(this);
        return nullptr;
    }

    std::shared_ptr<Device> dev_;
};

}  // namespace

HRESULT createSessionManagerLocked(std::shared_ptr<Device> device, REFIID iid, void** object) {
    auto* m = new SessionManager(std::move(device));
    HRESULT hr = m->QueryInterface(iid, object);
    m->Release();
    return hr;
}

void forgetSessionsLocked() { table().endpoints.clear(); }

}  // namespace detail

using namespace detail;

std::vector<AudioSessionInfo> CoreAudio::sessions(const GUID& device) {
    std::lock_guard<std::mutex> l(core().m);
    std::vector<AudioSessionInfo> out;
    std::shared_ptr<Device> d = findDeviceLocked(device);
    if (!d) return out;
    for (const auto& s : sessionsOfLocked(d)) out.push_back(s->info);
    return out;
}

}  // namespace kivsim
