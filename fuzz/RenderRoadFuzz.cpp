// Peer packets into the render road: arrival statistics, channels with their
// decoders (Opus or Speex), forward error correction and concealment, jitter
// buffers, with pulls of the mix in between.
//
// Input: codec, rate, channels and packet time (one byte each, from tables),
// then records: an operation byte and its fields (see below).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "FuzzInput.h"
#include "SimulatedClock.h"
#include "audio/render/ArrivalStats.h"
#include "audio/render/AudioChannelManager.h"
#include "audio/render/DirectSoundOutput.h"

using namespace KivVoice;

namespace {

// What the renderer does with the arrival step's decisions.
class Road : public IArrivalTarget {
public:
    explicit Road(AudioChannelManager& channels) : channels_(channels) {}
    void setChannelBufferSize(uint64_t id, uint32_t minFrames, uint32_t maxFrames) override {
        channels_.setChannelBufferSize(id, minFrames, maxFrames);
    }
    void deliver(uint64_t id, int32_t ts, const char* data, int32_t len, bool encoded) override {
        VoiceRenderChannelPtr channel;
        channels_.getChannel(id, channel);
        if (channel) channel->pushPacket(ts, data, len, encoded);
    }

private:
    AudioChannelManager& channels_;
};

const int32_t kRates[] = {24000, 16000, 8000, 48000, 32000, 12000, 44100, 11025, 7, 96000};
const int32_t kPacketTimes[] = {40, 20, 60, 10, 80, 1, 120, 33};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KivFuzz::Input in(data, size);
    AudioCodecInfo format;
    format.codecType = (in.u8() & 1) ? 1 : 2;
    format.sampleRate = in.pick(kRates);
    format.channels = (in.u8() & 1) ? 2 : 1;
    format.packetTime = in.pick(kPacketTimes);
    if (!DirectSoundRenderer::playableFormat(format)) return 0;

    AudioChannelManager channels(nullptr);
    channels.setFormat(format);
    channels.setStartTime(0);
    Road road(channels);
    ArrivalStatistics arrivals;
    int32_t now = static_cast<int32_t>(in.u32());
    int32_t ts = static_cast<int32_t>(in.u32());
    // The decoders make 40 ms frames whatever the packet time.
    const int32_t frameBytes =
        std::max(format.sampleRate * format.packetTime / 1000, format.sampleRate / 25) * format.channels * 2;

    for (int steps = 0; steps < 400 && !in.empty(); ++steps) {
        const uint8_t op = in.u8();
        const uint64_t id = op >> 6;  // four channels
        switch (op % 5) {
            case 0:
            case 1: {  // an encoded packet: time step, timestamp step, length, bytes
                now = KivFuzz::wrapAdd(now, in.u8());
                ts = KivFuzz::wrapAdd(ts, static_cast<int16_t>(in.u16()));
                const uint8_t* bytes = nullptr;
                const size_t n = in.bytes(bytes, in.u16() % 1500);
                arrivals.update(road, format, id, ts, reinterpret_cast<const char*>(bytes), static_cast<int32_t>(n), now);
                break;
            }
            case 2: {  // raw PCM, whole sample frames
                ts = KivFuzz::wrapAdd(ts, static_cast<int16_t>(in.u16()));
                const uint8_t* bytes = nullptr;
                const size_t n = in.bytes(bytes, in.u16() % 4000);
                const int32_t whole = static_cast<int32_t>(n) - static_cast<int32_t>(n) % (format.channels * 2);
                if (whole > 0) road.deliver(id, ts, reinterpret_cast<const char*>(bytes), whole, false);
                break;
            }
            case 3: {  // pulls of the mix
                const int pulls = 1 + in.u8() % 8;
                for (int p = 0; p < pulls; ++p) {
                    AudioFramePtr out;
                    if (channels.getData(out) && out) {
                        // Whole sample frames, never more than a few packets' worth.
                        FUZZ_CHECK(out->bytes() % static_cast<size_t>(format.channels * 2) == 0);
                        FUZZ_CHECK(out->bytes() <= static_cast<size_t>(frameBytes) * 4 + 8000);
                    }
                }
                break;
            }
            default:  // the stream goes away
                if (in.u8() & 1) {
                    channels.removeChannel(id);
                    arrivals.forgetChannel(id);
                } else {
                    channels.stopAllChannels();
                    arrivals.forgetAllChannels();
                }
                break;
        }
    }
    return 0;
}
