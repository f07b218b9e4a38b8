// Making a DirectSound render device the system's default playback device,
// and finding a render device by its wave-out product name.
//
// Core Audio's policy configuration sets the default from Windows Vista on;
// where Core Audio is missing (Windows XP) the wave mapper's preferred device
// is set instead. Nothing here locks: the device manager calls these under
// its lock. The Core Audio path initialises COM for its own call, so it works
// from a host thread without COM.
#pragma once

#include "kivwin/windows.h"

namespace KivVoice {

// Makes the active render endpoint whose DirectSound GUID is `device` the
// default for every role the system has (Vista: the console role only).
// False, with the defaults left as they were, when the endpoint list cannot
// be read, no active endpoint has the GUID, the system version is unknown, the
// old default of a role cannot be read (nothing is moved then) or a policy
// call fails.
bool setDefaultRenderEndpoint(const GUID& device);

// Makes the wave-out device that maps to `device` the wave mapper's
// preferred device. False when no wave-out device maps to it or the mapper
// refuses.
bool setPreferredWaveOutDevice(const GUID& device);

// The Core Audio path, then the wave-out path; true when one of them made
// the device the default.
bool setSystemDefaultRenderDevice(const GUID& device);

// The first wave-out device in number order whose product name contains
// `name` (case-insensitive); `out` becomes its DirectSound GUID (GUID_NULL
// when it cannot be mapped). False, `out` untouched, when none contains it
// or `name` is null.
bool findRenderDeviceByName(const wchar_t* name, GUID& out);

}  // namespace KivVoice
