// Microphone and speaker volume and mute through the winmm mixer of a
// device, and the small winmm helpers they share.
//
// A mixer object lives for one operation: made, opened on a device's
// DirectSound GUID, used, closed and discarded. The destructor does not
// close the mixer; every user calls close() first.
#pragma once

#include <vector>

#include "device/MicBoost.h"
#include "kivwin/windows.h"

namespace KivVoice {

// winmm helpers; each answers true on success. Every call names the mixer by
// its open handle.
bool getMixerCaps(HMIXER mixer, MIXERCAPSW& caps);
bool getAllLineControls(HMIXER mixer, MIXERLINEW& line, std::vector<MIXERCONTROLW>& controls);
bool getLineControlByType(HMIXER mixer, MIXERLINEW& line, DWORD controlType, MIXERCONTROLW& control);
bool getControlValue(HMIXER mixer, MIXERCONTROLW& control, LONG& value);
bool setControlValue(HMIXER mixer, MIXERCONTROLW& control, LONG value);
bool getControlBool(HMIXER mixer, MIXERCONTROLW& control, bool& value);
// The source index a multiplexer selects: items are counted from the end,
// 0 when no item is set.
bool getMuxSelection(HMIXER mixer, DWORD controlId, DWORD itemCount, DWORD& sourceIndex);

// Percent (0..100) of a control's range to its raw value, and back.
DWORD volumePercentToRaw(DWORD volumeMin, DWORD volumeMax, int percent);
int volumeRawToPercent(DWORD volumeMin, DWORD volumeMax, DWORD raw);

// The recording line of a capture device.
class CAudioMicMixer {
public:
    CAudioMicMixer();
    ~CAudioMicMixer();
    CAudioMicMixer(const CAudioMicMixer&) = delete;
    CAudioMicMixer& operator=(const CAudioMicMixer&) = delete;

    virtual bool setVolume(int percent);
    virtual bool getVolume(int* percent);
    virtual bool setMute(bool mute);
    virtual bool getMute(bool* mute);
    // Microphone boost of the device passed to open (GUID_NULL: the default
    // capture device), through the boost finder.
    virtual bool getBoostRange(int* minDb, int* maxDb, int* stepDb) {
        return boost.getBoostRange(boostDevice(), minDb, maxDb, stepDb);
    }
    virtual bool setBoostLevel(int dB) { return boost.setBoostLevel(boostDevice(), dB); }
    virtual bool getBoostLevel(int* dB) { return boost.getBoostLevel(boostDevice(), dB); }

    bool open(const GUID& device);
    void close();
    bool findControl(DWORD controlType, MIXERCONTROLW& control);

    HMIXER handle() const { return mixer; }
    bool hasVolumeControl() const { return hasVolume; }
    const GUID& deviceGuid() const { return device; }

private:
    GUID boostDevice() const;

public:

private:
    HMIXER mixer;
    UINT mixerId;
    GUID device;
    DWORD volumeMin;
    DWORD volumeMax;
    bool hasVolume;
    CAudioMicBoost boost;
};

// The speakers (or headphones) line of a render device.
class CAudioSpeakerMixer {
public:
    CAudioSpeakerMixer();
    CAudioSpeakerMixer(const CAudioSpeakerMixer&) = delete;
    CAudioSpeakerMixer& operator=(const CAudioSpeakerMixer&) = delete;

    bool open(const GUID& device);
    void close();
    bool setVolume(int percent);
    bool getVolume(int* percent);
    bool setMute(bool mute);
    bool getMute(bool* mute);
    bool findLine(MIXERLINEW& line);
    bool findControl(DWORD controlType, MIXERCONTROLW& control);

    HMIXER handle() const { return mixer; }
    bool hasVolumeControl() const { return hasVolume; }

private:
    HMIXER mixer;
    UINT mixerId;
    DWORD volumeMin;
    DWORD volumeMax;
    bool hasVolume;
};

}  // namespace KivVoice
