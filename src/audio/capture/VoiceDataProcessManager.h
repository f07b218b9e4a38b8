// The frame processor: collects captured PCM in a byte ring, cuts it into
// frames of one packet time, runs the capture filter set on each frame,
// encodes it and hands the packet, with its timestamp and levels, to the
// host's packet handler. Framing, filtering, encoding and delivery all run on
// the capture thread inside processData.
//
// Locking: only the filter set has a lock (filterLock; each filter takes its
// own lock inside it). The ring, frame buffer, encoder and levels are used on
// the capture thread, or by the capture object's start and stop while no
// capture thread runs. Values that host threads change while the capture
// thread runs (handler, frame size, packet time, timestamp) are atomics.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "audio/capture/IVoiceDataHandler.h"
#include "audio/codec/Encoder.h"
#include "audio/common/FilterEntry.h"
#include "audio/dsp/ByteRing.h"
#include "kivvoice/IKivAudioCapture.h"
#include "kivvoice/KivVoiceCaptureFilterBase.h"

namespace KivVoice {

class SpeexEncoder;
class SpeexPreprocessor;
class WebRTCPreprocessor;
class VadFilter;
class IntensifyFilter;
class EnergyAndAmplitudeFilter;

class VoiceDataProcessManager : public IVoiceDataHandler {
public:
    typedef std::shared_ptr<KivVoiceCaptureFilterBase> FilterPtr;

    // Creates and adds the built-in filters.
    VoiceDataProcessManager();
    ~VoiceDataProcessManager() override;
    VoiceDataProcessManager(const VoiceDataProcessManager&) = delete;
    VoiceDataProcessManager& operator=(const VoiceDataProcessManager&) = delete;

    // IVoiceDataHandler (capture thread).
    void pushData(const void* pcm, int bytes) override;
    void processData() override;
    void setTimestamp(int timestampMs) override;
    int getTimestamp() override;

    // Keeps the format, restarts the timestamp from 0, sets the frame size,
    // creates the encoder on the first call (Opus for codecType 1, else
    // Speex) and hands the format to every filter. An unusable format is
    // refused with a log line and changes nothing.
    void setCodecInfo(const AudioCodecInfo& info);
    // The codec type (1 = Opus, 0 = Speex) of the encoder that would encode
    // `info`: the encoder made by the first setCodecInfo stays, whatever a
    // later format says.
    int32_t encoderCodecFor(const AudioCodecInfo& info) const;
    // At every start and stop: drops bytes left from the last run and, with
    // an encoder, sizes both enhancement filters for the format and makes a
    // fresh codec state.
    void prepare();

    void setPacketHandler(IVoicePacketHandler* handler) { packetHandler.store(handler); }
    IVoicePacketHandler* getPacketHandler() const { return packetHandler.load(); }

    // Unique by id; ascending priority, equal priorities in the order added.
    void addFilter(FilterPtr filter);
    void removeFilter(FilterPtr filter);
    // Every filter's process on the frame, in ascending priority.
    void runFilters(const char* pcm, int bytes, captureDataInfo_t* levels);
    // updateSetting on every filter.
    void updateFilterSettings();

    // Inspection.
    int32_t getFrameBytes() const { return frameBytes.load(); }
    AudioCodecInfo getCodecInfo() const { return codecInfo; }
    IAudioEncoder* getEncoder() const { return encoder.load(); }
    int32_t bufferedBytes() const { return ring.size(); }
    std::vector<FilterPtr> filtersInOrder();
    const std::shared_ptr<SpeexPreprocessor>& speexFilter() const { return speex; }
    const std::shared_ptr<WebRTCPreprocessor>& webRtcFilter() const { return webRtc; }
    const std::shared_ptr<VadFilter>& vadFilter() const { return vad; }
    const std::shared_ptr<IntensifyFilter>& intensifyFilter() const { return intensify; }
    const std::shared_ptr<EnergyAndAmplitudeFilter>& energyFilter() const { return energy; }

private:
    std::atomic<IVoicePacketHandler*> packetHandler{nullptr};
    std::atomic<IAudioEncoder*> encoder{nullptr};
    SpeexEncoder* speexEncoder = nullptr;  // the encoder when it is the Speex one
    std::atomic<int32_t> frameBytes{0};
    ByteRingBuffer ring;
    std::vector<char> frameBuffer;
    EncodedBuffer encoded;
    captureDataInfo_t levels;
    std::atomic<int32_t> timestamp{0};
    AudioCodecInfo codecInfo;
    std::atomic<int32_t> packetTime{0};  // codecInfo.packetTime, as the capture thread reads it
    FilterEntrySet<KivVoiceCaptureFilterBase> filters;
    std::shared_ptr<SpeexPreprocessor> speex;
    std::shared_ptr<WebRTCPreprocessor> webRtc;
    std::shared_ptr<IntensifyFilter> intensify;
    std::shared_ptr<VadFilter> vad;
    std::shared_ptr<EnergyAndAmplitudeFilter> energy;
    boost::mutex filterLock;
};

}  // namespace KivVoice
