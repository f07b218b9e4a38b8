// The capture object's interface, obtained by hosts from the object broker,
// and the packet sink that hosts give it.
#pragma once

#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "kivvoice/AudioCodecInfo.h"
#include "kivwin/types.h"

namespace KivVoice {

class KivVoiceCaptureFilterBase;

// The host's sink of encoded packets. onVoicePacket runs on the capture
// thread with no lock of the module held; it must not call start, stop or any
// other locked operation of the capture object (start and stop refuse such a
// call). The levels pointer is valid only during the call. The host may let
// go of its last reference to the capture object inside it: no packet follows,
// and the capture thread closes the device and ends once the call returns.
class IVoicePacketHandler {
public:
    virtual ~IVoicePacketHandler() {}
    virtual void onVoicePacket(int timestampMs, boost::shared_ptr<std::vector<char>> packet,
                               captureDataInfo_t* levels) = 0;
};

class IKivAudioCapture {
public:
    virtual ~IKivAudioCapture() {}
    // The device last set; GUID_NULL stands for the system default device.
    virtual GUID getDevice() = 0;
    // Takes effect at the next start.
    virtual void setDevice(const GUID& device) = 0;
    // Applied at once, also while capturing. An unusable format (rate not
    // positive, channels not 1 or 2, packet time not positive, or a frame
    // size beyond 32 bits) is refused with a log line; the previous one stays.
    virtual void setCodecInfo(const AudioCodecInfo& info) = 0;
    // Opens the device and starts capture; packets carry startTimestamp plus
    // the packet time times their number. Returns whether the device opened.
    virtual bool start(int startTimestamp) = 0;
    // Stops capture, releases the device and forgets the packet handler.
    virtual void stop() = 0;
    virtual bool isCapturing() = 0;
    // Not owned; forgotten by every stop, so set it before each start.
    virtual void setDataHandler(IVoicePacketHandler* handler) = 0;
    // Milliseconds since start while capturing, else 0.
    virtual int getCaptureDuration() = 0;
    virtual void addFilter(std::shared_ptr<KivVoiceCaptureFilterBase> filter) = 0;
    virtual void removeFilter(std::shared_ptr<KivVoiceCaptureFilterBase> filter) = 0;
    // Gain in percent applied to every captured frame (100 = unchanged).
    virtual void setGain(int percent) = 0;
    virtual int getGain() = 0;
    // While paused nothing is read from the device; isCapturing stays true.
    virtual void setPaused(bool paused) = 0;
    virtual bool isPaused() = 0;
};

}  // namespace KivVoice
