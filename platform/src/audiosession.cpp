// Core Audio sessions: each endpoint's session manager, the sessions of the
// endpoint and their controls, and what the controls record.
#include <unistd.h>

#include <climits>
#include <map>
#include <vector>

#include "comobj.h"
#include "coreaudio_internal.h"
#include "kivsim/coreaudio.h"

// Models Core Audio sessions as records that the COM objects and the CoreAudio methods both read
// and change. A SessionManager hands out enumerators and controls; a SessionControl writes what
// its caller sets into the shared Session, and CoreAudio::session reads it back by serial. Volume
// changes, disconnections and new sessions travel the other way, as calls posted to registered
// sinks. The state lives in one SessionTable, and functions ending in Locked rely on the caller to
// hold core().m. An epoch number per endpoint marks managers and controls as dead once the
// endpoint has left the active state.
const IID IID_IAudioSessionManager = {0xBFA971F1, 0x4D5E, 0x40BB, {0x93, 0x5E, 0x96, 0x70, 0x39, 0xBF, 0xBE, 0xE4}};
const IID IID_IAudioSessionManager2 = {0x77AA99A0, 0x1BD6, 0x484F, {0x8B, 0xC7, 0x2C, 0x65, 0x4C, 0x9A, 0x9B, 0x6F}};
const IID IID_IAudioSessionControl = {0xF4B1A599, 0x7266, 0x4319, {0xA8, 0xCA, 0xE7, 0x0A, 0xCB, 0x11, 0xE8, 0xCD}};
const IID IID_IAudioSessionControl2 = {0xBFB7FF88, 0x7239, 0x4FC9, {0x8F, 0xA2, 0x07, 0xC9, 0x50, 0xBE, 0x9C, 0x6D}};
const IID IID_IAudioSessionEnumerator = {0xE2F5BB11, 0x0570, 0x40CA, {0xAC, 0xDD, 0x3A, 0xA0, 0x12, 0x77, 0xDE, 0xE8}};
const IID IID_IAudioSessionEvents = {0x24918ACC, 0x64B3, 0x37C1, {0x8C, 0xA9, 0x74, 0xA6, 0x6E, 0x99, 0x57, 0xA8}};
const IID IID_IAudioSessionNotification = {0x641DD20B, 0x4D41, 0x49CC, {0xAB, 0xA3, 0x17, 0x4B, 0x94, 0x07, 0xBB, 0x08}};
const IID IID_ISimpleAudioVolume = {0x87CE5498, 0x68D6, 0x44E5, {0x92, 0x15, 0x6D, 0xA4, 0x7E, 0xF8, 0x83, 0xD8}};

namespace kivsim {
namespace detail {

namespace {

// Shared between the endpoint's list, the bySerial map and the controls, so a session taken off
// its endpoint still answers lookups by serial and stays valid for a control that holds it.
struct Session {
    AudioSessionInfo info;
    std::wstring iconPath;
    GUID groupingParam = GUID_NULL;
    // Keyed by the exact name a method gives to Call, or by the interface-specific name chosen in
    // QueryInterface. A failing HRESULT stops the call; a success code lets it go on.
    std::map<std::string, HRESULT> faults;  // setSessionFault
    SinkList events;                        // IAudioSessionEvents
};

// The sessions of one endpoint, valid while `device` is the registry's
// device of that GUID (a device added anew starts without sessions).
struct EndpointSessions {
    // Weak, so the table does not keep a removed device alive. endpointLocked compares it with the
    // device asked for, to notice that a GUID now belongs to another object.
    std::weak_ptr<Device> device;
    std::vector<std::shared_ptr<Session>> sessions;
    // Counts the times the endpoint left the active state (or went): the
    // managers and controls handed out before are dead.
    uint64_t epoch = 0;
    // The process read the count of the endpoint's session list: until then
    // its new-session notifications are discarded.
    bool countRead = false;
};

// A sink registered for the new sessions of one endpoint.
struct SessionNotificationRecord {
    std::weak_ptr<Device> device;
    std::shared_ptr<SinkRegistration> reg;
    uint64_t epoch = 0;
    bool deaf = false;  // registered outside the multithreaded apartment
};

struct SessionTable {
    std::map<GUID, EndpointSessions> endpoints;
    // Starts at 1, which leaves 0 free for addSession to report an unknown device.
    uint64_t nextInstance = 1;
    std::map<uint64_t, std::shared_ptr<Session>> bySerial;  // also removed sessions
    std::vector<SessionNotificationRecord> notifications;
};

SessionTable& table() {
    // Allocated on first use and not deleted, so the table is still there for calls made during
    // static destruction.
    static auto* t = new SessionTable();
    return *t;
}

// Finds the record by GUID and creates it when there is none. If the GUID now names a different
// Device object, the old sessions, epoch and countRead flag are dropped before the record is
// returned. The reference points into the map, so it must not be kept across forgetSessionsLocked.
EndpointSessions& endpointLocked(const std::shared_ptr<Device>& d) {
    EndpointSessions& e = table().endpoints[d->info.guid];
    if (e.device.lock() != d) {
        e.device = d;
        e.sessions.clear();
        e.epoch = 0;
        e.countRead = false;
    }
    return e;
}

std::vector<std::shared_ptr<Session>>& sessionsOfLocked(const std::shared_ptr<Device>& d) {
    return endpointLocked(d).sessions;
}

uint64_t epochOfLocked(const std::shared_ptr<Device>& d) { return endpointLocked(d).epoch; }

// An object handed out for the endpoint at `epoch` still works.
bool aliveLocked(const std::shared_ptr<Device>& d, uint64_t epoch) {
    // The epoch test matters when the endpoint becomes active again: a control made at epoch 0
    // stays dead after the endpoint has left and returned, because the record then holds epoch 1.
    return d->usable() && epochOfLocked(d) == epoch;
}

// The serial keeps two sessions of one process apart: identifier "X" with serial 5 and process
// 1234 gives "X|5%b1234".
std::wstring processText(const std::wstring& identifier, uint64_t serial, DWORD pid) {
    return identifier + L"|" + std::to_wstring(serial) + L"%b" + std::to_wstring(pid);
}

std::wstring guidText(const GUID& g) {
    // StringFromGUID2 writes 38 characters, braces and hyphens included, plus the terminating
    // null.
    wchar_t buf[39];
    StringFromGUID2(g, buf, 39);
    return buf;
}

std::wstring executablePath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return L"kivsim-process";
    std::wstring path;
    // readlink adds no terminator, so the loop runs to n. Each byte becomes one wide character
    // without decoding; the unsigned char cast keeps bytes above 127 from turning negative first.
    for (ssize_t i = 0; i < n; ++i) path += static_cast<wchar_t>(static_cast<unsigned char>(buf[i]));
    return path;
}

// This process's session of the group on the device, made on first use.
std::shared_ptr<Session> ownSessionLocked(const std::shared_ptr<Device>& d, const GUID& group) {
    std::vector<std::shared_ptr<Session>>& list = sessionsOfLocked(d);
    // The process id is read on each call and is part of the match, so a forked child that
    // inherited the table gets a session of its own instead of its parent's.
    const DWORD pid = static_cast<DWORD>(getpid());
    for (const auto& s : list)
        if (s->info.ownProcess && s->info.processId == pid && s->info.group == group) return s;
    auto s = std::make_shared<Session>();
    s->info.endpoint = d->info.guid;
    s->info.group = group;
    s->info.processId = pid;
    s->info.ownProcess = true;
    s->info.identifier = endpointIdOf(d->info) + L"|" + executablePath() + L"%b" + guidText(group);
    s->info.serial = table().nextInstance++;
    s->info.instanceIdentifier = processText(s->info.identifier, s->info.serial, pid);
    s->info.state = AudioSessionStateInactive;
    list.push_back(s);
    // The second reference keeps the record reachable by serial after the endpoint's list has
    // dropped it.
    table().bySerial[s->info.serial] = s;
    return s;
}

void postVolumeEventLocked(const Session& s, LPCGUID context) {
    const float volume = s.info.volume;
    const BOOL mute = s.info.mute ? TRUE : FALSE;
    const bool hasContext = context != nullptr;
    // The GUID is copied because the caller's pointer need not stay valid until the sink is
    // called. hasContext travels with it so that a null context reaches the sink as null and not
    // as a pointer to GUID_NULL.
    const GUID ctx = context ? *context : GUID_NULL;
    postToAll(s.events, [volume, mute, hasContext, ctx](IUnknown* sink) {
        static_cast<IAudioSessionEvents*>(sink)->OnSimpleVolumeChanged(volume, mute, hasContext ? &ctx : nullptr);
    });
}

class SessionControl final : public IAudioSessionControl2, public ISimpleAudioVolume, public ComObjectBase {
public:
    // Expects core().m to be held.
    SessionControl(std::shared_ptr<Device> device, std::shared_ptr<Session> session)
        : dev_(std::move(device)), s_(std::move(session)), epoch_(epochOfLocked(dev_)) {}

    // Both interface bases derive from IUnknown. These overrides serve both, so a reference taken
    // through one interface can be released through the other.
    ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object) *object = nullptr;
        // Uses CoreAudioCall and not the nested Call, so there is no check for a dead endpoint
        // here: a control whose endpoint has left can still be asked for its interfaces.
        CoreAudioCall call("IAudioSessionControl2::QueryInterface", self(), dev_->info.guid);
        if (call.failed) return call.hr;
        if (!object) return E_POINTER;
        void* p = nullptr;
        const char* name = nullptr;
        if (iid == IID_IUnknown || iid == IID_IAudioSessionControl || iid == IID_IAudioSessionControl2) {
            // A request for IUnknown gets the same pointer whichever interface it came through, as
            // COM identity requires. The casts matter because the two interface bases lie at
            // different addresses in the object.
            p = static_cast<IAudioSessionControl2*>(this);
            name = "IAudioSessionControl2::QueryInterface(IAudioSessionControl2)";
        } else if (iid == IID_ISimpleAudioVolume) {
            p = static_cast<ISimpleAudioVolume*>(this);
            name = "IAudioSessionControl2::QueryInterface(ISimpleAudioVolume)";
        } else {
            return E_NOINTERFACE;
        }
        HRESULT code = S_OK;
        // Session faults are looked up per requested interface, so a test can refuse
        // ISimpleAudioVolume while IAudioSessionControl2 still works. Requests for IUnknown and
        // IAudioSessionControl fall under the IAudioSessionControl2 name.
        auto f = s_->faults.find(name);
        if (f != s_->faults.end()) {
            if (FAILED(f->second)) return f->second;
            code = f->second;
        }
        // The reference is added after the fault checks, so a refused request leaves the count as
        // it was.
        addRef();
        *object = p;
        return code;
    }

    HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* state) override {
        Call c(this, "IAudioSessionControl2::GetState");
        if (c.failed) return c.hr;
        if (!state) return E_POINTER;
        *state = static_cast<AudioSessionState>(s_->info.state);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* name) override {
        // Cleared before the checks, so a caller that ignores a failure finds null and not a stale
        // pointer to free.
        if (name) *name = nullptr;
        Call c(this, "IAudioSessionControl2::GetDisplayName");
        if (c.failed) return c.hr;
        return c.done(copyTaskText(s_->info.displayName, name));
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

    HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* events) override {
        // Tested before the Call is made, so a refused registration returns E_UNEXPECTED whatever
        // fault is set for this method.
        if (refuseRegistrationInsideNotification(SinkKind::SessionEvents,
                                                 "IAudioSessionControl2::RegisterAudioSessionNotification"))
            return E_UNEXPECTED;
        Call c(this, "IAudioSessionControl2::RegisterAudioSessionNotification");
        if (c.failed) return c.hr;
        if (!events) return E_POINTER;
        // Entries are appended without a search for duplicates: registering one sink twice makes
        // two entries and raises eventSinks by 2, and one unregistration lowers it by 1.
        s_->events.push_back(registerSink(events, SinkKind::SessionEvents));
        ++s_->info.eventSinks;
        return c.done(S_OK);
    }

    HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents* events) override {
        if (refuseUnregisterInsideOwnCallback(events, "IAudioSessionControl2::UnregisterAudioSessionNotification") ||
            refuseRegistrationInsideNotification(SinkKind::SessionEvents,
                                                 "IAudioSessionControl2::UnregisterAudioSessionNotification"))
            return E_UNEXPECTED;
        std::shared_ptr<SinkRegistration> reg;
        {
            // Also on an endpoint that is gone: the sink must be able to leave.
            CoreAudioCall call("IAudioSessionControl2::UnregisterAudioSessionNotification", self(),
                               dev_->info.guid);
            if (call.failed) return call.hr;
            if (!events) return E_POINTER;
            // takeSink yields null when the sink is not registered with this session. Returning at
            // that point keeps eventSinks in step with the list.
            reg = takeSink(s_->events, events);
            if (!reg) return E_NOTFOUND;
            --s_->info.eventSinks;
        }
        // Runs after the inner scope has ended the CoreAudioCall. The local reg keeps the
        // registration alive across that gap, since the list no longer holds it.
        retireSink(reg);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR* id) override {
        if (id) *id = nullptr;
        Call c(this, "IAudioSessionControl2::GetSessionIdentifier");
        if (c.failed) return c.hr;
        return c.done(copyTaskText(s_->info.identifier, id));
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
        return c.done(S_OK);
    }

    HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() override {
        Call c(this, "IAudioSessionControl2::IsSystemSoundsSession");
        if (c.failed) return c.hr;
        // S_FALSE is a success code that means no, so callers must compare with S_OK and not use
        // SUCCEEDED.
        return S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE SetDuckingPreference(BOOL optOut) override {
        Call c(this, "IAudioSessionControl2::SetDuckingPreference");
        if (c.failed) return c.hr;
        ++s_->info.duckingPreferenceCalls;
        // BOOL is an integer, so any non-zero value counts as true, not just TRUE.
        s_->info.duckingOptOut = optOut != FALSE;
        return S_OK;
    }

    // ISimpleAudioVolume
    HRESULT STDMETHODCALLTYPE SetMasterVolume(float level, LPCGUID context) override {
        Call c(this, "ISimpleAudioVolume::SetMasterVolume");
        if (c.failed) return c.hr;
        // Written as a negated range test so that NaN is refused too: comparisons with NaN are
        // false, which makes the negation true. A refused level changes nothing, raises no counter
        // and posts no event.
        if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
        s_->info.volume = level;
        ++s_->info.setVolumeCalls;
        // The sinks of this session get the event even when its own process made the change; the
        // context is what lets a sink recognise its own change.
        postVolumeEventLocked(*s_, context);
        return c.done(S_OK);
    }

    HRESULT STDMETHODCALLTYPE GetMasterVolume(float* level) override {
        Call c(this, "ISimpleAudioVolume::GetMasterVolume");
        if (c.failed) return c.hr;
        if (!level) return E_POINTER;
        *level = s_->info.volume;
        return c.done(S_OK);
    }

    HRESULT STDMETHODCALLTYPE SetMute(BOOL mute, LPCGUID context) override {
        Call c(this, "ISimpleAudioVolume::SetMute");
        if (c.failed) return c.hr;
        s_->info.mute = mute != FALSE;
        ++s_->info.setMuteCalls;
        postVolumeEventLocked(*s_, context);
        return c.done(S_OK);
    }

    HRESULT STDMETHODCALLTYPE GetMute(BOOL* mute) override {
        Call c(this, "ISimpleAudioVolume::GetMute");
        if (c.failed) return c.hr;
        if (!mute) return E_POINTER;
        *mute = s_->info.mute ? TRUE : FALSE;
        return c.done(S_OK);
    }

private:
    // One call: the fault checks (rules, then the session's own), then
    // AUDCLNT_E_DEVICE_INVALIDATED once the endpoint is gone or not active.
    struct Call : CoreAudioCall {
        HRESULT code = S_OK;
        Call(SessionControl* c, const char* name) : CoreAudioCall(name, c->self(), c->dev_->info.guid) {
            // A failure found by CoreAudioCall wins over the session's own faults, and those win
            // over the endpoint check. A fault set on a session is therefore reported even when
            // the endpoint is dead.
            if (failed) return;
            auto f = c->s_->faults.find(name);
            if (f != c->s_->faults.end()) {
                if (FAILED(f->second)) {
                    failed = true;
                    hr = f->second;
                    return;
                }
                // Reached with a success code such as S_FALSE: the method does its work, and
                // done() then returns this code in place of S_OK.
                code = f->second;
            }
            if (!aliveLocked(c->dev_, c->epoch_)) {
                failed = true;
                hr = AUDCLNT_E_DEVICE_INVALIDATED;
            }
        }
        // The result of a call that worked.
        HRESULT done(HRESULT normal) const { return code != S_OK ? code : normal; }
    };

    const void* self() const { return static_cast<const IAudioSessionControl2*>(this); }

    // Must stay declared before epoch_. Members are initialised in declaration order, and the
    // constructor computes epoch_ from dev_ after its parameter has been moved away.
    std::shared_ptr<Device> dev_;
    std::shared_ptr<Session> s_;
    uint64_t epoch_;
};

class SessionEnumerator final : public IAudioSessionEnumerator, public ComObjectBase {
public:
    // The list arrives by value, so the enumerator keeps a snapshot: sessions added or removed
    // later change neither its count nor its indexes.
    SessionEnumerator(std::shared_ptr<Device> device, std::vector<std::shared_ptr<Session>> sessions)
        : dev_(std::move(device)), sessions_(std::move(sessions)) {}

    KIVSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE GetCount(int* count) override {
        CoreAudioCall call("IAudioSessionEnumerator::GetCount", self(), dev_->info.guid);
        if (call.failed) return call.hr;
        if (!count) return E_POINTER;
        *count = static_cast<int>(sessions_.size());
        // Reading the count has a side effect on the endpoint's record: from now on addSession may
        // notify sinks registered for it. Merely obtaining an enumerator does not do this.
        endpointLocked(dev_).countRead = true;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) override {
        if (session) *session = nullptr;
        CoreAudioCall call("IAudioSessionEnumerator::GetSession", self(), dev_->info.guid);
        if (call.failed) return call.hr;
        if (!session) return E_POINTER;
        // Valid indexes run from 0 to count - 1. With three sessions, 2 is the last one and 3
        // returns E_INVALIDARG.
        if (index < 0 || static_cast<size_t>(index) >= sessions_.size()) return E_INVALIDARG;
        *session = new SessionControl(dev_, sessions_[static_cast<size_t>(index)]);
        return S_OK;
    }

private:
    const void* self() const { return static_cast<const IAudioSessionEnumerator*>(this); }
    void* findInterface(REFIID iid) {
        if (iid == IID_IUnknown || iid == IID_IAudioSessionEnumerator)
            return static_cast<IAudioSessionEnumerator*>(this);
        return nullptr;
    }

    std::shared_ptr<Device> dev_;
    std::vector<std::shared_ptr<Session>> sessions_;
};

class SessionManager final : public IAudioSessionManager2, public ComObjectBase {
public:
    // Expects core().m to be held.
    explicit SessionManager(std::shared_ptr<Device> device) : dev_(std::move(device)), epoch_(epochOfLocked(dev_)) {}

    KIVSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID sessionGuid, DWORD,
                                                     IAudioSessionControl** control) override {
        if (control) *control = nullptr;
        CoreAudioCall call("IAudioSessionManager2::GetAudioSessionControl", self(), dev_->info.guid);
        if (call.failed) return call.hr;
        if (!control) return E_POINTER;
        if (!aliveLocked(dev_, epoch_)) return AUDCLNT_E_DEVICE_INVALIDATED;
        // A null GUID selects the GUID_NULL group. Asking twice for one group yields two controls
        // over the same Session, so a volume set through one is read through the other.
        std::shared_ptr<Session> s = ownSessionLocked(dev_, sessionGuid ? *sessionGuid : GUID_NULL);
        *control = new SessionControl(dev_, std::move(s));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID, DWORD, ISimpleAudioVolume** volume) override {
        if (volume) *volume = nullptr;
        // Volume access goes through a session control instead, by querying it for
        // ISimpleAudioVolume.
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** sessions) override {
        if (sessions) *sessions = nullptr;
        CoreAudioCall call("IAudioSessionManager2::GetSessionEnumerator", self(), dev_->info.guid);
        if (call.failed) return call.hr;
        if (!sessions) return E_POINTER;
        if (!aliveLocked(dev_, epoch_)) return AUDCLNT_E_DEVICE_INVALIDATED;
        *sessions = new SessionEnumerator(dev_, sessionsOfLocked(dev_));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* notification) override {
        if (refuseRegistrationInsideNotification(SinkKind::SessionNotification,
                                                 "IAudioSessionManager2::RegisterSessionNotification"))
            return E_UNEXPECTED;
        // Fetched before the CoreAudioCall, because detail::self() locks core().m itself on a
        // thread's first use. The detail:: prefix is needed since the member self() hides the free
        // function.
        ThreadRec* me = detail::self();
        CoreAudioCall call("IAudioSessionManager2::RegisterSessionNotification", self(), dev_->info.guid);
        if (call.failed) return call.hr;
        if (!notification) return E_POINTER;
        if (!aliveLocked(dev_, epoch_)) return AUDCLNT_E_DEVICE_INVALIDATED;
        // A deaf registration is still recorded and returns S_OK, so it can be unregistered
        // normally; addSession skips it when it notifies.
        const bool deaf = sessionSinkOutsideMtaLocked(me, "IAudioSessionManager2::RegisterSessionNotification");
        table().notifications.push_back(
            SessionNotificationRecord{dev_, registerSink(notification, SinkKind::SessionNotification), epoch_, deaf});
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* notification) override {
        if (refuseUnregisterInsideOwnCallback(notification, "IAudioSessionManager2::UnregisterSessionNotification") ||
            refuseRegistrationInsideNotification(SinkKind::SessionNotification,
                                                 "IAudioSessionManager2::UnregisterSessionNotification"))
            return E_UNEXPECTED;
        std::shared_ptr<SinkRegistration> reg;
        {
            CoreAudioCall call("IAudioSessionManager2::UnregisterSessionNotification", self(), dev_->info.guid);
            if (call.failed) return call.hr;
            if (!notification) return E_POINTER;
            // The list spans all endpoints, so the sink pointer alone is not enough: one sink may
            // be registered with several devices, and the entry for this manager's device must go.
            // There is no endpoint check, so a sink can also leave after the endpoint has died.
            auto& list = table().notifications;
            for (auto it = list.begin(); it != list.end(); ++it)
                if (it->reg->sink == notification && it->device.lock() == dev_) {
                    reg = it->reg;
                    // erase invalidates the iterator, so the registration is copied out first and
                    // the loop ends here. At most one entry goes per call.
                    list.erase(it);
                    break;
                }
            if (!reg) return E_NOTFOUND;
        }
        retireSink(reg);
        return S_OK;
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
    uint64_t epoch_;
};

}  // namespace

HRESULT createSessionManagerLocked(std::shared_ptr<Device> device, REFIID iid, void** object) {
    auto* m = new SessionManager(std::move(device));
    HRESULT hr = m->queryNoFault(iid, object);
    // Drops the reference from creation. After a successful query the caller's reference keeps the
    // manager alive; after a failed one this destroys it.
    m->Release();
    return hr;
}

// nextInstance is left alone, so serials handed out earlier are not used again for new sessions.
// Controls still alive keep their Session through their own pointer.
void forgetSessionsLocked() {
    table().endpoints.clear();
    table().bySerial.clear();
}

void endpointLeftLocked(Device& d) {
    // Uses find and not endpointLocked, which would create a record. Without one there is nothing
    // to invalidate, because building a manager or control creates the record when it reads the
    // epoch.
    auto it = table().endpoints.find(d.info.guid);
    if (it == table().endpoints.end() || it->second.device.lock().get() != &d) return;
    EndpointSessions& e = it->second;
    // Raising the epoch is what kills the managers and controls handed out so far, as they compare
    // their stored value with this one.
    ++e.epoch;
    for (const std::shared_ptr<Session>& s : e.sessions) {
        // Marked so that a later removeSession with this serial returns false and posts no second
        // disconnection.
        s->info.removed = true;
        postToAll(s->events, [](IUnknown* sink) {
            static_cast<IAudioSessionEvents*>(sink)->OnSessionDisconnected(DisconnectReasonDeviceRemoval);
        });
    }
    // Empties the endpoint's list but not bySerial, so CoreAudio::session still reports these
    // sessions, with removed set.
    e.sessions.clear();
}

}  // namespace detail

using namespace detail;

uint64_t CoreAudio::addSession(const GUID& device, const SessionSpec& spec) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceLocked(device);
    if (!d) return 0;
    SessionTable& t = table();
    auto s = std::make_shared<Session>();
    s->info.serial = t.nextInstance++;
    s->info.endpoint = d->info.guid;
    s->info.processId = spec.processId;
    s->info.ownProcess = false;
    // Without a given path one is made from the process id: 42 ends in "process42.exe".
    const std::wstring executable = !spec.executable.empty()
                                        ? spec.executable
                                        : L"\\Device\\HarddiskVolume1\\process" + std::to_wstring(spec.processId) + L".exe";
    s->info.identifier = !spec.identifier.empty()
                             ? spec.identifier
                             : endpointIdOf(d->info) + L"|" + executable + L"%b{00000000-0000-0000-0000-000000000000}";
    s->info.instanceIdentifier = processText(s->info.identifier, s->info.serial, spec.processId);
    s->info.displayName = spec.displayName;
    s->info.state = spec.state;
    s->info.volume = spec.volume;
    s->info.mute = spec.mute;
    // Listed before the sinks are notified, so the new session is already there for a sink that
    // enumerates in response.
    sessionsOfLocked(d).push_back(s);
    t.bySerial[s->info.serial] = s;
    for (const auto& n : t.notifications) {
        // Skips registrations for other devices, those made before the endpoint last left the
        // active state, those marked deaf, and the whole endpoint until its session count has been
        // read.
        if (n.device.lock() != d || n.epoch != epochOfLocked(d) || n.deaf || !endpointLocked(d).countRead) continue;
        // Each sink gets a control of its own, released after the call.
        std::shared_ptr<IAudioSessionControl2> control(new SessionControl(d, s),
                                                       [](IAudioSessionControl2* c) { c->Release(); });
        // The pointer is copied out so that the lambda does not refer to n, an element of a vector
        // that can change.
        IUnknown* sink = n.reg->sink;
        postNotification(n.reg, [sink, control] {
            static_cast<IAudioSessionNotification*>(sink)->OnSessionCreated(control.get());
        });
    }
    return s->info.serial;
}

namespace {

std::shared_ptr<Session> sessionLocked(uint64_t serial) {
    auto it = table().bySerial.find(serial);
    return it == table().bySerial.end() ? nullptr : it->second;
}

}  // namespace

bool CoreAudio::removeSession(uint64_t serial, int reason) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Session> s = sessionLocked(serial);
    // Unknown serials and sessions already removed both return false, so a session gets one
    // disconnection event at most.
    if (!s || s->info.removed) return false;
    s->info.removed = true;
    // Searches by GUID without creating a record. If the record is gone, the session is still
    // marked and its sinks are still told.
    auto e = table().endpoints.find(s->info.endpoint);
    if (e != table().endpoints.end()) {
        auto& list = e->second.sessions;
        for (auto it = list.begin(); it != list.end(); ++it)
            if (*it == s) {
                list.erase(it);
                break;
            }
    }
    const auto why = static_cast<AudioSessionDisconnectReason>(reason);
    postToAll(s->events, [why](IUnknown* sink) { static_cast<IAudioSessionEvents*>(sink)->OnSessionDisconnected(why); });
    return true;
}

bool CoreAudio::setSessionVolume(uint64_t serial, float volume, bool mute) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Session> s = sessionLocked(serial);
    if (!s) return false;
    s->info.volume = volume;
    s->info.mute = mute;
    // A null context marks a change that did not come through a control. The setVolumeCalls and
    // setMuteCalls counters stay put, so they count just the calls made on controls.
    postVolumeEventLocked(*s, nullptr);
    return true;
}

AudioSessionInfo CoreAudio::session(uint64_t serial) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Session> s = sessionLocked(serial);
    // Returns a copy taken under the lock. An unknown serial gives a default-constructed record,
    // not an error.
    return s ? s->info : AudioSessionInfo();
}

bool CoreAudio::setSessionFault(uint64_t serial, const std::string& call, HRESULT result) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Session> s = sessionLocked(serial);
    if (!s) return false;
    // The name must match exactly, for example "ISimpleAudioVolume::SetMute". A second result for
    // the same name replaces the first, and the fault stays until clearSessionFaults.
    s->faults[call] = result;
    return true;
}

bool CoreAudio::clearSessionFaults(uint64_t serial) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Session> s = sessionLocked(serial);
    if (!s) return false;
    s->faults.clear();
    return true;
}

std::vector<AudioSessionInfo> CoreAudio::sessions(const GUID& device) {
    std::lock_guard<std::mutex> l(core().m);
    std::vector<AudioSessionInfo> out;
    std::shared_ptr<Device> d = findDeviceLocked(device);
    // An unknown device gives the same empty result as a device without sessions.
    if (!d) return out;
    for (const auto& s : sessionsOfLocked(d)) out.push_back(s->info);
    return out;
}

}  // namespace kivsim
