// The play thread's work per block (pop every channel, conceal what is
// missing, mix, filters, and the block's copy into the store of played
// audio) allocates nothing once the first blocks have sized the buffers, at
// any channel count, with or without loss; and a reused output frame never
// overwrites a block that someone still holds. Its own program: the
// allocation counter replaces the global allocator.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/dsp/PlaybackBuffer.h"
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
    // Every channel gets the frames for `blocks` pulls from `first` on;
    // with `lossEvery`, each channel misses every so many frames (a
    // different one per channel).
    void feed(int first, int blocks, int lossEvery = 0) {
        for (int i = first; i < first + blocks; ++i) {
            for (size_t c = 0; c < channels.size(); ++c) {
                if (lossEvery > 0 && (i + int(c)) % lossEvery == lossEvery - 1) continue;
                channels[c]->push(40 * i, voiceFrame(int(c), i));
            }
        }
    }
};

TEST(PlayMixAllocation, NoAllocationPerBlockAfterTheFirstBlocks) {
    if (!KIV_COUNT_ALLOCATIONS) GTEST_SKIP() << "the sanitizer owns the allocator";
    for (int lossEvery : {0, 3, 5}) {
        for (int n : {1, 2, 3, 4, 7, 16, 64}) {
            SCOPED_TRACE(testing::Message() << n << " channels, loss every " << lossEvery);
            Road road(n);
            // Each channel is sized (a minimum of one frame), so that a missing
            // frame is concealed.
            for (auto& ch : road.channels) ch->setBufferSize(1, 25);
            PlaybackFormat key;
            key.sampleRate = 24000;
            PlaybackBuffer store(key);
            // Each frame comes just before its pull: the cushion the minimum
            // asks for, no surplus to shed.
            AudioFramePtr block;
            double heard = 1000;
            for (int i = 0; i < 60; ++i) {  // the store runs past its first trim
                kivbench::g_counting = false;
                road.feed(i, 1, lossEvery);
                block.reset();
                kivbench::g_counting = true;
                if (i == 50) kivbench::g_allocations = 0;
                ASSERT_TRUE(road.manager.getData(block));
                ASSERT_EQ(block->bytes(), 1920u);
                store.write(block->data.data(), static_cast<int32_t>(block->bytes()), heard);
                heard += 40;
            }
            kivbench::g_counting = false;
            for (int i = 60; i < 120; ++i) {
                road.feed(i, 1, lossEvery);
                block.reset();
                kivbench::g_counting = true;
                ASSERT_TRUE(road.manager.getData(block));
                ASSERT_EQ(block->bytes(), 1920u);
                store.write(block->data.data(), static_cast<int32_t>(block->bytes()), heard);
                // A re-anchored stamp that overlaps the stored audio now and then.
                heard += (i % 17 == 0) ? 20 : 40;
                kivbench::g_counting = false;
            }
            EXPECT_EQ(kivbench::g_allocations.load(), 0);
            kivbench::g_counting = true;
        }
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
