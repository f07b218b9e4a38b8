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
    // The capture format and codec. Each encoder runs one format of its own
    // and converts nothing, so a format is taken only when its encoder takes
    // it as it stands:
    //   Opus (codecType 1):  24000 Hz, 1 channel, packetTime 40 ms
    //   Speex (other types): 16000 Hz, 1 or 2 channels, packetTime 40 ms
    // The encoder is chosen by the first format applied (this call or start,
    // whichever comes first) and stays for the object's life; later formats
    // are checked against it. A format beyond the stream bounds (rate not
    // positive, channels not 1 or 2, packet time not positive or above
    // 1000 ms, a frame above 4 MiB) or one its encoder does not take is
    // refused with the log line "capture_format_refused|..."; the previous
    // format stays and start returns false until a format is taken.
    // Not idle, the call blocks: while capturing, the capture thread ends its
    // current pass and is joined, and the device is reopened in the new
    // format, timestamps running on. When that reopen fails, capture ends
    // ("capture_reopen_failed|..."): isCapturing() turns false, the packet
    // handler is forgotten, and the host starts again. Called from inside the
    // packet handler it is refused with a log line (the capture thread cannot
    // join itself).
    virtual void setCodecInfo(const AudioCodecInfo& info) = 0;
    // Opens the device and starts capture; packets carry startTimestamp plus
    // the packet time times their number (wrapping past the largest int).
    // Returns whether the device opened; false without opening anything when
    // the last format set was refused.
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
