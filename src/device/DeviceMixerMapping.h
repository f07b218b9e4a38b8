// Translations between the DirectSound names of audio devices and winmm's:
// a device GUID to the mixer id of its wave device, and a wave-out product
// name to the GUID of that render device.
//
// Windows XP matches the DirectSound description against the wave product
// names first; every version (and XP when no name matches) asks DirectSound's
// private device property set. Nothing here logs or locks: the callers hold
// the device manager's lock.
#pragma once

#include "kivwin/windows.h"

namespace KivVoice {

// GetVersionExW reports 5.1; asked anew at every call.
bool isWindowsXp();

// GUID_NULL as the default device of the kind (left GUID_NULL when there is
// none); any other GUID as it is.
GUID resolveDefaultDevice(const GUID& device, bool capture);

// GUID_NULL is the default device of the kind (unresolved when there is none).
bool getCaptureMixerId(const GUID& device, UINT& mixerId);
bool getRenderMixerId(const GUID& device, UINT& mixerId);

// True with mixerId set; false (mixerId untouched) when no mixer id is found.
bool guidToMixerId(GUID device, bool capture, UINT& mixerId);

// The DirectSound GUID of the render device with this wave-out product name,
// or GUID_NULL.
GUID waveOutNameToGuid(const wchar_t* productName);

}  // namespace KivVoice
