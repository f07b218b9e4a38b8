// One simulated call: the virtual microphone plays a speech recording into
// the capture object, every packet it hands out crosses a simulated network
// (one path per remote channel) into the renderer, and the virtual speaker's
// output is kept for analysis.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Analysis.h"
#include "CallOptions.h"
#include "NetworkSim.h"
#include "kivvoice/IKivAudioCapture.h"
#include "kivvoice/IKivAudioRender.h"
#include "kivsim/devices.h"

namespace kivcall {

struct SentPacket {
    int32_t timestamp;
    std::vector<char> data;
    int64_t capturedMs;  // virtual (or wall) time the capture side handed it out
};

// Collects the capture side's packets on its thread for the call loop.
class PacketQueue : public KivVoice::IVoicePacketHandler {
public:
    void onVoicePacket(int timestampMs, boost::shared_ptr<std::vector<char>> packet,
                       KivVoice::captureDataInfo_t*) override;
    std::vector<SentPacket> take();
    int lastTimestamp();  // of the newest packet (0 before the first)

private:
    std::mutex m_;
    std::vector<SentPacket> q_;
    int last_ = 0;
};

struct CallResult {
    bool ok = false;
    std::string error;

    double simulatedSeconds = 0;
    double wallSeconds = 0;
    uint64_t sent = 0;       // packets handed out by the capture side (once per channel path)
    uint64_t received = 0;   // packets given to the renderer
    uint64_t lost = 0;       // lost on the network
    uint64_t reordered = 0;
    std::vector<int> lossRuns;
    std::vector<bool> lostOnFirstPath;  // per packet of channel 1, in sending order
    // Renderer totals over the call.
    int32_t framesTooLate = 0, framesSkipped = 0, framesReceived = 0, framesDelivered = 0;
    int64_t framesFilled = 0;  // frames stored beyond the packets received: FEC and concealment
    Summary bufferingMs;       // the renderer's latency per channel, sampled every 100 ms
    std::vector<double> bufferingSamples;
    Alignment alignment;       // speaker output against microphone input
    double mouthToEarMs = 0;
    int sampleRate = 24000;

    std::vector<int16_t> input;   // what the microphone heard (the near-end speech)
    std::vector<int16_t> output;  // what the speaker played while the call ran
    std::shared_ptr<kivsim::MemorySink> speaker;  // with the play time of every byte
    std::vector<SentPacket> packets;  // every packet the capture side handed out
};

// Runs f while the clock keeps moving (a stop may wait for a sleeping thread).
void whileTimeMoves(const std::function<void()>& f);

typedef std::function<std::shared_ptr<KivVoice::IKivAudioCapture>()> CaptureFactory;
typedef std::function<std::shared_ptr<KivVoice::IKivAudioRender>()> RendererFactory;

// The objects through the host's broker, loading "kivvoice.dll" on demand.
std::shared_ptr<KivVoice::IKivAudioCapture> captureFromBroker();
std::shared_ptr<KivVoice::IKivAudioRender> rendererFromBroker();

// The speech recording committed with the tests.
std::string defaultSpeechFile();

class CallSession {
public:
    CallSession(const CallOptions& options, CaptureFactory capture = captureFromBroker,
                RendererFactory renderer = rendererFromBroker);
    // `progress` is called about once a simulated second with the share done.
    // `during` (if set) is called every step with the virtual time in ms, while
    // the call runs.
    CallResult run(const std::function<void(double, const CallResult&)>& progress = nullptr,
                   const std::function<void(int64_t)>& during = nullptr);

private:
    CallOptions options_;
    CaptureFactory captureFactory_;
    RendererFactory rendererFactory_;
};

// Writes 16-bit mono PCM as a WAV file; false on failure.
bool writeWav(const std::string& path, const std::vector<int16_t>& samples, int rate);
// Reads a WAV file as 16-bit mono (first channel); empty on failure.
std::vector<int16_t> readWavMono(const std::string& path, int* rate);

// The summary as text and as JSON.
std::string summaryText(const CallOptions& options, const CallResult& result);
std::string summaryJson(const CallOptions& options, const CallResult& result);

}  // namespace kivcall
