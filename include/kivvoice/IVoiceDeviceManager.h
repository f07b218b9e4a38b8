// The host's entry to the audio devices: capture and render device lists,
// the current devices (kept in the host configuration), the system default
// playback device, microphone volume, mute and boost, speaker volume and
// mute. Offered through the object broker; device changes reach the host
// through the named signals "KivBaseCaptureDeviceListUpdated" and
// "KivBaseCaptureDeviceChanged".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kivwin/types.h"

namespace KivVoice {

// One DirectSound device as it was listed; never changed afterwards.
struct VoiceDeviceInfo {
    VoiceDeviceInfo() : id(0), guid(GUID_NULL) {}
    VoiceDeviceInfo(int32_t id_, const GUID* guid_, const std::wstring& name_, const std::wstring& desc_)
        : id(id_), name(name_), desc(desc_), guid(guid_ ? *guid_ : GUID_NULL) {}

    int32_t id;         // running number within its kind, never reused
    std::wstring name;  // the device description
    std::wstring desc;  // the driver module name
    GUID guid;          // the DirectSound device GUID
};

class IVoiceDeviceManager {
public:
    virtual ~IVoiceDeviceManager() {}

    virtual int getCaptureDeviceCount() = 0;
    // False (out unchanged) for an index outside the list.
    virtual bool getCaptureDevice(int index, std::shared_ptr<VoiceDeviceInfo>& out) = 0;
    virtual int getRenderDeviceCount() = 0;
    virtual bool getRenderDevice(int index, std::shared_ptr<VoiceDeviceInfo>& out) = 0;
    virtual void findRenderDeviceByName(const wchar_t* name, GUID& out) = 0;
    virtual bool setDefaultRenderDevice(const GUID& device) = 0;
    // False when the device's mixer cannot be opened; otherwise the device
    // becomes current and is written to the configuration.
    virtual bool setCurrentCaptureDevice(const GUID& device) = 0;
    virtual GUID getCurrentCaptureDevice() = 0;
    virtual bool getMicVolume(int* percent) = 0;
    virtual bool setMicVolume(int percent) = 0;
    virtual bool getMicMute() = 0;
    virtual bool setMicMute(bool mute) = 0;
    virtual bool getMicBoostRange(int* minDb, int* maxDb, int* stepDb) = 0;
    virtual bool getMicBoostLevel(int* dB) = 0;
    virtual bool setMicBoostLevel(int dB) = 0;
    virtual GUID getCurrentRenderDevice() = 0;
    virtual bool getSpeakerType(int* type) = 0;
    virtual bool getSpeakerVolume(int* percent) = 0;
    virtual bool setSpeakerVolume(int percent) = 0;
    virtual bool getSpeakerMute() = 0;
    virtual bool setSpeakerMute(bool mute) = 0;
};

}  // namespace KivVoice
