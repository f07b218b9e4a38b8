// Cost of one 40 ms capture frame: the filter set, the encoder, and the whole
// frame processor pass (framing, filters, encoder, packet hand-off), on
// speech made at bench time, each codec at the format the capture object
// runs it (Opus 24000 Hz, Speex 16000 Hz, mono). Prints a table and writes
// JSON to $KIV_BENCH_OUT.
//
// Allocations are counted through the malloc family and the global operator
// new (the codecs allocate with malloc): in steady state a frame should
// allocate only the delivered packet and its shared holder. Sanitizer builds
// leave the allocator alone and report no counts.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "audio/capture/CaptureTestSupport.h"
#include "audio/capture/VoiceDataProcessManager.h"
#include "audio/codec/OpusEncoder.h"
#include "audio/codec/SpeexEncoder.h"
#include "common/AllocationCounter.h"
#include "common/GeneratedSpeech.h"

using kivbench::g_allocations;

using namespace KivVoice;
typedef std::chrono::steady_clock Clock;

namespace {

struct Row {
    std::string name;
    double meanUs, p50Us, p99Us, maxUs, rtf, allocsPerFrame;
    int frames;
};

Row summarise(const std::string& name, std::vector<double> us, long allocations) {
    Row r;
    r.name = name;
    r.frames = int(us.size());
    double sum = 0;
    for (double v : us) sum += v;
    std::sort(us.begin(), us.end());
    r.meanUs = sum / double(us.size());
    r.p50Us = us[us.size() / 2];
    r.p99Us = us[std::min(us.size() - 1, size_t(double(us.size()) * 0.99))];
    r.maxUs = us.back();
    r.rtf = r.meanUs / 40000.0;
    r.allocsPerFrame = double(allocations) / double(us.size());
    return r;
}

class DropHandler : public IVoicePacketHandler {
public:
    void onVoicePacket(int, boost::shared_ptr<std::vector<char>> packet, captureDataInfo_t*) override {
        bytes += packet->size();
    }
    size_t bytes = 0;
};

const int kWarmFrames = 50;
const int kFrames = 3000;  // two minutes of audio

// The k-th 40 ms frame of mono speech at `rate`, looped.
const int16_t* frameAt(const std::vector<int16_t>& speech, int rate, int k) {
    const size_t samples = size_t(rate) / 25;
    const size_t frames = speech.size() / samples;
    return speech.data() + (size_t(k) % frames) * samples;
}

Row processorPass(const std::vector<int16_t>& speech, int codecType, int rate, const std::string& name) {
    VoiceDataProcessManager p;
    DropHandler handler;
    AudioCodecInfo format;
    format.codecType = codecType;
    format.sampleRate = rate;
    p.setCodecInfo(format);
    p.prepare();
    p.setTimestamp(0);
    p.setPacketHandler(&handler);
    std::vector<double> us;
    us.reserve(kFrames);
    long allocations = 0;
    for (int k = 0; k < kWarmFrames + kFrames; ++k) {
        const long before = g_allocations.load();
        Clock::time_point t0 = Clock::now();
        p.pushData(frameAt(speech, rate, k), rate / 25 * 2);
        p.processData();
        Clock::time_point t1 = Clock::now();
        if (k >= kWarmFrames) {
            allocations += g_allocations.load() - before;
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    }
    return summarise(name, us, allocations);
}

Row filtersOnly(const std::vector<int16_t>& speech) {
    VoiceDataProcessManager p;
    p.setCodecInfo(AudioCodecInfo());
    std::vector<double> us;
    long allocations = 0;
    std::vector<int16_t> frame(960);
    for (int k = 0; k < kWarmFrames + kFrames; ++k) {
        std::copy(frameAt(speech, 24000, k), frameAt(speech, 24000, k) + 960, frame.begin());
        captureDataInfo_t levels;
        const long before = g_allocations.load();
        Clock::time_point t0 = Clock::now();
        p.runFilters(reinterpret_cast<const char*>(frame.data()), 1920, &levels);
        Clock::time_point t1 = Clock::now();
        if (k >= kWarmFrames) {
            allocations += g_allocations.load() - before;
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    }
    return summarise("filters (level, voice activity, gain)", us, allocations);
}

// Opus runs the stream's rate as it is; Speex is told the rate it runs.
void runAt(KOpusEncoder&, int) {}
void runAt(SpeexEncoder& enc, int rate) { enc.setSampleRate(rate); }

template <class Encoder>
Row encoderOnly(const std::vector<int16_t>& speech, int rate, const std::string& name) {
    Encoder enc;
    enc.init();
    runAt(enc, rate);
    enc.create();
    EncodedBuffer out;
    std::vector<double> us;
    long allocations = 0;
    for (int k = 0; k < kWarmFrames + kFrames; ++k) {
        const long before = g_allocations.load();
        Clock::time_point t0 = Clock::now();
        out.length = out.consumed = 0;
        enc.encode(frameAt(speech, rate, k), rate / 25 * 2, &out);
        Clock::time_point t1 = Clock::now();
        if (k >= kWarmFrames) {
            allocations += g_allocations.load() - before;
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    }
    return summarise(name, us, allocations);
}

}  // namespace

int main() {
    CaptureTest::installConfig();
    CaptureTest::installFakeCapture();
    CaptureTest::fakeGain() = 150;  // the gain filter does its work on every frame
    const std::vector<int16_t> at24 = kivbench::generateSpeech(kivbench::kNearTalker, 24000);
    const std::vector<int16_t> at16 = kivbench::generateSpeech(kivbench::kNearTalker, 16000);
    if (at24.size() < 960 || at16.size() < 640) {
        std::fprintf(stderr, "cannot make the bench speech (espeak-ng)\n");
        return 1;
    }

    std::vector<Row> rows;
    rows.push_back(filtersOnly(at24));
    rows.push_back(encoderOnly<KOpusEncoder>(at24, 24000, "Opus encoder"));
    rows.push_back(encoderOnly<SpeexEncoder>(at16, 16000, "Speex encoder"));
    rows.push_back(processorPass(at24, 1, 24000, "frame processor pass, Opus"));
    rows.push_back(processorPass(at16, 0, 16000, "frame processor pass, Speex"));

    std::printf("One 40 ms mono frame (Opus and the filters at 24000 Hz, Speex at 16000 Hz), espeak-ng speech, "
                "%d frames after %d warm-up frames\n", kFrames, kWarmFrames);
    std::printf("%-40s %9s %9s %9s %9s %9s %12s\n", "stage", "mean us", "p50 us", "p99 us", "max us", "RTF",
                "allocs/frame");
    for (const Row& r : rows) {
        char allocs[32] = "-";  // not counted in sanitizer builds
        if (KIV_COUNT_ALLOCATIONS) std::snprintf(allocs, sizeof allocs, "%.2f", r.allocsPerFrame);
        std::printf("%-40s %9.1f %9.1f %9.1f %9.1f %9.5f %12s\n", r.name.c_str(), r.meanUs, r.p50Us, r.p99Us,
                    r.maxUs, r.rtf, allocs);
    }

    if (const char* out = std::getenv("KIV_BENCH_OUT")) {
        if (FILE* f = std::fopen(out, "w")) {
            std::fprintf(f, "{\n  \"frame_ms\": 40,\n  \"frames\": %d,\n  \"stages\": [\n", kFrames);
            for (size_t i = 0; i < rows.size(); ++i) {
                const Row& r = rows[i];
                char allocs[32] = "null";
                if (KIV_COUNT_ALLOCATIONS) std::snprintf(allocs, sizeof allocs, "%.3f", r.allocsPerFrame);
                std::fprintf(f,
                             "    {\"name\": \"%s\", \"mean_us\": %.3f, \"p50_us\": %.3f, \"p99_us\": %.3f, "
                             "\"max_us\": %.3f, \"real_time_factor\": %.6f, \"allocations_per_frame\": %s}%s\n",
                             r.name.c_str(), r.meanUs, r.p50Us, r.p99Us, r.maxUs, r.rtf, allocs,
                             i + 1 < rows.size() ? "," : "");
            }
            std::fprintf(f, "  ]\n}\n");
            std::fclose(f);
        }
    }
    return 0;
}
