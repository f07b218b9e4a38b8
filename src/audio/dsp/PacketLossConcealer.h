// Fills frames that were never received. It keeps a short history of the
// audio played on each channel; for a lost frame it finds the pitch period of
// the most recent audio, repeats that period with a 25 ms fade to silence and
// cross-fades into the repetition; when real audio resumes it cross-fades back.
// It also smooths the join when two real frames do not follow each other 40 ms
// apart. Audio is interleaved 16-bit PCM; every channel is treated on its own.
//
// No lock of its own: the owning jitter buffer serialises every call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace KivVoice {

class PacketLossConcealer {
public:
    PacketLossConcealer() = default;
    ~PacketLossConcealer();
    PacketLossConcealer(const PacketLossConcealer&) = delete;
    PacketLossConcealer& operator=(const PacketLossConcealer&) = delete;

    // Ignored when already initialised, when channels <= 0, or when the rate
    // is below 800 Hz (too low for a pitch search window).
    void init(int32_t channels, int32_t sampleRate);
    // Frees the channel states; back to not initialised (the last timestamp stays).
    void reset();

    // A real frame of n samples per channel, reworked in place where it joins a
    // concealment or a jump in time. Returns n, or 0 when not initialised or the
    // frame is empty (pcm null or n <= 0).
    int32_t onGoodFrame(int16_t* pcm, int32_t samplesPerChannel, int32_t timestampMs);
    // Writes n samples per channel of concealment. Returns n, or 0 when not
    // initialised or the frame is empty.
    int32_t conceal(int16_t* out, int32_t samplesPerChannel);

    bool initialised() const { return initialised_; }
    int32_t channels() const { return channels_; }
    int32_t minPitch() const { return minPitch_; }
    int32_t maxPitch() const { return maxPitch_; }
    int32_t corrLen() const { return corrLen_; }
    int32_t historyLen() const { return historyLen_; }
    int32_t lastTimestamp() const { return lastTimestamp_; }
    // Pitch period of the current concealment or join on a channel (0 before any).
    int32_t period(int32_t channel) const;

    // Lag from minPitch to maxPitch with the smallest sum of absolute
    // differences between the first corrLen samples of `history` and the
    // samples that lag later; the smaller lag wins a tie; maxPitch when no lag
    // is searched. `history` holds historyLen samples in time order.
    static int32_t findPitchPeriod(const int16_t* history, int32_t minPitch, int32_t maxPitch,
                                   int32_t corrLen);

private:
    struct Channel {
        int32_t concealedSamples = 0;
        int32_t readIndex = 0;
        int32_t period = 0;
        std::vector<float> pitchBuffer;
        std::vector<int16_t> history;
        int32_t historyWriteIndex = 0;
        float gain = 0.0f;
    };

    void appendHistory(Channel& ch, const int16_t* frame, int32_t c, int32_t n);
    void unrollHistory(Channel& ch);

    std::vector<std::unique_ptr<Channel>> channelStates_;
    int32_t maxPitch_ = 0;
    int32_t minPitch_ = 0;
    int32_t corrLen_ = 0;
    int32_t historyLen_ = 0;
    int32_t channels_ = 0;
    bool initialised_ = false;
    float fadeStep_ = 0.0f;
    int32_t lastTimestamp_ = 0;
};

}  // namespace KivVoice
