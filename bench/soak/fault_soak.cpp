// Fault soak: a long call in simulated time through the broker (the capture
// side's packets go straight into the renderer) while device faults are
// injected one after the other. After each fault the speaker level must come
// back, by itself or after the host's stop and start where recovery is left
// to the host; nothing may crash or hang, no stale buffer lap may be played,
// and threads and resident memory must not grow over the run. Memory is
// judged after the warm-up, the first round of every fault kind; a run too
// short after it to show a leak says so instead of failing.
//
//   soak_faults [--minutes N]     (default 3; KIV_SOAK_MINUTES also sets it)
//
// Prints one line per fault and a summary; writes the summary as JSON to
// KIV_BENCH_OUT when set. Exits with 1 when any case failed.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CallSession.h"
#include "MemoryVerdict.h"
#include "kivhost/Logger.h"
#include "kivsim/clock.h"
#include "kivsim/com.h"
#include "kivsim/devices.h"
#include "kivsim/faults.h"
#include "kivvoice/IKivAudioCapture.h"
#include "kivvoice/IKivAudioRender.h"
#include "kivwin/windows.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_SOAK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIV_SOAK_ASAN 1
#endif

namespace {

const int kRate = 24000;
const int kLapSamples = 8192;         // the play buffer: 16384 bytes of 24 kHz mono
const double kLevelFloor = 1500.0;    // RMS of the fresh samples that counts as "heard"
const int64_t kWindowMs = 300;        // the level is taken over this much of the newest output
const int64_t kSteadyMs = 4000;       // of normal call before each fault
const int64_t kRecoverMs = 4000;      // for the level to come back after the fault ended
const uint32_t kStepMs = 20;
const int kStartTimestamp = 1000;     // packet time of the call's start
const int64_t kMinJudgedMs = 180000;  // of call after the warm-up to judge memory

// What the speaker plays: the level of the freshly written samples (a stale
// sample counts as silence) in 20 ms bins, and the longest run of stale samples.
class LevelSink : public kivsim::Sink {
public:
    void played(const kivsim::PlayedChunk& c) override {
        std::lock_guard<std::mutex> g(m_);
        const size_t n = c.bytes / 2;
        for (size_t i = 0; i < n; ++i) {
            const bool stale = c.stale[2 * i] || c.stale[2 * i + 1];
            int16_t s;
            std::memcpy(&s, c.data + 2 * i, 2);
            const int64_t heardMs = c.timeOfFrame(static_cast<int64_t>(i)) / 1000000;
            const int64_t bin = heardMs / kStepMs;
            Bin& b = bins_[bin];
            ++b.count;
            if (stale) {
                ++staleRun_;
                if (staleRun_ > longestStale_) longestStale_ = staleRun_;
            } else {
                staleRun_ = 0;
                b.sumSquares += static_cast<double>(s) * s;
            }
        }
    }

    // RMS over the window that ends at `nowMs` (stale samples as zeros).
    double level(int64_t nowMs) {
        std::lock_guard<std::mutex> g(m_);
        double sum = 0;
        uint64_t count = 0;
        for (auto it = bins_.lower_bound((nowMs - kWindowMs) / kStepMs); it != bins_.end(); ++it) {
            if (it->first * static_cast<int64_t>(kStepMs) >= nowMs) break;
            sum += it->second.sumSquares;
            count += it->second.count;
        }
        // Old bins go: memory stays flat over a long run.
        bins_.erase(bins_.begin(), bins_.lower_bound((nowMs - 2 * kWindowMs) / kStepMs));
        return count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
    }

    // The longest stale run since the last call, in samples.
    uint64_t takeLongestStale() {
        std::lock_guard<std::mutex> g(m_);
        uint64_t v = longestStale_;
        longestStale_ = staleRun_;
        return v;
    }

private:
    struct Bin {
        double sumSquares = 0;
        uint64_t count = 0;
    };
    std::mutex m_;
    std::map<int64_t, Bin> bins_;
    uint64_t staleRun_ = 0;
    uint64_t longestStale_ = 0;
};

long residentKb() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int osThreads() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

struct Tally {
    int injected = 0;
    int recoveredBySelf = 0;
    int recoveredAfterHost = 0;
    int failed = 0;
    double worstStaleMs = 0;
    double worstRecoveryMs = 0;
};

// How a fault is recovered from, where the module leaves it to the host.
enum class Host { None, RestartCapture, RestartRenderer };

struct FaultCase {
    std::string kind;
    Host host;
    // Injects the fault; returns how long (ms of call) the fault lasts before
    // it is lifted with `lift` (0: at once).
    std::function<int64_t()> inject;
    std::function<void()> lift;
};

class Soak {
public:
    explicit Soak(int minutes) : minutes_(minutes) {}

    int run() {
        // Failure lines are counted per case, not printed.
        Logger::SetStderrThreshold(4);
        Logger::SetSink([this](const Logger::Line& line) {
            if (line.level < 3) return;
            std::lock_guard<std::mutex> g(linesMutex_);
            ++lines_[line.tag + ": " + line.text.substr(0, line.text.find('|'))];
        });
        kivsim::ClockConfig cfg;
        kivsim::Clock::useSimulated(cfg);
        kivsim::Devices::reset();
        sink_ = std::make_shared<LevelSink>();
        mic_ = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
        speakers_ = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
        kivsim::Devices::setSource(mic_, kivsim::makeToneSource(440.0, 0.3));
        kivsim::Devices::setSink(speakers_, sink_);

        capture_ = kivcall::captureFromBroker();
        renderer_ = kivcall::rendererFromBroker();
        if (!capture_ || !renderer_) {
            std::fprintf(stderr, "soak: the broker handed out no %s\n", capture_ ? "renderer" : "capture object");
            return 2;
        }
        KivVoice::AudioCodecInfo format;
        format.sampleRate = kRate;
        capture_->setCodecInfo(format);
        capture_->setDataHandler(&queue_);
        renderer_->setFormat(format);
        renderer_->start();
        if (!capture_->start(kStartTimestamp)) {
            std::fprintf(stderr, "soak: the capture device did not open\n");
            return 2;
        }
        if (!kivsim::Clock::waitForThreads(2)) return hang("start");
        if (!advance(2000)) return hang("warm-up");
        startRssKb_ = residentKb();
        startThreads_ = osThreads();
        sampleMemory();

        const std::vector<FaultCase> cases = faultCases();
        const int64_t endMs = static_cast<int64_t>(minutes_) * 60000;
        bool firstRound = true;
        while (!hung_ && (firstRound || kivsim::Clock::nowMs() < endMs)) {
            for (const FaultCase& c : cases) {
                if (!runCase(c)) break;
                if (!firstRound && kivsim::Clock::nowMs() >= endMs) break;
            }
            if (firstRound) {
                // Every fault kind has run once: the warm-up ends here.
                warmupEndMs_ = kivsim::Clock::nowMs();
                recordMemory();
            }
            firstRound = false;
        }
        if (hung_) return 1;
        endMs_ = kivsim::Clock::nowMs();
        if (memory_.back().atMs < endMs_) recordMemory();

        whileTimeMoves([&] { capture_->stop(); });
        whileTimeMoves([&] { renderer_->stop(); });
        capture_.reset();
        whileTimeMoves([&] { renderer_.reset(); });
        endRssKb_ = residentKb();
        endThreads_ = osThreads();
        kivsim::Clock::useRealTime();
        Logger::SetSink(nullptr);
        return report();
    }

private:
    std::vector<FaultCase> faultCases() {
        auto rule = [](const char* call, HRESULT result, uint64_t count) {
            kivsim::FaultRule r;
            r.call = call;
            r.result = result;
            r.count = count;
            kivsim::Faults::add(r);
        };
        std::vector<FaultCase> v;
        // Each side's device is unplugged and plugged back, then removed and
        // replaced by a new default device; the host restarts that side.
        for (const kivsim::Flow flow : {kivsim::Flow::Capture, kivsim::Flow::Render}) {
            const bool capture = flow == kivsim::Flow::Capture;
            GUID* device = capture ? &mic_ : &speakers_;
            const std::string side = capture ? "capture" : "render";
            const Host host = capture ? Host::RestartCapture : Host::RestartRenderer;
            v.push_back({side + "_unplugged", host,
                         [device] {
                             kivsim::Devices::setState(*device, kivsim::kDeviceUnplugged);
                             return int64_t(1500);
                         },
                         [device] { kivsim::Devices::setState(*device, kivsim::kDeviceActive); }});
            v.push_back({side + "_removed", host,
                         [device] {
                             kivsim::Devices::remove(*device);
                             return int64_t(1500);
                         },
                         [this, device, flow, capture] {
                             kivsim::DeviceInfo d;
                             d.flow = flow;
                             d.description = capture ? L"Replacement Microphone" : L"Replacement Speakers";
                             *device = kivsim::Devices::add(d);
                             kivsim::Devices::setDefault(flow, *device);
                             if (capture)
                                 kivsim::Devices::setSource(*device, kivsim::makeToneSource(440.0, 0.3));
                             else
                                 kivsim::Devices::setSink(*device, sink_);
                         }});
        }
        v.push_back({"render_buffer_lost_restore_failing", Host::None,
                     [this] {
                         kivsim::Devices::loseBuffers(speakers_, 3);
                         return int64_t(0);
                     },
                     nullptr});
        v.push_back({"render_late_wake", Host::None,
                     [this] {
                         kivsim::Devices::delayWakes(speakers_, 200, 10);  // no wake for 200 ms
                         return int64_t(0);
                     },
                     nullptr});
        v.push_back({"capture_late_wake", Host::None,
                     [this] {
                         kivsim::Devices::delayWakes(mic_, 300, 8);  // no wake for 300 ms
                         return int64_t(0);
                     },
                     nullptr});
        v.push_back({"render_lock_failing", Host::None,
                     [rule] {
                         rule("IDirectSoundBuffer::Lock", DSERR_INVALIDCALL, 10);
                         return int64_t(500);
                     },
                     [] { kivsim::Faults::clear(); }});
        v.push_back({"capture_lock_failing", Host::None,
                     [rule] {
                         rule("IDirectSoundCaptureBuffer::Lock", DSERR_INVALIDCALL, 10);
                         return int64_t(500);
                     },
                     [] { kivsim::Faults::clear(); }});
        v.push_back({"render_cursor_failing", Host::None,
                     [rule] {
                         rule("IDirectSoundBuffer::GetCurrentPosition", DSERR_GENERIC, 10);
                         return int64_t(500);
                     },
                     [] { kivsim::Faults::clear(); }});
        v.push_back({"capture_cursor_failing", Host::None,
                     [rule] {
                         rule("IDirectSoundCaptureBuffer::GetCurrentPosition", DSERR_GENERIC, 10);
                         return int64_t(500);
                     },
                     [] { kivsim::Faults::clear(); }});
        // One failed wait of the play thread: the capture thread is paused
        // meanwhile (it then sleeps instead of waiting), so the play thread
        // takes the failure.
        v.push_back({"render_failed_wait", Host::None,
                     [this, rule] {
                         capture_->setPaused(true);
                         advance(300);
                         rule("WaitForMultipleObjects", static_cast<HRESULT>(WAIT_FAILED), 1);
                         return int64_t(100);
                     },
                     [this] {
                         kivsim::Faults::clear();
                         capture_->setPaused(false);
                     }});
        return v;
    }

    // One fault: steady call, fault, lift, host recovery where needed, and
    // the wait for the level.
    bool runCase(const FaultCase& c) {
        Tally& t = tally_[c.kind];
        if (!advance(kSteadyMs)) return hang(c.kind);
        if (sink_->level(kivsim::Clock::nowMs()) < kLevelFloor) {
            // Left over from an earlier case: the host restarts both sides.
            std::printf("  %-36s level low before the fault; host restarts both sides\n", c.kind.c_str());
            restartCapture();
            restartRenderer();
            settle();
            if (!advance(kSteadyMs)) return hang(c.kind);
        }
        sink_->takeLongestStale();
        ++t.injected;
        takeLines();
        const int64_t lasts = c.inject();
        if (!advance(static_cast<uint32_t>(std::max<int64_t>(lasts, kStepMs)))) return hang(c.kind);
        if (c.lift) c.lift();
        if (c.host == Host::RestartCapture) restartCapture();
        if (c.host == Host::RestartRenderer) restartRenderer();
        if (hung_) return false;
        settle();
        const int64_t from = kivsim::Clock::nowMs();
        bool back = false;
        // The level must be back and stay back for a window.
        int64_t backSince = -1;
        while (kivsim::Clock::nowMs() - from < kRecoverMs) {
            if (!advance(kStepMs)) return hang(c.kind);
            const int64_t now = kivsim::Clock::nowMs();
            if (sink_->level(now) >= kLevelFloor) {
                if (backSince < 0) backSince = now;
                if (now - backSince >= kWindowMs) {
                    back = true;
                    break;
                }
            } else {
                backSince = -1;
            }
        }
        const double staleMs = sink_->takeLongestStale() * 1000.0 / kRate;
        const double recoveryMs = static_cast<double>(backSince < 0 ? kRecoverMs : backSince - from);
        t.worstStaleMs = std::max(t.worstStaleMs, staleMs);
        const bool staleLap = staleMs * kRate / 1000.0 >= kLapSamples;
        if (back && !staleLap) {
            t.worstRecoveryMs = std::max(t.worstRecoveryMs, recoveryMs);
            if (c.host == Host::None)
                ++t.recoveredBySelf;
            else
                ++t.recoveredAfterHost;
        } else {
            ++t.failed;
        }
        std::printf("  %6.1f s  %-36s %s%s (longest stale run %.0f ms)\n", from / 1000.0, c.kind.c_str(),
                    back ? (c.host == Host::None ? "level back by itself" : "level back after the host's restart")
                         : "LEVEL DID NOT COME BACK",
                    staleLap ? ", STALE LAP PLAYED" : "", staleMs);
        const std::map<std::string, int> lines = takeLines();
        if (!back || staleLap)
            for (const auto& l : lines) std::printf("             logged %dx  %s\n", l.second, l.first.c_str());
        std::fflush(stdout);
        return true;
    }

    std::map<std::string, int> takeLines() {
        std::lock_guard<std::mutex> g(linesMutex_);
        std::map<std::string, int> out;
        out.swap(lines_);
        return out;
    }

    void restartCapture() {
        whileTimeMoves([&] { capture_->stop(); });
        capture_->setDataHandler(&queue_);  // a stop lets go of the handler
        // The host's packet clock runs on while capture is down.
        const int timestamp = static_cast<int>(kStartTimestamp + kivsim::Clock::nowMs());
        if (!capture_->start(timestamp)) std::printf("    capture start failed\n");
    }

    void restartRenderer() {
        whileTimeMoves([&] { renderer_->stop(); });
        renderer_->start();
    }

    // A thread just started counts for the clock only from its first call
    // into the layer: time stands still until the capture and play threads
    // both run (or a while has passed, when one of them could not start).
    void settle() {
        for (int i = 0; i < 400 && kivsim::Clock::managedThreads() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kivsim::Clock::waitIdle();
    }

    // Moves the call on: the capture side's packets go to the renderer every step.
    bool advance(uint32_t ms) {
        for (uint32_t done = 0; done < ms; done += kStepMs) {
            if (!kivsim::Clock::advance(kStepMs)) return false;
            for (const kivcall::SentPacket& p : queue_.take())
                renderer_->putPacket(1, p.timestamp, p.data.data(), static_cast<int32_t>(p.data.size()));
            if (kivsim::Clock::nowMs() >= nextMemoryMs_) sampleMemory();
        }
        return true;
    }

    // One sample every simulated minute, one at the end of the warm-up and
    // one at the end of the call.
    void sampleMemory() {
        nextMemoryMs_ = kivsim::Clock::nowMs() / 60000 * 60000 + 60000;
        recordMemory();
        threads_.push_back(osThreads());
    }
    void recordMemory() { memory_.push_back(kivsoak::MemorySample{kivsim::Clock::nowMs(), residentKb()}); }

    // Runs f on a helper thread while the clock moves (a stop may wait for a sleeping thread).
    void whileTimeMoves(const std::function<void()>& f) {
        std::promise<void> finished;
        std::future<void> done = finished.get_future();
        std::thread t([&] {
            f();
            finished.set_value();
        });
        const int64_t from = kivsim::Clock::nowMs();
        // Time moves only when the call waits for a module thread to block
        // (a sleeping thread must wake): most stops need no time at all, and
        // a slow machine must not turn its delays into simulated time.
        auto wall = std::chrono::milliseconds(500);
        while (done.wait_for(wall) != std::future_status::ready) {
            wall = std::chrono::milliseconds(5);
            if (!kivsim::Clock::advance(1) || kivsim::Clock::nowMs() - from > 10000) {
                hung_ = true;
                std::fprintf(stderr, "soak: a stop or release did not return\n");
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
        t.join();
    }

    int hang(const std::string& where) {
        hung_ = true;
        std::fprintf(stderr, "soak: HANG during %s at %.1f s: a thread never blocked again\n", where.c_str(),
                     kivsim::Clock::nowMs() / 1000.0);
        return 1;
    }

    int report() {
        bool ok = true;
        std::ostringstream json;
        json << "{\n  \"simulated_minutes\": " << minutes_ << ",\n  \"faults\": {\n";
        std::printf("\nfault soak: %.1f simulated minutes\n", simulatedMs_() / 60000.0);
        std::printf("  %-36s %8s %8s %8s %6s %10s %10s\n", "fault", "injected", "by self", "by host", "failed",
                    "recover ms", "stale ms");
        bool first = true;
        for (const auto& e : tally_) {
            const Tally& t = e.second;
            std::printf("  %-36s %8d %8d %8d %6d %10.0f %10.0f\n", e.first.c_str(), t.injected, t.recoveredBySelf,
                        t.recoveredAfterHost, t.failed, t.worstRecoveryMs, t.worstStaleMs);
            if (t.failed) ok = false;
            json << (first ? "" : ",\n") << "    \"" << e.first << "\": {\"injected\": " << t.injected
                 << ", \"recovered_by_itself\": " << t.recoveredBySelf << ", \"recovered_after_host\": "
                 << t.recoveredAfterHost << ", \"failed\": " << t.failed << ", \"worst_recovery_ms\": "
                 << t.worstRecoveryMs << ", \"longest_stale_ms\": " << t.worstStaleMs << "}";
            first = false;
        }
        const long firstRss = memory_.empty() ? startRssKb_ : memory_.front().kb;
        const long lastRss = memory_.empty() ? endRssKb_ : memory_.back().kb;
        int maxThreads = 0;
        for (int n : threads_) maxThreads = std::max(maxThreads, n);
        std::printf("  resident memory: %ld kB at the start, %ld kB at the end of the call, %ld kB after the "
                    "release (%zu samples)\n",
                    firstRss, lastRss, endRssKb_, memory_.size());
        std::printf("  resident memory (s of call: kB):");
        for (const kivsoak::MemorySample& m : memory_) std::printf(" %.0f:%ld", m.atMs / 1000.0, m.kb);
        std::printf("\n  threads: %d at the start, at most %d during the call, %d at the end\n", startThreads_,
                    maxThreads, endThreads_);
        const int64_t live = kivsim::Com::liveObjects();
        std::printf("  layer objects still alive at the end: %lld\n", static_cast<long long>(live));
        // Memory: after the warm-up (the first round of every fault kind,
        // which grows the heap once) it may not rise beyond the warm-up's
        // highest by more than the allowance. Sanitizer builds keep freed
        // memory in quarantine: there the figures are only shown.
        const kivsoak::MemoryVerdict memory = kivsoak::judgeMemory(memory_, warmupEndMs_, kMinJudgedMs);
        std::printf("  warm-up (the first round of every fault kind): %.1f s of the %.1f s call, resident memory "
                    "%+ld kB in it\n",
                    memory.warmupMs / 1000.0, simulatedMs_() / 1000.0, memory.warmupGrowthKb);
        const char* verdict = "too_short";
        if (memory.kind == kivsoak::MemoryVerdict::Kind::TooShort) {
            std::printf("  memory: TOO SHORT TO JUDGE: %.1f s of call after the warm-up, %.0f s needed "
                        "(more minutes judge it)\n",
                        memory.judgedMs / 1000.0, kMinJudgedMs / 1000.0);
        } else {
            verdict = memory.kind == kivsoak::MemoryVerdict::Kind::Grew ? "grew" : "flat";
            std::printf("  memory after the warm-up (%.1f s of call): %+ld kB beyond the warm-up's highest "
                        "(allowed %ld kB)\n",
                        memory.judgedMs / 1000.0, memory.growthKb, memory.allowanceKb);
#ifndef KIV_SOAK_ASAN
            if (memory.kind == kivsoak::MemoryVerdict::Kind::Grew) {
                std::printf("  MEMORY GREW by %ld kB after the warm-up\n", memory.growthKb);
                ok = false;
            }
#endif
        }
        if (maxThreads > startThreads_ + 1 || endThreads_ > startThreads_) {
            std::printf("  THREADS GREW\n");
            ok = false;
        }
        if (live != 0) ok = false;
        json << "\n  },\n  \"rss_kb\": {\"start\": " << firstRss << ", \"last_minute\": " << lastRss
             << ", \"end\": " << endRssKb_ << ", \"samples\": " << memory_.size() << ", \"warmup_ms\": "
             << memory.warmupMs << ", \"judged_ms\": " << memory.judgedMs << ", \"warmup_growth_kb\": "
             << memory.warmupGrowthKb << ", \"growth_after_warmup_kb\": " << memory.growthKb << ", \"verdict\": \""
             << verdict << "\"},\n  \"threads\": {\"start\": "
             << startThreads_ << ", \"max\": " << maxThreads << ", \"end\": " << endThreads_
             << "},\n  \"live_layer_objects\": " << live << ",\n  \"ok\": " << (ok ? "true" : "false") << "\n}\n";
        if (const char* out = std::getenv("KIV_BENCH_OUT")) {
            std::ofstream f(out);
            f << json.str();
        }
        std::printf("%s%s\n", ok ? "fault soak passed" : "fault soak FAILED",
                    memory.kind == kivsoak::MemoryVerdict::Kind::TooShort ? " (memory too short to judge)" : "");
        return ok ? 0 : 1;
    }

    double simulatedMs_() const { return static_cast<double>(endMs_ >= 0 ? endMs_ : 0); }

    int minutes_;
    std::shared_ptr<LevelSink> sink_;
    GUID mic_ = GUID_NULL, speakers_ = GUID_NULL;
    std::shared_ptr<KivVoice::IKivAudioCapture> capture_;
    std::shared_ptr<KivVoice::IKivAudioRender> renderer_;
    kivcall::PacketQueue queue_;
    std::map<std::string, Tally> tally_;
    std::vector<kivsoak::MemorySample> memory_;
    int64_t warmupEndMs_ = 0;
    std::vector<int> threads_;
    long startRssKb_ = 0, endRssKb_ = 0;
    int startThreads_ = 0, endThreads_ = 0;
    int64_t nextMemoryMs_ = 0;
    int64_t endMs_ = -1;
    bool hung_ = false;
    std::mutex linesMutex_;
    std::map<std::string, int> lines_;
};

}  // namespace

int main(int argc, char** argv) {
    int minutes = 3;
    if (const char* env = std::getenv("KIV_SOAK_MINUTES")) minutes = std::atoi(env);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) {
            minutes = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--minutes N]\n", argv[0]);
            return 2;
        }
    }
    if (minutes < 1) minutes = 1;
    std::printf("fault soak: %d simulated minutes, faults in turn\n", minutes);
    Soak soak(minutes);
    return soak.run();
}
