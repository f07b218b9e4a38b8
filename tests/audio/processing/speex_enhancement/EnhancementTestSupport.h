// Test services for the enhancement filter: a configuration service that
// serves a voice configuration document and answers the enhancement-off item
// as a test asks (or cannot be obtained at all), frame helpers, and a
// simulated clock that starts every scene later than the last one, so that
// the process-wide stores of played audio only ever see later stamps.
#pragma once

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/dsp/SpeechPreprocessor.h"
#include "audio/dsp/PlaybackBuffer.h"
#include "audio/processing/processor/FilterSettings.h"
#include "kivhost/IKivConfig.h"
#include "kivhost/ObjBase.h"
#include "kivsim/clock.h"

namespace EnhancementTest {

inline const char* kVoiceDocument =
    "<datafile>"
    "<int name=\"speex_priority\">15</int>"
    "<bool name=\"speex_active\">true</bool>"
    "</datafile>";

// How the service treats the enhancement-off item.
enum class Item { Absent, False, True, NoService, Throws };

inline std::atomic<Item>& itemMode() {
    static std::atomic<Item> mode{Item::Absent};
    return mode;
}
inline std::atomic<int>& itemReads() {
    static std::atomic<int> reads{0};
    return reads;
}

class Config : public ::Config::IKivConfig {
public:
    std::string getRawValue(int item) override { return item == CONFIG_ITEM_VOICE_DATA ? kVoiceDocument : ""; }
    bool getBool(int item, bool& value) override {
        if (item != CONFIG_ITEM_SPEEX_ENHANCEMENT_OFF) return false;
        ++itemReads();
        switch (itemMode().load()) {
            case Item::False: value = false; return true;
            case Item::True: value = true; return true;
            case Item::Throws: throw std::runtime_error("configuration service failed");
            default: return false;
        }
    }
    bool getString(int, std::string&) override { return false; }
    bool setString(int, const std::string&) override { return false; }
    bool setRawValue(int, const std::string&) override { return false; }
    bool setBool(int, bool) override { return false; }
    bool removeItem(int) override { return false; }
};

// Registers the service once per process and builds the voice configuration
// from it, so that a later "no service" case does not leave it empty.
inline void installConfig() {
    static Framework::RegistrationToken token = Framework::GetObjBase()->registerClass(
        ::Config::kConfigServiceName,
        []() -> void* {
            if (itemMode() == Item::NoService) return nullptr;  // the lookup then yields nothing
            return static_cast<void*>(static_cast<::Config::IKivConfig*>(new Config()));
        },
        [](void* p) { delete static_cast<::Config::IKivConfig*>(p); });
    static const int built = KivVoice::FilterSettings::getInt("speex_priority");
    (void)built;
}

// Simulated clock, each call starting 10000 s after the previous start.
inline double startClock() {
    static int64_t scene = 0;
    kivsim::ClockConfig config;
    config.qpcStart = config.qpcFrequency * (1000 + 10000 * ++scene);
    kivsim::Clock::useSimulated(config);
    return KivVoice::playbackClockMs();
}

inline int getInt(KivVoice::SpeexPreprocessorState* st, int request) {
    int value = -12345;
    KivVoice::speex_preprocess_ctl(st, request, &value);
    return value;
}

inline const char* bytesOf(const std::vector<int16_t>& v) { return reinterpret_cast<const char*>(v.data()); }
inline int sizeOf(const std::vector<int16_t>& v) { return int(v.size() * 2); }

// A deterministic test frame: a few sines and a little hash noise.
inline std::vector<int16_t> toneFrame(size_t samples, uint32_t seed, double amplitude = 4000.0) {
    std::vector<int16_t> v(samples);
    uint32_t h = seed * 2654435761u + 1u;
    for (size_t i = 0; i < samples; ++i) {
        h ^= h << 13;
        h ^= h >> 17;
        h ^= h << 5;
        const double t = double(i + seed * samples);
        const double s = amplitude * (0.6 * std::sin(t * 0.031) + 0.3 * std::sin(t * 0.173)) + double(int(h % 401) - 200);
        v[i] = int16_t(s);
    }
    return v;
}

}  // namespace EnhancementTest
