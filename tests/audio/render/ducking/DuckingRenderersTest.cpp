// The renderer opts this process's playback out of ducking once: eight
// threads constructing the first renderers at the same time set the
// preference on the session exactly once, and later renderers add nothing.
// (A program of its own: the first renderer of the process is made here.)
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "audio/render/KivAudioRenderer.h"
#include "kivsim/com.h"
#include "kivsim/coreaudio.h"
#include "kivsim/devices.h"
#include "kivsim/faults.h"
#include "kivwin/com.h"

TEST(DuckingRenderers, FirstRenderersFromEightThreadsSetThePreferenceOnce) {
    kivsim::Devices::reset();
    kivsim::CoreAudio::reset();
    kivsim::Faults::resetCounts();
    const GUID spk = kivsim::Devices::defaultDevice(kivsim::Flow::Render);

    const size_t kThreads = 8;
    std::vector<std::unique_ptr<KivVoice::KivAudioRenderer>> renderers(kThreads);
    std::atomic<size_t> ready{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&renderers, &ready, i, kThreads]() {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            renderers[i].reset(new KivVoice::KivAudioRenderer());
            CoUninitialize();
        });
    }
    for (auto& t : threads) t.join();

    std::vector<kivsim::AudioSessionInfo> s = kivsim::CoreAudio::sessions(spk);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].duckingPreferenceCalls, 1u);
    EXPECT_TRUE(s[0].duckingOptOut);
    EXPECT_EQ(kivsim::Faults::calls("IAudioSessionControl2::SetDuckingPreference"), 1u);

    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    { KivVoice::KivAudioRenderer later; }
    CoUninitialize();
    EXPECT_EQ(kivsim::Faults::calls("CoCreateInstance"), 1u);
    EXPECT_EQ(kivsim::CoreAudio::sessions(spk)[0].duckingPreferenceCalls, 1u);

    renderers.clear();
    EXPECT_EQ(kivsim::Com::liveObjects(), 0);
}
