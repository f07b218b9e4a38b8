// Control of the layer's Core Audio (kivwin/mmdevice.h, kivwin/audiopolicy.h).
//
// Endpoints are the virtual devices of kivsim/devices.h: same flow, state,
// order and defaults (one default per flow, for every role). A device's
// endpoint id is "{0.0.0.00000000}.{guid}" for render and
// "{0.0.1.00000000}.{guid}" for capture, with the device GUID in lower case.
// Sessions belong to an endpoint; a device that is removed, or replaced by
// Devices::reset(), takes its sessions with it.
//
// Usage:
//   kivsim::CoreAudio::reset();
//   ... the module opts its playback out of ducking ...
//   GUID spk = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
//   auto s = kivsim::CoreAudio::sessions(spk);   // this process's default session
//   EXPECT_EQ(s[0].duckingPreferenceCalls, 1u);
//   EXPECT_TRUE(s[0].duckingOptOut);
//
//   kivsim::FaultRule r;                          // failures per call (kivsim/faults.h)
//   r.call = "IMMDevice::Activate";
//   r.result = E_OUTOFMEMORY;
//   r.device = spk;                               // only on this endpoint
//   kivsim::Faults::add(r);
//
// Call names are "Interface::Method" with the object's own interface, also
// for the methods it inherits: "IMMDeviceEnumerator::GetDefaultAudioEndpoint",
// "IMMDeviceEnumerator::EnumAudioEndpoints", "IMMDeviceEnumerator::GetDevice",
// "IMMDeviceCollection::Item", "IMMDevice::Activate", "IMMDevice::GetId",
// "IMMDevice::GetState", "IAudioSessionManager2::GetAudioSessionControl",
// "IAudioSessionControl2::QueryInterface", "IAudioSessionControl2::SetDuckingPreference"
// and the other methods of the control. A rule's device matches calls on
// objects of that endpoint (for the enumerator: the endpoint the call would
// hand out). A call that fails hands out no object; a rule with nullObject
// and a success result makes it succeed without one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kivwin/types.h"

namespace kivsim {

struct AudioSessionInfo {
    GUID endpoint = GUID_NULL;  // the device (kivsim::Devices)
    GUID group = GUID_NULL;     // the session GUID; GUID_NULL: a process's default session
    DWORD processId = 0;
    bool ownProcess = true;     // a session of this process
    std::wstring identifier;
    std::wstring instanceIdentifier;
    std::wstring displayName;
    DWORD state = 0;            // AudioSessionState
    uint32_t duckingPreferenceCalls = 0;  // SetDuckingPreference calls that succeeded
    bool duckingOptOut = false;           // the last preference set
};

class KIVWIN_API CoreAudio {
public:
    // Forgets every session and makes Core Audio available.
    static void reset();
    // Without Core Audio (older systems) CoCreateInstance of the device
    // enumerator gives REGDB_E_CLASSNOTREG.
    static void setAvailable(bool available);
    // The endpoint id of a device (empty for an unknown device).
    static std::wstring endpointId(const GUID& device);
    // The device's sessions in the order they were made.
    static std::vector<AudioSessionInfo> sessions(const GUID& device);
};

}  // namespace kivsim
