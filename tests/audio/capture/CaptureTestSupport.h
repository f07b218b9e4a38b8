// Test services for the capture road: a configuration service with a fixed
// voice configuration document, registered with the broker before the first
// filter reads it, and a stand-in capture object that serves the gain.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kivsim/clock.h"

#include "config/FakeConfigService.h"
#include "kivhost/IKivConfig.h"
#include "kivhost/ObjBase.h"
#include "kivvoice/BrokerNames.h"
#include "kivvoice/IKivAudioCapture.h"

namespace CaptureTest {

// A stream format: rate, channels, codec type, packet time.
inline KivVoice::AudioCodecInfo format(int rate, int channels, int codec, int packetTime) {
    KivVoice::AudioCodecInfo f;
    f.sampleRate = rate;
    f.channels = channels;
    f.codecType = codec;
    f.packetTime = packetTime;
    return f;
}

// Priorities: intensify 10, voice activity 20, energy 29 (30 - 1).
inline const char* kVoiceDocument =
    "<datafile>"
    "<int name=\"auto_adjust_priority\">30</int>"
    "<int name=\"vad_priority\">20</int>"
    "<bool name=\"vad_active\">true</bool>"
    "<double name=\"vad_sensitivity\">0.5</double>"
    "<int name=\"voice_intensify_priority\">10</int>"
    "<bool name=\"voice_intensify_active\">True</bool>"
    "</datafile>";

inline std::atomic<int>& fakeGain() {
    static std::atomic<int> gain{100};
    return gain;
}

// Serves only the gain; everything else is inert.
class FakeCapture : public KivVoice::IKivAudioCapture {
public:
    GUID getDevice() override { return GUID_NULL; }
    void setDevice(const GUID&) override {}
    void setCodecInfo(const KivVoice::AudioCodecInfo&) override {}
    bool start(int) override { return false; }
    void stop() override {}
    bool isCapturing() override { return false; }
    void setDataHandler(KivVoice::IVoicePacketHandler*) override {}
    int getCaptureDuration() override { return 0; }
    void addFilter(std::shared_ptr<KivVoice::KivVoiceCaptureFilterBase>) override {}
    void removeFilter(std::shared_ptr<KivVoice::KivVoiceCaptureFilterBase>) override {}
    void setGain(int percent) override { fakeGain() = percent; }
    int getGain() override { return fakeGain(); }
    void setPaused(bool) override {}
    bool isPaused() override { return false; }
};

// The configuration service, registered once per process.
inline void installConfig() {
    static Framework::RegistrationToken token = [] {
        FakeConfigService::setRaw(kVoiceDocument);
        return FakeConfigService::registerFake();
    }();
}

// The stand-in capture object under the capture object's broker name.
inline void installFakeCapture() {
    static Framework::RegistrationToken token = Framework::GetObjBase()->registerClass(
        KivVoice::BrokerName::KivAudioCapture,
        [] { return static_cast<void*>(static_cast<KivVoice::IKivAudioCapture*>(new FakeCapture())); },
        [](void* p) { delete static_cast<KivVoice::IKivAudioCapture*>(p); });
}

// Runs fn (a close or stop that joins a capture thread) on a helper thread
// while virtual time moves on in 1 ms steps, so that a capture thread
// sleeping in simulated time gets to see its stop flag.
template <class Fn>
void whileTicking(Fn fn) {
    std::atomic<bool> done{false};
    std::thread helper([&] {
        fn();
        done = true;
    });
    while (!done) {
        kivsim::Clock::advance(1);
        std::this_thread::yield();
    }
    helper.join();
}

}  // namespace CaptureTest
