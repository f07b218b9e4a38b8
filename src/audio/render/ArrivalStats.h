// Per-channel arrival statistics of encoded packets: they size each channel's
// jitter buffer every 1500 ms and, while packets arrive out of timestamp order,
// hold them back and pass them on in order.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "kivvoice/AudioCodecInfo.h"

namespace KivVoice {

struct ChannelStats {
    int32_t windowStartTick = 0;      // start of the 1500 ms sizing window
    int32_t peakWindowStartTick = 0;  // start of the 3000 ms reordering window
    int32_t lastArrivalTick = 0;      // tick of the previous packet
    int32_t maxArrivalGap = -1;       // largest arrival gap in the sizing window
    int32_t smoothedArrivalGap = 40;  // gap the jitter buffer is sized for
    int32_t lastTimestamp = 0;        // previous stream timestamp, 0 = none
    int32_t maxFrames = 25;
    int32_t minFrames = 0;
    std::map<int32_t, boost::shared_ptr<std::vector<char>>> heldPackets;
    float reorderDepth = 0.0f;        // frames; hold mode while its integer part is not 0
    int32_t windowReorderDepth = 0;   // largest depth in the reordering window
    bool anyDelivered = false;        // a packet was handed on since the record was made or forgotten
    int32_t newestDelivered = 0;      // newest timestamp handed on
    int32_t timestampStep = 0;        // smallest forward step between timestamps seen, 0 = none yet

    explicit ChannelStats(const AudioCodecInfo& format);
    bool holding() const { return static_cast<int32_t>(reorderDepth) != 0; }
};

// What the arrival step drives: the channel's jitter-buffer limits and the
// hand-over of a packet for decoding.
class IArrivalTarget {
public:
    virtual ~IArrivalTarget() = default;
    virtual void setChannelBufferSize(uint64_t channelId, uint32_t minFrames, uint32_t maxFrames) = 0;
    virtual void deliver(uint64_t channelId, int32_t timestamp, const char* data, int32_t length,
                         bool encoded) = 0;
    // Frames the channel will play before it needs the next packet (0 while
    // it waits to fill its minimum), or -1 when not known.
    virtual int32_t framesToPlay(uint64_t channelId) {
        (void)channelId;
        return -1;
    }
    // The packets of the channel now held back for reordering: audio that
    // has arrived and plays before anything newer, part of the channel's
    // cushion as much as the frames in its jitter buffer.
    virtual void setHeldBack(uint64_t channelId, int32_t packets) {
        (void)channelId;
        (void)packets;
    }
};

class ArrivalStatistics {
public:
    // One encoded packet of a channel, arriving at tick `now` (GetTickCount).
    // The format must have a positive packet time (the renderer keeps only such).
    void update(IArrivalTarget& target, const AudioCodecInfo& format, uint64_t channelId,
                int32_t timestamp, const char* data, int32_t length, int32_t now);

    // The channel was removed: its arrival history and held packets are forgotten,
    // so a stream that comes back is measured afresh. Sizing state stays.
    void forgetChannel(uint64_t channelId);
    void forgetAllChannels();

    const ChannelStats* find(uint64_t channelId) const;
    size_t size() const { return channelStats.size(); }

private:
    std::unordered_map<uint64_t, ChannelStats> channelStats;
};

}  // namespace KivVoice
