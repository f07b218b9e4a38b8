// The first use of the voice configuration: an error while building is not
// kept, and eight threads making the first lookup at once read the item once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "FakeConfigService.h"
#include "config/VoiceConfigManager.h"
#include "kivvoice/VoiceConfig.h"

namespace {

using KivVoice::VoiceConfigManager;

TEST(VoiceConfigFirstUse, FailedBuildIsRetriedAndConcurrentFirstUseReadsOnce) {
    auto token = FakeConfigService::registerFake();
    FakeConfigService::setRaw("<datafile><int name=\"k\">42</int><string name=\"s\">text</string></datafile>");

    // The service fails: the exported lookups answer 0 and "" without raising;
    // the store itself raises and is not kept.
    FakeConfigService::state().throwOnRead = true;
    EXPECT_EQ(voiceConfigGetInt("k"), 0);
    EXPECT_EQ(voiceConfigGetString("s"), "");
    EXPECT_FALSE(voiceConfigGetBool("k"));
    EXPECT_EQ(voiceConfigGetDouble("k"), 0.0);
    EXPECT_THROW(VoiceConfigManager::getInstance(), std::runtime_error);
    FakeConfigService::state().throwOnRead = false;
    ASSERT_EQ(FakeConfigService::state().reads, 0);

    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
    bool go = false;
    std::vector<int> values(8, -1);
    std::vector<VoiceConfigManager*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            {
                std::unique_lock<std::mutex> lock(m);
                ++ready;
                cv.notify_all();
                cv.wait(lock, [&] { return go; });
            }
            values[t] = voiceConfigGetInt("k");
            seen[t] = VoiceConfigManager::getInstance().get();
        });
    }
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return ready == 8; });
        go = true;
        cv.notify_all();
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(FakeConfigService::state().reads, 1);
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(values[t], 42);
        EXPECT_EQ(seen[t], seen[0]);
    }
    EXPECT_NE(seen[0], nullptr);

    // Released at unload; a later use builds it again.
    VoiceConfigManager::releaseInstance();
    EXPECT_EQ(voiceConfigGetString("s"), "text");
    EXPECT_EQ(FakeConfigService::state().reads, 2);
}

}  // namespace
