// Shared pieces of the playback suites: a simulated-time scope over the
// virtual sound system, stopping while time keeps moving, and test providers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/dsp/AudioFrame.h"
#include "audio/render/IVoiceDataProvider.h"
#include "kivvoice/AudioCodecInfo.h"
#include "kivsim/clock.h"
#include "kivsim/devices.h"
#include "kivsim/faults.h"

namespace playtest {

// A stream format with 40 ms packets unless told otherwise.
inline KivVoice::AudioCodecInfo fmt(int rate, int channels, int packetTime = 40) {
    KivVoice::AudioCodecInfo f;
    f.sampleRate = rate;
    f.channels = channels;
    f.packetTime = packetTime;
    return f;
}

// Bytes of one packet of 16-bit samples at f.
inline size_t blockBytes(const KivVoice::AudioCodecInfo& f) {
    return static_cast<size_t>(f.sampleRate) * f.packetTime / 1000 * f.channels * 2;
}

// A clock whose performance counter starts 1000 s later for every scope of
// the process: the echo-reference stores live for the whole process, and
// their stamps must never go back in time from one test to the next.
inline kivsim::ClockConfig laterClock() {
    static int scopes = 0;
    kivsim::ClockConfig c;
    c.qpcStart = c.qpcFrequency * 1000 * (1 + scopes++);
    return c;
}

// Simulated time and a fresh virtual sound system for the life of a test,
// with a memory sink on the default speakers.
struct SimScope {
    std::shared_ptr<kivsim::MemorySink> sink = std::make_shared<kivsim::MemorySink>();
    GUID speakers;
    explicit SimScope(const kivsim::ClockConfig& config = laterClock()) {
        kivsim::Faults::clear();
        kivsim::Faults::resetCounts();
        kivsim::Clock::useSimulated(config);
        kivsim::Devices::reset();
        speakers = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
        kivsim::Devices::setSink(speakers, sink);
    }
    ~SimScope() {
        kivsim::Faults::clear();
        kivsim::Clock::useRealTime();
    }
    std::vector<int16_t> played() const {
        std::vector<BYTE> b = sink->bytes();
        std::vector<int16_t> s(b.size() / 2);
        if (!s.empty()) std::memcpy(s.data(), b.data(), s.size() * 2);
        return s;
    }
};

// Runs f (which may join a thread that sleeps in virtual time) on a helper
// thread while this one keeps the clock moving.
inline void whileAdvancing(const std::function<void()>& f, uint32_t stepMs = 1) {
    std::atomic<bool> done{false};
    std::thread t([&]() {
        f();
        done = true;
    });
    while (!done.load()) kivsim::Clock::advance(stepMs);
    t.join();
}

// Hands out blocks of a counting pattern: interleaved sample k of the stream
// is (int16_t)(k + 1), so every sample after the first block is non-zero
// except every 65536th.
class CountingProvider : public KivVoice::IVoiceDataProvider {
public:
    explicit CountingProvider(size_t blockBytes) : blockBytes_(blockBytes) {}
    bool getData(KivVoice::AudioFramePtr& out) override {
        std::lock_guard<std::mutex> g(m_);
        if (onPull) onPull(pulls_);
        ++pulls_;
        out = boost::make_shared<KivVoice::AudioFrame>();
        out->data.resize(blockBytes_);
        int16_t* s = out->samples();
        for (size_t i = 0; i < blockBytes_ / 2; ++i) s[i] = static_cast<int16_t>(++next_);
        return true;
    }
    uint64_t pulls() {
        std::lock_guard<std::mutex> g(m_);
        return pulls_;
    }
    std::function<void(uint64_t)> onPull;  // called on the play thread before each block

private:
    std::mutex m_;
    size_t blockBytes_;
    uint64_t pulls_ = 0;
    int64_t next_ = 0;
};

class EmptyProvider : public KivVoice::IVoiceDataProvider {
public:
    bool getData(KivVoice::AudioFramePtr&) override {
        ++pulls;
        return false;
    }
    std::atomic<uint64_t> pulls{0};
};

// Checks that `played` continues the counting pattern without a gap or a
// repeat from its first non-zero sample on; returns the number of samples
// checked, or -1 with `where` set at the first mismatch.
inline int64_t countingRunLength(const std::vector<int16_t>& played, size_t& where) {
    size_t i = 0;
    while (i < played.size() && played[i] == 0) ++i;
    if (i == played.size()) {
        where = i;
        return 0;
    }
    for (size_t j = i + 1; j < played.size(); ++j) {
        if (played[j] != static_cast<int16_t>(played[j - 1] + 1)) {
            where = j;
            return -1;
        }
    }
    where = i;
    return static_cast<int64_t>(played.size() - i);
}

}  // namespace playtest
