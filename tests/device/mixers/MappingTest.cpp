// GUID to mixer id and wave-out name to GUID, on Windows XP and later.
#include "MixerFixture.h"
#include "device/DeviceMixerMapping.h"

using namespace KivVoice;

namespace {

class Mapping : public MixerFixture {};

const UINT kUntouched = 0xBADu;

UINT mixerIdOf(const GUID& device, bool capture, bool* ok) {
    UINT id = kUntouched;
    *ok = guidToMixerId(device, capture, id);
    return id;
}

TEST_F(Mapping, IsWindowsXpOnlyFor51) {
    struct Case {
        DWORD major, minor;
        bool xp;
    } cases[] = {{5, 1, true}, {5, 2, false}, {6, 1, false}, {10, 0, false}, {4, 1, false}};
    for (const Case& c : cases) {
        kivsim::SystemInfo::setVersion(c.major, c.minor);
        EXPECT_EQ(isWindowsXp(), c.xp) << c.major << "." << c.minor;
    }
    setXp();
    fail("GetVersionExW");
    EXPECT_FALSE(isWindowsXp());
}

// Which path finds the mixer: on XP a description that is the wave product
// name is matched by name without asking the property set; on every other
// version, and for descriptions of 32 or more characters, the property set.
TEST_F(Mapping, EachVersionAndDescriptionFindsTheDevicesMixer) {
    struct Case {
        bool xp;
        size_t descriptionLength;
        bool capture;
        bool byName;
    } cases[] = {
        {true, 12, true, true},   {true, 31, true, true},   {true, 32, true, false},
        {true, 40, false, false}, {true, 20, false, true},  {false, 12, true, false},
        {false, 40, false, false},
    };
    for (const Case& c : cases) {
        SetUp();
        if (c.xp) setXp();
        std::wstring description(c.descriptionLength, c.capture ? L'c' : L'r');
        kivsim::Flow flow = c.capture ? kivsim::Flow::Capture : kivsim::Flow::Render;
        GUID dev = addDevice(flow, description);
        bool ok = false;
        UINT id = mixerIdOf(dev, c.capture, &ok);
        SCOPED_TRACE(testing::Message() << "xp=" << c.xp << " length=" << c.descriptionLength
                                        << " capture=" << c.capture);
        ASSERT_TRUE(ok);
        EXPECT_EQ(id, static_cast<UINT>(kivsim::Mixers::mixerId(dev)));
        EXPECT_EQ(kivsim::SystemInfo::propertyGets(DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W), c.byName ? 0u : 2u);
        EXPECT_EQ(kivsim::Faults::calls(c.capture ? "waveInGetDevCapsW" : "waveOutGetDevCapsW") > 0, c.xp);
        TearDown();
    }
}

TEST_F(Mapping, UnknownDevicesAndDevicesWithoutMixerGiveFalseAndLeaveTheIdAlone) {
    GUID bare = addDevice(kivsim::Flow::Capture, L"No Mixer");
    kivsim::WaveDevice w;
    w.hasMixer = false;
    kivsim::Mixers::setWaveDevice(bare, w);
    GUID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    for (bool xp : {false, true}) {
        if (xp) setXp();
        bool ok = true;
        EXPECT_EQ(mixerIdOf(unknown, true, &ok), kUntouched);
        EXPECT_FALSE(ok);
        EXPECT_EQ(mixerIdOf(bare, true, &ok), kUntouched);
        EXPECT_FALSE(ok);
        // A capture device asked for as a render device is not found either.
        EXPECT_EQ(mixerIdOf(mic, false, &ok), kUntouched);
        EXPECT_FALSE(ok);
        EXPECT_EQ(mixerIdOf(GUID_NULL, true, &ok), kUntouched);
        EXPECT_FALSE(ok);
    }
}

TEST_F(Mapping, TwoWaveDevicesWithOneNameTheLowerNumberWithAMixerWins) {
    setXp();
    GUID first = addDevice(kivsim::Flow::Capture, L"Same Name");
    GUID second = addDevice(kivsim::Flow::Capture, L"Same Name");
    GUID third = addDevice(kivsim::Flow::Capture, L"Same Name");
    bool ok = false;
    // Every "Same Name" device maps to the first one's mixer: names decide.
    EXPECT_EQ(mixerIdOf(third, true, &ok), static_cast<UINT>(kivsim::Mixers::mixerId(first)));
    EXPECT_TRUE(ok);

    kivsim::WaveDevice w;
    w.productName = L"Same Name";
    w.hasMixer = false;
    kivsim::Mixers::setWaveDevice(first, w);
    EXPECT_EQ(mixerIdOf(third, true, &ok), static_cast<UINT>(kivsim::Mixers::mixerId(second)));
    EXPECT_TRUE(ok);

    // A wave device whose capabilities cannot be read is skipped as well.
    kivsim::FaultRule r;
    r.call = "waveInGetDevCapsW";
    r.device = second;
    r.count = kivsim::FaultRule::kForever;
    kivsim::Faults::add(r);
    EXPECT_EQ(mixerIdOf(first, true, &ok), static_cast<UINT>(kivsim::Mixers::mixerId(third)));
    EXPECT_TRUE(ok);
}

TEST_F(Mapping, XpFallsBackToThePropertySetWhenNoNameGivesAMixer) {
    setXp();
    GUID usb = addDevice(kivsim::Flow::Render, L"USB Speakers");
    kivsim::WaveDevice w;
    w.productName = L"USB Audio Device";  // the wave name differs from the description
    kivsim::Mixers::setWaveDevice(usb, w);
    bool ok = false;
    EXPECT_EQ(mixerIdOf(usb, false, &ok), static_cast<UINT>(kivsim::Mixers::mixerId(usb)));
    EXPECT_TRUE(ok);
    EXPECT_EQ(kivsim::SystemInfo::propertyGets(DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W), 2u);
}

TEST_F(Mapping, DefaultDeviceIsResolvedBeforeMapping) {
    GUID usb = addDevice(kivsim::Flow::Render, L"USB Speakers");
    kivsim::Devices::setDefault(kivsim::Flow::Render, usb);
    UINT id = kUntouched;
    ASSERT_TRUE(getRenderMixerId(GUID_NULL, id));
    EXPECT_EQ(id, static_cast<UINT>(kivsim::Mixers::mixerId(usb)));
    id = kUntouched;
    ASSERT_TRUE(getCaptureMixerId(GUID_NULL, id));
    EXPECT_EQ(id, static_cast<UINT>(kivsim::Mixers::mixerId(mic)));
    id = kUntouched;
    ASSERT_TRUE(getRenderMixerId(spk, id));
    EXPECT_EQ(id, static_cast<UINT>(kivsim::Mixers::mixerId(spk)));

    // Without a default GUID_NULL goes on unresolved and names no device.
    fail("GetDeviceID");
    id = kUntouched;
    EXPECT_FALSE(getRenderMixerId(GUID_NULL, id));
    EXPECT_EQ(id, kUntouched);
    EXPECT_EQ(kivsim::SystemInfo::propertyGets(DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W), 7u);
}

// Every step of the property-set path that fails ends it with false, and
// every object it made is released (checked by the fixture).
TEST_F(Mapping, EachFailingStepOfThePropertySetPathGivesFalse) {
    struct Case {
        const char* call;
        uint64_t skip;
    } cases[] = {
        {"DllGetClassObject", 0},     {"IClassFactory::CreateInstance", 0},
        {"IKsPropertySet::Get", 0},   {"IKsPropertySet::Get", 1},
        {"mixerGetID", 0},
    };
    for (const Case& c : cases) {
        SetUp();
        fail(c.call, c.skip);
        bool ok = true;
        EXPECT_EQ(mixerIdOf(mic, true, &ok), kUntouched) << c.call << " skip " << c.skip;
        EXPECT_FALSE(ok) << c.call << " skip " << c.skip;
        TearDown();
    }
}

TEST_F(Mapping, WaveOutNameToGuid) {
    GUID usb = addDevice(kivsim::Flow::Render, std::wstring(40, L'u'));
    GUID named = addDevice(kivsim::Flow::Render, L"Desk Speakers");
    for (bool xp : {false, true}) {
        if (xp) setXp();
        SCOPED_TRACE(xp ? "xp" : "later");
        EXPECT_EQ(waveOutNameToGuid(L"Desk Speakers"), named);
        EXPECT_EQ(waveOutNameToGuid(std::wstring(31, L'u').c_str()), usb);  // the wave name is cut
        EXPECT_EQ(waveOutNameToGuid(L"Nobody"), GUID_NULL);
        EXPECT_EQ(waveOutNameToGuid(L"Virtual Microphone"), GUID_NULL);  // a capture device
        EXPECT_EQ(waveOutNameToGuid(nullptr), GUID_NULL);
    }
    // On XP a description cut to 32 characters matches the name without the
    // property set; later versions always ask it.
    kivsim::Faults::resetCounts();
    kivsim::SystemInfo::setVersion(6, 1);
    uint64_t before = kivsim::SystemInfo::propertyGets(DSPROPERTY_DIRECTSOUNDDEVICE_WAVEDEVICEMAPPING_W);
    std::wstring thirtyTwo(32, L'u');
    EXPECT_EQ(waveOutNameToGuid(thirtyTwo.c_str()), GUID_NULL);
    setXp();
    EXPECT_EQ(waveOutNameToGuid(thirtyTwo.c_str()), usb);
    EXPECT_EQ(kivsim::SystemInfo::propertyGets(DSPROPERTY_DIRECTSOUNDDEVICE_WAVEDEVICEMAPPING_W), before + 1);

    kivsim::SystemInfo::setVersion(6, 1);
    fail("IKsPropertySet::Get");
    EXPECT_EQ(waveOutNameToGuid(L"Desk Speakers"), GUID_NULL);
}

}  // namespace
