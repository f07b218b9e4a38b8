// The ducking opt-out's chain of calls: the preference lands on this
// process's session of the default render endpoint; a failure at any step,
// or a step that succeeds without an object, stops the chain there and
// leaves no object alive.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "audio/render/DuckingOptOut.h"
#include "kivsim/com.h"
#include "kivsim/coreaudio.h"
#include "kivsim/devices.h"
#include "kivsim/faults.h"
#include "kivwin/com.h"

using kivsim::CoreAudio;
using kivsim::Devices;
using kivsim::Flow;

namespace {

// The calls of the chain, in order.
const char* const kSteps[] = {
    "CoCreateInstance",
    "IMMDeviceEnumerator::GetDefaultAudioEndpoint",
    "IMMDevice::Activate",
    "IAudioSessionManager2::GetAudioSessionControl",
    "IAudioSessionControl2::QueryInterface",
    "IAudioSessionControl2::SetDuckingPreference",
};
const size_t kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);

class DuckingChain : public ::testing::Test {
protected:
    void SetUp() override {
        Devices::reset();
        CoreAudio::reset();
        kivsim::Faults::clear();
        kivsim::Faults::resetCounts();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        kivsim::Faults::clear();
        Devices::reset();
    }

    // How many calls of each step were made.
    static std::vector<uint64_t> stepCalls() {
        std::vector<uint64_t> n;
        for (const char* s : kSteps) n.push_back(kivsim::Faults::calls(s));
        return n;
    }

    // Steps 0..last called once each, none after.
    static std::vector<uint64_t> calledUpTo(size_t last) {
        std::vector<uint64_t> n(kStepCount, 0);
        for (size_t i = 0; i <= last && i < kStepCount; ++i) n[i] = 1;
        return n;
    }

    static uint32_t preferenceCalls(const GUID& device) {
        uint32_t n = 0;
        for (const auto& s : CoreAudio::sessions(device)) n += s.duckingPreferenceCalls;
        return n;
    }
};

TEST_F(DuckingChain, SetsThePreferenceOnThisProcessDefaultSessionOfTheDefaultRenderEndpoint) {
    // A second speaker made the default: the preference follows the default.
    kivsim::DeviceInfo usb;
    usb.description = L"USB Speakers";
    const GUID usbGuid = Devices::add(usb);
    const GUID builtIn = Devices::defaultDevice(Flow::Render);
    ASSERT_TRUE(Devices::setDefault(Flow::Render, usbGuid));

    EXPECT_TRUE(KivVoice::optOutOfDucking());
    EXPECT_EQ(stepCalls(), calledUpTo(kStepCount - 1));
    const std::vector<kivsim::AudioSessionInfo> s = CoreAudio::sessions(usbGuid);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].ownProcess);
    EXPECT_EQ(s[0].group, GUID_NULL);
    EXPECT_EQ(s[0].duckingPreferenceCalls, 1u);
    EXPECT_TRUE(s[0].duckingOptOut);
    EXPECT_TRUE(CoreAudio::sessions(builtIn).empty());
    EXPECT_TRUE(CoreAudio::sessions(Devices::defaultDevice(Flow::Capture)).empty());
    EXPECT_EQ(kivsim::Com::liveObjects(), 0);
}

TEST_F(DuckingChain, StopsAtAFailedOrEmptyStepAndReleasesWhatWasMade) {
    const GUID spk = Devices::defaultDevice(Flow::Render);
    for (size_t step = 0; step < kStepCount; ++step) {
        // The last step hands out nothing: only its failure applies.
        for (bool emptySuccess : {false, true}) {
            if (emptySuccess && step == kStepCount - 1) continue;
            SCOPED_TRACE(std::string(kSteps[step]) + (emptySuccess ? " succeeds without an object" : " fails"));
            CoreAudio::reset();
            kivsim::Faults::clear();
            kivsim::Faults::resetCounts();
            kivsim::FaultRule r;
            r.call = kSteps[step];
            r.result = emptySuccess ? S_OK : E_OUTOFMEMORY;
            r.nullObject = emptySuccess;
            const int id = kivsim::Faults::add(r);

            EXPECT_FALSE(KivVoice::optOutOfDucking());
            EXPECT_EQ(kivsim::Faults::fired(id), 1u);
            EXPECT_EQ(stepCalls(), calledUpTo(step));
            EXPECT_EQ(preferenceCalls(spk), 0u);
            EXPECT_EQ(kivsim::Com::liveObjects(), 0);
        }
    }
}

TEST_F(DuckingChain, ThreadWithoutComStopsAtTheEnumerator) {
    bool done = true;
    std::thread([&] {
        ASSERT_EQ(kivsim::Com::threadState().count, 0);
        done = KivVoice::optOutOfDucking();
        // Nothing initialised on the caller's behalf.
        EXPECT_EQ(kivsim::Com::threadState().count, 0);
    }).join();
    EXPECT_FALSE(done);
    // (A creation refused for want of COM is not counted as a call.)
    std::vector<uint64_t> after = stepCalls();
    after[0] = 0;
    EXPECT_EQ(after, std::vector<uint64_t>(kStepCount, 0));
    EXPECT_TRUE(CoreAudio::sessions(Devices::defaultDevice(Flow::Render)).empty());
    EXPECT_EQ(kivsim::Com::liveObjects(), 0);
}

TEST_F(DuckingChain, WithoutARenderEndpointStopsAtTheDefaultEndpoint) {
    const struct {
        const char* name;
        void (*arrange)();
    } cases[] = {
        {"no device at all", [] { Devices::clear(); }},
        {"no default render device", [] { Devices::setDefault(Flow::Render, GUID_NULL); }},
        {"default render device unplugged",
         [] { Devices::setState(Devices::defaultDevice(Flow::Render), kivsim::kDeviceUnplugged); }},
        {"only a microphone", [] { Devices::remove(Devices::defaultDevice(Flow::Render)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Devices::reset();
        kivsim::Faults::resetCounts();
        c.arrange();
        EXPECT_FALSE(KivVoice::optOutOfDucking());
        EXPECT_EQ(stepCalls(), calledUpTo(1));
        for (Flow f : {Flow::Render, Flow::Capture})
            for (const auto& d : Devices::list(f)) EXPECT_TRUE(CoreAudio::sessions(d.guid).empty());
        EXPECT_EQ(kivsim::Com::liveObjects(), 0);
    }
}

}  // namespace
