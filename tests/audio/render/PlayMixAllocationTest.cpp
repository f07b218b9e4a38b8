// The play thread's pull (pop every channel, mix, filters) allocates nothing
// per block once the first blocks have sized the mixer's buffers, at any
// channel count; and a reused output frame never overwrites a block that
// someone still holds. Its own program: the allocation counter replaces the
// global allocator.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/render/AudioChannelManager.h"
#include "audio/render/RenderFilterChain.h"
#include "common/AllocationCounter.h"

using namespace KivVoice;

namespace {

AudioFramePtr voiceFrame(int channel, int index) {
    AudioFramePtr frame = boost::make_shared<AudioFrame>(1920);
    frame->data.resize(1920);
    const double f0 = 110.0 + 7.0 * channel;
    for (int i = 0; i < 960; ++i) {
        const double t = (index * 960 + i) / 24000.0;
        frame->samples()[i] = static_cast<int16_t>(4000 * std::sin(2 * M_PI * f0 * t));
    }
    return frame;
}

struct Road {
    RenderFilterChain chain;
    AudioChannelManager manager{&chain};
    std::vector<VoiceRenderChannelPtr> channels;

    explicit Road(int n) {
        for (int c = 0; c < n; ++c) {
            VoiceRenderChannelPtr ch;
            manager.getChannel(static_cast<uint64_t>(c + 1), ch);
            channels.push_back(ch);
        }
    }
    // Every channel gets the frames for `blocks` pulls from `first` on.
    void feed(int first, int blocks) {
        for (int i = first; i < first + blocks; ++i) {
            for (size_t c = 0; c < channels.size(); ++c) channels[c]->push(40 * i, voiceFrame(int(c), i));
        }
    }
};

TEST(PlayMixAllocation, NoAllocationPerBlockAfterTheFirstBlocks) {
    if (!KIV_COUNT_ALLOCATIONS) GTEST_SKIP() << "the sanitizer owns the allocator";
    for (int n : {2, 3, 4, 7, 16, 64}) {
        SCOPED_TRACE(n);
        Road road(n);
        road.feed(0, 10);
        AudioFramePtr block;
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(road.manager.getData(block));
        kivbench::g_allocations = 0;
        for (int i = 0; i < 20; ++i) {
            // Frames arrive between pulls (not counted); as the play loop
            // does, the last block is let go before the pull.
            kivbench::g_counting = false;
            road.feed(10 + i, 1);
            block.reset();
            kivbench::g_counting = true;
            ASSERT_TRUE(road.manager.getData(block));
            ASSERT_EQ(block->bytes(), 1920u);
        }
        EXPECT_EQ(kivbench::g_allocations.load(), 0);
    }
}

TEST(PlayMixAllocation, AHeldBlockIsNeverMixedOver) {
    Road road(3);
    road.feed(0, 4);
    AudioFramePtr first, second;
    ASSERT_TRUE(road.manager.getData(first));
    const std::vector<char> firstBytes = first->data;
    ASSERT_TRUE(road.manager.getData(second));
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->data, firstBytes);
    EXPECT_NE(second->data, firstBytes);
    // Passed back in, the caller's block is reused for the next one.
    AudioFrame* reused = second.get();
    first.reset();
    ASSERT_TRUE(road.manager.getData(second));
    EXPECT_EQ(second.get(), reused);
}

}  // namespace
