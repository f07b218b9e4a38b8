// Helpers shared by the playback-side suites: a scripted decoder, clocks the
// tests drive, and frame makers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "audio/codec/Decoder.h"
#include "audio/dsp/AudioFrame.h"
#include "audio/render/RenderClock.h"
#include "kivsim/clock.h"

namespace KivTest {

// A decoder whose answers the test chooses. Every frame it hands out is
// remembered with the kind of call that made it: 'D' decode, 'C' concealment,
// 'F' forward error correction.
class ScriptedDecoder : public KivVoice::DecoderBase {
public:
    struct Log {
        std::map<const KivVoice::AudioFrame*, char> kinds;
        int decodes = 0;
        int conceals = 0;
        int fecs = 0;
        int creates = 0;
        int32_t concealAnswer = 1;
        int32_t fecAnswer = 1;
    };

    explicit ScriptedDecoder(Log& log) : log_(log) {}

    void decode(const unsigned char*, int32_t, KivVoice::AudioFramePtr& out) override {
        ++log_.decodes;
        out = make('D');
    }
    int32_t concealLoss(KivVoice::AudioFramePtr& out) override {
        ++log_.conceals;
        if (log_.concealAnswer != 1) return log_.concealAnswer;
        out = make('C');
        return 1;
    }
    int32_t decodeFec(KivVoice::AudioFramePtr& out, const unsigned char*, int32_t) override {
        ++log_.fecs;
        if (log_.fecAnswer != 1) return log_.fecAnswer;
        out = make('F');
        return 1;
    }
    void create() override { ++log_.creates; }

private:
    KivVoice::AudioFramePtr make(char kind) {
        const int32_t bytes = format_.channels * frameSamples_ * 2;
        KivVoice::AudioFramePtr frame = newFrame(bytes);
        padToSize(*frame, bytes);  // silence
        log_.kinds[frame.get()] = kind;
        return frame;
    }

    Log& log_;
};

// The platform layer's clock in simulated mode for the life of a test: time
// stands still unless the test advances it. The wall clock starts at the given
// second since 1970.
struct TestClocks {
    explicit TestClocks(uint32_t wallSeconds = 1700000000u) {
        kivsim::ClockConfig config;
        config.fileTimeStart = 116444736000000000ULL + static_cast<uint64_t>(wallSeconds) * 10000000ULL;
        kivsim::Clock::useSimulated(config);
    }
    ~TestClocks() { kivsim::Clock::useRealTime(); }
    static void advance(uint32_t ms) { kivsim::Clock::advance(ms); }
};

// A frame of `samples` samples, every one `value`.
inline KivVoice::AudioFramePtr constantFrame(size_t samples, int16_t value) {
    KivVoice::AudioFramePtr frame = boost::make_shared<KivVoice::AudioFrame>(samples * 2);
    frame->data.resize(samples * 2);
    for (size_t i = 0; i < samples; ++i) frame->samples()[i] = value;
    return frame;
}

inline std::vector<char> constantPcm(size_t samples, int16_t value) {
    std::vector<char> bytes(samples * 2);
    for (size_t i = 0; i < samples; ++i) reinterpret_cast<int16_t*>(bytes.data())[i] = value;
    return bytes;
}

}  // namespace KivTest
