/*
 * Finds the winmm mixer line that carries a recording or playback device's volume and mute, and
 * reads or sets those controls. open turns a device GUID into a mixer id, opens the mixer and
 * remembers the bounds of its volume control. Each later operation looks its control up again
 * through the class's findControl, then moves the value through controlDetails by control id. The
 * two classes differ mainly in that search; the templates above them hold the shared operations.
 * Without an open handle findControl fails, and volume and mute fail with it.
 */
#include "device/AudioMixers.h"

#include <cstring>

#include "device/DeviceMixerMapping.h"

namespace KivVoice {

namespace {

// More destinations than this is not a mixer we can trust.
const DWORD kMaxDestinations = 500;
// A recording multiplexer with more items than this is refused.
const DWORD kMaxMuxItems = 4096;

// winmm takes a handle or a device id in the same parameter. The cast only satisfies the type;
// MIXER_OBJECTF_HMIXER in each call's flags says that it is a handle.
HMIXEROBJ object(HMIXER mixer) { return reinterpret_cast<HMIXEROBJ>(mixer); }

void clearLine(MIXERLINEW& line) {
    // Wipes the whole structure, so it must run before the caller fills in the fields that select
    // a line.
    std::memset(&line, 0, sizeof(line));
    line.cbStruct = sizeof(line);
}

bool lineUsable(const MIXERLINEW& line) {
    // A line must have controls, be active and not be disconnected; one flagged both active and
    // disconnected is refused.
    return line.cControls > 0 && !(line.fdwLine & MIXERLINE_LINEF_DISCONNECTED) &&
           (line.fdwLine & MIXERLINE_LINEF_ACTIVE);
}

bool readDestination(HMIXER mixer, DWORD destination, MIXERLINEW& line) {
    clearLine(line);
    line.dwDestination = destination;
    return mixerGetLineInfoW(object(mixer), &line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_DESTINATION) ==
           MMSYSERR_NOERROR;
}

bool readSource(HMIXER mixer, DWORD destination, DWORD source, MIXERLINEW& line) {
    clearLine(line);
    line.dwDestination = destination;
    line.dwSource = source;
    return mixerGetLineInfoW(object(mixer), &line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE) ==
           MMSYSERR_NOERROR;
}

bool readByComponent(HMIXER mixer, DWORD componentType, MIXERLINEW& line) {
    clearLine(line);
    line.dwComponentType = componentType;
    return mixerGetLineInfoW(object(mixer), &line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE) ==
           MMSYSERR_NOERROR;
}

// Reads or writes a control's values. values must have room for one LONG when items is 0, and for
// items LONGs otherwise.
bool controlDetails(HMIXER mixer, DWORD controlId, DWORD items, LONG* values, bool set) {
    MIXERCONTROLDETAILS details;
    std::memset(&details, 0, sizeof(details));
    details.cbStruct = sizeof(details);
    details.dwControlID = controlId;
    // One channel makes winmm treat the control as uniform, so a value set here applies to all
    // channels of the line.
    details.cChannels = 1;
    details.cMultipleItems = items;
    // Boolean and unsigned mixer details are both four bytes wide, so a LONG buffer serves mute,
    // volume and multiplexer items alike.
    details.cbDetails = sizeof(LONG);
    details.paDetails = values;
    // The get and set variants of the VALUE flag are both zero, which is why one flags word serves
    // both calls.
    DWORD flags = MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE;
    MMRESULT r = set ? mixerSetControlDetails(object(mixer), &details, flags)
                     : mixerGetControlDetailsW(object(mixer), &details, flags);
    return r == MMSYSERR_NOERROR;
}

// Shared by both mixers: the volume and mute operations over findControl.
template <class Mixer>
bool setVolumeOf(Mixer& m, bool hasVolume, DWORD volumeMin, DWORD volumeMax, int percent) {
    if (!hasVolume) return false;
    // A percentage outside 0..100 would land outside the control's range.
    if (percent < 0 || percent > 100) return false;
    MIXERCONTROLW control;
    // The control is searched for on each call, so a multiplexer switched to another source since
    // open is followed. The bounds, however, are those found by open.
    if (!m.findControl(MIXERCONTROL_CONTROLTYPE_VOLUME, control)) return false;
    return setControlValue(m.handle(), control,
                           static_cast<LONG>(volumePercentToRaw(volumeMin, volumeMax, percent)));
}

template <class Mixer>
bool getVolumeOf(Mixer& m, bool hasVolume, DWORD volumeMin, DWORD volumeMax, int* percent) {
    if (!hasVolume || !percent) return false;
    MIXERCONTROLW control;
    if (!m.findControl(MIXERCONTROL_CONTROLTYPE_VOLUME, control)) return false;
    LONG raw = 0;
    if (!getControlValue(m.handle(), control, raw)) return false;
    // Equal bounds would make volumeRawToPercent divide by zero. The setter needs no such check,
    // as an empty range just yields volumeMin.
    if (volumeMax == volumeMin) return false;
    *percent = volumeRawToPercent(volumeMin, volumeMax, static_cast<DWORD>(raw));
    return true;
}

template <class Mixer>
bool setMuteOf(Mixer& m, bool mute) {
    MIXERCONTROLW control;
    // Mute does not depend on hasVolume: a line may offer a mute switch without a volume control.
    if (!m.findControl(MIXERCONTROL_CONTROLTYPE_MUTE, control)) return false;
    return setControlValue(m.handle(), control, mute ? 1 : 0);
}

template <class Mixer>
bool getMuteOf(Mixer& m, bool* mute) {
    if (!mute) return false;
    MIXERCONTROLW control;
    if (!m.findControl(MIXERCONTROL_CONTROLTYPE_MUTE, control)) return false;
    return getControlBool(m.handle(), control, *mute);
}

// Opens the mixer of a mixer id and finds its volume bounds.
template <class Mixer>
bool openMixer(Mixer& m, HMIXER& mixer, UINT mixerId, DWORD& volumeMin, DWORD& volumeMax, bool& hasVolume) {
    if (mixerOpen(&mixer, mixerId, 0, 0, 0) != MMSYSERR_NOERROR) {
        // A null handle marks the mixer as closed, so closeMixer skips it and findControl refuses
        // it.
        mixer = nullptr;
        return false;
    }
    MIXERCONTROLW control;
    // mixer is a reference to m's own member, so the handle just opened is already visible to
    // m.findControl. A missing volume control is not a failure: open still succeeds, and only the
    // volume operations are refused.
    hasVolume = m.findControl(MIXERCONTROL_CONTROLTYPE_VOLUME, control);
    if (hasVolume) {
        volumeMin = control.Bounds.dwMinimum;
        volumeMax = control.Bounds.dwMaximum;
    }
    return true;
}

void closeMixer(HMIXER& mixer) {
    if (mixer) mixerClose(mixer);
    // Clearing the handle makes a second close harmless.
    mixer = nullptr;
}

}  // namespace

bool getMixerCaps(HMIXER mixer, MIXERCAPSW& caps) {
    std::memset(&caps, 0, sizeof(caps));
    // mixerGetDevCapsW accepts an open handle in place of a device id. A mixer that answers but
    // has no destinations counts as a failure too.
    if (mixerGetDevCapsW(reinterpret_cast<UINT_PTR>(mixer), &caps, sizeof(caps)) != MMSYSERR_NOERROR) return false;
    return caps.cDestinations > 0;
}

bool getAllLineControls(HMIXER mixer, MIXERLINEW& line, std::vector<MIXERCONTROLW>& controls) {
    if (line.cControls == 0) return false;
    // winmm writes exactly this many entries into the array, so line must come from a successful
    // line query. The entries are zeroed, and after a failure they are not meaningful.
    controls.assign(line.cControls, MIXERCONTROLW());
    for (MIXERCONTROLW& c : controls) c.cbStruct = sizeof(c);
    MIXERLINECONTROLSW query;
    std::memset(&query, 0, sizeof(query));
    query.cbStruct = sizeof(query);
    query.dwLineID = line.dwLineID;
    query.cControls = line.cControls;
    query.cbmxctrl = sizeof(MIXERCONTROLW);
    query.pamxctrl = controls.data();
    return mixerGetLineControlsW(object(mixer), &query, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ALL) ==
           MMSYSERR_NOERROR;
}

bool getLineControlByType(HMIXER mixer, MIXERLINEW& line, DWORD controlType, MIXERCONTROLW& control) {
    // control is cleared first, so after a failure, such as a line without this control type, it
    // no longer holds what the caller had in it.
    std::memset(&control, 0, sizeof(control));
    control.cbStruct = sizeof(control);
    MIXERLINECONTROLSW query;
    std::memset(&query, 0, sizeof(query));
    query.cbStruct = sizeof(query);
    query.dwLineID = line.dwLineID;
    query.dwControlType = controlType;
    query.cControls = 1;
    query.cbmxctrl = sizeof(MIXERCONTROLW);
    query.pamxctrl = &control;
    return mixerGetLineControlsW(object(mixer), &query, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE) ==
           MMSYSERR_NOERROR;
}

bool getControlValue(HMIXER mixer, MIXERCONTROLW& control, LONG& value) {
    // The local keeps the caller's value untouched when the read fails.
    LONG v = 0;
    if (!controlDetails(mixer, control.dwControlID, 0, &v, false)) return false;
    value = v;
    return true;
}

bool setControlValue(HMIXER mixer, MIXERCONTROLW& control, LONG value) {
    return controlDetails(mixer, control.dwControlID, 0, &value, true);
}

bool getControlBool(HMIXER mixer, MIXERCONTROLW& control, bool& value) {
    LONG v = 0;
    if (!getControlValue(mixer, control, v)) return false;
    value = v != 0;
    return true;
}

bool getMuxSelection(HMIXER mixer, DWORD controlId, DWORD itemCount, DWORD& sourceIndex) {
    // Sized to the multiplexer; one without items or with an absurd count is refused.
    if (itemCount == 0 || itemCount > kMaxMuxItems) return false;
    std::vector<LONG> items(itemCount, 0);
    if (!controlDetails(mixer, controlId, itemCount, items.data(), false)) return false;
    sourceIndex = 0;
    for (DWORD i = 0; i < itemCount; ++i)
        if (items[i] > 0) {
            // Item order runs opposite to source order. With 4 items and items[1] set, the source
            // is 4 - 1 - 1 = 2. The first set item wins, and the result stays below itemCount.
            sourceIndex = itemCount - 1 - i;
            break;
        }
    return true;
}

DWORD volumePercentToRaw(DWORD volumeMin, DWORD volumeMax, int percent) {
    // 64-bit product: a wide range times the percentage must not wrap.
    uint64_t span = static_cast<uint64_t>(static_cast<DWORD>(volumeMax - volumeMin));
    // percent must already be within 0..100, since a negative one would become a huge unsigned
    // factor. The division truncates: 50 percent of 0..65535 is 3276750 / 100 = 32767.
    return volumeMin + static_cast<DWORD>(span * static_cast<uint64_t>(percent) / 100);
}

int volumeRawToPercent(DWORD volumeMin, DWORD volumeMax, DWORD raw) {
    // A value outside the control's bounds reads as the bound it passed.
    if (raw < volumeMin) raw = volumeMin;
    if (raw > volumeMax) raw = volumeMax;
    // Adding 0.5 rounds to the nearest percent, which hides the truncation on wide ranges: 32767
    // of 0..65535 gives 49.999 and reads as 50. A coarse range does not round-trip: 50 percent of
    // 0..31 is stored as 15 and reads back as 48. The bounds must differ.
    return static_cast<int>(static_cast<double>(static_cast<DWORD>(raw - volumeMin)) * 100.0 /
                                static_cast<double>(static_cast<DWORD>(volumeMax - volumeMin)) +
                            0.5);
}

// ---- microphone ----------------------------------------------------------

CAudioMicMixer::CAudioMicMixer()
    : mixer(nullptr), mixerId(0), device(GUID_NULL), volumeMin(0), volumeMax(0), hasVolume(false) {}

CAudioMicMixer::~CAudioMicMixer() = default;

bool CAudioMicMixer::open(const GUID& deviceGuid) {
    // Closing first lets one object be reopened without leaking the earlier handle.
    close();
    // Stored before the mixer lookup, so the boost methods address this device even when open goes
    // on to fail.
    device = deviceGuid;
    UINT id = 0;
    if (!getCaptureMixerId(deviceGuid, id)) return false;
    mixerId = id;
    return openMixer(*this, mixer, mixerId, volumeMin, volumeMax, hasVolume);
}

void CAudioMicMixer::close() { closeMixer(mixer); }

GUID CAudioMicMixer::boostDevice() const { return resolveDefaultDevice(device, true); }

bool CAudioMicMixer::setVolume(int percent) { return setVolumeOf(*this, hasVolume, volumeMin, volumeMax, percent); }

bool CAudioMicMixer::getVolume(int* percent) { return getVolumeOf(*this, hasVolume, volumeMin, volumeMax, percent); }

bool CAudioMicMixer::setMute(bool mute) { return setMuteOf(*this, mute); }

bool CAudioMicMixer::getMute(bool* mute) { return getMuteOf(*this, mute); }

// Walks the wave-in destinations and takes the control from the first one that settles the
// question. Which line is used depends on the destination: the source its multiplexer selects, the
// destination itself, or a microphone source.
bool CAudioMicMixer::findControl(DWORD controlType, MIXERCONTROLW& control) {
    if (!mixer) return false;
    MIXERCAPSW caps;
    if (!getMixerCaps(mixer, caps) || caps.cDestinations > kMaxDestinations) return false;
    for (DWORD d = 0; d < caps.cDestinations; ++d) {
        MIXERLINEW destination;
        // readDestination has to come first, because the other tests look at the line it fills.
        if (!readDestination(mixer, d, destination) || !lineUsable(destination) || destination.cConnections == 0 ||
            destination.dwComponentType != MIXERLINE_COMPONENTTYPE_DST_WAVEIN)
            continue;
        std::vector<MIXERCONTROLW> controls;
        if (getAllLineControls(mixer, destination, controls)) {
            // controls[0] exists because lineUsable required at least one control. A multiplexer
            // accompanied by other controls does not match and takes the second path.
            if (destination.cControls == 1 && controls[0].dwControlType == MIXERCONTROL_CONTROLTYPE_MUX) {
                // The recording source is the one the multiplexer selects.
                DWORD index = 0;
                if (!getMuxSelection(mixer, controls[0].dwControlID, controls[0].cMultipleItems, index)) return false;
                MIXERLINEW source;
                if (readSource(mixer, d, index, source) && lineUsable(source))
                    return getLineControlByType(mixer, source, controlType, control);
                // Only a selected source that cannot be read or used moves the search on to the
                // next destination; an unreadable multiplexer ends it.
                continue;
            }
            // The destination carries the recording controls itself when it
            // records from a microphone or a line input.
            bool recordsInput = false;
            for (DWORD s = 0; s < destination.cConnections; ++s) {
                MIXERLINEW source;
                // Only the component type matters here, not whether the source is usable, since
                // the control is taken from the destination.
                if (readSource(mixer, d, s, source) &&
                    (source.dwComponentType == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE ||
                     source.dwComponentType == MIXERLINE_COMPONENTTYPE_SRC_LINE))
                    recordsInput = true;
            }
            // This ends the search either way: without a microphone or line source the answer is
            // false, and later destinations are not tried.
            return recordsInput && getLineControlByType(mixer, destination, controlType, control);
        }
        // Reached only when listing the destination's controls failed. The first usable microphone
        // source then decides, even if it lacks the wanted control.
        for (DWORD s = 0; s < destination.cConnections; ++s) {
            MIXERLINEW source;
            if (readSource(mixer, d, s, source) && lineUsable(source) &&
                source.dwComponentType == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE)
                return getLineControlByType(mixer, source, controlType, control);
        }
    }
    return false;
}

// ---- speaker -------------------------------------------------------------

CAudioSpeakerMixer::CAudioSpeakerMixer() : mixer(nullptr), mixerId(0), volumeMin(0), volumeMax(0), hasVolume(false) {}

bool CAudioSpeakerMixer::open(const GUID& device) {
    close();
    UINT id = 0;
    if (!getRenderMixerId(device, id)) return false;
    mixerId = id;
    return openMixer(*this, mixer, mixerId, volumeMin, volumeMax, hasVolume);
}

void CAudioSpeakerMixer::close() { closeMixer(mixer); }

bool CAudioSpeakerMixer::setVolume(int percent) {
    return setVolumeOf(*this, hasVolume, volumeMin, volumeMax, percent);
}

bool CAudioSpeakerMixer::getVolume(int* percent) {
    return getVolumeOf(*this, hasVolume, volumeMin, volumeMax, percent);
}

bool CAudioSpeakerMixer::setMute(bool mute) { return setMuteOf(*this, mute); }

bool CAudioSpeakerMixer::getMute(bool* mute) { return getMuteOf(*this, mute); }

bool CAudioSpeakerMixer::findLine(MIXERLINEW& line) {
    if (!mixer) return false;
    // Speakers take precedence; headphones are tried only when the speaker line is missing or
    // unusable. After a false result, line holds whatever the last query left.
    if (readByComponent(mixer, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, line) && lineUsable(line)) return true;
    return readByComponent(mixer, MIXERLINE_COMPONENTTYPE_DST_HEADPHONES, line) && lineUsable(line);
}

bool CAudioSpeakerMixer::findControl(DWORD controlType, MIXERCONTROLW& control) {
    MIXERLINEW line;
    // The line is looked up anew for each control, so volume and mute follow a change from
    // speakers to headphones while the mixer is open.
    if (!findLine(line)) return false;
    return getLineControlByType(mixer, line, controlType, control);
}

}  // namespace KivVoice
