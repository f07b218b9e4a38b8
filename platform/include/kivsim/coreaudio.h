// Control of the layer's Core Audio (kivwin/mmdevice.h, kivwin/audiopolicy.h).
//
// Endpoints are the virtual devices of kivsim/devices.h: same flow, state,
// order and defaults (one default per flow; render roles that were given a
// default of their own through kivsim/policyconfig.h answer it). A device's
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
//   kivsim::SessionSpec app;                      // a session of another process
//   app.processId = 4242;
//   app.displayName = L"Player";
//   app.volume = 0.5f;
//   uint64_t player = kivsim::CoreAudio::addSession(spk, app);   // raises OnSessionCreated
//   kivsim::CoreAudio::drainNotifications();      // until every notification has run
//   EXPECT_FLOAT_EQ(kivsim::CoreAudio::session(player).volume, 0.3f);
//   kivsim::CoreAudio::setSessionFault(player, "IAudioSessionControl2::GetProcessId", E_FAIL);
//   kivsim::CoreAudio::removeSession(player);    // raises OnSessionDisconnected
//
//   GUID usb = kivsim::CoreAudio::addEndpoint(info);   // Devices::add + OnDeviceAdded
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
// "IMMDeviceEnumerator::RegisterEndpointNotificationCallback",
// "IMMDeviceCollection::GetCount", "IMMDeviceCollection::Item", "IMMDevice::Activate", "IMMDevice::GetId",
// "IMMDevice::GetState", "IMMDevice::OpenPropertyStore", "IPropertyStore::GetCount",
// "IPropertyStore::GetAt", "IPropertyStore::GetValue", QueryInterface (kivsim/faults.h),
// "IAudioSessionManager2::GetAudioSessionControl",
// "IAudioSessionManager2::GetSessionEnumerator",
// "IAudioSessionManager2::RegisterSessionNotification",
// "IAudioSessionEnumerator::GetCount", "IAudioSessionEnumerator::GetSession",
// "IAudioSessionControl2::QueryInterface", "IAudioSessionControl2::SetDuckingPreference"
// and the other methods of the control, "ISimpleAudioVolume::GetMasterVolume"
// and the other methods of the volume (a session control answers for
// ISimpleAudioVolume too). A rule's device matches calls on objects of that
// endpoint (for the enumerator: the endpoint the call would hand out). A call
// that fails hands out no object; a rule with nullObject and a success result
// makes it succeed without one.
//
// Notifications run on one system thread of the layer, in the order they
// were raised, never on the thread that raised them. In the crossing mode
// (setCrossingNotifications, or KIVSIM_CROSSING_NOTIFICATIONS=1 in the
// environment) several system threads take them in any order and may run
// them at once, as Windows may. The system threads have COM (multithreaded).
// Unregistering a sink waits for a notification to it that is running on
// another thread and none follows; unregistering it from inside a
// notification to that same sink (which deadlocks on Windows) fails with
// E_UNEXPECTED, is counted and is written to the standard error stream.
// Windows' other callback rules are kept as strictly, each breach counted in
// callbackRuleViolations() and written to the standard error stream:
// registering or unregistering an endpoint client inside an
// IMMNotificationClient method, or any sink inside an
// IAudioSessionNotification callback, fails with E_UNEXPECTED; a new-session
// sink registered from a thread outside the multithreaded apartment is
// accepted but hears nothing. A device enumerator made in a single-threaded
// apartment and called on another thread, or made in the multithreaded
// apartment and called from a single-threaded one, counts as a breach too
// (the call still works). New-session notifications of an endpoint are
// discarded until the process has read the count of its session list
// (IAudioSessionEnumerator::GetCount), as on Windows.
//
// Removing an endpoint, or its leaving the active state, disconnects its
// sessions (OnSessionDisconnected with DisconnectReasonDeviceRemoval) and
// invalidates the session managers and controls handed out for it, also
// once it is active again: their calls give AUDCLNT_E_DEVICE_INVALIDATED and
// their new-session sinks hear nothing more. A process's default session
// identifier is shared by every instance of its executable; the instance
// identifier tells the instances apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kivsim/devices.h"
#include "kivwin/types.h"

namespace kivsim {

struct AudioSessionInfo {
    uint64_t serial = 0;        // CoreAudio's handle of the session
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
    float volume = 1.0f;        // master volume
    bool mute = false;
    uint32_t setVolumeCalls = 0;  // SetMasterVolume calls that changed the record
    uint32_t setMuteCalls = 0;    // SetMute calls that changed the record
    uint32_t eventSinks = 0;      // IAudioSessionEvents registered now
    bool removed = false;         // disconnected by removeSession
};

// A session of another process.
struct SessionSpec {
    DWORD processId = 1000;
    // The program's path; empty: \Device\HarddiskVolume1\process<id>.exe.
    std::wstring executable;
    // Empty: made from the endpoint and the executable, so several instances
    // of one executable share the identifier.
    std::wstring identifier;
    std::wstring displayName;
    float volume = 1.0f;
    bool mute = false;
    DWORD state = 1;  // AudioSessionStateActive
};

class KIVWIN_API CoreAudio {
public:
    // Forgets every session and session fault and the change announced on
    // registration, and makes Core Audio available. Registered sinks stay registered.
    static void reset();
    // Without Core Audio (older systems) CoCreateInstance of the device
    // enumerator gives REGDB_E_CLASSNOTREG.
    static void setAvailable(bool available);
    // The endpoint id of a device (empty for an unknown device).
    static std::wstring endpointId(const GUID& device);
    // The device's present sessions in the order they were made.
    static std::vector<AudioSessionInfo> sessions(const GUID& device);

    // ---- sessions of other processes ------------------------------------
    // Adds a session on the device and raises OnSessionCreated at the
    // endpoint's registered sinks; 0 for an unknown device.
    static uint64_t addSession(const GUID& device, const SessionSpec& spec);
    // The session leaves its endpoint's enumeration and OnSessionDisconnected
    // is raised at its registered events; false for an unknown or removed session.
    static bool removeSession(uint64_t serial, int reason = 4 /* DisconnectReasonSessionDisconnected */);
    // The user changes volume and mute (raises OnSimpleVolumeChanged).
    static bool setSessionVolume(uint64_t serial, float volume, bool mute);
    // The record of a session (also a removed one); serial 0 when unknown.
    static AudioSessionInfo session(uint64_t serial);
    // Every call of that name on any control of the session returns `result`
    // from now on: a failure result fails the call (nothing handed out), a
    // success result lets the call work and returns that code. Call names as
    // above; the two interface queries are "IAudioSessionControl2::QueryInterface(IAudioSessionControl2)"
    // and "IAudioSessionControl2::QueryInterface(ISimpleAudioVolume)".
    static bool setSessionFault(uint64_t serial, const std::string& call, HRESULT result);
    static bool clearSessionFaults(uint64_t serial);

    // ---- endpoints that come and go -------------------------------------
    // Devices::add, then OnDeviceAdded at the registered clients.
    static GUID addEndpoint(const DeviceInfo& info);
    // Devices::remove, then OnDeviceRemoved.
    static bool removeEndpoint(const GUID& device);
    // Devices::setState, then OnDeviceStateChanged.
    static bool setEndpointState(const GUID& device, DWORD state);
    // A system that announces a change while a client registers: every
    // endpoint client registered from now on hears OnDeviceStateChanged with
    // the device's endpoint id and `state` before its registration call
    // returns (on a system thread; the call does not wait while notifications
    // are held or when made on a system thread). GUID_NULL, or reset(), ends it.
    static void stateChangeOnRegistration(const GUID& device, DWORD state);

    // ---- notifications ----------------------------------------------------
    // Waits until no notification is queued or running; false while held.
    static bool drainNotifications();
    // While held, notifications queue up and none runs.
    static void holdNotifications(bool hold);
    // Sinks registered now (endpoint clients, session notifications, session events).
    static size_t registeredSinks();
    // Several system threads, notifications in any order (see above).
    static void setCrossingNotifications(bool crossing);
    static bool crossingNotifications();
    // Unregistrations refused because they came from inside the sink's own notification.
    static uint64_t unregistrationsInsideOwnCallback();
    // Calls that broke Windows' callback rules (see above).
    static uint64_t callbackRuleViolations();
};

}  // namespace kivsim
