#include "audio/render/ArrivalStats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace KivVoice {

namespace {

// Milliseconds from `then` to `now` on the wrapping 32-bit tick count. Time only
// moves forward, so the difference is taken modulo 2^32 and read as unsigned.
uint32_t ticksSince(int32_t now, int32_t then) {
    return static_cast<uint32_t>(now) - static_cast<uint32_t>(then);
}

void setLimits(IArrivalTarget& target, uint64_t id, const ChannelStats& s) {
    target.setChannelBufferSize(id, static_cast<uint32_t>(s.minFrames), static_cast<uint32_t>(s.maxFrames));
}

// Hands a packet on for decoding and remembers the newest timestamp handed on.
void pass(IArrivalTarget& target, uint64_t id, ChannelStats& s, int32_t ts, const char* data, int32_t len) {
    if (!s.anyDelivered || static_cast<int32_t>(static_cast<uint32_t>(ts) - static_cast<uint32_t>(s.newestDelivered)) > 0)
        s.newestDelivered = ts;
    s.anyDelivered = true;
    target.deliver(id, ts, data, len, true);
}

void release(IArrivalTarget& target, uint64_t id, ChannelStats& s, size_t count) {
    while (count-- > 0 && !s.heldPackets.empty()) {
        auto first = s.heldPackets.begin();
        boost::shared_ptr<std::vector<char>> bytes = first->second;
        const int32_t ts = first->first;
        s.heldPackets.erase(first);
        pass(target, id, s, ts, bytes->data(), static_cast<int32_t>(bytes->size()));
    }
}

// Signed distance from `from` to `to` on the wrapping timestamp clock.
int32_t timestampDistance(int32_t to, int32_t from) {
    return static_cast<int32_t>(static_cast<uint32_t>(to) - static_cast<uint32_t>(from));
}

// The stream's own step between packets: the smallest forward step between
// consecutive timestamps seen so far. A sender may cut its packets finer than
// the format says; a step wider than the packet time is most likely a lost
// packet, so the packet time bounds it.
void learnStep(ChannelStats& s, int32_t ts, int32_t reference) {
    const int32_t step = timestampDistance(ts, reference);
    if (step > 0 && (s.timestampStep == 0 || step < s.timestampStep)) s.timestampStep = step;
}

// The oldest held packets that follow the newest one handed on without a gap
// go on at once: no packet is missing before them, so holding them back
// cannot put anything in order and would only delay the stream. A held
// packet not newer than the newest one handed on waits for nothing either
// (the channel decides what to do with it). "Without a gap" is judged by the
// stream's own timestamp step.
void releaseInSequence(IArrivalTarget& target, uint64_t id, ChannelStats& s, int32_t packetTime) {
    const int32_t streamStep = s.timestampStep > 0 ? std::min(s.timestampStep, packetTime) : packetTime;
    while (s.anyDelivered && !s.heldPackets.empty()) {
        const int32_t step = timestampDistance(s.heldPackets.begin()->first, s.newestDelivered);
        if (step > streamStep) break;
        release(target, id, s, 1);
    }
}

void hold(ChannelStats& s, int32_t ts, const char* data, int32_t len) {
    if (s.heldPackets.count(ts) != 0) return;  // a duplicate: the earlier copy stays
    auto bytes = boost::shared_ptr<std::vector<char>>(new std::vector<char>());
    if (data != nullptr && len > 0) bytes->assign(data, data + len);
    s.heldPackets.emplace(ts, bytes);
}

}  // namespace

ChannelStats::ChannelStats(const AudioCodecInfo& format) {
    if (format.channels == 2) {
        if (format.sampleRate <= 32000) {
            minFrames = 3;
            maxFrames = 6;
        } else {
            minFrames = 2;
            maxFrames = 4;
        }
    }
}

void ArrivalStatistics::update(IArrivalTarget& target, const AudioCodecInfo& format, uint64_t id,
                               int32_t ts, const char* data, int32_t len, int32_t now) {
    const int32_t packetTime = format.packetTime > 0 ? format.packetTime : 40;

    // 1. The record, made at the channel's first encoded packet.
    auto found = channelStats.find(id);
    if (found == channelStats.end()) {
        found = channelStats.emplace(id, ChannelStats(format)).first;
        setLimits(target, id, found->second);
    }
    ChannelStats& s = found->second;
    if (s.lastTimestamp != 0) learnStep(s, ts, s.lastTimestamp);

    // 2. Deliver at once, or hold back in timestamp order.
    if (!s.holding()) {
        setLimits(target, id, s);
        if (s.heldPackets.empty()) {
            pass(target, id, s, ts, data, len);
        } else {
            // Hold mode has just ended with packets still waiting: pass them on
            // together with this one, oldest first, rather than leave them to
            // go stale until the next time packets are held.
            hold(s, ts, data, len);
            release(target, id, s, s.heldPackets.size());
        }
    } else {
        hold(s, ts, data, len);
        const size_t n = s.heldPackets.size();
        const float d = s.reorderDepth;
        const size_t depth = static_cast<size_t>(static_cast<int32_t>(d));
        if (n > static_cast<size_t>(static_cast<int32_t>((d + 1.0f) * 2.0f))) {
            release(target, id, s, n - 2 * depth);
        } else if (n > static_cast<size_t>(static_cast<int32_t>((d + 1.0f) * 1.5f))) {
            release(target, id, s, 1);
        }
        releaseInSequence(target, id, s, packetTime);
        // Waiting for a missing packet is worth it only while the channel has
        // frames before the gap to play: once it is down to the one the next
        // pull plays, or waits to fill its minimum, the gap is due before
        // the next packet can be counted on to come, and holding on would
        // only starve it and make it wait afresh, later (the channel fills
        // the gap from the next packet's redundancy instead, and the missing
        // packet, should it still come before its turn, takes its place).
        if (!s.heldPackets.empty()) {
            const int32_t toPlay = target.framesToPlay(id);
            if (toPlay >= 0 && toPlay <= 1) {
                release(target, id, s, 1);
                releaseInSequence(target, id, s, packetTime);
            }
        }
    }

    target.setHeldBack(id, static_cast<int32_t>(s.heldPackets.size()));

    // 3. How far this packet comes behind the newest one seen.
    if (s.lastTimestamp != 0) {
        const float divisor = format.channels >= 2 ? 0.5f : 1.0f;
        const int32_t reference =
            (!s.heldPackets.empty() && s.holding()) ? s.heldPackets.rbegin()->first : s.lastTimestamp;
        const float behind = static_cast<float>(static_cast<int64_t>(ts) - reference) / divisor;
        int64_t late = static_cast<int64_t>(std::trunc(behind));
        // A packet further behind than the jitter buffer's cushion reaches
        // comes after its turn to play has passed: it is late, not reordered,
        // and holding later packets back for such packets would only add
        // delay for as long as the depth takes to decay.
        const int64_t reach = static_cast<int64_t>(s.minFrames + 2) * packetTime;
        if (late < -3000 || -late > reach / divisor) {
            late = 0;  // too far back to be reordering
        } else if (late < -1500) {
            late = -1500;
        } else if (late > 0) {
            late = 0;
        }
        if (late != 0) {
            const int32_t depth =
                static_cast<int32_t>((static_cast<int32_t>(std::llabs(late)) / packetTime + 1) * 1.25f);
            if (depth > s.windowReorderDepth) {
                s.windowReorderDepth = depth;
                if (static_cast<float>(depth) > s.reorderDepth) s.reorderDepth = static_cast<float>(depth);
            }
        }
    }

    // 4. The gap since the previous arrival.
    const int32_t prev = s.lastTimestamp;
    s.lastTimestamp = ts;
    const uint32_t gap = ticksSince(now, s.lastArrivalTick);
    const int32_t streamStep = s.timestampStep > 0 ? std::min(s.timestampStep, packetTime) : packetTime;
    // A forward jump of up to three missing packets is loss, which the
    // channel fills, not a pause: on a path that often loses two or three in
    // a row, restarting the window at each would put the sizing off for as
    // long as that goes on, and the buffer would keep whatever size it had.
    const int64_t lossJump = std::max<int64_t>(80, 4 * static_cast<int64_t>(streamStep));
    if (gap < 2000 && static_cast<int64_t>(ts) - prev <= lossJump) {
        // A packet lost on the way makes its successor come one step later
        // without making the network any less even: that step is not jitter
        // the buffer has to absorb (concealment or forward error correction
        // fills it), so the arrival gap is counted without it.
        const int64_t skipped = static_cast<int64_t>(ts) - prev - streamStep;
        int64_t counted = static_cast<int64_t>(gap);
        if (prev != 0 && skipped > 0) counted = std::max<int64_t>(0, counted - skipped);
        s.maxArrivalGap = std::max(s.maxArrivalGap, static_cast<int32_t>(counted));
        setLimits(target, id, s);
    } else {
        s.windowStartTick = now;  // a pause or a jump: the sizing window restarts
    }
    s.lastArrivalTick = now;

    // 5. The reordering depth decays every 3000 ms.
    if (ticksSince(now, s.peakWindowStartTick) > 3000) {
        s.peakWindowStartTick = now;
        const float w = static_cast<float>(s.windowReorderDepth);
        s.reorderDepth = w > s.reorderDepth ? w : 0.4f * w + 0.6f * s.reorderDepth;
        s.windowReorderDepth = 0;
    }

    // 6. Sizing every 1500 ms.
    if (ticksSince(now, s.windowStartTick) > 1500) {
        s.windowStartTick = now;
        if (s.reorderDepth != 0.0f) {
            s.maxArrivalGap -= static_cast<int32_t>(static_cast<float>(packetTime) * s.reorderDepth);
            s.maxArrivalGap = std::max(s.maxArrivalGap, 2 * packetTime);
        }
        if (s.maxArrivalGap > s.smoothedArrivalGap) {
            s.smoothedArrivalGap = s.maxArrivalGap;
        } else {
            s.smoothedArrivalGap = static_cast<int32_t>(0.5 * s.smoothedArrivalGap + 0.5 * s.maxArrivalGap);
        }
        int32_t m = s.smoothedArrivalGap / packetTime;
        m = std::min(m, s.minFrames + 4);
        s.minFrames = m;
        int32_t limit = 25;
        if (format.channels >= 2) {
            s.minFrames = std::max(s.minFrames, 2);
            limit = 50;
        }
        s.minFrames = std::min(s.minFrames, limit);
        const int32_t target3 = (s.minFrames + 1) * (format.channels == 2 ? 3 : 2);
        if (s.maxFrames < target3) {
            s.maxFrames = target3;
        } else {
            s.maxFrames = static_cast<int32_t>(0.5 * target3 + 0.5 * s.maxFrames);
        }
        s.maxFrames = std::max(std::min(s.maxFrames, 2 * limit), 4);
        setLimits(target, id, s);
        s.maxArrivalGap = -1;
    }
}

void ArrivalStatistics::forgetChannel(uint64_t id) {
    auto it = channelStats.find(id);
    if (it == channelStats.end()) return;
    it->second.lastArrivalTick = 0;
    it->second.lastTimestamp = 0;
    it->second.heldPackets.clear();
    it->second.anyDelivered = false;
    it->second.timestampStep = 0;
}

void ArrivalStatistics::forgetAllChannels() {
    for (auto& entry : channelStats) {
        entry.second.lastArrivalTick = 0;
        entry.second.lastTimestamp = 0;
        entry.second.heldPackets.clear();
        entry.second.anyDelivered = false;
        entry.second.timestampStep = 0;
    }
}

const ChannelStats* ArrivalStatistics::find(uint64_t id) const {
    auto it = channelStats.find(id);
    return it == channelStats.end() ? nullptr : &it->second;
}

}  // namespace KivVoice
