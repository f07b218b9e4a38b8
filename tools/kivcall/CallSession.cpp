/*
 * Runs one voice call from a recording to a report. CallSession::run() sets up the clock and the
 * virtual devices, then moves time in small steps: packets that the capture side left in a
 * PacketQueue go through one NetworkSim per channel into the renderer. Afterwards it copies what
 * the speaker played, stops both ends, and compares the copy with the recording to get latency and
 * correlation. The clock is process-wide state, so its mode must suit each phase, teardown
 * included. The remaining functions read and write WAV files and format the result as text or
 * JSON.
 */
#include "CallSession.h"

#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "kivvoice/VoiceRenderStatistics.h"
#include "kivhost/ObjBase.h"
#include "kivsim/clock.h"
#include "kivvoice/BrokerNames.h"

#ifndef KIV_TEST_DATA_DIR
// Fallback for builds that do not define the directory; being relative, it depends on the working
// directory.
#define KIV_TEST_DATA_DIR "tests/data"
#endif

namespace kivcall {

// Copies the bytes, so the queue does not depend on the sender's buffer, and stamps them with the
// current clock; run() later hands that stamp to the network as the send time. The lock lets
// packets arrive while run() is emptying the queue.
void PacketQueue::onVoicePacket(int timestampMs, boost::shared_ptr<std::vector<char>> packet,
                                KivVoice::captureDataInfo_t*) {
    if (!packet) return;
    std::lock_guard<std::mutex> g(m_);
    q_.push_back(SentPacket{timestampMs, *packet, kivsim::Clock::nowMs()});
    last_ = timestampMs;
}

std::vector<SentPacket> PacketQueue::take() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<SentPacket> out;
    // Swapping with an empty vector hands over the whole batch and keeps the lock short. The last
    // timestamp is stored separately, so lastTimestamp() still answers after the queue is emptied.
    out.swap(q_);
    return out;
}

int PacketQueue::lastTimestamp() {
    std::lock_guard<std::mutex> g(m_);
    return last_;
}

// Runs a call that may wait for time to pass. On the simulated clock nothing moves unless someone
// advances it, so a blocking stop() made directly from the driving thread could wait forever. The
// work therefore goes to a second thread while this one advances the clock by 1 ms at a time. On
// the real clock a plain call is enough.
void whileTimeMoves(const std::function<void()>& f) {
    if (!kivsim::Clock::isSimulated()) {
        f();
        return;
    }
    // Set as the thread's last step and polled by this one; the join below then ensures that the
    // captured references are no longer in use when the function returns.
    std::atomic<bool> done{false};
    std::thread t([&]() {
        f();
        done = true;
    });
    while (!done.load()) kivsim::Clock::advance(1);
    t.join();
}

namespace {

// Repeats the recording to n samples: three samples stretched to seven give 0 1 2 0 1 2 0. The
// test for an empty source avoids a remainder by zero and leaves silence.
std::vector<int16_t> tiled(const std::vector<int16_t>& s, size_t n) {
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n && !s.empty(); ++i) out[i] = s[i % s.size()];
    return out;
}

}  // namespace

std::shared_ptr<KivVoice::IKivAudioCapture> captureFromBroker() {
    return Framework::GetObjBase()->getObject<KivVoice::IKivAudioCapture>(KivVoice::BrokerName::KivAudioCapture);
}

std::shared_ptr<KivVoice::IKivAudioRender> rendererFromBroker() {
    return Framework::GetObjBase()->getObject<KivVoice::IKivAudioRender>(KivVoice::BrokerName::KivAudioRenderer);
}

std::string defaultSpeechFile() { return std::string(KIV_TEST_DATA_DIR) + "/speech_24k_mono.wav"; }

CallSession::CallSession(const CallOptions& options, CaptureFactory capture, RendererFactory renderer)
    : options_(options), captureFactory_(std::move(capture)), rendererFactory_(std::move(renderer)) {}

// Failures are reported through the result's error text rather than by an exception of its own.
// The during callback runs on each step, the progress callback about once a second; progress sees
// a result in which only the running counters, packets and buffering samples have grown.
CallResult CallSession::run(const std::function<void(double, const CallResult&)>& progress,
                            const std::function<void(int64_t)>& during) {
    CallResult r;
    const auto wallStart = std::chrono::steady_clock::now();
    const std::string speechPath = options_.input.empty() ? defaultSpeechFile() : options_.input;
    int fileRate = 0;
    // This copy is only the reference for the later comparison. The microphone plays the file
    // itself, through the source opened from the same path below.
    r.input = readWavMono(speechPath, &fileRate);
    if (r.input.empty()) {
        r.error = "cannot read the speech recording " + speechPath;
        return r;
    }
    // Speex streams run at 16000 Hz on both sides (the decoder has no 24000 Hz mode).
    r.sampleRate = options_.codec == 1 ? 24000 : 16000;
    // The comparison counts lags in samples, so the reference must be at the rate of the call, not
    // that of the file.
    r.input = resampleLinear(r.input, fileRate, r.sampleRate);

    if (options_.realTime) {
        kivsim::Clock::useRealTime();
    } else {
        // Each call of the process starts its performance counter 1000 s after
        // the previous one's: the stores of played audio outlive a call, and
        // their stamps must not go back in time.
        static int calls = 0;
        kivsim::ClockConfig config;
        // The first simulated call starts at 1000 s, the second at 2000 s; real-time calls do not
        // use up a number.
        config.qpcStart = config.qpcFrequency * 1000 * (1 + calls++);
        kivsim::Clock::useSimulated(config);
    }
    kivsim::Devices::reset();
    const GUID mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
    const GUID speakers = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
    std::shared_ptr<kivsim::Source> speech = kivsim::makeWavFileSource(speechPath, true);
    if (!speech) {
        r.error = "the virtual microphone cannot play " + speechPath;
        return r;
    }
    if (options_.echo) {
        // With echo on, the recording becomes the near end of a source that also takes in what the
        // speakers play.
        kivsim::EchoPath path;
        path.renderDevice = speakers;
        path.delayMs = static_cast<uint32_t>(options_.echoDelayMs);
        path.gain = options_.echoGain;
        path.nearEnd = speech;
        kivsim::Devices::setSource(mic, kivsim::makeEchoSource(path));
    } else {
        kivsim::Devices::setSource(mic, speech);
    }
    r.speaker = std::make_shared<kivsim::MemorySink>();
    kivsim::Devices::setSink(speakers, r.speaker);

    std::shared_ptr<KivVoice::IKivAudioCapture> capture = captureFactory_ ? captureFactory_() : nullptr;
    std::shared_ptr<KivVoice::IKivAudioRender> renderer = rendererFactory_ ? rendererFactory_() : nullptr;
    if (!capture || !renderer) {
        r.error = !capture ? "the capture object could not be obtained" : "the renderer could not be obtained";
        kivsim::Clock::useRealTime();
        return r;
    }

    KivVoice::AudioCodecInfo format;
    format.codecType = options_.codec;
    format.sampleRate = r.sampleRate;
    // The capture object keeps a pointer to this local queue, so it has to be stopped before the
    // queue goes out of scope.
    PacketQueue queue;
    capture->setCodecInfo(format);
    capture->setDataHandler(&queue);
    renderer->setFormat(format);
    KivVoice::VoiceRenderStatistics before{}, after{};
    // Baseline taken before the start, so that the frame counts at the end are differences that
    // belong to this call alone.
    renderer->getStatistics(&before);
    renderer->start();
    if (!capture->start(1000)) {
        r.error = "the capture device did not open";
        // The renderer is already running here and must be stopped while simulated time can still
        // move; the switch to the real clock comes after that.
        whileTimeMoves([&]() { renderer->stop(); });
        kivsim::Clock::useRealTime();
        return r;
    }
    if (kivsim::Clock::isSimulated()) kivsim::Clock::waitForThreads(2);

    std::vector<NetworkSim> paths;
    for (int c = 0; c < options_.channels; ++c) {
        NetworkConfig n = options_.network;
        // Gives each path its own seed, so channels do not lose the same packets: seed 1 leads to
        // 1, 7920 and 15839. The first path keeps the user's seed unchanged.
        n.seed = options_.network.seed + 7919u * static_cast<uint32_t>(c);
        paths.emplace_back(n);
    }
    const int64_t startMs = kivsim::Clock::nowMs();
    const int64_t durationMs = static_cast<int64_t>(options_.durationS * 1000.0);
    const uint32_t stepMs = 5;
    int64_t nextSample = startMs + 100, nextProgress = startMs + 1000;
    // The order within a step matters: time advances, new packets enter the network, and due
    // packets leave it for the renderer. A packet whose delay has already run out can thus be
    // delivered in the step that collected it.
    for (;;) {
        kivsim::Clock::advance(stepMs);
        const int64_t now = kivsim::Clock::nowMs();
        for (SentPacket& p : queue.take()) {
            for (int c = 0; c < options_.channels; ++c) {
                Packet packet;
                packet.channel = static_cast<uint64_t>(c + 1);
                packet.timestamp = p.timestamp;
                packet.data = p.data;
                // Counts once per channel, so 100 captured packets on 3 channels make 300 sent,
                // which matches how received is counted.
                ++r.sent;
                // Uses the moment of capture instead of the current time, so waiting up to a step
                // in the queue does not add to the network delay.
                paths[static_cast<size_t>(c)].send(packet, p.capturedMs);
            }
            // Moved only after the channel loop, since each channel copies the data from it.
            r.packets.push_back(std::move(p));
        }
        for (NetworkSim& path : paths) {
            for (const Packet& p : path.receive(now)) {
                renderer->putPacket(p.channel, p.timestamp, p.data.data(), static_cast<int32_t>(p.data.size()));
                ++r.received;
            }
        }
        if (now >= nextSample) {
            // Adding to the previous target, not to the current time, keeps the 100 ms grid from
            // drifting when a step runs long.
            nextSample += 100;
            for (int c = 0; c < options_.channels; ++c) {
                // Channel numbers start at 1, as in the packets sent above.
                r.bufferingSamples.push_back(renderer->getChannelLatency(static_cast<uint64_t>(c + 1)));
            }
        }
        if (during) during(now);
        // Checked before the progress report, so the reported fraction stays below 1.
        if (now - startMs >= durationMs) break;
        if (progress && now >= nextProgress) {
            nextProgress += 1000;
            r.simulatedSeconds = (now - startMs) / 1000.0;
            progress(static_cast<double>(now - startMs) / static_cast<double>(durationMs), r);
        }
    }
    r.simulatedSeconds = (kivsim::Clock::nowMs() - startMs) / 1000.0;

    // What the speaker played while the call ran (after the play loop ends the
    // buffer would go on playing its last lap).
    const std::vector<BYTE> bytes = r.speaker->bytes();
    // Two bytes make one 16-bit sample; an odd last byte is dropped.
    r.output.resize(bytes.size() / 2);
    if (!r.output.empty()) std::memcpy(r.output.data(), bytes.data(), r.output.size() * 2);

    // The source of packets stops first, then their consumer. Both stops, and the release of the
    // renderer further down, need moving time, so the real clock returns only after them. The
    // statistics are read between stop and release, while the object still exists.
    whileTimeMoves([&]() { capture->stop(); });
    whileTimeMoves([&]() { renderer->stop(); });
    renderer->getStatistics(&after);
    capture.reset();
    whileTimeMoves([&]() { renderer.reset(); });
    kivsim::Clock::useRealTime();

    for (const NetworkSim& path : paths) {
        r.lost += path.lost();
        r.reordered += path.reordered();
        r.lossRuns.insert(r.lossRuns.end(), path.lossRuns().begin(), path.lossRuns().end());
    }
    // Flags of single packets are kept for the first channel only, whereas the totals above add up
    // all paths.
    if (!paths.empty()) r.lostOnFirstPath = paths.front().lostFlags();
    r.framesTooLate = after.framesTooLate - before.framesTooLate;
    r.framesSkipped = after.framesSkipped - before.framesSkipped;
    r.framesReceived = after.framesReceived - before.framesReceived;
    r.framesDelivered = after.framesDelivered - before.framesDelivered;
    // Frames that the renderer counted beyond the packets handed to it are taken as concealment:
    // 1000 frames for 980 packets give 20. The signed conversion and the floor at 0 keep a smaller
    // frame count from wrapping to a huge number.
    r.framesFilled = std::max<int64_t>(0, static_cast<int64_t>(r.framesReceived) - static_cast<int64_t>(r.received));
    r.bufferingMs = summarise(r.bufferingSamples);

    // A call may outlast the recording, so the reference is repeated to the length of the output.
    const std::vector<int16_t> heard = tiled(r.input, r.output.size());
    r.alignment = align(heard, r.output, r.sampleRate);  // lags up to 1 s
    // A lag of 2400 samples at 24000 Hz is 100 ms. Without an alignment the lag stays 0, and so
    // does the latency.
    r.mouthToEarMs = r.alignment.lagSamples * 1000.0 / r.sampleRate;
    r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

    bool audible = false;
    for (int16_t s : r.output) {
        if (s != 0) {
            audible = true;
            break;
        }
    }
    // Tested in the order in which audio travels, so the error names the first stage that failed.
    // Only a call that passes all three counts as ok.
    if (r.sent == 0) {
        r.error = "the capture side handed out no packets";
    } else if (r.received == 0) {
        r.error = "no packet reached the renderer";
    } else if (!audible) {
        r.error = "the speaker played only silence";
    } else {
        r.ok = true;
    }
    return r;
}

// True only if every sample was written, so a short write is reported as a failure as well as a
// file that cannot be opened.
bool writeWav(const std::string& path, const std::vector<int16_t>& samples, int rate) {
    SF_INFO info;
    std::memset(&info, 0, sizeof(info));
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    const sf_count_t n = sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
    return n == static_cast<sf_count_t>(samples.size());
}

// An unreadable file and one without samples both come back empty. The rate is stored only once
// the file has opened, so the caller's value survives a failure.
std::vector<int16_t> readWavMono(const std::string& path, int* rate) {
    SF_INFO info;
    // libsndfile expects the format field to be zero when it opens a file for reading, except for
    // raw data.
    std::memset(&info, 0, sizeof(info));
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<int16_t> out;
    if (f == nullptr) return out;
    std::vector<int16_t> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_short(f, frames.data(), info.frames);
    sf_close(f);
    // Fewer frames may arrive than the header promised; only those read are kept.
    out.resize(static_cast<size_t>(got));
    // Samples are interleaved and only the first channel is used, not a mix: in stereo, outputs 0,
    // 1 and 2 come from positions 0, 2 and 4.
    for (sf_count_t i = 0; i < got; ++i) out[static_cast<size_t>(i)] = frames[static_cast<size_t>(i) * info.channels];
    if (rate) *rate = info.samplerate;
    return out;
}

namespace {

// Any code other than 1 counts as speex, the same split that run() uses to choose the sample rate.
std::string codecName(int codec) { return codec == 1 ? "opus" : "speex"; }

// Returns the caller's buffer so that it fits into a stream expression. The next call with the
// same buffer overwrites the text.
char* fmtNum(char* buf, size_t n, const char* f, double v) {
    std::snprintf(buf, n, f, v);
    return buf;
}

}  // namespace

std::string summaryText(const CallOptions& o, const CallResult& r) {
    std::ostringstream s;
    char b[64];
    s << "kivcall: " << fmtNum(b, sizeof b, "%.1f", r.simulatedSeconds) << " s of call (" << codecName(o.codec) << ", "
      << o.channels << (o.channels == 1 ? " channel" : " channels") << ", loss "
      << fmtNum(b, sizeof b, "%g", o.network.lossPercent) << "%, burst " << fmtNum(b, sizeof b, "%g", o.network.burstLength)
      << ", jitter " << o.network.jitterMs << " ms, reorder " << fmtNum(b, sizeof b, "%g", o.network.reorderPercent)
      << "%, seed " << o.network.seed << (o.echo ? ", echo path" : "") << ")\n";
    s << "  wall time " << fmtNum(b, sizeof b, "%.2f", r.wallSeconds) << " s";
    if (r.simulatedSeconds > 0) s << " (" << fmtNum(b, sizeof b, "%.3f", r.wallSeconds / r.simulatedSeconds) << " of real time)";
    s << (o.realTime ? ", real-time clock\n" : ", simulated clock\n");
    if (!r.error.empty()) s << "  FAILED: " << r.error << "\n";
    // Five lost of 200 sent give 2.5%; the test avoids dividing by zero when a call failed before
    // sending.
    const double lossShare = r.sent ? 100.0 * r.lost / r.sent : 0.0;
    s << "  packets: sent " << r.sent << ", received " << r.received << ", lost " << r.lost << " ("
      << fmtNum(b, sizeof b, "%.1f", lossShare) << "%), reordered " << r.reordered << ", concealed " << r.framesFilled
      << ", late " << r.framesTooLate << "\n";
    s << "  frames played from the jitter buffers: " << r.framesDelivered << ", skipped " << r.framesSkipped << "\n";
    s << "  buffering delay: mean " << fmtNum(b, sizeof b, "%.1f", r.bufferingMs.mean) << " ms, p95 "
      << fmtNum(b, sizeof b, "%.1f", r.bufferingMs.p95) << " ms\n";
    s << "  mouth-to-ear latency: " << fmtNum(b, sizeof b, "%.1f", r.mouthToEarMs) << " ms\n";
    s << "  correlation of the output with the input after alignment: "
      << fmtNum(b, sizeof b, "%.3f", r.alignment.correlation) << "\n";
    return s.str();
}

// Carries the same figures as summaryText(), some with more decimals, plus the network delay and
// the received frame count. The late frames appear twice, under packets and under frames, from one
// field.
std::string summaryJson(const CallOptions& o, const CallResult& r) {
    std::ostringstream s;
    char b[64];
    s << "{\n"
      << "  \"ok\": " << (r.ok ? "true" : "false") << ",\n"
      << "  \"error\": \"" << r.error << "\",\n"
      << "  \"codec\": \"" << codecName(o.codec) << "\",\n"
      << "  \"channels\": " << o.channels << ",\n"
      << "  \"network\": {\"loss_percent\": " << fmtNum(b, sizeof b, "%g", o.network.lossPercent)
      << ", \"burst\": " << fmtNum(b, sizeof b, "%g", o.network.burstLength) << ", \"jitter_ms\": " << o.network.jitterMs
      << ", \"delay_ms\": " << o.network.baseDelayMs << ", \"reorder_percent\": "
      << fmtNum(b, sizeof b, "%g", o.network.reorderPercent) << ", \"seed\": " << o.network.seed << "},\n"
      << "  \"echo\": " << (o.echo ? "true" : "false") << ",\n"
      << "  \"simulated_seconds\": " << fmtNum(b, sizeof b, "%.3f", r.simulatedSeconds) << ",\n"
      << "  \"wall_seconds\": " << fmtNum(b, sizeof b, "%.3f", r.wallSeconds) << ",\n"
      << "  \"packets\": {\"sent\": " << r.sent << ", \"received\": " << r.received << ", \"lost\": " << r.lost
      << ", \"reordered\": " << r.reordered << ", \"concealed\": " << r.framesFilled << ", \"late\": " << r.framesTooLate
      << "},\n"
      << "  \"frames\": {\"received\": " << r.framesReceived << ", \"delivered\": " << r.framesDelivered
      << ", \"skipped\": " << r.framesSkipped << ", \"too_late\": " << r.framesTooLate << "},\n"
      << "  \"buffering_ms\": {\"mean\": " << fmtNum(b, sizeof b, "%.2f", r.bufferingMs.mean)
      << ", \"p95\": " << fmtNum(b, sizeof b, "%.2f", r.bufferingMs.p95) << "},\n"
      << "  \"mouth_to_ear_ms\": " << fmtNum(b, sizeof b, "%.2f", r.mouthToEarMs) << ",\n"
      << "  \"correlation\": " << fmtNum(b, sizeof b, "%.4f", r.alignment.correlation) << "\n"
      << "}\n";
    return s.str();
}

}  // namespace kivcall
