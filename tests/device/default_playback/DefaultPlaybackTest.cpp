// Setting the system default playback device and finding a render device by name.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "device/DefaultPlaybackDevice.h"
#include "kivwin/policyconfig.h"
#include "kivhost/Logger.h"
#include "kivsim/com.h"
#include "kivsim/coreaudio.h"
#include "kivsim/faults.h"
#include "kivsim/mixers.h"
#include "kivsim/policyconfig.h"
#include "kivwin/windows.h"

using namespace KivVoice;

namespace {

// Hears the default-device changes of the endpoint notifications.
class DefaultsListener final : public IMMNotificationClient {
public:
    struct Change {
        EDataFlow flow;
        ERole role;
        std::wstring id;
    };
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
        std::lock_guard<std::mutex> l(m_);
        changes_.push_back(Change{flow, role, id ? id : L""});
        return S_OK;
    }
    std::vector<Change> changes() {
        kivsim::CoreAudio::drainNotifications();
        std::lock_guard<std::mutex> l(m_);
        return changes_;
    }

private:
    std::mutex m_;
    std::vector<Change> changes_;
};

const ERole kRoles[] = {eConsole, eMultimedia, eCommunications};

class DefaultPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::Faults::clear();
        kivsim::Devices::reset();
        kivsim::Mixers::reset();
        kivsim::SystemInfo::reset();
        kivsim::CoreAudio::reset();
        kivsim::PolicyConfig::reset();
        kivsim::Faults::resetCounts();
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        liveObjects = kivsim::Com::liveObjects();
        liveBlocks = kivsim::Com::liveTaskMemBlocks();
        spk = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
        hdmi = addDevice(kivsim::Flow::Render, L"HDMI Output");
        usb = addDevice(kivsim::Flow::Render, L"USB Headset Speakers");
        mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
        ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                               reinterpret_cast<void**>(&enumerator))));
        ASSERT_TRUE(SUCCEEDED(enumerator->RegisterEndpointNotificationCallback(&listener)));
    }
    void TearDown() override {
        kivsim::Faults::clear();
        enumerator->UnregisterEndpointNotificationCallback(&listener);
        enumerator.Release();
        CoUninitialize();
        kivsim::CoreAudio::setAvailable(true);
        EXPECT_EQ(kivsim::Com::liveObjects(), liveObjects) << "a COM object was not released";
        EXPECT_EQ(kivsim::Com::liveTaskMemBlocks(), liveBlocks) << "a task memory block was not freed";
    }
    GUID addDevice(kivsim::Flow flow, const std::wstring& description) {
        kivsim::DeviceInfo d;
        d.flow = flow;
        d.description = description;
        return kivsim::Devices::add(d);
    }
    int fail(const std::string& call, uint64_t skip = 0, const GUID& device = GUID_NULL) {
        kivsim::FaultRule r;
        r.call = call;
        r.skip = skip;
        r.device = device;
        return kivsim::Faults::add(r);
    }
    void expectDefaultsAre(const GUID& device) {
        for (ERole role : kRoles)
            EXPECT_EQ(kivsim::PolicyConfig::defaultRender(role), device) << "role " << role;
        EXPECT_EQ(kivsim::Devices::defaultDevice(kivsim::Flow::Render), device);
    }
    // Gives the two non-console roles a default of their own, so that a
    // change of the console default alone does not move them.
    void pinOtherRolesTo(const GUID& device) {
        CComPtr<IPolicyConfig> policy;
        ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_ALL, IID_IPolicyConfig,
                                               reinterpret_cast<void**>(&policy))));
        const std::wstring id = kivsim::CoreAudio::endpointId(device);
        ASSERT_TRUE(SUCCEEDED(policy->SetDefaultEndpoint(id.c_str(), eMultimedia)));
        ASSERT_TRUE(SUCCEEDED(policy->SetDefaultEndpoint(id.c_str(), eCommunications)));
    }
    static std::string sidOf(const GUID& g) {
        wchar_t text[40];
        StringFromGUID2(g, text, 40);
        return "sid=" + std::string(text, text + 38);
    }

    GUID spk, hdmi, usb, mic;
    CComPtr<IMMDeviceEnumerator> enumerator;
    DefaultsListener listener;
    int64_t liveObjects = 0, liveBlocks = 0;
};

// Vista moves the console role through its own form; later versions move all
// three roles through the Windows 7 form, each announced to endpoint clients.
TEST_F(DefaultPlayback, EachVersionUsesItsFormAndRoles) {
    struct Case {
        DWORD major, minor;
        kivsim::PolicyForm form;
        size_t roles;
    } cases[] = {{6, 0, kivsim::PolicyForm::Vista, 1},
                 {6, 1, kivsim::PolicyForm::Windows7, 3},
                 {6, 2, kivsim::PolicyForm::Windows7, 3},
                 {10, 0, kivsim::PolicyForm::Windows7, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
        kivsim::Devices::setDefault(kivsim::Flow::Render, spk);
        kivsim::PolicyConfig::reset();
        pinOtherRolesTo(spk);
        kivsim::SystemInfo::setVersion(c.major, c.minor);
        const size_t callsBefore = kivsim::PolicyConfig::calls().size();
        const size_t before = listener.changes().size();

        ASSERT_TRUE(setSystemDefaultRenderDevice(usb));

        const std::wstring id = kivsim::CoreAudio::endpointId(usb);
        auto calls = kivsim::PolicyConfig::calls();
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(callsBefore));
        ASSERT_EQ(calls.size(), c.roles);
        auto changes = listener.changes();
        ASSERT_EQ(changes.size() - before, c.roles);
        for (size_t i = 0; i < c.roles; ++i) {
            EXPECT_EQ(calls[i].form, c.form);
            EXPECT_EQ(calls[i].role, kRoles[i]);
            EXPECT_EQ(calls[i].endpointId, id);
            EXPECT_EQ(changes[before + i].flow, eRender);
            EXPECT_EQ(changes[before + i].role, kRoles[i]);
            EXPECT_EQ(changes[before + i].id, id);
        }
        for (ERole role : kRoles)
            EXPECT_EQ(kivsim::PolicyConfig::defaultRender(role), role < static_cast<int>(c.roles) ? usb : spk)
                << "role " << role;
        EXPECT_EQ(kivsim::Devices::defaultDevice(kivsim::Flow::Render), usb);
        EXPECT_TRUE(kivsim::Mixers::preferredSets().empty()) << "the wave mapper was used as well";
    }
}

// Without a usable Core Audio (XP, or the endpoints cannot be listed or
// counted) the wave mapper's preferred device is set. A calling thread
// without COM still takes the Core Audio path (the wave mapper's message is
// refused from Windows 7 on) and is left without COM afterwards.
TEST_F(DefaultPlayback, WithoutCoreAudioTheWaveMapperIsUsed) {
    enum Reason { kXp, kNoCom, kNoEndpointList, kNoEndpointCount };
    for (Reason reason : {kXp, kNoCom, kNoEndpointList, kNoEndpointCount}) {
        SCOPED_TRACE(testing::Message() << "reason " << reason);
        kivsim::Devices::setDefault(kivsim::Flow::Render, spk);
        kivsim::PolicyConfig::reset();
        kivsim::Mixers::reset();
        kivsim::Faults::clear();
        if (reason == kXp) {
            kivsim::SystemInfo::setVersion(5, 1, 2600);
            kivsim::CoreAudio::setAvailable(false);
        }
        if (reason == kNoCom) CoUninitialize();
        if (reason == kNoEndpointList) fail("IMMDeviceEnumerator::EnumAudioEndpoints");
        if (reason == kNoEndpointCount) fail("IMMDeviceCollection::GetCount");
        Logger::Capture log;

        EXPECT_TRUE(setSystemDefaultRenderDevice(usb));

        if (reason == kNoCom) {
            EXPECT_EQ(kivsim::Com::threadState().count, 0) << "COM left initialised on the host's thread";
            ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        }
        kivsim::CoreAudio::setAvailable(true);
        kivsim::SystemInfo::reset();
        EXPECT_EQ(kivsim::Devices::defaultDevice(kivsim::Flow::Render), usb);
        if (reason == kNoCom) {
            EXPECT_FALSE(log.contains("VoiceDevice", "set_default_render_endpoint_failed|" + sidOf(usb)));
            EXPECT_TRUE(kivsim::Mixers::preferredSets().empty());
            EXPECT_EQ(kivsim::PolicyConfig::calls().size(), 3u);
            continue;
        }
        EXPECT_TRUE(log.contains("VoiceDevice", "set_default_render_endpoint_failed|" + sidOf(usb)));
        EXPECT_EQ(kivsim::Mixers::preferredSets(),
                  std::vector<DWORD>{static_cast<DWORD>(kivsim::Mixers::waveNumber(usb))});
        EXPECT_TRUE(kivsim::PolicyConfig::calls().empty());
    }
}

// A device that cannot be made the default, or a failing step, gives false
// with a failure line and leaves every role's default where it was.
TEST_F(DefaultPlayback, FailuresLeaveTheDefaultsUnchanged) {
    struct Case {
        const char* what;
        const char* call;  // fault, or null
        uint64_t skip;
        bool onDevice;     // the fault only on the target's objects
        int target;        // 0 usb, 1 unknown GUID, 2 capture device, 3 disabled render device
        bool ownRoles;     // multimedia and communications start on hdmi, not on the console default
    } cases[] = {
        {"unknown device", nullptr, 0, false, 1, false},
        {"capture device", nullptr, 0, false, 2, false},
        {"disabled endpoint", nullptr, 0, false, 3, false},
        {"policy object not created", "CoCreateInstance", 1, false, 0, false},
        {"version query", "GetVersionExW", 0, false, 0, false},
        {"endpoint item", "IMMDeviceCollection::Item", 0, true, 0, false},
        {"endpoint id", "IMMDevice::GetId", 0, true, 0, false},
        {"property store", "IMMDevice::OpenPropertyStore", 0, true, 0, false},
        {"GUID property", "IPropertyStore::GetValue", 0, true, 0, false},
        {"console role", "IPolicyConfig::SetDefaultEndpoint", 0, false, 0, false},
        {"multimedia role", "IPolicyConfig::SetDefaultEndpoint", 1, false, 0, false},
        {"communications role", "IPolicyConfig::SetDefaultEndpoint", 2, false, 0, false},
        {"multimedia role, roles apart", "IPolicyConfig::SetDefaultEndpoint", 1, false, 0, true},
        {"communications role, roles apart", "IPolicyConfig::SetDefaultEndpoint", 2, false, 0, true},
    };
    const GUID unknown = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    const GUID disabled = addDevice(kivsim::Flow::Render, L"Docking Speakers");
    kivsim::Devices::setState(disabled, kivsim::kDeviceDisabled);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kivsim::Faults::clear();
        kivsim::PolicyConfig::reset();
        if (c.ownRoles) pinOtherRolesTo(hdmi);
        const GUID targets[] = {usb, unknown, mic, disabled};
        const GUID target = targets[c.target];
        const int rule = c.call ? fail(c.call, c.skip, c.onDevice ? target : GUID_NULL) : -1;
        Logger::Capture log;

        EXPECT_FALSE(setDefaultRenderEndpoint(target));

        EXPECT_TRUE(log.contains("VoiceDevice", "set_default_render_endpoint_failed|" + sidOf(target)));
        EXPECT_EQ(kivsim::PolicyConfig::defaultRender(eConsole), spk);
        for (ERole role : {eMultimedia, eCommunications})
            EXPECT_EQ(kivsim::PolicyConfig::defaultRender(role), c.ownRoles ? hdmi : spk) << "role " << role;
        EXPECT_EQ(kivsim::Devices::defaultDevice(kivsim::Flow::Render), spk);
        if (c.call) {
            EXPECT_EQ(kivsim::Faults::fired(rule), 1u) << "the fault was not reached";
        }
    }

    // A role whose old default cannot be read could not be put back: no role
    // is moved at all.
    for (uint64_t unreadable = 0; unreadable < 3; ++unreadable) {
        SCOPED_TRACE(testing::Message() << "old default of role " << unreadable << " unreadable");
        kivsim::Faults::clear();
        kivsim::PolicyConfig::reset();
        fail("IMMDeviceEnumerator::GetDefaultAudioEndpoint", unreadable);
        fail("IPolicyConfig::SetDefaultEndpoint", 1);
        Logger::Capture log;
        EXPECT_FALSE(setDefaultRenderEndpoint(usb));
        EXPECT_TRUE(log.contains("VoiceDevice", "get_default_render_endpoint_failed|" + sidOf(usb) +
                                                    ", role=" + std::to_string(unreadable)));
        EXPECT_TRUE(kivsim::PolicyConfig::calls().empty()) << "a role was moved";
        EXPECT_EQ(kivsim::PolicyConfig::defaultRender(eConsole), spk) << "left where it was moved";
    }
}

// The wave-out path fails for a device no wave-out device maps to and when
// the mapper refuses; an unreadable wave-out device is passed over.
TEST_F(DefaultPlayback, WaveOutPath) {
    Logger::Capture log;
    const GUID unknown = {0x87654321, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}};
    EXPECT_FALSE(setPreferredWaveOutDevice(unknown));
    EXPECT_TRUE(log.contains("VoiceDevice", "set_preferred_waveout_failed|" + sidOf(unknown)));
    EXPECT_TRUE(kivsim::Mixers::preferredSets().empty());

    fail("waveOutMessage");
    log.clear();
    EXPECT_FALSE(setPreferredWaveOutDevice(usb));
    EXPECT_TRUE(log.contains("VoiceDevice", "set_preferred_waveout_failed|" + sidOf(usb)));
    EXPECT_EQ(kivsim::Devices::defaultDevice(kivsim::Flow::Render), spk);

    kivsim::Faults::clear();
    fail("waveOutGetDevCapsW");  // wave-out device 0 only
    EXPECT_TRUE(setPreferredWaveOutDevice(usb));
    EXPECT_EQ(kivsim::Devices::defaultDevice(kivsim::Flow::Render), usb);

    // Neither path knows the device: false, nothing set.
    kivsim::Devices::setDefault(kivsim::Flow::Render, spk);
    kivsim::Mixers::reset();
    EXPECT_FALSE(setSystemDefaultRenderDevice(unknown));
    EXPECT_TRUE(kivsim::Mixers::preferredSets().empty());
    expectDefaultsAre(spk);
}

TEST_F(DefaultPlayback, FindRenderDeviceByName) {
    const GUID usb2 = addDevice(kivsim::Flow::Render, L"USB Headset Speakers 2");
    const GUID kUntouched = {0xBAD, 0, 0, {0}};
    struct Case {
        const wchar_t* name;
        bool capsFailOnFirst;
        bool found;
        GUID expected;
    } cases[] = {
        {L"usb headset", false, true, usb},   // lower case part, first match in number order
        {L"hdmi", false, true, hdmi},
        {L"SPEAKERS 2", false, true, usb2},
        {L"", false, true, spk},              // every name contains the empty text
        {L"", true, true, hdmi},              // an unreadable device is passed over
        {L"Bluetooth", false, false, kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "name '" << std::string(c.name, c.name + wcslen(c.name)) << "'");
        kivsim::Faults::clear();
        if (c.capsFailOnFirst) fail("waveOutGetDevCapsW");
        GUID out = kUntouched;
        EXPECT_EQ(findRenderDeviceByName(c.name, out), c.found);
        EXPECT_EQ(out, c.expected);
    }
    GUID out = kUntouched;
    EXPECT_FALSE(findRenderDeviceByName(nullptr, out));
    EXPECT_EQ(out, kUntouched);
}

}  // namespace
