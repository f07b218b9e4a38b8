// The receiving end of one remote stream: decodes each packet (or copies raw
// 16-bit PCM), maps its timestamp onto the channel's key clock, fills short
// gaps by forward error correction or codec concealment and stores the frame
// in its jitter buffer. Encoded packets older than the newest one seen are
// dropped once their turn to play has passed. On destruction the channel adds
// its counters to the process-wide render statistics.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "audio/codec/Decoder.h"
#include "audio/render/JitterBuffer.h"
#include "kivvoice/AudioCodecInfo.h"

namespace KivVoice {

class VoiceRenderChannel : public JitterBuffer {
public:
    static constexpr int32_t kKeyStep = 40;  // ms between consecutive keys, whatever the packet time
    // A packet below the base timestamp by at most this much behind the newest
    // one is a late packet, not a restart of the sender's clock.
    static constexpr int32_t kReorderWindowMs = 2000;

    explicit VoiceRenderChannel(uint64_t channelId);
    // With a decoder of the caller's choosing, which setFormat then keeps.
    VoiceRenderChannel(uint64_t channelId, std::unique_ptr<IDecoder> decoder);
    ~VoiceRenderChannel() override;

    // Keeps the format; makes the decoder on the first call only (Opus for
    // codecType 1, Speex otherwise); sets up the jitter buffer.
    void setFormat(const AudioCodecInfo& format);

    // Takes another format: a new decoder (the given one, or the one the
    // codec asks for when null), the stored frames of the old format dropped
    // (the buffer limits stay) and the concealer set up again.
    void reformat(const AudioCodecInfo& format, std::unique_ptr<IDecoder> decoder);

    // False only when an encoded packet is dropped as outdated (older than
    // the newest one seen, and its key played already).
    bool pushPacket(int32_t timestamp, const char* data, int32_t length, bool encoded);

    // The renderer's start time on the render clock; set by the channel
    // manager when it creates the channel.
    void setStartTime(int64_t startTime) { startTime_ = startTime; }
    int64_t startTime() const { return startTime_; }

    // Fresh codec state for the same format (when the channel is stopped).
    void recreateDecoder();

    uint64_t channelId() const { return channelId_; }
    const AudioCodecInfo& format() const { return format_; }
    IDecoder* decoder() const { return decoder_.get(); }
    bool hasStartKey() const { return startKeySet_; }
    int32_t startKey() const { return startKey_; }
    int32_t prevKey() const { return prevKey_; }

private:
    void fillGap(int32_t key, const char* data, int32_t length);
    void store(int32_t key, AudioFramePtr& frame, bool concealment = false);
    // Decodes the packet (or copies raw PCM) and stores the frame under the key.
    void storePacket(int32_t key, const char* data, int32_t length, bool encoded);
    // Whether the frame stored under the key is one of the last few made by
    // concealment.
    bool wasConcealed(int32_t key) const;

    uint64_t channelId_;
    std::unique_ptr<IDecoder> decoder_;
    int32_t keyStep_ = kKeyStep;
    int32_t newestTimestamp_ = -1;
    AudioCodecInfo format_;
    // A first timestamp or key of 0 is a real value: both carry an explicit flag.
    bool startKeySet_ = false;
    int32_t startKey_ = 0;
    bool baseSet_ = false;
    int32_t baseTimestamp_ = 0;
    int64_t startTime_ = 0;
    int32_t prevKey_ = 0;
    int32_t staleRun_ = 0;
    static constexpr int32_t kConcealedKeys = 4;
    static constexpr int32_t kNoKey = std::numeric_limits<int32_t>::min();
    int32_t concealedKeys_[kConcealedKeys] = {kNoKey, kNoKey, kNoKey, kNoKey};
    int32_t concealedNext_ = 0;
};

}  // namespace KivVoice
