/*
 * Runs single volume, mute, boost and type operations on a capture or render device through a
 * mixer that lives for one call. The public functions hand a lambda to withMixer, which opens the
 * mixer, runs the lambda only if that worked, and closes the mixer. Two results come back: a bool
 * for the whole operation and a separate flag for whether the mixer opened. The mute getters use
 * that flag to decide whether to log, and the canOpen functions return it as their answer. No
 * state is kept here between calls.
 */
#include "device/MixerOperations.h"

#include "device/AudioMixers.h"
#include "kivhost/Logger.h"

namespace KivVoice {
namespace MixerOperations {

namespace {

// The format must hold exactly one %s, which takes the wide GUID text. The temporary string lives
// until the log call returns.
void logFailure(const wchar_t* format, const GUID& device) {
    Logger::LogW(3, L"VoiceDevice", format, deviceText(device).c_str());
}

// Opens a mixer of the kind on the device, runs one operation and closes it.
template <class Mixer, class Op>
bool withMixer(const GUID& device, bool* opened, Op op) {
    Mixer mixer;
    *opened = mixer.open(device);
    // The && keeps op away from a mixer that did not open. close() follows on both paths, so op
    // can return early without cleaning up.
    bool ok = *opened && op(mixer);
    mixer.close();
    return ok;
}

}  // namespace

// The braced text takes 38 characters and the terminator one, so 40 are enough. A result of 0 from
// StringFromGUID2 becomes an empty string.
std::wstring deviceText(const GUID& device) {
    wchar_t text[40] = {0};
    if (StringFromGUID2(device, text, 40) == 0) return std::wstring();
    return text;
}

bool getMicVolume(const GUID& captureDevice, int* percent) {
    bool opened = false;
    bool ok = withMixer<CAudioMicMixer>(captureDevice, &opened, [&](CAudioMicMixer& m) { return m.getVolume(percent); });
    if (!ok) logFailure(L"get_mic_vol_failed|sid=%s", captureDevice);
    return ok;
}

bool getMicBoostRange(const GUID& captureDevice, int* minDb, int* maxDb, int* stepDb) {
    bool opened = false;
    bool ok = withMixer<CAudioMicMixer>(captureDevice, &opened,
                                        [&](CAudioMicMixer& m) { return m.getBoostRange(minDb, maxDb, stepDb); });
    if (!ok) logFailure(L"get_mic_boost_range_failed|sid=%s", captureDevice);
    return ok;
}

bool getMicBoostLevel(const GUID& captureDevice, int* dB) {
    bool opened = false;
    bool ok = withMixer<CAudioMicMixer>(captureDevice, &opened, [&](CAudioMicMixer& m) { return m.getBoostLevel(dB); });
    if (!ok) logFailure(L"get_mic_boost_level_failed|sid=%s", captureDevice);
    return ok;
}

bool setMicBoostLevel(const GUID& captureDevice, int dB) {
    bool opened = false;
    bool ok = withMixer<CAudioMicMixer>(captureDevice, &opened, [&](CAudioMicMixer& m) { return m.setBoostLevel(dB); });
    if (!ok) logFailure(L"set_mic_boost_level_failed|sid=%s", captureDevice);
    return ok;
}

bool setMicVolume(const GUID& captureDevice, int percent) {
    bool opened = false;
    bool ok = withMixer<CAudioMicMixer>(captureDevice, &opened, [&](CAudioMicMixer& m) { return m.setVolume(percent); });
    if (!ok) logFailure(L"set_mic_vol_failed|sid=%s", captureDevice);
    return ok;
}

// False means either not muted or not readable; the caller can't tell them apart. A device whose
// mixer does not open is reported as unmuted without a log line, while a failed read on an open
// mixer is logged.
bool getMicMute(const GUID& captureDevice) {
    bool opened = false;
    bool mute = false;
    bool ok = withMixer<CAudioMicMixer>(captureDevice, &opened, [&](CAudioMicMixer& m) { return m.getMute(&mute); });
    if (!ok) {
        if (opened) logFailure(L"get_mic_mute_failed|sid=%s", captureDevice);
        return false;
    }
    return mute;
}

bool setMicMute(const GUID& captureDevice, bool mute) {
    bool opened = false;
    bool ok = withMixer<CAudioMicMixer>(captureDevice, &opened, [&](CAudioMicMixer& m) { return m.setMute(mute); });
    if (!ok) logFailure(L"set_mic_mute_failed|sid=%s", captureDevice);
    return ok;
}

bool getSpeakerType(const GUID& renderDevice, int* type) {
    bool opened = false;
    // The mixer is opened only to prove that the device is usable. A null type is noticed after
    // that and counts as a failure, so it is logged too.
    bool ok = withMixer<CAudioSpeakerMixer>(renderDevice, &opened, [&](CAudioSpeakerMixer&) {
        if (!type) return false;
        *type = 0;  // the only type reported
        return true;
    });
    if (!ok) logFailure(L"get_speaker_type_failed|sid=%s", renderDevice);
    return ok;
}

bool getSpeakerVolume(const GUID& renderDevice, int* percent) {
    bool opened = false;
    bool ok =
        withMixer<CAudioSpeakerMixer>(renderDevice, &opened, [&](CAudioSpeakerMixer& m) { return m.getVolume(percent); });
    if (!ok) logFailure(L"get_speaker_vol_failed|sid=%s", renderDevice);
    return ok;
}

bool setSpeakerVolume(const GUID& renderDevice, int percent) {
    bool opened = false;
    bool ok =
        withMixer<CAudioSpeakerMixer>(renderDevice, &opened, [&](CAudioSpeakerMixer& m) { return m.setVolume(percent); });
    if (!ok) logFailure(L"set_speaker_vol_failed|sid=%s", renderDevice);
    return ok;
}

bool getSpeakerMute(const GUID& renderDevice) {
    bool opened = false;
    bool mute = false;
    bool ok = withMixer<CAudioSpeakerMixer>(renderDevice, &opened, [&](CAudioSpeakerMixer& m) { return m.getMute(&mute); });
    if (!ok) {
        if (opened) logFailure(L"get_speaker_mute_failed|sid=%s", renderDevice);
        return false;
    }
    return mute;
}

bool setSpeakerMute(const GUID& renderDevice, bool mute) {
    bool opened = false;
    return withMixer<CAudioSpeakerMixer>(renderDevice, &opened, [&](CAudioSpeakerMixer& m) { return m.setMute(mute); });
}

// The lambda does nothing, and the result of withMixer is ignored: the flag set by open() is the
// answer. Nothing is logged when it is false.
bool canOpenCaptureMixer(const GUID& device) {
    bool opened = false;
    withMixer<CAudioMicMixer>(device, &opened, [](CAudioMicMixer&) { return true; });
    return opened;
}

bool canOpenRenderMixer(const GUID& device) {
    bool opened = false;
    withMixer<CAudioSpeakerMixer>(device, &opened, [](CAudioSpeakerMixer&) { return true; });
    return opened;
}

}  // namespace MixerOperations
}  // namespace KivVoice
