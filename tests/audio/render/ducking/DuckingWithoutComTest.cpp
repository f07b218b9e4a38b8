// A first renderer constructed on a thread without COM: the opt-out fails
// silently at the device enumerator, nothing is logged, and it is not tried
// again by later renderers, even on threads with COM.
// (A program of its own: the first renderer of the process is made here.)
#include <gtest/gtest.h>

#include <thread>

#include "audio/render/KivAudioRenderer.h"
#include "kivhost/Logger.h"
#include "kivsim/com.h"
#include "kivsim/coreaudio.h"
#include "kivsim/devices.h"
#include "kivsim/faults.h"
#include "kivwin/com.h"

TEST(DuckingWithoutCom, FailsSilentlyAndIsNotTriedAgain) {
    kivsim::Devices::reset();
    kivsim::CoreAudio::reset();
    kivsim::Faults::resetCounts();
    const GUID spk = kivsim::Devices::defaultDevice(kivsim::Flow::Render);

    Logger::Capture log;
    std::thread([] {
        ASSERT_EQ(kivsim::Com::threadState().count, 0);
        KivVoice::KivAudioRenderer first;
        EXPECT_EQ(kivsim::Com::threadState().count, 0);
    }).join();
    EXPECT_EQ(kivsim::Faults::calls("IMMDeviceEnumerator::GetDefaultAudioEndpoint"), 0u);
    EXPECT_TRUE(log.lines().empty());
    const uint64_t creations = kivsim::Faults::calls("CoCreateInstance");

    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    { KivVoice::KivAudioRenderer second; }
    CoUninitialize();
    EXPECT_EQ(kivsim::Faults::calls("CoCreateInstance"), creations);
    EXPECT_TRUE(kivsim::CoreAudio::sessions(spk).empty());
    EXPECT_EQ(kivsim::Com::liveObjects(), 0);
}
