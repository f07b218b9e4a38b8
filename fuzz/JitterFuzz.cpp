// Arrival statistics and the jitter buffer under fuzzed timestamps, arrival
// ticks and play clocks, with their invariants checked after every step:
// every packet is delivered once or still held, limits stay ordered and
// bounded, the buffer never holds more than its cap, and concealment never
// runs longer than its limit.
//
// Input: format bytes, then records of an operation byte and its fields.
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "FuzzInput.h"
#include "SimulatedClock.h"
#include "audio/render/ArrivalStats.h"
#include "audio/render/JitterBuffer.h"

using namespace KivVoice;

namespace {

class Recorder : public IArrivalTarget {
public:
    void setChannelBufferSize(uint64_t, uint32_t minFrames, uint32_t maxFrames) override {
        FUZZ_CHECK(minFrames <= 50);
        FUZZ_CHECK(maxFrames >= 4 && maxFrames <= 100);
        FUZZ_CHECK(minFrames <= maxFrames);
    }
    void deliver(uint64_t id, int32_t, const char* data, int32_t len, bool encoded) override {
        FUZZ_CHECK(encoded);
        FUZZ_CHECK(len == 0 || data != nullptr);
        ++delivered[id];
    }
    std::map<uint64_t, int64_t> delivered;
};

const int32_t kRates[] = {24000, 16000, 48000, 8000};
const int32_t kPacketTimes[] = {40, 20, 60, 10, 1};

void arrivals(KivFuzz::Input& in, const AudioCodecInfo& format) {
    ArrivalStatistics stats;
    Recorder target;
    std::map<uint64_t, std::set<int32_t>> sent;  // distinct timestamps per channel since its last forget
    std::map<uint64_t, int64_t> accepted;
    int32_t now = static_cast<int32_t>(in.u32());
    int32_t ts = static_cast<int32_t>(in.u32());
    const char payload[3] = {1, 2, 3};
    for (int steps = 0; steps < 500 && !in.empty(); ++steps) {
        const uint8_t op = in.u8();
        const uint64_t id = op & 3;
        if ((op >> 2) % 16 == 0) {
            stats.forgetChannel(id);
            // Held packets are forgotten with the channel: start counting afresh.
            sent[id].clear();
            accepted[id] = 0;
            target.delivered[id] = 0;
            continue;
        }
        now = KivFuzz::wrapAdd(now, in.u8() * ((op & 0x80) ? 20 : 1));
        ts = KivFuzz::wrapAdd(ts, static_cast<int16_t>(in.u16()) / ((op & 0x40) ? 1 : 64));
        const bool wasHeld = stats.find(id) && stats.find(id)->heldPackets.count(ts) != 0;
        stats.update(target, format, id, ts, payload, 3, now);
        if (!wasHeld) ++accepted[id];  // a duplicate of a held packet is dropped
        sent[id].insert(ts);
        const ChannelStats* s = stats.find(id);
        FUZZ_CHECK(s != nullptr);
        FUZZ_CHECK(target.delivered[id] + static_cast<int64_t>(s->heldPackets.size()) == accepted[id]);
        FUZZ_CHECK(s->minFrames >= 0 && s->minFrames <= s->maxFrames);
        FUZZ_CHECK(s->reorderDepth >= 0.0f);
    }
}

void jitter(KivFuzz::Input& in, const AudioCodecInfo& format) {
    JitterBuffer buffer;
    const int32_t frameBytes = format.sampleRate / 1000 * format.packetTime * format.channels * 2;
    buffer.configure(format, frameBytes);
    std::set<const AudioFrame*> ours;
    std::vector<AudioFramePtr> keep;  // our frames stay alive, so their addresses stay unique
    int32_t key = static_cast<int32_t>(in.u32());
    int32_t clock = static_cast<int32_t>(in.u32());
    int concealRun = 0;
    for (int steps = 0; steps < 500 && !in.empty(); ++steps) {
        const uint8_t op = in.u8();
        switch (op % 6) {
            case 0:
            case 1:
            case 2: {
                key = KivFuzz::wrapAdd(key, static_cast<int16_t>(in.u16()) / ((op & 0x80) ? 1 : 256));
                AudioFramePtr f(new AudioFrame());
                f->data.assign(size_t(frameBytes), 0);
                ours.insert(f.get());
                keep.push_back(f);
                buffer.push(key, f);
                break;
            }
            case 3:
            case 4: {
                clock = KivFuzz::wrapAdd(clock, (op & 0x80) ? static_cast<int16_t>(in.u16()) : format.packetTime);
                AudioFramePtr out;
                buffer.pop(clock, out);
                if (out && ours.count(out.get()) == 0) {
                    ++concealRun;
                    FUZZ_CHECK(concealRun <= JitterBuffer::kConcealLimit);
                } else {
                    concealRun = out ? 0 : concealRun;
                }
                if (!out) concealRun = 0;
                break;
            }
            default:
                if (op & 0x80) {
                    buffer.reset();
                } else {
                    const int32_t lo = in.u8() % 60;
                    buffer.setBufferSize(lo, in.u8() % 110);
                }
                break;
        }
        FUZZ_CHECK(buffer.heldFrames() >= 0 && buffer.heldFrames() <= JitterBuffer::kFrameLimit);
        FUZZ_CHECK(buffer.bufferedDuration() == buffer.heldFrames() * format.packetTime);
        FUZZ_CHECK(buffer.framesDelivered() >= 0 && buffer.framesReceived() >= 0);
        if (keep.size() > 4096) keep.erase(keep.begin(), keep.begin() + 2048);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KivFuzz::Input in(data, size);
    const uint8_t which = in.u8();
    AudioCodecInfo format;
    format.sampleRate = in.pick(kRates);
    format.channels = (which & 2) ? 2 : 1;
    format.packetTime = in.pick(kPacketTimes);
    if (which & 1)
        jitter(in, format);
    else
        arrivals(in, format);
    return 0;
}
