// The device manager's microphone and speaker operations: each makes a
// temporary mixer, opens it on the given device, performs one operation,
// closes and discards it, and writes the "VoiceDevice" failure line. The
// caller holds the device manager's lock and passes its current device of
// the kind (GUID_NULL: the default device).
#pragma once

#include <string>

#include "kivwin/windows.h"

namespace KivVoice {
namespace MixerOperations {

bool getMicVolume(const GUID& captureDevice, int* percent);
bool setMicVolume(const GUID& captureDevice, int percent);
bool getMicMute(const GUID& captureDevice);
bool setMicMute(const GUID& captureDevice, bool mute);
bool getMicBoostRange(const GUID& captureDevice, int* minDb, int* maxDb, int* stepDb);
bool getMicBoostLevel(const GUID& captureDevice, int* dB);
bool setMicBoostLevel(const GUID& captureDevice, int dB);

bool getSpeakerType(const GUID& renderDevice, int* type);
bool getSpeakerVolume(const GUID& renderDevice, int* percent);
bool setSpeakerVolume(const GUID& renderDevice, int percent);
bool getSpeakerMute(const GUID& renderDevice);
bool setSpeakerMute(const GUID& renderDevice, bool mute);

// Whether a mixer for the device opens (it is closed again at once).
bool canOpenCaptureMixer(const GUID& device);
bool canOpenRenderMixer(const GUID& device);

// The braced upper-case GUID text that the failure lines print after sid=.
std::wstring deviceText(const GUID& device);

}  // namespace MixerOperations
}  // namespace KivVoice
