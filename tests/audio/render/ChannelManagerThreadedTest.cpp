// The play thread pulls while host threads feed channels, resize and remove
// them and change the render filters: every frame is accounted for and
// nothing races (this suite also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "RenderTestSupport.h"
#include "audio/render/AudioChannelManager.h"
#include "audio/render/RenderFilterChain.h"
#include "audio/render/VoiceRenderStatistics.h"

using KivVoice::AudioChannelManager;
using KivVoice::AudioFramePtr;
using KivVoice::RenderFilterChain;
using KivVoice::VoiceRenderChannelPtr;

namespace {

class CountingFilter : public KivVoice::KivVoiceRenderFilterBase {
public:
    void onStart() override {}
    void onProcess(int, const char* pcm, int bytes) override {
        long sum = 0;
        // The bound i + 1 < bytes leaves out an odd last byte: with 5 bytes the loop reads the
        // samples at offsets 0 and 2 and stops.
        for (int i = 0; i + 1 < bytes; i += 2) sum += reinterpret_cast<const int16_t*>(pcm)[i / 2];
        checksum += sum;
        calls.fetch_add(1);
    }
    std::atomic<int> calls{0};
    long checksum = 0;  // only the play thread touches it
};

TEST(ChannelManagerThreads, PullsWhileHostThreadsFeedAndReconfigure) {
    KivTest::TestClocks clocks;
    // The counters come from a free function and not from the manager, so the test compares
    // differences between two snapshots instead of absolute values.
    const KivVoice::VoiceRenderStatistics before = KivVoice::readRenderStatistics();
    RenderFilterChain chain;
    std::unique_ptr<AudioChannelManager> manager(new AudioChannelManager(&chain));
    boost::mutex rendererLock;  // the renderer serialises host calls with its lock
    std::atomic<int> pushed{0};

    // This thread never takes rendererLock, so its pulls overlap freely with everything the
    // feeders and the filter thread do.
    std::thread play([&] {
        AudioFramePtr out;
        for (int i = 0; i < 3000; ++i) {
            out.reset();
            manager->getData(out);
        }
    });

    auto feeder = [&](uint64_t firstId) {
        const std::vector<char> pcm = KivTest::constantPcm(960, 10);
        int32_t ts = 0;
        for (int round = 0; round < 1500; ++round) {
            // Held for the whole round, so the other feeder and the filter thread cannot get in
            // between fetching a channel and pushing to it.
            boost::mutex::scoped_lock guard(rendererLock);
            for (uint64_t id = firstId; id < firstId + 3; ++id) {
                VoiceRenderChannelPtr channel;
                manager->getChannel(id, channel);
                channel->pushPacket(ts, pcm.data(), static_cast<int32_t>(pcm.size()), false);
                pushed.fetch_add(1);
            }
            ts += 40;
            // Since round is a multiple of 50 here, round % 4 is only ever 0 or 2: round 50 gives
            // 2, round 100 gives 0.
            if (round % 50 == 0) manager->setChannelBufferSize(firstId, round % 4, 10);
            // Happens in rounds 0, 333, 666, 999 and 1332; the next round asks for the same id
            // again while ts keeps rising.
            if (round % 333 == 0) manager->removeChannel(firstId + 1);
            if (round % 50 == 7) {
                VoiceRenderChannelPtr channel;
                manager->getChannel(firstId, channel);
                (void)channel->bufferedDuration();
            }
        }
    };
    // The feeders use separate ids, 10 to 12 and 20 to 22, so each channel gets its timestamps in
    // order from one thread.
    std::thread hostA(feeder, 10), hostB(feeder, 20);

    std::thread filters([&] {
        for (int i = 0; i < 1500; ++i) {
            auto filter = std::make_shared<CountingFilter>();
            boost::mutex::scoped_lock guard(rendererLock);
            chain.add(filter);
            // Switched after the add, so the play thread may meet the filter in the chain before
            // its state is set.
            filter->setActivate(i % 2 == 0);
            if (i % 3 == 0) chain.remove(filter);
        }
    });

    play.join();
    hostA.join();
    hostB.join();
    filters.join();
    const int total = pushed.load();
    // Done after all joins, since the threads use the manager through a reference, and before the
    // second snapshot, so that teardown is included in it.
    manager.reset();  // destroys the remaining channels

    const KivVoice::VoiceRenderStatistics after = KivVoice::readRenderStatistics();
    const int received = after.framesReceived - before.framesReceived;
    // Two feeders with 1500 rounds of three pushes make 9000 frames.
    EXPECT_EQ(total, received);
    // An upper bound, not an equality: frames replaced under the same key or still held when their
    // channel goes are in none of these three counters.
    EXPECT_LE(after.framesDelivered - before.framesDelivered + after.framesSkipped - before.framesSkipped +
                  after.framesTooLate - before.framesTooLate,
              received);
}

}  // namespace
