// Core Audio of the platform layer: endpoints over the virtual devices, the
// sessions of an endpoint and what their controls record, failures per call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kivsim/com.h"
#include "kivsim/coreaudio.h"
#include "kivsim/devices.h"
#include "kivsim/faults.h"
#include "kivwin/audiopolicy.h"
#include "kivwin/mmdevice.h"

using kivsim::CoreAudio;
using kivsim::Devices;
using kivsim::Flow;

namespace {

// Runs the simulated Core Audio through its COM interfaces and compares the answers with what the
// simulation itself reports through Devices and CoreAudio. Each test starts from reset devices, no
// fault rules and one enumerator made in the multithreaded apartment. From there the path is
// enumerator, endpoint, session manager, session control, with the helpers doing the repeated
// steps. After each test the counts of live COM objects and task memory blocks must be zero, so a
// test has to release all it was handed.
class CoreAudioTest : public ::testing::Test {
protected:
    // Fault rules are cleared before the first COM call, so a rule left by an earlier test can't
    // make the set-up fail. The call counts are reset too, because a test below compares them with
    // absolute numbers.
    void SetUp() override {
        Devices::reset();
        CoreAudio::reset();
        kivsim::Faults::clear();
        kivsim::Faults::resetCounts();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&enumerator_)),
                  S_OK);
    }
    void TearDown() override {
        // Released by hand because members are destroyed only after TearDown: the enumerator has
        // to go before COM is uninitialised and before the live objects are counted.
        enumerator_.Release();
        CoUninitialize();
        kivsim::Faults::clear();
        Devices::reset();
        // The locals of the test body are gone by now, so an object or block still counted here
        // was leaked by the test or the simulation.
        EXPECT_EQ(kivsim::Com::liveObjects(), 0);
        EXPECT_EQ(kivsim::Com::liveTaskMemBlocks(), 0);
    }

    // GetId hands out a task memory block that the caller owns. It is copied and freed here, which
    // keeps the block count of TearDown at zero. A null text gives an empty string.
    static std::wstring idOf(IMMDevice* d) {
        LPWSTR text = nullptr;
        EXPECT_EQ(d->GetId(&text), S_OK);
        std::wstring id = text ? text : L"";
        CoTaskMemFree(text);
        return id;
    }

    // The ids in a collection, in its order.
    static std::vector<std::wstring> idsOf(IMMDeviceCollection* c) {
        UINT n = 0;
        EXPECT_EQ(c->GetCount(&n), S_OK);
        std::vector<std::wstring> ids;
        for (UINT i = 0; i < n; ++i) {
            CComPtr<IMMDevice> d;
            EXPECT_EQ(c->Item(i, &d), S_OK);
            // An item that couldn't be had is left out after its failed expectation, so the result
            // can be shorter than the count.
            if (d) ids.push_back(idOf(d));
        }
        return ids;
    }

    // Activates a new session manager, asks it for the control of the session with this group and
    // queries the wider interface. A null group asks for the default session. The manager is
    // released on return, so the control must work without it. A failed step is recorded and gives
    // an empty pointer, which callers must check before use.
    CComPtr<IAudioSessionControl2> sessionControl(IMMDevice* endpoint, const GUID* group = nullptr) {
        CComPtr<IAudioSessionManager2> manager;
        EXPECT_EQ(endpoint->Activate(IID_IAudioSessionManager2, CLSCTX_INPROC_SERVER, nullptr,
                                     reinterpret_cast<void**>(&manager)),
                  S_OK);
        CComPtr<IAudioSessionControl> control;
        CComPtr<IAudioSessionControl2> control2;
        if (!manager) return control2;
        EXPECT_EQ(manager->GetAudioSessionControl(group, 0, &control), S_OK);
        if (control) EXPECT_EQ(control.QueryInterface(IID_IAudioSessionControl2, &control2), S_OK);
        return control2;
    }

    // Asks for the console role only. If there is no default endpoint, the expectation fails and
    // the pointer is empty, so tests of a missing default call the enumerator directly.
    CComPtr<IMMDevice> defaultEndpoint(EDataFlow flow) {
        CComPtr<IMMDevice> d;
        EXPECT_EQ(enumerator_->GetDefaultAudioEndpoint(flow, eConsole, &d), S_OK);
        return d;
    }

    CComPtr<IMMDeviceEnumerator> enumerator_;
};

// Compares the endpoint of each of the three roles with the default device of the same flow, for
// rendering and for capture.
TEST_F(CoreAudioTest, DefaultEndpointsAreTheDefaultDevicesForEveryRole) {
    const struct {
        EDataFlow flow;
        Flow simFlow;
        const wchar_t* prefix;
    } cases[] = {{eRender, Flow::Render, L"{0.0.0.00000000}.{"}, {eCapture, Flow::Capture, L"{0.0.1.00000000}.{"}};
    for (const auto& c : cases) {
        const std::wstring expected = CoreAudio::endpointId(Devices::defaultDevice(c.simFlow));
        EXPECT_EQ(expected.rfind(c.prefix, 0), 0u);
        // The prefix has 17 characters, from the opening brace to the dot after the closing one. A
        // GUID in braces has 38, so an id has 55.
        EXPECT_EQ(expected.size(), 17u + 38u);
        EXPECT_EQ(expected.find_first_of(L"ABCDEF"), std::wstring::npos);  // lower case GUID
        for (ERole role : {eConsole, eMultimedia, eCommunications}) {
            CComPtr<IMMDevice> d;
            ASSERT_EQ(enumerator_->GetDefaultAudioEndpoint(c.flow, role, &d), S_OK);
            EXPECT_EQ(idOf(d), expected);
            DWORD state = 0;
            EXPECT_EQ(d->GetState(&state), S_OK);
            EXPECT_EQ(state, DEVICE_STATE_ACTIVE);
            CComPtr<IMMEndpoint> ep;
            ASSERT_EQ(d.QueryInterface(IID_IMMEndpoint, &ep), S_OK);
            // Starts with a flow that neither case expects, so a call that succeeds without
            // writing its result is noticed.
            EDataFlow flow = eAll;
            EXPECT_EQ(ep->GetDataFlow(&flow), S_OK);
            EXPECT_EQ(flow, c.flow);
        }
    }
}

// Takes the default away in three ways: by unplugging the device, by setting the null GUID and by
// clearing the device list. No other device steps in for it.
TEST_F(CoreAudioTest, DefaultEndpointFollowsTheDefaultAndIsMissingWithoutOne) {
    kivsim::DeviceInfo usb;
    usb.description = L"USB Speakers";
    const GUID usbGuid = Devices::add(usb);
    ASSERT_TRUE(Devices::setDefault(Flow::Render, usbGuid));
    EXPECT_EQ(idOf(defaultEndpoint(eRender)), CoreAudio::endpointId(usbGuid));

    CComPtr<IMMDevice> d;
    // The USB device is still set as the default here, but an unplugged default is not handed out.
    Devices::setState(usbGuid, kivsim::kDeviceUnplugged);
    EXPECT_EQ(enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &d), E_NOTFOUND);
    Devices::setDefault(Flow::Render, GUID_NULL);
    EXPECT_EQ(enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &d), E_NOTFOUND);
    Devices::clear();
    EXPECT_EQ(enumerator_->GetDefaultAudioEndpoint(eCapture, eConsole, &d), E_NOTFOUND);
    // The same pointer went through all the failed calls above and must still be empty.
    EXPECT_EQ(d.get(), nullptr);

    Devices::reset();
    // With the devices back, these failures come from the arguments alone: eAll names no single
    // flow, and the enum counts lie one past the last valid value.
    EXPECT_EQ(enumerator_->GetDefaultAudioEndpoint(eAll, eConsole, &d), E_INVALIDARG);
    EXPECT_EQ(enumerator_->GetDefaultAudioEndpoint(eRender, ERole_enum_count, &d), E_INVALIDARG);
    EXPECT_EQ(enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, nullptr), E_POINTER);
}

// Four devices with a known flow and state are put through several filters; each expected list is
// in the order of the add calls.
TEST_F(CoreAudioTest, EnumerationFiltersByFlowAndStateInAddingOrder) {
    Devices::clear();
    // Adds one device and returns its endpoint id, so the table below can be written in ids.
    auto add = [](Flow flow, DWORD state) {
        kivsim::DeviceInfo i;
        i.flow = flow;
        i.state = state;
        return CoreAudio::endpointId(Devices::add(i));
    };
    const std::wstring spk = add(Flow::Render, kivsim::kDeviceActive);
    const std::wstring mic = add(Flow::Capture, kivsim::kDeviceActive);
    const std::wstring headset = add(Flow::Render, kivsim::kDeviceUnplugged);
    const std::wstring line = add(Flow::Capture, kivsim::kDeviceDisabled);
    const struct {
        EDataFlow flow;
        DWORD mask;
        std::vector<std::wstring> ids;
    } cases[] = {
        {eRender, DEVICE_STATE_ACTIVE, {spk}},
        {eCapture, DEVICE_STATE_ACTIVE, {mic}},
        {eAll, DEVICE_STATE_ACTIVE, {spk, mic}},
        {eRender, DEVICE_STATEMASK_ALL, {spk, headset}},
        {eAll, DEVICE_STATE_DISABLED | DEVICE_STATE_UNPLUGGED, {headset, line}},
        {eCapture, DEVICE_STATE_NOTPRESENT, {}},
    };
    // The mask is a set of states: disabled or unplugged with eAll gives headset and line, the two
    // that are not active. A filter that matches nothing still succeeds, with an empty collection.
    for (const auto& c : cases) {
        CComPtr<IMMDeviceCollection> col;
        ASSERT_EQ(enumerator_->EnumAudioEndpoints(c.flow, c.mask, &col), S_OK);
        EXPECT_EQ(idsOf(col), c.ids) << "flow " << c.flow << " mask " << c.mask;
    }
    CComPtr<IMMDeviceCollection> col;
    EXPECT_EQ(enumerator_->EnumAudioEndpoints(EDataFlow_enum_count, DEVICE_STATE_ACTIVE, &col), E_INVALIDARG);
    // 0x10 lies outside the four state bits that DEVICE_STATEMASK_ALL covers, so it is refused and
    // not ignored.
    EXPECT_EQ(enumerator_->EnumAudioEndpoints(eAll, 0x10, &col), E_INVALIDARG);
    EXPECT_EQ(col.get(), nullptr);
}

// Takes the collection and an endpoint first and removes the device afterwards, then checks what
// the objects already handed out still answer.
TEST_F(CoreAudioTest, CollectionIsASnapshotAndEndpointsOutliveTheirDevice) {
    CComPtr<IMMDeviceCollection> col;
    ASSERT_EQ(enumerator_->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &col), S_OK);
    const std::vector<std::wstring> before = idsOf(col);
    ASSERT_EQ(before.size(), 2u);
    CComPtr<IMMDevice> spk = defaultEndpoint(eRender);
    const std::wstring spkId = CoreAudio::endpointId(Devices::defaultDevice(Flow::Render));
    ASSERT_TRUE(Devices::remove(Devices::defaultDevice(Flow::Render)));
    // With no other render device there is no new default, and the id of a missing device is the
    // empty string.
    EXPECT_TRUE(CoreAudio::endpointId(Devices::defaultDevice(Flow::Render)).empty());

    EXPECT_EQ(idsOf(col), before);
    CComPtr<IMMDevice> past;
    // The collection still has its two items, so index 2 is the first one past the end.
    EXPECT_EQ(col->Item(2, &past), E_INVALIDARG);
    EXPECT_EQ(past.get(), nullptr);
    DWORD state = 0;
    // An endpoint of a removed device keeps its id and reports its absence through the state. Only
    // activating something on it fails.
    EXPECT_EQ(spk->GetState(&state), S_OK);
    EXPECT_EQ(state, DEVICE_STATE_NOTPRESENT);
    EXPECT_EQ(idOf(spk), spkId);
    // The speaker was second in the enumeration, so the endpoint removed here was indeed part of
    // the snapshot.
    EXPECT_EQ(before[1], spkId);
    void* manager = nullptr;
    EXPECT_EQ(spk->Activate(IID_IAudioSessionManager2, CLSCTX_INPROC_SERVER, nullptr, &manager),
              AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(manager, nullptr);
}

// Looking up by id applies no state filter, unlike the default endpoint: a disabled device is
// found and reports its state.
TEST_F(CoreAudioTest, GetDeviceFindsEndpointsOfAnyStateById) {
    const GUID mic = Devices::defaultDevice(Flow::Capture);
    Devices::setState(mic, kivsim::kDeviceDisabled);
    const std::wstring id = CoreAudio::endpointId(mic);
    CComPtr<IMMDevice> d;
    ASSERT_EQ(enumerator_->GetDevice(id.c_str(), &d), S_OK);
    EXPECT_EQ(idOf(d), id);
    DWORD state = 0;
    EXPECT_EQ(d->GetState(&state), S_OK);
    EXPECT_EQ(state, DEVICE_STATE_DISABLED);

    CComPtr<IMMDevice> none;
    std::wstring other = id;
    // The character before the closing brace is the last digit of the GUID. It becomes 1 if it was
    // 0 and otherwise 0, so the id stays well formed but differs.
    other[other.size() - 2] = other[other.size() - 2] == L'0' ? L'1' : L'0';
    // Three ids that match nothing: another GUID, the empty string, and the right id without its
    // closing brace.
    for (const std::wstring& unknown : {other, std::wstring(), id.substr(0, id.size() - 1)})
        EXPECT_EQ(enumerator_->GetDevice(unknown.c_str(), &none), E_NOTFOUND);
    EXPECT_EQ(enumerator_->GetDevice(nullptr, &none), E_POINTER);
    EXPECT_EQ(none.get(), nullptr);
}

TEST_F(CoreAudioTest, EnumeratorNeedsComOnTheThreadAndCoreAudio) {
    HRESULT withoutCom = S_OK;
    // Any non-null value will do: it shows that the failed creation sets the result to null.
    void* object = &withoutCom;
    // COM is initialised per thread, and this new thread hasn't done so. Joining at once makes the
    // captured locals readable below.
    std::thread([&] {
        withoutCom = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IMMDeviceEnumerator, &object);
    }).join();
    EXPECT_EQ(withoutCom, CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    // Objects already made fail on a thread without COM, as on Windows.
    std::thread([&] {
        IMMDevice* d = nullptr;
        EXPECT_EQ(enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &d), CO_E_NOTINITIALIZED);
        EXPECT_EQ(d, nullptr);
        IMMDeviceCollection* all = nullptr;
        EXPECT_EQ(enumerator_->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &all), CO_E_NOTINITIALIZED);
        EXPECT_EQ(all, nullptr);
        // The count of this thread is not there to be taken down: reported.
        const uint64_t unbalanced = kivsim::Com::unbalancedUninitialisations();
        // The thread never initialised COM, so this call has nothing to balance. The counter is
        // compared with its value just before, not with zero.
        CoUninitialize();
        EXPECT_EQ(kivsim::Com::unbalancedUninitialisations(), unbalanced + 1);
    }).join();

    // Without Core Audio the class is not registered at all. Once it is back, the wrong interface
    // id gives a different error, so a caller can tell the two apart.
    CoreAudio::setAvailable(false);
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                               &object),
              REGDB_E_CLASSNOTREG);
    CoreAudio::setAvailable(true);
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDevice, &object),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
}

// Follows the recorded calls to the session they belong to: two managers of one endpoint share its
// default session, while another group or another endpoint has its own.
TEST_F(CoreAudioTest, ProcessDefaultSessionIsOnePerEndpointAndRecordsTheDuckingPreference) {
    CComPtr<IMMDevice> spk = defaultEndpoint(eRender);
    CComPtr<IMMDevice> mic = defaultEndpoint(eCapture);
    const GUID spkGuid = Devices::defaultDevice(Flow::Render);
    const GUID micGuid = Devices::defaultDevice(Flow::Capture);
    const GUID group = {0x1234, 0x5678, 0x9ABC, {1, 2, 3, 4, 5, 6, 7, 8}};

    CComPtr<IAudioSessionControl2> first = sessionControl(spk);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->SetDuckingPreference(TRUE), S_OK);
    // Another manager of the same endpoint: the same session.
    CComPtr<IAudioSessionControl2> again = sessionControl(spk, &GUID_NULL);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->SetDuckingPreference(FALSE), S_OK);
    EXPECT_EQ(again->SetDuckingPreference(TRUE), S_OK);
    CComPtr<IAudioSessionControl2> grouped = sessionControl(spk, &group);
    CComPtr<IAudioSessionControl2> onMic = sessionControl(mic);
    // Asking for a control is enough to make its session, so both show up in the lists below
    // without a call on them.
    ASSERT_TRUE(grouped && onMic);

    // The speaker has two sessions, in the order they were first asked for: the default one and
    // the grouped one.
    std::vector<kivsim::AudioSessionInfo> s = CoreAudio::sessions(spkGuid);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].group, GUID_NULL);
    EXPECT_EQ(s[0].endpoint, spkGuid);
    EXPECT_TRUE(s[0].ownProcess);
    EXPECT_EQ(s[0].processId, static_cast<DWORD>(getpid()));
    // One call through the first control and two through the second add up to 3 on the shared
    // session. The last value, TRUE, is the one that counts.
    EXPECT_EQ(s[0].duckingPreferenceCalls, 3u);
    EXPECT_TRUE(s[0].duckingOptOut);
    EXPECT_EQ(s[1].group, group);
    EXPECT_EQ(s[1].duckingPreferenceCalls, 0u);
    EXPECT_FALSE(s[1].duckingOptOut);
    ASSERT_EQ(CoreAudio::sessions(micGuid).size(), 1u);
    EXPECT_EQ(CoreAudio::sessions(micGuid)[0].duckingPreferenceCalls, 0u);

    DWORD pid = 0;
    EXPECT_EQ(first->GetProcessId(&pid), S_OK);
    EXPECT_EQ(pid, static_cast<DWORD>(getpid()));
    // S_FALSE is a success code that means no, so SUCCEEDED would not tell the two answers apart.
    EXPECT_EQ(first->IsSystemSoundsSession(), S_FALSE);
    LPWSTR a = nullptr;
    LPWSTR b = nullptr;
    EXPECT_EQ(first->GetSessionInstanceIdentifier(&a), S_OK);
    EXPECT_EQ(grouped->GetSessionInstanceIdentifier(&b), S_OK);
    ASSERT_TRUE(a && b);
    EXPECT_NE(std::wstring(a), std::wstring(b));
    // The instance identifier begins with the id of its endpoint. Both texts are freed after the
    // comparisons, as they belong to the caller.
    EXPECT_EQ(std::wstring(a).rfind(CoreAudio::endpointId(spkGuid), 0), 0u);
    CoTaskMemFree(a);
    CoTaskMemFree(b);
}

// Keeps one control over an unplugging, a replugging and a reset. It must fail after each of them,
// though the device has the same GUID again.
TEST_F(CoreAudioTest, SessionsGoWithTheirDevice) {
    CComPtr<IAudioSessionControl2> control = sessionControl(defaultEndpoint(eRender));
    ASSERT_TRUE(control);
    const GUID spk = Devices::defaultDevice(Flow::Render);
    ASSERT_EQ(CoreAudio::sessions(spk).size(), 1u);

    Devices::setState(spk, kivsim::kDeviceUnplugged);
    EXPECT_EQ(control->SetDuckingPreference(TRUE), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_TRUE(CoreAudio::sessions(spk).empty()) << "disconnected with the endpoint";
    // Plugged back in: what was handed out before stays dead; a new manager works.
    Devices::setState(spk, kivsim::kDeviceActive);
    EXPECT_EQ(control->SetDuckingPreference(TRUE), AUDCLNT_E_DEVICE_INVALIDATED);
    CComPtr<IAudioSessionControl2> again = sessionControl(defaultEndpoint(eRender));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->SetDuckingPreference(TRUE), S_OK);
    ASSERT_EQ(CoreAudio::sessions(spk).size(), 1u);
    // The count starts again at 1: the calls made on the dead control did not reach the new
    // session.
    EXPECT_EQ(CoreAudio::sessions(spk)[0].duckingPreferenceCalls, 1u);
    again.Release();

    // Reset makes the same device GUIDs anew: no sessions carried over.
    Devices::reset();
    EXPECT_EQ(Devices::defaultDevice(Flow::Render), spk);
    EXPECT_TRUE(CoreAudio::sessions(spk).empty());
    EXPECT_EQ(control->SetDuckingPreference(TRUE), AUDCLNT_E_DEVICE_INVALIDATED);
    // The failed call on the old control must not bring a session into being either.
    EXPECT_TRUE(CoreAudio::sessions(spk).empty());
}

// One rule is tied to a device, the other to none, and each is checked on its result code and on
// the pointer it leaves.
TEST_F(CoreAudioTest, FaultsHitOnlyTheirEndpointAndHandOutNothing) {
    const GUID spk = Devices::defaultDevice(Flow::Render);
    kivsim::FaultRule r;
    r.call = "IMMDevice::Activate";
    r.result = E_OUTOFMEMORY;
    r.device = spk;
    r.count = kivsim::FaultRule::kForever;
    const int id = kivsim::Faults::add(r);

    // Its own address serves as a non-null start value, so the null check below proves that the
    // failing call wrote to it.
    void* manager = &manager;
    EXPECT_EQ(defaultEndpoint(eRender)->Activate(IID_IAudioSessionManager2, CLSCTX_INPROC_SERVER, nullptr, &manager),
              E_OUTOFMEMORY);
    EXPECT_EQ(manager, nullptr);
    EXPECT_TRUE(sessionControl(defaultEndpoint(eCapture)));
    // The rule fired once, but both activations are counted, the one on the capture endpoint
    // included.
    EXPECT_EQ(kivsim::Faults::fired(id), 1u);
    EXPECT_EQ(kivsim::Faults::calls("IMMDevice::Activate"), 2u);

    // A success without an object.
    kivsim::FaultRule empty;
    empty.call = "IMMDeviceEnumerator::GetDefaultAudioEndpoint";
    empty.result = S_OK;
    // The call reports S_OK and yields null, a case that a check of the result code alone would
    // miss.
    empty.nullObject = true;
    kivsim::Faults::add(empty);
    IMMDevice* d = reinterpret_cast<IMMDevice*>(&manager);
    // This rule names no device, and it is the capture endpoint that meets it here.
    EXPECT_EQ(enumerator_->GetDefaultAudioEndpoint(eCapture, eConsole, &d), S_OK);
    EXPECT_EQ(d, nullptr);
}

}  // namespace
