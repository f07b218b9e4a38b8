// The stand-in's winmm and DirectSound private property set: wave numbers and
// names, mixer ids and handles, lines, controls and their values, the size
// protocol of the description property, and the dsound.dll switches.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kivsim/com.h"
#include "kivsim/faults.h"
#include "kivsim/mixers.h"
#include "kivwin/windows.h"

namespace {

// The simulated devices, mixers, system information and fault rules are shared by the process, so
// each test starts by resetting them. Afterwards no mixer handle may be open, so a test has to
// close what it opens.
class Winmm : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::Faults::clear();
        kivsim::Devices::reset();
        kivsim::Mixers::reset();
        kivsim::SystemInfo::reset();
        // Read after the resets, so the GUIDs belong to the default devices this test will see.
        mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
        spk = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
    }
    void TearDown() override {
        kivsim::Faults::clear();
        EXPECT_EQ(kivsim::Mixers::openHandles(), 0);
    }
    GUID addDevice(kivsim::Flow flow, const std::wstring& description) {
        kivsim::DeviceInfo d;
        d.flow = flow;
        d.description = description;
        return kivsim::Devices::add(d);
    }
    // The default capture and render devices, both at wave number 0 of their own direction until a
    // test changes the set.
    GUID mic, spk;
};

std::wstring waveInName(UINT n) {
    WAVEINCAPSW caps;
    std::memset(&caps, 0, sizeof(caps));
    if (waveInGetDevCapsW(n, &caps, sizeof(caps)) != MMSYSERR_NOERROR) return L"<none>";
    return caps.szPname;
}

TEST_F(Winmm, WaveNumbersFollowActiveDevicesAndNamesAreCutTo31Characters) {
    // szPname holds 32 characters with its terminator, so a name of 40 must come back as 31.
    std::wstring longName(40, L'x');
    GUID usb = addDevice(kivsim::Flow::Capture, longName);
    GUID off = addDevice(kivsim::Flow::Capture, L"Unplugged Mic");
    kivsim::Devices::setState(off, kivsim::kDeviceUnplugged);
    GUID none = addDevice(kivsim::Flow::Capture, L"No Wave");
    kivsim::WaveDevice noWave;
    noWave.present = false;
    kivsim::Mixers::setWaveDevice(none, noWave);

    // There are four capture devices, but one is unplugged and one has no wave device. The default
    // microphone takes number 0 and `usb` number 1, which leaves number 2 out of range.
    EXPECT_EQ(waveInGetNumDevs(), 2u);
    EXPECT_EQ(waveOutGetNumDevs(), 1u);
    EXPECT_EQ(waveInName(0), L"Virtual Microphone");
    EXPECT_EQ(waveInName(1), std::wstring(31, L'x'));
    EXPECT_EQ(waveInName(2), L"<none>");
    EXPECT_EQ(kivsim::Mixers::waveNumber(usb), 1);
    // -1 stands for a device without a wave number, whether it is inactive or has no wave device.
    EXPECT_EQ(kivsim::Mixers::waveNumber(off), -1);
    EXPECT_EQ(kivsim::Mixers::waveNumber(none), -1);

    WAVEOUTCAPSW out;
    EXPECT_EQ(waveOutGetDevCapsW(0, &out, sizeof(out)), MMSYSERR_NOERROR);
    EXPECT_STREQ(out.szPname, L"Virtual Speakers");
    EXPECT_EQ(waveOutGetDevCapsW(1, &out, sizeof(out)), MMSYSERR_BADDEVICEID);
    // The device number is valid here, so the error comes from the size, which is one byte short.
    EXPECT_EQ(waveOutGetDevCapsW(0, &out, sizeof(out) - 1), MMSYSERR_INVALPARAM);
}

TEST_F(Winmm, MixerIdsHandlesAndFaults) {
    GUID bare = addDevice(kivsim::Flow::Capture, L"No Mixer");
    kivsim::WaveDevice w;
    w.hasMixer = false;
    kivsim::Mixers::setWaveDevice(bare, w);

    // 77 is a marker that shows whether a call wrote to the variable.
    UINT id = 77;
    EXPECT_EQ(mixerGetID(reinterpret_cast<HMIXEROBJ>(0), &id, MIXER_OBJECTF_WAVEIN), MMSYSERR_NOERROR);
    EXPECT_EQ(id, static_cast<UINT>(kivsim::Mixers::mixerId(mic)));
    const UINT micId = id;
    UINT spkId = 77;
    EXPECT_EQ(mixerGetID(reinterpret_cast<HMIXEROBJ>(0), &spkId, MIXER_OBJECTF_WAVEOUT), MMSYSERR_NOERROR);
    // Both are wave device 0 of their direction, yet they lead to different mixers, so a wave
    // number cannot stand in for a mixer id.
    EXPECT_NE(spkId, id);
    id = 77;
    // Wave input 1 is `bare`, which exists but has no mixer, hence MMSYSERR_NODRIVER. Number 5
    // does not exist at all. Neither call may touch `id`.
    EXPECT_EQ(mixerGetID(reinterpret_cast<HMIXEROBJ>(1), &id, MIXER_OBJECTF_WAVEIN), MMSYSERR_NODRIVER);
    EXPECT_EQ(mixerGetID(reinterpret_cast<HMIXEROBJ>(5), &id, MIXER_OBJECTF_WAVEIN), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(id, 77u);

    HMIXER h = nullptr;
    ASSERT_EQ(mixerOpen(&h, spkId, 0, 0, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(kivsim::Mixers::openHandles(), 1);
    MIXERCAPSW caps;
    // The call accepts an open handle in place of a mixer id.
    EXPECT_EQ(mixerGetDevCapsW(reinterpret_cast<UINT_PTR>(h), &caps, sizeof(caps)), MMSYSERR_NOERROR);
    EXPECT_EQ(caps.cDestinations, 1u);
    EXPECT_EQ(mixerClose(h), MMSYSERR_NOERROR);
    // The first close ended the handle, so using it again is an error and does not lower the count
    // of open handles twice.
    EXPECT_EQ(mixerClose(h), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(mixerOpen(&h, 99, 0, 0, 0), MMSYSERR_BADDEVICEID);

    kivsim::FaultRule r;
    r.call = "mixerOpen";
    r.device = spk;
    // The rule stores its result as an HRESULT, so the winmm code is cast on the way in and comes
    // back from mixerOpen as the same number.
    r.result = static_cast<HRESULT>(MMSYSERR_ALLOCATED);
    int rule = kivsim::Faults::add(r);
    EXPECT_EQ(mixerOpen(&h, micId, 0, 0, 0), MMSYSERR_NOERROR);  // another device's mixer
    EXPECT_EQ(mixerClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(mixerOpen(&h, spkId, 0, 0, 0), MMSYSERR_ALLOCATED);
    EXPECT_EQ(kivsim::Faults::fired(rule), 1u);
    // An open that failed must not count as an open handle.
    EXPECT_EQ(kivsim::Mixers::openHandles(), 0);
}

// Builds one recording destination with two sources, a disconnected line at index 0 and a
// microphone at index 1, then reads it back through the winmm calls. Ids found in one step feed
// the next: line id, then control id, then value.
TEST_F(Winmm, LinesControlsAndValuesOfALayout) {
    kivsim::MixerLayout m;
    kivsim::MixerLine rec;
    rec.componentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    rec.controls = {kivsim::MixerControl::mux(2, 0)};
    kivsim::MixerLine line;
    line.componentType = MIXERLINE_COMPONENTTYPE_SRC_LINE;
    line.flags = MIXERLINE_LINEF_DISCONNECTED;
    // The arguments are minimum, maximum and current value, as the microphone's 0, 100 and 40 show
    // further down.
    line.controls = {kivsim::MixerControl::volume(10, 20, 15)};
    kivsim::MixerLine micLine;
    micLine.componentType = MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
    micLine.controls = {kivsim::MixerControl::volume(0, 100, 40), kivsim::MixerControl::mute(true)};
    // The braces copy the lines, so both must be complete before this point, and `rec` must be
    // complete before it goes into the layout.
    rec.sources = {line, micLine};
    m.destinations = {rec};
    ASSERT_TRUE(kivsim::Mixers::setLayout(mic, m));

    UINT id = 0;
    ASSERT_EQ(mixerGetID(reinterpret_cast<HMIXEROBJ>(0), &id, MIXER_OBJECTF_WAVEIN), MMSYSERR_NOERROR);
    HMIXER h = nullptr;
    ASSERT_EQ(mixerOpen(&h, id, 0, 0, 0), MMSYSERR_NOERROR);
    // winmm takes ids and handles through the same parameter; the flag MIXER_OBJECTF_HMIXER in the
    // calls below says that this one is a handle.
    HMIXEROBJ o = reinterpret_cast<HMIXEROBJ>(h);

    // Zeroed fields select destination 0. cbStruct has to be filled in before the call.
    MIXERLINEW dst{};
    dst.cbStruct = sizeof(dst);
    ASSERT_EQ(mixerGetLineInfoW(o, &dst, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_DESTINATION), MMSYSERR_NOERROR);
    EXPECT_EQ(dst.dwComponentType, MIXERLINE_COMPONENTTYPE_DST_WAVEIN);
    EXPECT_EQ(dst.cConnections, 2u);
    EXPECT_EQ(dst.cControls, 1u);
    EXPECT_EQ(dst.fdwLine, MIXERLINE_LINEF_ACTIVE);

    MIXERLINEW src{};
    src.cbStruct = sizeof(src);
    // Source 0 of destination 0 is `line`, the one marked as disconnected.
    src.dwSource = 0;
    ASSERT_EQ(mixerGetLineInfoW(o, &src, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE), MMSYSERR_NOERROR);
    EXPECT_TRUE(src.fdwLine & MIXERLINE_LINEF_DISCONNECTED);
    // Searches by type instead of index. The microphone is found as source 1, while a speaker
    // destination is not part of this layout and gives MIXERR_INVALLINE.
    MIXERLINEW byType{};
    byType.cbStruct = sizeof(byType);
    byType.dwComponentType = MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
    ASSERT_EQ(mixerGetLineInfoW(o, &byType, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE),
              MMSYSERR_NOERROR);
    EXPECT_EQ(byType.dwSource, 1u);
    EXPECT_EQ(byType.cControls, 2u);
    byType.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    EXPECT_EQ(mixerGetLineInfoW(o, &byType, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE),
              MIXERR_INVALLINE);

    // The multiplexer: two items, the first set.
    MIXERCONTROLW mux{};
    MIXERLINECONTROLSW q{};
    q.cbStruct = sizeof(q);
    q.dwLineID = dst.dwLineID;
    // The caller states how many controls its array can take; the destination has one, so a single
    // structure is enough.
    q.cControls = 1;
    q.cbmxctrl = sizeof(MIXERCONTROLW);
    q.pamxctrl = &mux;
    ASSERT_EQ(mixerGetLineControlsW(o, &q, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ALL), MMSYSERR_NOERROR);
    EXPECT_EQ(mux.dwControlType, MIXERCONTROL_CONTROLTYPE_MUX);
    EXPECT_EQ(mux.cMultipleItems, 2u);
    // The 7s show that the call writes both elements. A multiplexer gives one LONG per item, 1 for
    // the selected one and 0 for the other.
    LONG items[2] = {7, 7};
    MIXERCONTROLDETAILS d{};
    d.cbStruct = sizeof(d);
    d.dwControlID = mux.dwControlID;
    d.cChannels = 1;
    d.cMultipleItems = 2;
    d.cbDetails = sizeof(LONG);
    d.paDetails = items;
    ASSERT_EQ(mixerGetControlDetailsW(o, &d, MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    EXPECT_EQ(items[0], 1);
    EXPECT_EQ(items[1], 0);
    // The control has two items, so asking for one is refused.
    d.cMultipleItems = 1;
    EXPECT_EQ(mixerGetControlDetailsW(o, &d, MIXER_OBJECTF_HMIXER), MMSYSERR_INVALPARAM);

    // The microphone's volume by type: bounds, read, write.
    MIXERCONTROLW vol{};
    q.dwLineID = byType.dwLineID;
    MIXERLINEW micInfo{};
    micInfo.cbStruct = sizeof(micInfo);
    // Gets the microphone's line id by index, as source 1 of destination 0.
    micInfo.dwSource = 1;
    ASSERT_EQ(mixerGetLineInfoW(o, &micInfo, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE), MMSYSERR_NOERROR);
    q.dwLineID = micInfo.dwLineID;
    q.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
    q.pamxctrl = &vol;
    ASSERT_EQ(mixerGetLineControlsW(o, &q, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE),
              MMSYSERR_NOERROR);
    EXPECT_EQ(vol.Bounds.lMinimum, 0);
    EXPECT_EQ(vol.Bounds.lMaximum, 100);
    // The multiplexer sits on the destination, so a search on the microphone's own line must not
    // find it.
    q.dwControlType = MIXERCONTROL_CONTROLTYPE_MUX;
    EXPECT_EQ(mixerGetLineControlsW(o, &q, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE),
              MIXERR_INVALCONTROL);
    LONG v = 0;
    d.dwControlID = vol.dwControlID;
    // A volume has no items, so the count goes to 0 and `paDetails` points to a single LONG. The
    // structure size, channel count and value size are kept from the multiplexer query.
    d.cMultipleItems = 0;
    d.paDetails = &v;
    ASSERT_EQ(mixerGetControlDetailsW(o, &d, MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    EXPECT_EQ(v, 40);
    v = 65;
    ASSERT_EQ(mixerSetControlDetails(o, &d, MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    // Reads the stored value directly at destination 0, source 1. The mute on the same line still
    // has to be 1, so the write reached the volume alone.
    EXPECT_EQ(kivsim::Mixers::value(mic, 0, 1, MIXERCONTROL_CONTROLTYPE_VOLUME), 65);
    EXPECT_EQ(kivsim::Mixers::value(mic, 0, 1, MIXERCONTROL_CONTROLTYPE_MUTE), 1);

    // A device that goes away fails its open handle's calls; close still works.
    kivsim::Devices::setState(mic, kivsim::kDeviceUnplugged);
    EXPECT_EQ(mixerGetControlDetailsW(o, &d, MIXER_OBJECTF_HMIXER), MMSYSERR_NODRIVER);
    // The handle has to be closed even now, or the fixture's check for open handles would fail.
    EXPECT_EQ(mixerClose(h), MMSYSERR_NOERROR);
}

TEST_F(Winmm, PreferredWaveOutIsRecordedAndBecomesTheDefault) {
    GUID usb = addDevice(kivsim::Flow::Render, L"USB Speakers");
    // The message goes to the mapper, not to a device, and its first parameter is a wave number. 1
    // is the added device, since the default speakers hold 0.
    EXPECT_EQ(waveOutMessage(reinterpret_cast<HWAVEOUT>(static_cast<uintptr_t>(WAVE_MAPPER)),
                             DRVM_MAPPER_PREFERRED_SET, 1, 0),
              MMSYSERR_NOERROR);
    EXPECT_EQ(kivsim::Devices::defaultDevice(kivsim::Flow::Render), usb);
    // Starts at 9 so that the 1 read below must have been written by the call.
    DWORD number = 9, status = 9;
    EXPECT_EQ(waveOutMessage(reinterpret_cast<HWAVEOUT>(static_cast<uintptr_t>(WAVE_MAPPER)),
                             DRVM_MAPPER_PREFERRED_GET, reinterpret_cast<DWORD_PTR>(&number),
                             reinterpret_cast<DWORD_PTR>(&status)),
              MMSYSERR_NOERROR);
    EXPECT_EQ(number, 1u);
    // There is no render device 5, so the call fails, yet the request still shows up in the list
    // of recorded ones.
    EXPECT_EQ(waveOutMessage(reinterpret_cast<HWAVEOUT>(static_cast<uintptr_t>(WAVE_MAPPER)),
                             DRVM_MAPPER_PREFERRED_SET, 5, 0),
              MMSYSERR_BADDEVICEID);
    EXPECT_EQ(kivsim::Mixers::preferredSets(), (std::vector<DWORD>{1, 5}));
}

// ---- dsound.dll and its private property set -------------------------------

IKsPropertySet* propertySet() {
    // GetModuleHandleW does not load anything, so the library must already be loaded. The class
    // factory comes straight from the library's own export, and a null result tells the caller
    // that some step failed.
    HMODULE dsound = GetModuleHandleW(L"dsound.dll");
    if (!dsound) return nullptr;
    // Going through void* avoids compiler warnings about casting between unlike function pointer
    // types.
    auto entry = reinterpret_cast<LPFNGETCLASSOBJECT>(
        reinterpret_cast<void*>(GetProcAddress(dsound, "DllGetClassObject")));
    if (!entry) return nullptr;
    IClassFactory* f = nullptr;
    if (FAILED(entry(CLSID_DirectSoundPrivate, IID_IClassFactory, reinterpret_cast<void**>(&f)))) return nullptr;
    // Starts as null, so callers can test the pointer they get. The factory is released once it
    // has made the object.
    IKsPropertySet* set = nullptr;
    f->CreateInstance(nullptr, IID_IKsPropertySet, reinterpret_cast<void**>(&set));
    f->Release();
    return set;
}

TEST_F(Winmm, DescriptionPropertyReportsItsSizeThenTheWaveNumber) {
    GUID usb = addDevice(kivsim::Flow::Capture, L"USB Headset");
    // Taken before the property set is created, so the comparison at the end shows that it was
    // fully released.
    int64_t live = kivsim::Com::liveObjects();
    IKsPropertySet* set = propertySet();
    ASSERT_NE(set, nullptr);
    DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA req{};
    req.DataFlow = DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE;
    req.DeviceId = usb;
    // The first call has room for the fixed structure and no text. It succeeds, leaves Description
    // null and reports the larger size that the text needs.
    ULONG needed = 0;
    ASSERT_EQ(set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W, nullptr, 0, &req,
                       sizeof(req), &needed),
              S_OK);
    ASSERT_GT(needed, sizeof(req));
    EXPECT_EQ(req.Description, nullptr);
    std::vector<unsigned char> buf(needed);
    // The same memory serves as request and reply, so flow and device id have to be copied into
    // the larger buffer before the second call.
    std::memcpy(buf.data(), &req, sizeof(req));
    ASSERT_EQ(set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W, nullptr, 0,
                       buf.data(), needed, &needed),
              S_OK);
    auto* full = reinterpret_cast<DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA*>(buf.data());
    // The default microphone is capture device 0, so the added headset is 1.
    EXPECT_EQ(full->WaveDeviceId, 1u);
    EXPECT_STREQ(full->Description, L"USB Headset");

    // Wrong flow, GUID_NULL and unknown devices are not found.
    for (GUID g : {spk, GUID_NULL, GUID{1, 2, 3, {4}}}) {
        req.DeviceId = g;
        EXPECT_EQ(set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W, nullptr, 0,
                           &req, sizeof(req), &needed),
                  E_NOTFOUND);
    }
    // The wave-device mapping: product name to GUID.
    DSPROPERTY_DIRECTSOUNDDEVICE_WAVEDEVICEMAPPING_W_DATA map{};
    wchar_t name[] = L"Virtual Speakers";
    map.DeviceName = name;
    map.DataFlow = DIRECTSOUNDDEVICE_DATAFLOW_RENDER;
    ASSERT_EQ(set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_WAVEDEVICEMAPPING_W, nullptr, 0,
                       &map, sizeof(map), &needed),
              S_OK);
    EXPECT_EQ(map.DeviceId, spk);
    // Two calls for the headset and three for the devices not found make 5, so failed calls count.
    // The mapping query is a different property and is left out.
    EXPECT_EQ(kivsim::SystemInfo::propertyGets(DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W), 5u);
    set->Release();
    EXPECT_EQ(kivsim::Com::liveObjects(), live);
}

TEST_F(Winmm, DsoundLibrarySwitchesAndVersion) {
    // The switches take effect when the structure is passed to setDsoundLibrary; changing `lib`
    // alone does nothing.
    kivsim::DsoundLibrary lib;
    lib.loaded = false;
    kivsim::SystemInfo::setDsoundLibrary(lib);
    EXPECT_EQ(GetModuleHandleW(L"dsound.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // The different spelling shows that module names ignore case. Once loaded, the library is
    // visible to GetModuleHandleW under the same handle.
    HMODULE h = LoadLibraryW(L"DSOUND.DLL");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetModuleHandleW(L"dsound.dll"), h);
    EXPECT_NE(GetProcAddress(h, "DllGetClassObject"), nullptr);
    EXPECT_EQ(GetProcAddress(h, "DirectSoundCreate"), nullptr);

    // `loaded` is still false in `lib`, so passing it again also undoes the load above. With
    // `present` off, loading fails as well.
    lib.present = false;
    kivsim::SystemInfo::setDsoundLibrary(lib);
    EXPECT_EQ(GetModuleHandleW(L"dsound.dll"), nullptr);
    EXPECT_EQ(LoadLibraryW(L"dsound.dll"), nullptr);
    lib.present = true;
    lib.exportsClassObject = false;
    kivsim::SystemInfo::setDsoundLibrary(lib);
    // The library is not loaded at this point, so it is loaded inside the call to get a handle.
    // The load works, and the lookup of the export is what fails.
    EXPECT_EQ(GetProcAddress(LoadLibraryW(L"dsound.dll"), "DllGetClassObject"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof(v);
    ASSERT_TRUE(GetVersionExW(&v));
    EXPECT_EQ(v.dwMajorVersion, 6u);
    EXPECT_EQ(v.dwMinorVersion, 1u);
    // Replaces the default version 6.1 checked above.
    kivsim::SystemInfo::setVersion(5, 1, 2600);
    ASSERT_TRUE(GetVersionExW(&v));
    EXPECT_EQ(v.dwMajorVersion, 5u);
    EXPECT_EQ(v.dwBuildNumber, 2600u);
    // A wrong structure size must be refused before anything is filled in.
    v.dwOSVersionInfoSize = 0;
    EXPECT_FALSE(GetVersionExW(&v));
    kivsim::FaultRule r;
    r.call = "GetVersionExW";
    kivsim::Faults::add(r);
    // The size is valid again, so the failure below can come from nothing but the rule.
    v.dwOSVersionInfoSize = sizeof(v);
    EXPECT_FALSE(GetVersionExW(&v));
}

}  // namespace
