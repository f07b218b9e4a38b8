// Control of the layer's winmm (kivwin/mmsystem.h), of dsound.dll's private
// device property set (kivwin/dsprivate.h) and of the reported Windows
// version.
//
// Every virtual device (kivsim/devices.h) has a wave device and a mixer
// unless a test says otherwise. By default the wave product name is the
// device description cut to 31 characters, and the mixer is:
//   capture: destination DST_WAVEIN (one MUX control of one item) whose one
//            source SRC_MICROPHONE has a VOLUME (0..65535) and a MUTE control;
//   render:  destination DST_SPEAKERS with a VOLUME (0..65535) and a MUTE
//            control and one source SRC_WAVEOUT.
// A line's flags default to MIXERLINE_LINEF_ACTIVE.
//
// Usage:
//   kivsim::MixerLayout m;
//   kivsim::MixerLine rec;
//   rec.componentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
//   rec.controls = {kivsim::MixerControl::volume(0, 100, 40)};
//   kivsim::MixerLine mic;
//   mic.componentType = MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
//   mic.controls = {kivsim::MixerControl::mute(false)};
//   rec.sources = {mic};
//   m.destinations = {rec};
//   kivsim::Mixers::setLayout(micGuid, m);
//   ... the module sets the volume ...
//   EXPECT_EQ(kivsim::Mixers::value(micGuid, 0, -1, MIXERCONTROL_CONTROLTYPE_VOLUME), 50);
//   EXPECT_EQ(kivsim::Mixers::openHandles(), 0);
//
// Fault rules (kivsim/faults.h) apply by function name ("waveInGetNumDevs",
// "waveInGetDevCapsW", "waveOutGetNumDevs", "waveOutGetDevCapsW",
// "waveOutMessage", "mixerGetID", "mixerOpen", "mixerClose",
// "mixerGetDevCapsW", "mixerGetLineInfoW", "mixerGetLineControlsW",
// "mixerGetControlDetailsW", "mixerSetControlDetails", "GetVersionExW",
// "GetModuleHandleW", "LoadLibraryW", "GetProcAddress", "DllGetClassObject",
// "IClassFactory::CreateInstance", "IKsPropertySet::Get"); a rule's device
// matches calls on that device's wave device or mixer. The result is passed
// on as the call's MMRESULT (E_FAIL and other HRESULTs count as
// MMSYSERR_ERROR); for the two GetNumDevs calls a failure reports 0 devices.
// A failed mixerClose leaves the handle open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kivsim/devices.h"
#include "kivwin/mmsystem.h"
#include "kivwin/types.h"

namespace kivsim {

struct MixerControl {
    DWORD type = MIXERCONTROL_CONTROLTYPE_VOLUME;
    LONG minimum = 0;
    LONG maximum = 65535;
    // Value of a single-value control; for a multiplexer one value per item
    // (items.size() is its cMultipleItems).
    LONG value = 0;
    std::vector<LONG> items;

    static MixerControl volume(LONG minimum = 0, LONG maximum = 65535, LONG value = 0);
    static MixerControl mute(bool muted = false);
    // `selected` is the item that is set (-1: none).
    static MixerControl mux(DWORD itemCount, int selected);
};

struct MixerLine {
    DWORD componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    DWORD flags = MIXERLINE_LINEF_ACTIVE;
    std::vector<MixerControl> controls;
    std::vector<MixerLine> sources;  // destinations only
};

struct MixerLayout {
    std::vector<MixerLine> destinations;
};

struct WaveDevice {
    bool present = true;       // false: the device has no wave device (and so no mixer)
    std::wstring productName;  // cut to 31 characters when set
    bool hasMixer = true;
};

class KIVWIN_API Mixers {
public:
    // The default layout of a capture or render device.
    static MixerLayout defaultLayout(Flow flow);
    // Replaces the device's mixer (the device's open handles see the new layout).
    static bool setLayout(const GUID& device, const MixerLayout& layout);
    static bool setWaveDevice(const GUID& device, const WaveDevice& wave);
    // The device's wave number (-1 when it has none) and mixer id (-1: none).
    static int waveNumber(const GUID& device);
    static int mixerId(const GUID& device);
    // The value of a control: destination index, source index (-1: the
    // destination line itself) and control type; item -1 for a single
    // value, else a multiplexer item. INT32_MIN when there is no such control.
    static LONG value(const GUID& device, int destination, int source, DWORD controlType, int item = -1);
    static bool setValue(const GUID& device, int destination, int source, DWORD controlType, LONG value,
                         int item = -1);
    // Mixer handles open now, and ever opened.
    static int openHandles();
    static uint64_t handlesOpened();
    // The wave-out numbers passed to DRVM_MAPPER_PREFERRED_SET, oldest first.
    static std::vector<DWORD> preferredSets();
    // Every device back to the default wave device and mixer; counters and
    // the records above cleared; open handles are closed.
    static void reset();
};

// dsound.dll for GetModuleHandleW / LoadLibraryW / GetProcAddress.
struct DsoundLibrary {
    bool present = true;           // LoadLibraryW(L"dsound.dll") succeeds
    bool loaded = true;            // GetModuleHandleW(L"dsound.dll") finds it
    bool exportsClassObject = true;  // GetProcAddress(.., "DllGetClassObject")
};

class KIVWIN_API SystemInfo {
public:
    // Reported by GetVersionExW (default 6.1, build 7601).
    static void setVersion(DWORD major, DWORD minor, DWORD build = 0);
    static void setDsoundLibrary(const DsoundLibrary& library);
    static DsoundLibrary dsoundLibrary();
    // Calls of the private property set's Get, by property id.
    static uint64_t propertyGets(ULONG property);
    // Version 6.1, dsound.dll present and loaded, counters cleared.
    static void reset();
};

}  // namespace kivsim
