// The renderer's ducking opt-out is tried once per process: at the first
// renderer constructed, whatever the outcome, even when several threads
// construct renderers at the same time. (A process of its own: the first
// renderer of the process must be made here.)
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "audio/render/KivAudioRenderer.h"
#include "kivsim/faults.h"
#include "kivwin/com.h"

TEST(DuckingOptOut, IsTriedOncePerProcessWhateverItsOutcome) {
    kivsim::Faults::resetCounts();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<KivVoice::KivAudioRenderer>> renderers(8);
    for (size_t i = 0; i < renderers.size(); ++i) {
        threads.emplace_back([&renderers, i]() {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            renderers[i].reset(new KivVoice::KivAudioRenderer());
            CoUninitialize();
        });
    }
    for (auto& t : threads) t.join();
    KivVoice::KivAudioRenderer another;
    EXPECT_EQ(1u, kivsim::Faults::calls("CoCreateInstance"));
    renderers.clear();
    CoUninitialize();
}
