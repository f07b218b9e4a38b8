// Playback costs: the play thread's CPU time per wake with 1, 4 and 16
// channels, and the real-time factor of the whole call loop (capture,
// network, renderer) in simulated time. Prints a table; writes JSON to the
// file named by KIV_BENCH_OUT.
#include <opus/opus.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CallSession.h"
#include "audio/capture/KivAudioCapture.h"
#include "audio/render/KivAudioRenderer.h"
#include "kivsim/clock.h"
#include "kivsim/devices.h"

namespace {

// Reads the CPU clock of the calling thread, so it must run on the thread being measured; time
// spent sleeping does not count.
double threadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Samples the play thread's CPU clock each time it runs (once per pulled block).
class CpuProbe : public KivVoice::KivVoiceRenderFilterBase {
public:
    void onStart() override {}
    void onProcess(int, const char*, int) override {
        const double now = threadCpuNs();
        // Zero means "not started yet". The measuring thread stores 0 again after the warm-up, and
        // the next block then becomes the new starting point.
        if (first.load() == 0) first = now;
        last = now;
    }
    // Written on the play thread, reset and read by the measuring thread, hence atomic. Their
    // difference covers all the thread's work between two blocks, not just this filter.
    std::atomic<double> first{0}, last{0};
};

// Runs f on a helper thread while the caller moves simulated time on in 1 ms steps. A call that
// waits for simulated time would never return if made on the thread that advances it.
void whileAdvancing(const std::function<void()>& f) {
    std::atomic<bool> done{false};
    std::thread t([&]() {
        f();
        done = true;
    });
    while (!done.load()) kivsim::Clock::advance(1);
    t.join();
}

struct WakeCost {
    int channels;
    double usPerWake;
    double wakes;
};

WakeCost measureWakes(int channels, int seconds) {
    kivsim::ClockConfig config;
    static int runs = 0;
    // Each run starts its counter 1000 s after the previous start (1000 s, 2000 s, 3000 s). A run
    // simulates about 20 s, so time never goes backwards within the process.
    config.qpcStart = config.qpcFrequency * 1000 * (1 + runs++);
    kivsim::Clock::useSimulated(config);
    kivsim::Devices::reset();
    const GUID speakers = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
    kivsim::Devices::setSink(speakers, std::make_shared<kivsim::NullSink>());

    // 40 ms Opus packets of a tone, one per channel per packet time.
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(24000, 1, OPUS_APPLICATION_AUDIO, &err);
    std::vector<std::vector<char>> packets;
    std::vector<int16_t> pcm(960);
    // Fifty packets make 2 s of audio, which the loop below repeats. The phase counts on across
    // packets (p * 960 + i), so the tone has no jump at their borders.
    for (int p = 0; p < 50; ++p) {
        for (int i = 0; i < 960; ++i) pcm[i] = static_cast<int16_t>(6000 * std::sin(0.03 * (p * 960 + i)));
        unsigned char buf[1500];
        const int n = opus_encode(enc, pcm.data(), 960, buf, sizeof(buf));
        packets.emplace_back(reinterpret_cast<char*>(buf), reinterpret_cast<char*>(buf) + n);
    }
    opus_encoder_destroy(enc);

    auto renderer = std::make_unique<KivVoice::KivAudioRenderer>();
    auto probe = std::make_shared<CpuProbe>();
    renderer->addRenderFilter(probe);
    renderer->start();
    kivsim::Clock::waitForThreads(1);
    const uint64_t wakesBefore = kivsim::Devices::stats(speakers).notifications;
    int32_t ts = 1000;
    // 25 packets of 40 ms fill a second, so 20 s take 500 steps.
    const int steps = seconds * 25;
    uint64_t wakesAtFirst = 0;
    for (int s = 0; s < steps; ++s) {
        for (int c = 0; c < channels; ++c) {
            const auto& p = packets[static_cast<size_t>(s) % packets.size()];
            renderer->putPacket(static_cast<uint64_t>(c + 1), ts, p.data(), static_cast<int32_t>(p.size()));
        }
        // Timestamps are in milliseconds and move in step with the clock, so packets arrive
        // exactly at the rate they are played.
        ts += 40;
        kivsim::Clock::advance(40);
        // The CPU start and the wake count are reset together, so both cover the same stretch. A
        // run of one second has only steps 0 to 24 and never gets here; the count from before the
        // loop then serves as the baseline.
        if (s == 25) {  // after a second of warm-up
            probe->first = 0;
            wakesAtFirst = kivsim::Devices::stats(speakers).notifications;
        }
    }
    const uint64_t wakes = kivsim::Devices::stats(speakers).notifications - (wakesAtFirst ? wakesAtFirst : wakesBefore);
    const double cpu = probe->last.load() - probe->first.load();
    // Stopping and destroying both need the clock to keep moving, and both must finish before the
    // switch back to real time.
    whileAdvancing([&]() { renderer->stop(); });
    whileAdvancing([&]() { renderer.reset(); });
    kivsim::Clock::useRealTime();
    // Nanoseconds to microseconds per wake: 19,000,000 ns over 950 wakes gives 20 us. Without
    // wakes the cost is reported as 0 instead of dividing by zero.
    return WakeCost{channels, wakes ? cpu / 1000.0 / static_cast<double>(wakes) : 0.0, static_cast<double>(wakes)};
}

struct CallCost {
    std::string name;
    int channels;
    // The real-time factor is wall time over simulated time: 60 s simulated in 0.6 s gives 0.01,
    // and anything below 1 is faster than real time.
    double simulated, wall, rtf;
    bool ok;
};

CallCost measureCall(const std::string& name, int channels, double loss, int jitter) {
    kivcall::CallOptions o;
    o.durationS = 60;
    o.channels = channels;
    o.network.lossPercent = loss;
    o.network.jitterMs = jitter;
    // The session gets factories rather than objects, so it creates the capture and the renderers
    // itself.
    kivcall::CallSession session(
        o, []() { return std::make_shared<KivVoice::KivAudioCapture>(); },
        []() { return std::make_shared<KivVoice::KivAudioRenderer>(); });
    const kivcall::CallResult r = session.run();
    return CallCost{name, channels, r.simulatedSeconds, r.wallSeconds,
                    r.simulatedSeconds > 0 ? r.wallSeconds / r.simulatedSeconds : 0, r.ok};
}

}  // namespace

int main() {
    std::vector<WakeCost> wakes;
    for (int n : {1, 4, 16}) wakes.push_back(measureWakes(n, 20));
    std::vector<CallCost> calls;
    calls.push_back(measureCall("clean_1ch", 1, 0, 0));
    calls.push_back(measureCall("loss5_jitter30_1ch", 1, 5, 30));
    calls.push_back(measureCall("clean_4ch", 4, 0, 0));
    calls.push_back(measureCall("clean_16ch", 16, 0, 0));

    std::printf("Play thread CPU time per wake (pop, mix, copy into the buffer, echo store; 24 kHz mono)\n");
    std::printf("  %-10s %12s %10s\n", "channels", "us/wake", "wakes");
    for (const WakeCost& w : wakes) std::printf("  %-10d %12.2f %10.0f\n", w.channels, w.usPerWake, w.wakes);
    std::printf("Whole call loop, 60 s simulated (capture, encode, network, decode, play)\n");
    std::printf("  %-22s %10s %10s %10s\n", "case", "wall s", "RTF", "ok");
    for (const CallCost& c : calls) {
        std::printf("  %-22s %10.2f %10.4f %10s\n", c.name.c_str(), c.wall, c.rtf, c.ok ? "yes" : "NO");
    }

    // The JSON is built in memory whether or not it is wanted, and written only when the variable
    // names a file.
    std::ostringstream j;
    j << "{\n  \"play_thread_per_wake\": [";
    for (size_t i = 0; i < wakes.size(); ++i) {
        // The separator goes before every entry but the first, which leaves no trailing comma.
        j << (i ? ", " : "") << "{\"channels\": " << wakes[i].channels << ", \"us_per_wake\": " << wakes[i].usPerWake
          << ", \"wakes\": " << wakes[i].wakes << "}";
    }
    j << "],\n  \"call_loop\": [";
    for (size_t i = 0; i < calls.size(); ++i) {
        j << (i ? ", " : "") << "{\"case\": \"" << calls[i].name << "\", \"channels\": " << calls[i].channels
          << ", \"simulated_s\": " << calls[i].simulated << ", \"wall_s\": " << calls[i].wall
          << ", \"real_time_factor\": " << calls[i].rtf << ", \"ok\": " << (calls[i].ok ? "true" : "false") << "}";
    }
    j << "]\n}\n";
    if (const char* out = std::getenv("KIV_BENCH_OUT")) {
        std::ofstream f(out);
        f << j.str();
    }
    return 0;
}
