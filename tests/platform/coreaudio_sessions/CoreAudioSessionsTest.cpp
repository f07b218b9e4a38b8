// Core Audio sessions of other processes and the notifications of the
// stand-in: enumeration, volume and mute, per-session failures, sinks heard
// on the system thread, and unregistering while a notification runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivsim/com.h"
#include "common/SimSessions.h"
#include "kivsim/coreaudio.h"
#include "kivsim/devices.h"
#include "kivsim/faults.h"
#include "kivwin/audiopolicy.h"
#include "kivwin/mmdevice.h"

using kivsim::CoreAudio;
using kivsim::Devices;
using kivsim::Flow;

namespace {

// What a sink heard, with the thread it heard it on.
struct Journal {
    // Guards both vectors, as notifications write from system threads while the test reads. Tests
    // read the thread list without it, so they must drain first.
    std::mutex m;
    std::vector<std::wstring> events;
    std::vector<std::thread::id> threads;
    // Both vectors grow under one lock. Entry i of one belongs to entry i of the other until the
    // first take.
    void add(const std::wstring& e) {
        std::lock_guard<std::mutex> l(m);
        events.push_back(e);
        threads.push_back(std::this_thread::get_id());
    }
    // Hands over the events so far and leaves the list empty, so the next take shows only what
    // came later. The thread list is kept, so thread checks cover the whole test.
    std::vector<std::wstring> take() {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::wstring> out;
        out.swap(events);
        return out;
    }
};

// A stack sink in the style of the module's: its count never frees it.
class Sinks : public IMMNotificationClient, public IAudioSessionNotification, public IAudioSessionEvents {
public:
    // Keeps a reference, so the journal has to outlive the sink; tests declare it first.
    explicit Sinks(Journal& j) : j_(j) {}
    // Refuses every interface, its own three included, and still sets the result to null as COM
    // asks. Whoever registers the sink has to use the pointer it was given.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** o) override {
        *o = nullptr;
        return E_NOINTERFACE;
    }
    // One count serves all three interfaces. It starts at 0, not 1, so a test that finds 0 at its
    // end knows that the registrations gave back all they took.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
        // The state is written as a decimal number, so unplugged reads as 8.
        j_.add(L"state " + std::wstring(id) + L" " + std::to_wstring(state));
        return S_OK;
    }
    // The event is written down before the gate runs. A gate that blocks therefore holds up the
    // notification but not its entry in the journal.
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override {
        j_.add(L"added " + std::wstring(id));
        if (gate) gate();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override {
        j_.add(L"removed " + std::wstring(id));
        return S_OK;
    }
    // Default changes and property changes succeed without an entry, so they can't disturb the
    // exact lists the tests compare.
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

    // The display name tells sessions apart in the journal; a missing one is shown as a question
    // mark. The name is freed here. The control is passed on to the hook before the notification
    // returns.
    HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* s) override {
        LPWSTR name = nullptr;
        s->GetDisplayName(&name);
        j_.add(L"created " + std::wstring(name ? name : L"?"));
        CoTaskMemFree(name);
        if (onCreated) onCreated(s);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float v, BOOL mute, LPCGUID) override {
        // to_wstring writes six decimals, so a level of 0.25 reads as 0.250000.
        j_.add(L"volume " + std::to_wstring(v) + (mute ? L" muted" : L" audible"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD, float*, DWORD, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason r) override {
        // Writes the reason as its enum number; device removal is 0.
        j_.add(L"disconnected " + std::to_wstring(static_cast<int>(r)));
        return S_OK;
    }

    // Atomic because references may be taken and released on different threads.
    std::atomic<long> refs{0};
    // Optional hook inside OnDeviceAdded. Setting it is not synchronised with a call, so a test
    // changes it only while no notification can be running.
    std::function<void()> gate;
    // The same for a created session; it gets the control of that session.
    std::function<void(IAudioSessionControl*)> onCreated;

private:
    Journal& j_;
};

// Fixture for tests that add sessions of made-up processes and listen to the endpoint. Each test
// starts from reset devices and no fault rules. It must take its sinks off again, because TearDown
// expects none registered and no COM object alive.
class CoreAudioSessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Devices::reset();
        CoreAudio::reset();
        kivsim::Faults::clear();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&enumerator_)),
                  S_OK);
        // Read after the reset, since the default render device is made by it.
        spk_ = Devices::defaultDevice(Flow::Render);
    }
    void TearDown() override {
        // The enumerator has to go before COM is uninitialised and before the live objects are
        // counted; the member's own destructor would run too late for both.
        enumerator_.Release();
        CoUninitialize();
        kivsim::Faults::clear();
        CoreAudio::reset();
        Devices::reset();
        // Sinks live on the stack of the test body, which has already ended. One still registered
        // here would be a dangling pointer.
        EXPECT_EQ(CoreAudio::registeredSinks(), 0u);
        EXPECT_EQ(kivsim::Com::liveObjects(), 0);
        EXPECT_EQ(kivsim::Com::liveTaskMemBlocks(), 0);
    }

    // Goes through the endpoint id and not the default endpoint, so it works for whichever device
    // a test names. Each call activates a manager of its own; the pointer is empty if that failed.
    CComPtr<IAudioSessionManager2> manager(const GUID& device) {
        CComPtr<IMMDevice> d;
        EXPECT_EQ(enumerator_->GetDevice(CoreAudio::endpointId(device).c_str(), &d), S_OK);
        CComPtr<IAudioSessionManager2> m;
        if (d) {
            EXPECT_EQ(d->Activate(IID_IAudioSessionManager2, CLSCTX_INPROC_SERVER, nullptr,
                                  reinterpret_cast<void**>(&m)),
                      S_OK);
        }
        return m;
    }

    // The controls of the endpoint's sessions, in enumeration order.
    std::vector<CComPtr<IAudioSessionControl2>> controls(const GUID& device) {
        std::vector<CComPtr<IAudioSessionControl2>> out;
        CComPtr<IAudioSessionEnumerator> e;
        // The temporary manager is released at the end of this statement, so the enumerator has to
        // work without it. The pointer is used unchecked: the device must be one that can be
        // activated.
        EXPECT_EQ(manager(device)->GetSessionEnumerator(&e), S_OK);
        // If the count can't be read, -1 keeps the loop from running. Reading the count also has
        // an effect: from then on new sessions of this endpoint are announced, and some tests call
        // this helper just for that.
        int n = -1;
        EXPECT_EQ(e->GetCount(&n), S_OK);
        for (int i = 0; i < n; ++i) {
            CComPtr<IAudioSessionControl> c;
            EXPECT_EQ(e->GetSession(i, &c), S_OK);
            CComPtr<IAudioSessionControl2> c2;
            EXPECT_EQ(c.QueryInterface(IID_IAudioSessionControl2, &c2), S_OK);
            out.push_back(c2);
        }
        CComPtr<IAudioSessionControl> past;
        // The count is the first index past the end, also for an empty list, where it is 0.
        EXPECT_EQ(e->GetSession(n, &past), E_INVALIDARG);
        return out;
    }

    // A text handed out by a call, freed once copied.
    template <class Call>
    static std::wstring textOf(Call call) {
        LPWSTR t = nullptr;
        EXPECT_EQ(call(&t), S_OK);
        std::wstring s = t ? t : L"";
        CoTaskMemFree(t);
        return s;
    }

    // Returns the id by which CoreAudio knows the session, or 0 if the device doesn't exist.
    static uint64_t addApp(const GUID& device, DWORD pid, const std::wstring& name, float volume = 1.0f,
                           bool mute = false, const std::wstring& identifier = std::wstring()) {
        return kivtest::addAppSession(device, pid, name, volume, mute, identifier);
    }

    CComPtr<IMMDeviceEnumerator> enumerator_;
    GUID spk_ = GUID_NULL;
};

// Three sessions of two programs are read back through the COM interfaces and compared with what
// was put in, in adding order.
TEST_F(CoreAudioSessionsTest, EnumerationShowsEveryProcessWithIdentityVolumeAndMute) {
    const uint64_t a = addApp(spk_, 100, L"Player", 0.5f, false);
    const uint64_t b1 = addApp(spk_, 200, L"Game", 1.0f, true, L"game-id");
    const uint64_t b2 = addApp(spk_, 201, L"Game", 1.0f, false, L"game-id");
    ASSERT_TRUE(a && b1 && b2);
    // No device has the null GUID, so nothing is added and the list below has three entries, not
    // four.
    EXPECT_EQ(addApp(GUID_NULL, 1, L"x"), 0u);

    std::vector<CComPtr<IAudioSessionControl2>> c = controls(spk_);
    ASSERT_EQ(c.size(), 3u);
    const struct {
        DWORD pid;
        const wchar_t* name;
        float volume;
        BOOL mute;
    } expected[] = {{100, L"Player", 0.5f, FALSE}, {200, L"Game", 1.0f, TRUE}, {201, L"Game", 1.0f, FALSE}};
    std::vector<std::wstring> ids;
    std::vector<std::wstring> instances;
    for (size_t i = 0; i < c.size(); ++i) {
        DWORD pid = 0;
        EXPECT_EQ(c[i]->GetProcessId(&pid), S_OK);
        EXPECT_EQ(pid, expected[i].pid);
        // A raw pointer for the lambdas to copy; the smart pointer in the vector keeps the control
        // alive meanwhile.
        IAudioSessionControl2* s = c[i];
        EXPECT_EQ(textOf([s](LPWSTR* t) { return s->GetDisplayName(t); }), expected[i].name);
        ids.push_back(textOf([s](LPWSTR* t) { return s->GetSessionIdentifier(t); }));
        instances.push_back(textOf([s](LPWSTR* t) { return s->GetSessionInstanceIdentifier(t); }));
        CComPtr<ISimpleAudioVolume> v;
        ASSERT_EQ(c[i].QueryInterface(IID_ISimpleAudioVolume, &v), S_OK);
        // Neither -1 nor 7 is a value these calls could give, so a success that writes nothing is
        // caught.
        float level = -1;
        BOOL mute = 7;
        EXPECT_EQ(v->GetMasterVolume(&level), S_OK);
        EXPECT_EQ(v->GetMute(&mute), S_OK);
        EXPECT_FLOAT_EQ(level, expected[i].volume);
        EXPECT_EQ(mute, expected[i].mute);
    }
    // Instances of one executable share the identifier, not the instance.
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(ids[1], L"game-id");
    EXPECT_EQ(ids[2], L"game-id");
    EXPECT_NE(instances[1], instances[2]);
    // Player was added without an identifier and got one that begins with the id of its endpoint.
    EXPECT_EQ(ids[0].rfind(CoreAudio::endpointId(spk_), 0), 0u);

    // Another endpoint has its own sessions; a removed session leaves.
    EXPECT_TRUE(controls(Devices::defaultDevice(Flow::Capture)).empty());
    EXPECT_TRUE(CoreAudio::removeSession(b1));
    // The second removal finds the session already gone and says so.
    EXPECT_FALSE(CoreAudio::removeSession(b1));
    EXPECT_EQ(controls(spk_).size(), 2u);
    // A removed session leaves the lists but can still be looked up by its id, which lets tests
    // see how it ended.
    EXPECT_TRUE(CoreAudio::session(b1).removed);
    EXPECT_EQ(CoreAudio::sessions(spk_).size(), 2u);
}

// Listens through one control and changes the volume through another, so the events must belong to
// the session and not to the control.
TEST_F(CoreAudioSessionsTest, VolumeAndMuteAreRecordedCheckedAndHeardBySessionEvents) {
    const uint64_t a = addApp(spk_, 100, L"Player", 0.5f);
    std::vector<CComPtr<IAudioSessionControl2>> first = controls(spk_);
    std::vector<CComPtr<IAudioSessionControl2>> second = controls(spk_);
    Journal j;
    Sinks sink(j);
    ASSERT_EQ(first[0]->RegisterAudioSessionNotification(&sink), S_OK);
    EXPECT_EQ(CoreAudio::session(a).eventSinks, 1u);

    CComPtr<ISimpleAudioVolume> v;
    ASSERT_EQ(second[0].QueryInterface(IID_ISimpleAudioVolume, &v), S_OK);  // another control of it
    // The range is 0 to 1 with both ends allowed; 1.5 and -0.1 are refused.
    const struct {
        float level;
        HRESULT hr;
    } levels[] = {{0.25f, S_OK}, {1.5f, E_INVALIDARG}, {-0.1f, E_INVALIDARG}, {0.0f, S_OK}, {1.0f, S_OK}};
    for (const auto& l : levels) EXPECT_EQ(v->SetMasterVolume(l.level, nullptr), l.hr) << l.level;
    EXPECT_EQ(v->SetMute(TRUE, nullptr), S_OK);
    ASSERT_TRUE(CoreAudio::setSessionVolume(a, 0.75f, false));  // the user
    ASSERT_TRUE(CoreAudio::drainNotifications());
    // Five events for seven changes: the two refused levels send none. An event carries the whole
    // state, so the muting repeats the level of 1.0 and the last one shows both new values.
    EXPECT_EQ(j.take(), (std::vector<std::wstring>{L"volume 0.250000 audible", L"volume 0.000000 audible",
                                                   L"volume 1.000000 audible", L"volume 1.000000 muted",
                                                   L"volume 0.750000 audible"}));
    // After the drain no notification is writing, so the list can be read without the lock.
    for (std::thread::id t : j.threads) EXPECT_NE(t, std::this_thread::get_id());
    const kivsim::AudioSessionInfo info = CoreAudio::session(a);
    // Only the accepted calls through the interface count, 3 of 5. The change made as the user is
    // in the volume but not in the counts.
    EXPECT_EQ(info.setVolumeCalls, 3u);
    EXPECT_EQ(info.setMuteCalls, 1u);
    EXPECT_FLOAT_EQ(info.volume, 0.75f);

    EXPECT_EQ(second[0]->UnregisterAudioSessionNotification(&sink), S_OK);  // any control of the session
    // The sink was registered once and has just been taken off through the other control, so there
    // is nothing left to find.
    EXPECT_EQ(first[0]->UnregisterAudioSessionNotification(&sink), E_NOTFOUND);
    // The volume change and the removal would each send an event, and neither may reach the sink
    // now.
    EXPECT_EQ(v->SetMasterVolume(0.5f, nullptr), S_OK);
    EXPECT_TRUE(CoreAudio::removeSession(a));
    ASSERT_TRUE(CoreAudio::drainNotifications());
    EXPECT_TRUE(j.take().empty());
    EXPECT_EQ(sink.refs.load(), 0);
}

// One sink hears both new sessions, through the manager, and the end of one session, through its
// control. Holding the queue shows that order is kept between the two kinds.
TEST_F(CoreAudioSessionsTest, NewAndDisconnectedSessionsAreHeardOnTheSystemThreadInOrder) {
    Journal j;
    Sinks sink(j);
    CComPtr<IAudioSessionManager2> m = manager(spk_);
    ASSERT_EQ(m->RegisterSessionNotification(&sink), S_OK);
    // A registration belongs to its endpoint: the manager of the capture device doesn't know the
    // sink.
    EXPECT_EQ(manager(Devices::defaultDevice(Flow::Capture))->UnregisterSessionNotification(&sink), E_NOTFOUND);
    EXPECT_TRUE(controls(spk_).empty());  // the list read: new sessions are announced from now on

    const uint64_t a = addApp(spk_, 100, L"Player");
    addApp(Devices::defaultDevice(Flow::Capture), 101, L"Recorder");  // another endpoint: not heard
    std::vector<CComPtr<IAudioSessionControl2>> c = controls(spk_);
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(c[0]->RegisterAudioSessionNotification(&sink), S_OK);
    // Delivers the first creation before the queue is held, so only the two later events can be
    // waiting in it.
    ASSERT_TRUE(CoreAudio::drainNotifications());
    CoreAudio::holdNotifications(true);
    addApp(spk_, 102, L"Chat");
    EXPECT_TRUE(CoreAudio::removeSession(a, DisconnectReasonDeviceRemoval));
    // The drain can't finish while notifications are held, and it reports that by returning false.
    EXPECT_FALSE(CoreAudio::drainNotifications());
    EXPECT_EQ(j.take(), (std::vector<std::wstring>{L"created Player"}));
    CoreAudio::holdNotifications(false);
    ASSERT_TRUE(CoreAudio::drainNotifications());
    // The creation was queued before the removal and comes out first. The 0 is the reason passed
    // to removeSession.
    EXPECT_EQ(j.take(), (std::vector<std::wstring>{L"created Chat", L"disconnected 0"}));
    for (std::thread::id t : j.threads) EXPECT_NE(t, std::this_thread::get_id());

    EXPECT_EQ(m->UnregisterSessionNotification(&sink), S_OK);  // through another manager works too
    EXPECT_EQ(c[0]->UnregisterAudioSessionNotification(&sink), S_OK);
    addApp(spk_, 103, L"Late");
    ASSERT_TRUE(CoreAudio::drainNotifications());
    EXPECT_TRUE(j.take().empty());
    EXPECT_EQ(sink.refs.load(), 0);
}

// First compares the events of one device from arrival to removal, then checks that unregistering
// waits for a callback that is still running.
TEST_F(CoreAudioSessionsTest, EndpointClientsHearInstallPlugAndRemovalAndUnregisterWaitsForARunningCall) {
    Journal j;
    Sinks sink(j);
    ASSERT_EQ(enumerator_->RegisterEndpointNotificationCallback(&sink), S_OK);
    EXPECT_EQ(enumerator_->RegisterEndpointNotificationCallback(nullptr), E_POINTER);
    kivsim::DeviceInfo usb;
    usb.description = L"USB Speakers";
    const GUID g = CoreAudio::addEndpoint(usb);
    const std::wstring id = CoreAudio::endpointId(g);
    EXPECT_TRUE(CoreAudio::setEndpointState(g, kivsim::kDeviceUnplugged));
    EXPECT_TRUE(CoreAudio::removeEndpoint(g));
    // The second removal fails and sends nothing, so the list below has a single removal.
    EXPECT_FALSE(CoreAudio::removeEndpoint(g));
    ASSERT_TRUE(CoreAudio::drainNotifications());
    EXPECT_EQ(j.take(), (std::vector<std::wstring>{L"added " + id, L"state " + id + L" 8", L"removed " + id}));

    // A client whose notification is running: unregistering returns only
    // once it has ended, and nothing follows.
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    std::atomic<bool> ended{false};
    // Stops the notification on the system thread until the test allows it to go on. The end is
    // marked as the last step, so a true value means that the callback was through.
    sink.gate = [&] {
        std::unique_lock<std::mutex> l(m);
        inside = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        ended = true;
    };
    CoreAudio::addEndpoint(usb);
    {
        std::unique_lock<std::mutex> l(m);
        // Waits until the callback is surely running; unregistering earlier could find nothing to
        // wait for.
        cv.wait(l, [&] { return inside; });
    }
    std::atomic<bool> unregistered{false};
    // Unregistering may block until the gate opens, and this thread has to open it, so the call
    // gets a thread of its own. That thread needs COM initialised too.
    std::thread t([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(enumerator_->UnregisterEndpointNotificationCallback(&sink), S_OK);
        // Read directly after the call has returned. If unregistering came back while the callback
        // still ran, this could be false.
        unregistered = ended.load();
        CoUninitialize();
    });
    {
        // The other thread may not have reached its call yet. The check holds either way, as the
        // callback is then already ending when it unregisters.
        std::lock_guard<std::mutex> l(m);
        release = true;
        cv.notify_all();
    }
    t.join();
    EXPECT_TRUE(unregistered);
    ASSERT_TRUE(CoreAudio::drainNotifications());
    // The notification that went through the gate, and nothing else.
    EXPECT_EQ(j.take().size(), 1u);
    CoreAudio::addEndpoint(usb);
    ASSERT_TRUE(CoreAudio::drainNotifications());
    EXPECT_TRUE(j.take().empty()) << "nothing follows the unregistration";
    EXPECT_EQ(enumerator_->UnregisterEndpointNotificationCallback(&sink), E_NOTFOUND);
    // The registration must have given back its reference to the sink.
    EXPECT_EQ(sink.refs.load(), 0);
}

// Two ways to inject a failure: a fault tied to one session and one call, and a rule for a call on
// an endpoint.
TEST_F(CoreAudioSessionsTest, SessionFaultsHitOneSessionAndRuleFaultsTheirCall) {
    const uint64_t a = addApp(spk_, 100, L"Player", 0.5f);
    const uint64_t b = addApp(spk_, 200, L"Game", 0.5f);
    ASSERT_TRUE(CoreAudio::setSessionFault(a, "IAudioSessionControl2::GetProcessId", E_ACCESSDENIED));
    ASSERT_TRUE(CoreAudio::setSessionFault(a, "ISimpleAudioVolume::SetMasterVolume", E_FAIL));
    // A success code that is not S_OK, so the process id is still filled in, as the 200 below
    // shows. The refusal on the other session is a real failure.
    ASSERT_TRUE(CoreAudio::setSessionFault(b, "IAudioSessionControl2::GetProcessId", AUDCLNT_S_NO_SINGLE_PROCESS));
    ASSERT_TRUE(CoreAudio::setSessionFault(b, "IAudioSessionControl2::QueryInterface(ISimpleAudioVolume)",
                                           E_NOINTERFACE));
    // There is no session with this id, so no fault is set.
    EXPECT_FALSE(CoreAudio::setSessionFault(999, "x", E_FAIL));
    std::vector<CComPtr<IAudioSessionControl2>> c = controls(spk_);
    ASSERT_EQ(c.size(), 2u);

    DWORD pid = 0;
    EXPECT_EQ(c[0]->GetProcessId(&pid), E_ACCESSDENIED);
    EXPECT_EQ(c[1]->GetProcessId(&pid), AUDCLNT_S_NO_SINGLE_PROCESS);
    EXPECT_EQ(pid, 200u);
    CComPtr<ISimpleAudioVolume> va;
    CComPtr<ISimpleAudioVolume> vb;
    ASSERT_EQ(c[0].QueryInterface(IID_ISimpleAudioVolume, &va), S_OK);
    EXPECT_EQ(c[1].QueryInterface(IID_ISimpleAudioVolume, &vb), E_NOINTERFACE);
    EXPECT_EQ(vb.get(), nullptr);
    CComPtr<IAudioSessionControl2> again;
    // The fault names the volume interface only; other interfaces of the same control can still be
    // had.
    EXPECT_EQ(c[1].QueryInterface(IID_IAudioSessionControl2, &again), S_OK);
    EXPECT_EQ(va->SetMasterVolume(0.1f, nullptr), E_FAIL);
    // A failed call must leave the volume as it was.
    EXPECT_FLOAT_EQ(CoreAudio::session(a).volume, 0.5f);
    ASSERT_TRUE(CoreAudio::clearSessionFaults(a));
    // The same object works again once the faults are lifted; it was not broken by the failure.
    EXPECT_EQ(va->SetMasterVolume(0.1f, nullptr), S_OK);

    // Rules by call name, per endpoint; a failed call hands out nothing.
    const char* calls[] = {"IAudioSessionManager2::GetSessionEnumerator", "IAudioSessionEnumerator::GetCount",
                           "IAudioSessionEnumerator::GetSession", "IAudioSessionManager2::RegisterSessionNotification"};
    // Each round makes one call of the chain fail and walks the chain from the top. The steps
    // behind the failure are skipped, so the code left in hr is that of the faulty call.
    for (const char* call : calls) {
        kivsim::FaultRule r;
        r.call = call;
        r.result = E_OUTOFMEMORY;
        r.device = spk_;
        // The rule is set before the manager is activated; it names another call, so the
        // activation still succeeds.
        const int id = kivsim::Faults::add(r);
        CComPtr<IAudioSessionManager2> m = manager(spk_);
        CComPtr<IAudioSessionEnumerator> e;
        HRESULT hr = m->GetSessionEnumerator(&e);
        int n = -1;
        if (e) hr = e->GetCount(&n);
        CComPtr<IAudioSessionControl> s;
        // A success so far means that there is an enumerator. Index 0 exists because two sessions
        // were added above.
        if (SUCCEEDED(hr)) hr = e->GetSession(0, &s);
        Journal j;
        Sinks sink(j);
        if (SUCCEEDED(hr)) {
            hr = m->RegisterSessionNotification(&sink);
            // Only if the registration went through against expectation: the sink is about to
            // leave its scope and must not stay registered.
            if (SUCCEEDED(hr)) m->UnregisterSessionNotification(&sink);
        }
        EXPECT_EQ(hr, E_OUTOFMEMORY) << call;
        // Registering comes last in the chain, so in that round the session control was rightly
        // handed out before the failure.
        if (std::string(call) != "IAudioSessionManager2::RegisterSessionNotification") {
            EXPECT_EQ(s.get(), nullptr) << call;
        }
        EXPECT_EQ(kivsim::Faults::fired(id), 1u) << call;
        // A rule left in place could fail a call in the next round.
        kivsim::Faults::remove(id);
    }
}

// Windows disconnects an endpoint's sessions when it goes, and what was
// handed out for it stays dead when it comes back.
TEST_F(CoreAudioSessionsTest, EndpointLeavingDisconnectsItsSessionsAndKillsItsManagers) {
    // Uses a device of its own, so the default endpoints are not touched.
    kivsim::DeviceInfo info;
    info.description = L"Headset";
    const GUID headset = Devices::add(info);
    const uint64_t player = addApp(headset, 100, L"Player");
    Journal j;
    Sinks sink(j);
    CComPtr<IAudioSessionManager2> old = manager(headset);
    ASSERT_TRUE(old);
    ASSERT_EQ(old->RegisterSessionNotification(&sink), S_OK);
    // Also reads the count of the session list. Without that, the silence of the old manager
    // further down would prove nothing.
    std::vector<CComPtr<IAudioSessionControl2>> c = controls(headset);
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(c[0]->RegisterAudioSessionNotification(&sink), S_OK);

    EXPECT_TRUE(CoreAudio::setEndpointState(headset, kivsim::kDeviceUnplugged));
    ASSERT_TRUE(CoreAudio::drainNotifications());
    // The sink is registered with the manager and with the session, but a session's end is told
    // once, by the session.
    EXPECT_EQ(j.take(), std::vector<std::wstring>{L"disconnected 0"}) << "DisconnectReasonDeviceRemoval";
    EXPECT_TRUE(CoreAudio::session(player).removed);
    EXPECT_TRUE(CoreAudio::sessions(headset).empty());

    EXPECT_TRUE(CoreAudio::setEndpointState(headset, kivsim::kDeviceActive));
    CComPtr<IAudioSessionEnumerator> e;
    // The endpoint is active again, but this manager was made before it left and stays unusable.
    EXPECT_EQ(old->GetSessionEnumerator(&e), AUDCLNT_E_DEVICE_INVALIDATED);
    BOOL mute = FALSE;
    CComPtr<ISimpleAudioVolume> volume;
    // Querying an interface still works on a dead control; the calls on that interface are what
    // fail.
    ASSERT_EQ(c[0].QueryInterface(IID_ISimpleAudioVolume, &volume), S_OK);
    EXPECT_EQ(volume->GetMute(&mute), AUDCLNT_E_DEVICE_INVALIDATED);
    // Adds a session while only the old manager has a sink. It stays in the list and is counted
    // further down.
    addApp(headset, 200, L"Game");
    ASSERT_TRUE(CoreAudio::drainNotifications());
    EXPECT_TRUE(j.take().empty()) << "the dead manager's sink hears nothing";

    // A new manager hears of new sessions; the old one still lets its sinks go.
    Journal fresh;
    Sinks freshSink(fresh);
    CComPtr<IAudioSessionManager2> now = manager(headset);
    ASSERT_EQ(now->RegisterSessionNotification(&freshSink), S_OK);
    // Announced without reading the list again: the count was read before the endpoint left, and
    // that still holds.
    addApp(headset, 300, L"Chat");
    ASSERT_TRUE(CoreAudio::drainNotifications());
    EXPECT_EQ(fresh.take(), std::vector<std::wstring>{L"created Chat"});
    // Unregistering works on dead objects too, so a client can always clean up after losing its
    // endpoint.
    EXPECT_EQ(old->UnregisterSessionNotification(&sink), S_OK);
    EXPECT_EQ(c[0]->UnregisterAudioSessionNotification(&sink), S_OK);
    EXPECT_EQ(now->UnregisterSessionNotification(&freshSink), S_OK);

    // Removal disconnects as well.
    std::vector<CComPtr<IAudioSessionControl2>> left = controls(headset);
    // Game and Chat. Player ended when the headset was unplugged and did not come back with it.
    ASSERT_EQ(left.size(), 2u);
    ASSERT_EQ(left[1]->RegisterAudioSessionNotification(&freshSink), S_OK);
    EXPECT_TRUE(CoreAudio::removeEndpoint(headset));
    ASSERT_TRUE(CoreAudio::drainNotifications());
    // Both sessions end, but the sink is registered with the second one only and hears a single
    // event.
    EXPECT_EQ(fresh.take(), std::vector<std::wstring>{L"disconnected 0"});
    EXPECT_EQ(left[1]->UnregisterAudioSessionNotification(&freshSink), S_OK);
}

// Adds two processes of one executable and takes the identifiers apart to show how they are built.
TEST_F(CoreAudioSessionsTest, InstancesOfOneExecutableShareTheIdentifierNotTheInstanceIdentifier) {
    kivsim::SessionSpec spec;
    spec.executable = L"\\Device\\HarddiskVolume1\\Games\\game.exe";
    spec.processId = 100;
    const uint64_t first = CoreAudio::addSession(spk_, spec);
    spec.processId = 101;
    const uint64_t second = CoreAudio::addSession(spk_, spec);
    const uint64_t other = addApp(spk_, 102, L"Player");
    const kivsim::AudioSessionInfo a = CoreAudio::session(first), b = CoreAudio::session(second),
                                   o = CoreAudio::session(other);
    EXPECT_EQ(a.identifier, b.identifier);
    EXPECT_NE(a.identifier, o.identifier);
    // The parts are the endpoint id, a bar, the path of the executable and, after %b, the grouping
    // GUID, which is null here.
    EXPECT_EQ(a.identifier, CoreAudio::endpointId(spk_) + L"|" + spec.executable +
                                L"%b{00000000-0000-0000-0000-000000000000}");
    EXPECT_NE(a.instanceIdentifier, b.instanceIdentifier);
    // The instance identifier is the session identifier with a further part after a bar.
    EXPECT_EQ(a.instanceIdentifier.rfind(a.identifier + L"|", 0), 0u);
    // That part ends with the process id: the second session has 101, so its last five characters
    // are %b101.
    EXPECT_EQ(b.instanceIdentifier.substr(b.instanceIdentifier.size() - 5), L"%b101");
}

// A change announced as a client registers is heard on a system thread
// before the registration returns; held, it waits for the release.
TEST_F(CoreAudioSessionsTest, ChangeAnnouncedOnRegistrationIsHeardBeforeTheCallReturns) {
    const GUID mic = Devices::defaultDevice(Flow::Capture);
    // The line the journal gets for this change; 8 is the number of the unplugged state.
    const std::wstring heard = L"state " + CoreAudio::endpointId(mic) + L" 8";
    Journal j;
    // All four share one journal, so an event that reaches the wrong sink shows up as an extra
    // entry.
    Sinks first(j), held(j), unknown(j), after(j);
    CoreAudio::stateChangeOnRegistration(mic, DEVICE_STATE_UNPLUGGED);
    ASSERT_EQ(enumerator_->RegisterEndpointNotificationCallback(&first), S_OK);
    // Taken without a drain on purpose: the event must be there as soon as the registration has
    // returned.
    EXPECT_EQ(j.take(), std::vector<std::wstring>{heard});
    EXPECT_NE(j.threads[0], std::this_thread::get_id());

    CoreAudio::holdNotifications(true);
    // The change is still set up after the first registration, so this one announces it again. As
    // the queue is held, the call returns without waiting for it.
    ASSERT_EQ(enumerator_->RegisterEndpointNotificationCallback(&held), S_OK);
    EXPECT_TRUE(j.take().empty());
    CoreAudio::holdNotifications(false);
    ASSERT_TRUE(CoreAudio::drainNotifications());
    // One entry although the first sink is still registered: the change is told only to the client
    // that registers.
    EXPECT_EQ(j.take(), std::vector<std::wstring>{heard});

    // An unknown device announces nothing; neither does anything once reset.
    CoreAudio::stateChangeOnRegistration(GUID{0x1234, 0, 0, {0}}, DEVICE_STATE_ACTIVE);
    ASSERT_EQ(enumerator_->RegisterEndpointNotificationCallback(&unknown), S_OK);
    // Set up for a device that exists and then dropped by the reset, so the silence that follows
    // comes from the reset and not from an unknown device.
    CoreAudio::stateChangeOnRegistration(mic, DEVICE_STATE_ACTIVE);
    CoreAudio::reset();
    ASSERT_EQ(enumerator_->RegisterEndpointNotificationCallback(&after), S_OK);
    ASSERT_TRUE(CoreAudio::drainNotifications());
    EXPECT_TRUE(j.take().empty());
    // Registrations survive the reset in the middle, so all four sinks are still there to be taken
    // off.
    for (Sinks* s : {&first, &held, &unknown, &after})
        EXPECT_EQ(enumerator_->UnregisterEndpointNotificationCallback(s), S_OK);
}

// Waiting for the running callback would mean waiting for itself here, so the call has to be
// refused and the registration kept.
TEST_F(CoreAudioSessionsTest, UnregisteringFromInsideItsOwnNotificationFailsLoudly) {
    Journal j;
    Sinks sink(j);
    ASSERT_EQ(enumerator_->RegisterEndpointNotificationCallback(&sink), S_OK);
    // The counter keeps running over the tests, so it is compared with this starting value.
    const uint64_t refused = CoreAudio::unregistrationsInsideOwnCallback();
    HRESULT inside = S_OK;
    // Runs on the system thread inside the notification; the result is read after the drain.
    sink.gate = [&] { inside = enumerator_->UnregisterEndpointNotificationCallback(&sink); };
    CoreAudio::addEndpoint(kivsim::DeviceInfo());
    ASSERT_TRUE(CoreAudio::drainNotifications());
    EXPECT_EQ(inside, E_UNEXPECTED);
    EXPECT_EQ(CoreAudio::unregistrationsInsideOwnCallback(), refused + 1);
    EXPECT_EQ(CoreAudio::registeredSinks(), 1u) << "still registered";
    // The callback has ended, so the hook can be cleared and the same call now succeeds from
    // outside.
    sink.gate = nullptr;
    EXPECT_EQ(enumerator_->UnregisterEndpointNotificationCallback(&sink), S_OK);
    CoreAudio::addEndpoint(kivsim::DeviceInfo());
    ASSERT_TRUE(CoreAudio::drainNotifications());
    // The first endpoint only. The one added after unregistering was not heard.
    EXPECT_EQ(j.take().size(), 1u);
}

// Windows' rules for what a notification may call: each breach is refused,
// counted and written to the standard error stream.
TEST_F(CoreAudioSessionsTest, RegistrationsInsideNotificationsBreakTheRulesLoudly) {
    // Which call the sink makes from inside its notification: the first two from an added
    // endpoint, the other three from a created session.
    enum What { kRegisterClient, kUnregisterOtherClient, kRegisterSessionSink, kUnregisterSessionSink, kRegisterEvents };
    for (What what : {kRegisterClient, kUnregisterOtherClient, kRegisterSessionSink, kUnregisterSessionSink,
                      kRegisterEvents}) {
        SCOPED_TRACE(testing::Message() << "case " << what);
        Journal j, k;
        Sinks sink(j), other(k);
        CComPtr<IAudioSessionManager2> m = manager(spk_);
        ASSERT_EQ(m->RegisterSessionNotification(&sink), S_OK);
        // Reads the session count. Without it the sessions added below would not be announced and
        // the hook would never run.
        EXPECT_TRUE(controls(spk_).empty());
        // The other sink is registered beforehand, so that the refusal comes from where the call
        // is made and not from a sink that isn't found.
        if (what == kUnregisterOtherClient) {
            ASSERT_EQ(enumerator_->RegisterEndpointNotificationCallback(&other), S_OK);
        }
        if (what == kUnregisterSessionSink) {
            ASSERT_EQ(m->RegisterSessionNotification(&other), S_OK);
        }
        const bool endpointCase = what == kRegisterClient || what == kUnregisterOtherClient;
        if (endpointCase) {
            ASSERT_EQ(enumerator_->RegisterEndpointNotificationCallback(&sink), S_OK);
        }
        const uint64_t before = CoreAudio::callbackRuleViolations();
        HRESULT inside = S_OK;
        // Both hooks are set in every round, but only the one that fits the event added below
        // runs.
        sink.gate = [&] {
            inside = what == kRegisterClient ? enumerator_->RegisterEndpointNotificationCallback(&other)
                                             : enumerator_->UnregisterEndpointNotificationCallback(&other);
        };
        sink.onCreated = [&](IAudioSessionControl* c) {
            if (what == kRegisterSessionSink) inside = m->RegisterSessionNotification(&other);
            if (what == kUnregisterSessionSink) inside = m->UnregisterSessionNotification(&other);
            // The control of the announced session itself, still inside the call that announced
            // it.
            if (what == kRegisterEvents) inside = c->RegisterAudioSessionNotification(&other);
        };
        if (endpointCase)
            CoreAudio::addEndpoint(kivsim::DeviceInfo());
        else
            addApp(spk_, 100, L"Player");
        ASSERT_TRUE(CoreAudio::drainNotifications());
        EXPECT_EQ(inside, E_UNEXPECTED);
        // Exactly one more: the call itself is the breach, and a refusal is not counted twice.
        EXPECT_EQ(CoreAudio::callbackRuleViolations(), before + 1);
        // The hooks hold references to locals of this round and are cleared before any later event
        // could call them.
        sink.gate = nullptr;
        sink.onCreated = nullptr;
        if (endpointCase) {
            EXPECT_EQ(enumerator_->UnregisterEndpointNotificationCallback(&sink), S_OK);
        }
        if (what == kUnregisterOtherClient) {
            EXPECT_EQ(enumerator_->UnregisterEndpointNotificationCallback(&other), S_OK);
        }
        // The refused call left the sink registered, so it is still there to be taken off from
        // outside.
        if (what == kUnregisterSessionSink) {
            EXPECT_EQ(m->UnregisterSessionNotification(&other), S_OK);
        }
        EXPECT_EQ(m->UnregisterSessionNotification(&sink), S_OK);
        // Each round starts afresh, without the sessions and endpoints of the one before. The
        // speaker is read again because the devices were made anew.
        CoreAudio::reset();
        Devices::reset();
        spk_ = Devices::defaultDevice(Flow::Render);
        EXPECT_EQ(CoreAudio::registeredSinks(), 0u);
    }
}

// New sessions are announced to a sink only once the process has read the
// count of the endpoint's session list, and never to a sink registered
// outside the multithreaded apartment (counted as a breach).
TEST_F(CoreAudioSessionsTest, NewSessionsNeedTheListCountAndTheMultithreadedApartment) {
    Journal j, sta;
    Sinks sink(j), staSink(sta);
    CComPtr<IAudioSessionManager2> m = manager(spk_);
    ASSERT_EQ(m->RegisterSessionNotification(&sink), S_OK);
    const uint64_t before = CoreAudio::callbackRuleViolations();
    // CoInitialize makes this thread a single-threaded apartment. The registration itself succeeds
    // and adds one to the count of breaches; the missing events are the only other sign.
    std::thread([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(m->RegisterSessionNotification(&staSink), S_OK) << "accepted, as Windows does";
        CoUninitialize();
    }).join();
    EXPECT_EQ(CoreAudio::callbackRuleViolations(), before + 1);

    // The sink is registered, but nobody has read the list yet.
    addApp(spk_, 100, L"Early");
    ASSERT_TRUE(CoreAudio::drainNotifications());
    EXPECT_TRUE(j.take().empty()) << "announced before the list was read";
    CComPtr<IAudioSessionEnumerator> e;
    ASSERT_EQ(m->GetSessionEnumerator(&e), S_OK);
    addApp(spk_, 101, L"Listed");
    ASSERT_TRUE(CoreAudio::drainNotifications());
    EXPECT_TRUE(j.take().empty()) << "an enumerator alone is not enough";
    int n = 0;
    // This call is what starts the announcements.
    ASSERT_EQ(e->GetCount(&n), S_OK);
    addApp(spk_, 102, L"Late");
    ASSERT_TRUE(CoreAudio::drainNotifications());
    // Early and Listed are not made up for: sessions added before the count was read stay
    // unannounced.
    EXPECT_EQ(j.take(), std::vector<std::wstring>{L"created Late"});
    EXPECT_TRUE(sta.take().empty()) << "a sink registered from an STA hears nothing";
    EXPECT_EQ(m->UnregisterSessionNotification(&sink), S_OK);
    // Taken off from the multithreaded apartment, though the thread that registered it has ended.
    EXPECT_EQ(m->UnregisterSessionNotification(&staSink), S_OK);
}

// In the crossing mode two notifications can run at once on different
// system threads (the first waits until the second is inside).
TEST_F(CoreAudioSessionsTest, CrossingModeRunsNotificationsOnSeveralThreadsAtOnce) {
    // The mode outlasts a single test, so the former value is kept and put back at the end.
    const bool wasCrossing = CoreAudio::crossingNotifications();
    CoreAudio::setCrossingNotifications(true);
    Journal j;
    Sinks sink(j);
    ASSERT_EQ(enumerator_->RegisterEndpointNotificationCallback(&sink), S_OK);
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool together = false;
    // The wait gives up the lock, which lets the second notification in to raise the count to 2
    // and wake the first. If they never overlap, the wait ends after 30 seconds and the test fails
    // instead of hanging.
    sink.gate = [&] {
        std::unique_lock<std::mutex> l(m);
        ++inside;
        cv.notify_all();
        // Once true, the flag stays true, whichever of the two callbacks returns last.
        together = cv.wait_for(l, std::chrono::seconds(30), [&] { return inside >= 2; }) || together;
    };
    // Holding the queue while both endpoints are added makes both notifications ready before the
    // first one starts.
    CoreAudio::holdNotifications(true);
    CoreAudio::addEndpoint(kivsim::DeviceInfo());
    CoreAudio::addEndpoint(kivsim::DeviceInfo());
    CoreAudio::holdNotifications(false);
    ASSERT_TRUE(CoreAudio::drainNotifications());
    EXPECT_TRUE(together);
    // Two entries from two different threads, neither of them the thread of the test.
    std::set<std::thread::id> threads(j.threads.begin(), j.threads.end());
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    sink.gate = nullptr;
    EXPECT_EQ(enumerator_->UnregisterEndpointNotificationCallback(&sink), S_OK);
    CoreAudio::setCrossingNotifications(wasCrossing);
}

}  // namespace
