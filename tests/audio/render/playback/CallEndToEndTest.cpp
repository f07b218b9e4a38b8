// Whole calls through the capture object and the renderer over the virtual
// sound system, in simulated time: the demo's call loop.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "CallSession.h"
#include "audio/capture/KivAudioCapture.h"
#include "audio/dsp/PlaybackBuffer.h"
#include "audio/render/KivAudioRenderer.h"
#include "kivsim/clock.h"

using kivcall::CallOptions;
using kivcall::CallResult;
using kivcall::CallSession;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif

std::shared_ptr<KivVoice::IKivAudioCapture> staticCapture() { return std::make_shared<KivVoice::KivAudioCapture>(); }
std::shared_ptr<KivVoice::IKivAudioRender> staticRenderer() { return std::make_shared<KivVoice::KivAudioRenderer>(); }

// Objects from the static areas (the echo test reads this process's store of
// played audio), or, with `broker`, from the module loaded by name as the demo does.
CallResult runCall(const CallOptions& o, const std::function<void(int64_t)>& during = nullptr, bool broker = false) {
    CallSession session = broker ? CallSession(o) : CallSession(o, staticCapture, staticRenderer);
    CallResult r = session.run(nullptr, during);
    EXPECT_TRUE(r.ok) << r.error;
    return r;
}

// The sent packets decoded in order by a decoder of our own: what a perfect
// network would give, frame by frame.
std::vector<int16_t> decodeAll(const std::vector<kivcall::SentPacket>& packets) {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(24000, 1, &err);
    std::vector<int16_t> out;
    std::vector<int16_t> frame(960);
    for (const auto& p : packets) {
        const int n = opus_decode(dec, reinterpret_cast<const unsigned char*>(p.data.data()),
                                  static_cast<opus_int32>(p.data.size()), frame.data(), 960, 0);
        frame.resize(960);
        if (n != 960) std::fill(frame.begin(), frame.end(), 0);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    opus_decoder_destroy(dec);
    return out;
}

// Where frame `k` of the reference first appears sample-exact in `output`.
int64_t findFrame(const std::vector<int16_t>& output, const std::vector<int16_t>& reference, size_t k) {
    const int16_t* f = reference.data() + k * 960;
    for (size_t i = 0; i + 960 <= output.size(); ++i) {
        if (output[i] == f[0] && std::memcmp(&output[i], f, 960 * 2) == 0) return static_cast<int64_t>(i);
    }
    return -1;
}

TEST(CallEndToEnd, CleanNetworkPlaysTheDecodedStreamBitExactAndRunsFast) {
    CallOptions o;
    o.durationS = 60;
    const CallResult r = runCall(o, nullptr, true);
    ASSERT_GE(r.packets.size(), 1450u);
    EXPECT_EQ(0u, r.lost);
    EXPECT_EQ(r.sent, r.received + 1) << "all but the one in flight";  // at most one still on the way
    std::printf("60 s call: %.2f s wall, real-time factor %.4f\n", r.wallSeconds, r.wallSeconds / r.simulatedSeconds);
    if (!kSanitized) {
        EXPECT_LT(r.wallSeconds, 10.0);
    }

    // After a second of warm-up the speaker plays exactly the decoded stream.
    const std::vector<int16_t> reference = decodeAll(r.packets);
    size_t k = 25;
    while (k < r.packets.size() && reference[k * 960] == 0 && reference[k * 960 + 480] == 0) ++k;  // a frame with signal
    const int64_t at = findFrame(r.output, reference, k);
    ASSERT_GE(at, 0) << "frame " << k << " of the decoded stream is not in the output";
    const size_t frames = std::min((r.output.size() - static_cast<size_t>(at)) / 960, r.packets.size() - k);
    ASSERT_GT(frames, 1300u);
    size_t mismatched = 0;
    for (size_t f = 0; f < frames; ++f) {
        if (std::memcmp(&r.output[static_cast<size_t>(at) + f * 960], &reference[(k + f) * 960], 960 * 2) != 0) {
            ++mismatched;
        }
    }
    EXPECT_EQ(0u, mismatched) << "of " << frames << " frames";
    EXPECT_GT(r.alignment.correlation, 0.5);
    EXPECT_GT(r.mouthToEarMs, 40.0);
    EXPECT_LT(r.mouthToEarMs, 400.0);
}

struct LossCase {
    std::string name;
    double lossPercent;
    double burst;
    uint32_t seed;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LossyCall : public ::testing::TestWithParam<LossCase> {};

// Silence at the speaker where the sender spoke happens only inside a run of
// lost packets longer than the span the receiver conceals (5 frames).
TEST_P(LossyCall, OnlyBurstsLongerThanTheConcealmentSpanAreSilent) {
    const LossCase c = GetParam();
    CallOptions o;
    o.durationS = 30;
    o.network.lossPercent = c.lossPercent;
    o.network.burstLength = c.burst;
    o.network.seed = c.seed;
    const CallResult r = runCall(o);
    ASSERT_GT(r.lost, r.sent * c.lossPercent / 200.0);
    const std::vector<int16_t> reference = decodeAll(r.packets);
    const kivcall::Alignment a = kivcall::align(reference, r.output, 24000);
    ASSERT_TRUE(a.found);
    const std::vector<bool>& lost = r.lostOnFirstPath;
    auto runLength = [&](size_t j) {
        if (j >= lost.size() || !lost[j]) return 0;
        size_t b = j, e = j;
        while (b > 0 && lost[b - 1]) --b;
        while (e + 1 < lost.size() && lost[e + 1]) ++e;
        return static_cast<int>(e - b + 1);
    };
    size_t silences = 0, explained = 0;
    const size_t minRun = 960;  // a whole packet time of exact silence
    size_t i = static_cast<size_t>(a.lagSamples) + 24000;  // after a second of warm-up
    while (i < r.output.size() - 24000) {
        if (r.output[i] != 0) {
            ++i;
            continue;
        }
        size_t e = i;
        while (e < r.output.size() && r.output[e] == 0) ++e;
        if (e - i >= minRun) {
            // Did the sender have signal there?
            int peak = 0;
            for (size_t s = i; s < e; ++s) peak = std::max(peak, std::abs(static_cast<int>(reference[s - a.lagSamples])));
            if (peak > 200) {
                ++silences;
                int longest = 0;
                for (size_t s = i; s < e; s += 480) longest = std::max(longest, runLength((s - a.lagSamples) / 960));
                // The silence follows the concealed frames of the run.
                for (int back = 1; back <= 6; ++back) {
                    const int64_t j = static_cast<int64_t>((i - a.lagSamples) / 960) - back;
                    if (j >= 0) longest = std::max(longest, runLength(static_cast<size_t>(j)));
                }
                if (longest > 5) {
                    ++explained;
                } else {
                    std::printf("  silence of %.1f ms at output %.3f s, longest nearby loss run %d\n",
                                (e - i) / 24.0, i / 24000.0, longest);
                    const int64_t j0 = static_cast<int64_t>((i - a.lagSamples) / 960);
                    for (int64_t j = j0 - 8; j <= j0 + 2; ++j) {
                        if (j >= 0 && static_cast<size_t>(j) < lost.size()) std::printf("%d", lost[j] ? 1 : 0);
                    }
                    std::printf("\n");
                }
            }
        }
        i = e;
    }
    int longRuns = 0;
    for (int len : r.lossRuns) longRuns += len > 5 ? 1 : 0;
    std::printf("%s: lost %llu of %llu, %d runs longer than 5, %zu silences with signal sent, %zu explained\n",
                c.name.c_str(), static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.sent),
                longRuns, silences, explained);
    EXPECT_EQ(silences, explained);
    if (longRuns == 0) {
        EXPECT_EQ(0u, silences);
    }
}

INSTANTIATE_TEST_SUITE_P(Networks, LossyCall,
                         ::testing::Values(LossCase{"random5_seed11", 5.0, 1.0, 11},
                                           LossCase{"random5_seed23", 5.0, 1.0, 23}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return i.param.name; });

// One read of the store of played audio: the clock it asked for, the same
// instant in virtual time, and the answer.
struct StoreRead {
    double clockMs;
    int64_t virtualMs;
    std::vector<char> pcm;  // 20 ms
};

// Every read that holds signal must be what the speaker played at that
// virtual time, within 40 ms; returns how many matched.
size_t matchSpeaker(const std::vector<StoreRead>& reads, const CallResult& r, double* worstMs) {
    const std::vector<int16_t>& out = r.output;
    size_t matched = 0;
    *worstMs = 0;
    for (const StoreRead& rd : reads) {
        const int16_t* want = reinterpret_cast<const int16_t*>(rd.pcm.data());
        bool signal = false;
        for (int s = 0; s < 480; ++s) signal = signal || want[s] != 0;
        if (!signal) continue;  // silence matches anywhere
        // The sample the speaker played at that virtual time.
        size_t idx = 0;
        while (idx < out.size() && r.speaker->timeOfByte(idx * 2) < rd.virtualMs * 1000000) ++idx;
        bool found = false;
        for (int lag = 0; lag <= 960 && !found; ++lag) {
            for (int sign : {1, -1}) {
                const int64_t at = static_cast<int64_t>(idx) + sign * lag;
                if (at < 0 || at + 480 > static_cast<int64_t>(out.size())) continue;
                if (std::memcmp(&out[static_cast<size_t>(at)], want, 960) == 0) {
                    found = true;
                    *worstMs = std::max(*worstMs, lag / 24.0);
                    break;
                }
            }
        }
        EXPECT_TRUE(found) << "read at " << rd.virtualMs << " ms is not what the speaker played within 40 ms";
        matched += found ? 1 : 0;
    }
    return matched;
}

// With the speaker fed back into the microphone, the store of played audio
// answers a read at the capture clock with what the speaker really played then.
TEST(CallEndToEnd, EchoPathStoreAnswersWithTheAudioHeardThen) {
    CallOptions o;
    o.durationS = 8;
    o.echo = true;
    KivVoice::PlaybackFormat key;
    key.sampleRate = 24000;
    auto store = KivVoice::PlaybackBuffer::getOrCreate(key);
    std::vector<StoreRead> reads;
    int64_t next = 3000;
    const CallResult r = runCall(o, [&](int64_t nowMs) {
        if (nowMs < next) return;
        next += 250;
        // What was heard 100 ms ago: 20 ms of it.
        StoreRead rd{KivVoice::playbackClockMs() - 100.0, nowMs - 100, {}};
        if (store->read(rd.pcm, 960, rd.clockMs)) reads.push_back(rd);
    });
    ASSERT_GE(reads.size(), 15u);
    double worstMs = 0;
    const size_t matched = matchSpeaker(reads, r, &worstMs);
    std::printf("echo path: %zu reads matched the speaker, worst offset %.1f ms\n", matched, worstMs);
    EXPECT_GE(matched, 5u);
}

// The reader the echo canceller will be: a capture filter that, on the
// capture thread and while the play thread writes, asks the store for its
// frame's clock less 40 ms.
class StoreReaderFilter : public KivVoice::KivVoiceCaptureFilterBase {
public:
    StoreReaderFilter() { setPriority(1000); }
    bool onProcess(const char*, int, KivVoice::captureDataInfo_t*) override {
        if (frames++ % 6 != 0 || kivsim::Clock::nowMs() < 3000) return true;
        KivVoice::PlaybackFormat key;
        key.sampleRate = 24000;
        StoreRead rd{KivVoice::playbackClockMs() - 40.0, kivsim::Clock::nowMs() - 40, {}};
        if (KivVoice::PlaybackBuffer::getOrCreate(key)->read(rd.pcm, 960, rd.clockMs)) {
            std::lock_guard<std::mutex> g(m);
            reads.push_back(rd);
        }
        return true;
    }
    void onSettingChanged() override {}
    std::mutex m;
    std::vector<StoreRead> reads;
    int frames = 0;
};

TEST(CallEndToEnd, EchoPathStoreReadsOnTheCaptureThreadMatchTheSpeaker) {
    CallOptions o;
    o.durationS = 8;
    o.echo = true;
    auto reader = std::make_shared<StoreReaderFilter>();
    CallSession session(o, [&]() {
        auto capture = std::make_shared<KivVoice::KivAudioCapture>();
        capture->addFilter(reader);
        return std::shared_ptr<KivVoice::IKivAudioCapture>(capture);
    }, staticRenderer);
    const CallResult r = session.run();
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<StoreRead> reads;
    {
        std::lock_guard<std::mutex> g(reader->m);
        reads = reader->reads;
    }
    ASSERT_GE(reads.size(), 15u);
    double worstMs = 0;
    const size_t matched = matchSpeaker(reads, r, &worstMs);
    std::printf("capture-thread reads: %zu matched the speaker, worst offset %.1f ms\n", matched, worstMs);
    EXPECT_GE(matched, 5u);
}

}  // namespace
