// The endpoint observer: registration for the handler's life, translation of
// endpoint ids into DirectSound GUIDs, state mapping and forwarding of each
// notification kind to its callback operation.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/EndpointObserver.h"
#include "kivhost/Logger.h"
#include "kivsim/com.h"
#include "kivsim/coreaudio.h"
#include "kivsim/devices.h"
#include "kivsim/faults.h"

namespace {

using kivsim::CoreAudio;
using kivsim::Devices;
using kivsim::Flow;

// One callback as the test saw it. Kinds that carry no device hold GUID_NULL and kinds that carry
// no state hold -1, so kind has to be checked before the other two fields mean anything.
struct Event {
    std::string kind;
    GUID device;
    int state;
};

// Turns each callback into an Event, in order of arrival. The mutex guards the vector in case a
// notification is delivered on another thread while the test reads.
class Recorder : public KivVoice::InternalDeviceChangeCallback {
public:
    void onDefaultCaptureDeviceChanged() override { add("defaultCapture", GUID_NULL, -1); }
    void onDefaultRenderDeviceChanged() override { add("defaultRender", GUID_NULL, -1); }
    void onDeviceAdded(const GUID& d) override { add("added", d, -1); }
    void onDeviceRemoved(const GUID& d) override { add("removed", d, -1); }
    void onDeviceStateChanged(const GUID& d, int s) override { add("state", d, s); }

    // Hands out a copy made under the lock, so a caller can index it freely; events that arrive
    // later are not in it.
    std::vector<Event> events() {
        std::lock_guard<std::mutex> l(m_);
        return events_;
    }

private:
    void add(const char* kind, const GUID& d, int s) {
        std::lock_guard<std::mutex> l(m_);
        events_.push_back({kind, d, s});
    }
    std::mutex m_;
    std::vector<Event> events_;
};

// Compares the counts of COM objects and registered sinks before and after each test. Handlers and
// observers are locals of the test body and are gone by TearDown, so a difference there means a
// reference or a registration was left behind.
class ObserverTest : public ::testing::Test {
protected:
    // COM comes first because the enumerator is a COM object. The baselines come last, once the
    // simulated devices are reset and the enumerator has been asked for.
    void SetUp() override {
        CoInitialize(nullptr);
        Devices::reset();
        CoreAudio::reset();
        kivsim::Faults::clear();
        mic = Devices::defaultDevice(Flow::Capture);
        spk = Devices::defaultDevice(Flow::Render);
        // The shared enumerator lives until unload: count objects beyond it.
        KivVoice::sharedDeviceEnumerator()->Release();
        objectsBefore = kivsim::Com::liveObjects();
        sinksBefore = CoreAudio::registeredSinks();
    }
    // Drains before counting, so that no delivery is still under way when the counts are read.
    // Faults are cleared so that an unspent rule cannot fail a later step. Task memory is held to
    // zero, not to a baseline: each string allocated for an endpoint id has to be freed.
    void TearDown() override {
        CoreAudio::drainNotifications();
        kivsim::Faults::clear();
        EXPECT_EQ(CoreAudio::registeredSinks(), sinksBefore);
        EXPECT_EQ(kivsim::Com::liveObjects(), objectsBefore);
        EXPECT_EQ(kivsim::Com::liveTaskMemBlocks(), 0);
        Devices::reset();
        CoUninitialize();
    }

    GUID mic, spk;
    int64_t objectsBefore = 0;
    size_t sinksBefore = 0;
};

// Follows the count through the calls: 1 at construction, 3 after two successful queries, still 3
// after the refused one, then 2 and 3 again. The observer is a local, so its life does not hang on
// that count.
TEST_F(ObserverTest, QueryInterfaceAnswersOnlyForTheNotificationClient) {
    KivVoice::CAudioDeviceChangeObserver observer;
    EXPECT_EQ(observer.refCount(), 1u);
    for (const IID* iid : {&IID_IUnknown, &IID_IMMNotificationClient}) {
        void* p = nullptr;
        EXPECT_EQ(observer.QueryInterface(*iid, &p), S_OK);
        EXPECT_EQ(p, static_cast<IMMNotificationClient*>(&observer));
    }
    EXPECT_EQ(observer.refCount(), 3u);
    // Starts out non-null, so the null found afterwards must have been written by the refused
    // query.
    void* p = &observer;
    EXPECT_EQ(observer.QueryInterface(IID_IMMDeviceEnumerator, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(observer.Release(), 2u);
    EXPECT_EQ(observer.AddRef(), 3u);
}

TEST_F(ObserverTest, HandlerIsRegisteredForItsLifeOnly) {
    Recorder rec;
    {
        KivVoice::InternalDeviceChangeHandler handler(&rec);
        EXPECT_EQ(CoreAudio::registeredSinks(), sinksBefore + 1);
        // Disabled is heard as state 1. The change back to active comes after the handler is gone;
        // were it heard, there would be a second event with state 0.
        ASSERT_TRUE(CoreAudio::setEndpointState(mic, DEVICE_STATE_DISABLED));
        CoreAudio::drainNotifications();
        EXPECT_EQ(handler.observer().refCount(), 2u);  // the enumerator's reference
    }
    EXPECT_EQ(CoreAudio::registeredSinks(), sinksBefore);
    ASSERT_TRUE(CoreAudio::setEndpointState(mic, DEVICE_STATE_ACTIVE));
    CoreAudio::drainNotifications();
    ASSERT_EQ(rec.events().size(), 1u);
    EXPECT_EQ(rec.events()[0].state, 1);
}

// The system may notify before the registration call has returned.
TEST_F(ObserverTest, ChangeAnnouncedDuringRegistrationIsHeard) {
    Recorder rec;
    // Has to be arranged before the handler is built, since the handler registers in its
    // constructor.
    CoreAudio::stateChangeOnRegistration(mic, DEVICE_STATE_UNPLUGGED);
    KivVoice::InternalDeviceChangeHandler handler(&rec);
    CoreAudio::stateChangeOnRegistration(GUID_NULL, 0);
    // Read without a drain: the change must have reached the callback by the time the constructor
    // has returned, which requires the callback to be set before the observer is registered.
    const std::vector<Event> ev = rec.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, "state");
    EXPECT_EQ(ev[0].device, mic);
    EXPECT_EQ(ev[0].state, 3);
}

// The expected number is the position of the state's single bit: active 1 gives 0, disabled 2
// gives 1, not present 4 gives 2 and unplugged 8 gives 3.
TEST_F(ObserverTest, StateChangesArriveWithTheDirectSoundGuidAndMappedState) {
    kivsim::DeviceInfo usb;
    usb.flow = Flow::Render;
    usb.description = L"USB Speakers";
    // Added before the handler exists, so the record holds state changes only.
    const GUID usbGuid = Devices::add(usb);
    Recorder rec;
    KivVoice::InternalDeviceChangeHandler handler(&rec);
    struct Case {
        GUID device;
        DWORD coreState;
        int expected;
    };
    // The microphone is unplugged before it is made active, so the second row is a real change of
    // state.
    const Case cases[] = {
        {mic, DEVICE_STATE_UNPLUGGED, 3},   {mic, DEVICE_STATE_ACTIVE, 0},
        {usbGuid, DEVICE_STATE_DISABLED, 1}, {usbGuid, DEVICE_STATE_NOTPRESENT, 2},
        {spk, DEVICE_STATE_UNPLUGGED, 3},
    };
    // All changes are made before the single drain, so the loop below checks order as well: event
    // i must belong to case i.
    for (const Case& c : cases) ASSERT_TRUE(CoreAudio::setEndpointState(c.device, c.coreState));
    CoreAudio::drainNotifications();
    const std::vector<Event> ev = rec.events();
    ASSERT_EQ(ev.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < ev.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ev[i].kind, "state");
        EXPECT_EQ(ev[i].device, cases[i].device);
        EXPECT_EQ(ev[i].state, cases[i].expected);
    }
}

TEST_F(ObserverTest, AddedAndRemovedEndpointsAreNamedByTheirGuid) {
    Recorder rec;
    KivVoice::InternalDeviceChangeHandler handler(&rec);
    kivsim::DeviceInfo headset;
    headset.flow = Flow::Capture;
    headset.description = L"Headset";
    const GUID g = CoreAudio::addEndpoint(headset);
    // Drained before the removal because the GUID is looked up through the enumerator at delivery.
    // With the endpoint already removed, the added event could not be named either.
    CoreAudio::drainNotifications();
    ASSERT_TRUE(CoreAudio::removeEndpoint(g));
    CoreAudio::drainNotifications();
    const std::vector<Event> ev = rec.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, "added");
    EXPECT_EQ(ev[0].device, g);
    EXPECT_EQ(ev[1].kind, "removed");
    // An uninstalled endpoint is no longer known to the enumerator.
    EXPECT_EQ(ev[1].device, GUID_NULL);
}

// Calls the observer directly, so nothing needs draining. Each of the three roles yields one
// capture event while eAll yields none; the render call adds one and the property change none,
// which makes 4.
TEST_F(ObserverTest, DefaultChangesGoByFlowWhateverTheRole) {
    Recorder rec;
    KivVoice::CAudioDeviceChangeObserver observer;
    observer.setCallback(&rec);
    for (ERole role : {eConsole, eMultimedia, eCommunications}) {
        EXPECT_EQ(observer.OnDefaultDeviceChanged(eCapture, role, L"x"), S_OK);
        EXPECT_EQ(observer.OnDefaultDeviceChanged(eAll, role, nullptr), S_OK);
    }
    EXPECT_EQ(observer.OnDefaultDeviceChanged(eRender, eConsole, nullptr), S_OK);
    EXPECT_EQ(observer.OnPropertyValueChanged(L"x", PROPERTYKEY{}), S_OK);
    const std::vector<Event> ev = rec.events();
    ASSERT_EQ(ev.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ev[i].kind, "defaultCapture");
    EXPECT_EQ(ev[3].kind, "defaultRender");
}

// A callback that throws from every notification: the system that called the
// observer never sees the exception; each one is answered S_OK and logged.
class ThrowingRecorder : public KivVoice::InternalDeviceChangeCallback {
public:
    void onDefaultCaptureDeviceChanged() override { throw std::runtime_error("capture"); }
    void onDefaultRenderDeviceChanged() override { throw std::bad_alloc(); }
    void onDeviceAdded(const GUID&) override { throw std::runtime_error("added"); }
    // An int is not a std::exception, so a handler for that type alone would let this one through.
    void onDeviceRemoved(const GUID&) override { throw 7; }
    void onDeviceStateChanged(const GUID&, int) override { throw std::runtime_error("state"); }
};

TEST_F(ObserverTest, ThrowingCallbackIsAnsweredSOkAndLoggedNeverPassedToTheSystem) {
    std::mutex m;
    std::vector<std::string> lines;
    // Keeps only the lines about caught exceptions, so other logging does not upset the count of
    // one per call.
    Logger::SetSink([&](const Logger::Line& l) {
        std::lock_guard<std::mutex> g(m);
        if (l.text.find("exception_caught") != std::string::npos) lines.push_back(l.text);
    });
    ThrowingRecorder rec;
    KivVoice::CAudioDeviceChangeObserver observer;
    observer.setCallback(&rec);
    const std::wstring micId = CoreAudio::endpointId(mic);
    struct Case {
        const char* where;
        std::function<HRESULT()> call;
    } cases[] = {
        {"OnDeviceStateChanged", [&] { return observer.OnDeviceStateChanged(micId.c_str(), DEVICE_STATE_ACTIVE); }},
        {"OnDeviceAdded", [&] { return observer.OnDeviceAdded(micId.c_str()); }},
        {"OnDeviceRemoved", [&] { return observer.OnDeviceRemoved(micId.c_str()); }},
        {"OnDefaultDeviceChanged", [&] { return observer.OnDefaultDeviceChanged(eCapture, eConsole, nullptr); }},
        {"OnDefaultDeviceChanged", [&] { return observer.OnDefaultDeviceChanged(eRender, eConsole, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        {
            // The lock ends before the call below: the sink takes the same mutex when the
            // exception is logged, and holding it here would deadlock.
            std::lock_guard<std::mutex> g(m);
            lines.clear();
        }
        // Starts as a failure, so S_OK can only come from the call.
        HRESULT hr = E_FAIL;
        EXPECT_NO_THROW(hr = c.call());
        EXPECT_EQ(hr, S_OK);
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::string("in=") + c.where), std::string::npos) << lines[0];
    }
    // The sink refers to m and lines by reference, so it must not outlive them.
    Logger::SetSink(nullptr);
}

TEST_F(ObserverTest, UnreadableEndpointsAreReportedWithTheNullGuid) {
    const std::wstring micId = CoreAudio::endpointId(mic);
    EXPECT_EQ(KivVoice::endpointIdToGuid(micId.c_str()), mic);
    EXPECT_EQ(KivVoice::endpointIdToGuid(L"{0.0.1.00000000}.{unknown}"), GUID_NULL);
    EXPECT_EQ(KivVoice::endpointIdToGuid(nullptr), GUID_NULL);
    // The three steps from an endpoint id to its GUID, failed one at a time. TearDown then also
    // shows whether a step that failed midway left an object or a string behind.
    for (const char* call : {"IMMDeviceEnumerator::GetDevice", "IMMDevice::OpenPropertyStore",
                             "IPropertyStore::GetValue"}) {
        SCOPED_TRACE(call);
        kivsim::FaultRule r;
        r.call = call;
        kivsim::Faults::add(r);
        EXPECT_EQ(KivVoice::endpointIdToGuid(micId.c_str()), GUID_NULL);
        EXPECT_EQ(KivVoice::endpointIdToGuid(micId.c_str()), mic);  // the rule is spent
    }
    // Through the observer: the callback still hears of the change.
    Recorder rec;
    KivVoice::CAudioDeviceChangeObserver observer;
    observer.setCallback(&rec);
    EXPECT_EQ(observer.OnDeviceStateChanged(L"bogus", DEVICE_STATE_ACTIVE), S_OK);
    ASSERT_EQ(rec.events().size(), 1u);
    EXPECT_EQ(rec.events()[0].device, GUID_NULL);
}

// No setCallback here: the observer still answers S_OK, so having nobody to tell is not an error
// to the system.
TEST_F(ObserverTest, WithoutCallbackNotificationsAreDropped) {
    KivVoice::CAudioDeviceChangeObserver observer;
    EXPECT_EQ(observer.OnDeviceStateChanged(L"x", DEVICE_STATE_ACTIVE), S_OK);
    EXPECT_EQ(observer.OnDeviceAdded(L"x"), S_OK);
    EXPECT_EQ(observer.OnDeviceRemoved(L"x"), S_OK);
    EXPECT_EQ(observer.OnDefaultDeviceChanged(eRender, eConsole, L"x"), S_OK);
}

// The value is matched whole, not bit by bit: 3 is active and disabled together and 5 is active
// and not present, yet neither reads as any of its parts. Zero and 16 match no state at all.
TEST_F(ObserverTest, UndocumentedStatesNeverReadAsDocumentedOnes) {
    for (DWORD s : {0u, 3u, 5u, 16u, 0xFFFFFFFFu}) {
        const int v = KivVoice::mapEndpointState(s);
        EXPECT_EQ(v, -1) << s;
    }
}

}  // namespace
