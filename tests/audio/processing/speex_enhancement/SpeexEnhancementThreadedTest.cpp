#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "audio/dsp/PlaybackBuffer.h"
#include "audio/processing/processor/SpeexPreprocessor.h"
#include "audio/processing/speex_enhancement/EnhancementTestSupport.h"

using namespace KivVoice;
using namespace EnhancementTest;

// A capture thread cleans frames of both sizes while the play thread fills
// the store of played audio and a host thread changes the flags and re-sizes
// the filter between mono and stereo. Every frame is either processed whole
// or refused whole; nothing is read or written beyond a frame. 120 frames
// are enough: every frame overlaps several re-sizings and flag changes (the
// host thread never waits), and every mix of frame size, format and flags
// comes round many times.
TEST(EnhancementThreads, ResizingAndFlagChangesWhileFramesRun) {
    const int kFrames = 120;
    installConfig();
    const double t0 = startClock();
    SpeexPreprocessor f;
    f.setFrameFormat(960, 24000, 1);

    std::atomic<bool> stop{false};
    std::atomic<int> processed{0}, refused{0};
    std::thread capture([&] {
        for (int k = 0; k < kFrames; ++k) {
            const size_t samples = (k % 3 == 0) ? 1920 : 960;
            std::vector<int16_t> frame = toneFrame(samples, uint32_t(k));
            captureDataInfo_t info;
            info.amplitude = 1;
            if (f.process(bytesOf(frame), sizeOf(frame), &info))
                ++processed;
            else
                ++refused;
            EXPECT_EQ(info.amplitude, 0);
        }
        stop = true;
    });
    std::thread play([&] {
        PlaybackFormat format;
        format.sampleRate = 24000;
        boost::shared_ptr<PlaybackBuffer> store = PlaybackBuffer::getOrCreate(format);
        const std::vector<int16_t> block = toneFrame(960, 77, 8000.0);
        for (int k = 0; !stop; ++k) store->write(block.data(), 1920, t0 - 200.0 + 40.0 * (k % 10000));
    });
    std::thread host([&] {
        for (int k = 0; !stop; ++k) {
            f.setFlags((k & 1) ? 6 : 4);
            if (k % 4 == 0) f.setFrameFormat(1920, 48000, 2);
            if (k % 4 == 2) f.setFrameFormat(960, 24000, 1);
            if (k % 7 == 0) f.reset();
            std::this_thread::yield();
        }
    });
    capture.join();
    play.join();
    host.join();
    kivsim::Clock::useRealTime();

    EXPECT_EQ(processed + refused, kFrames);
    f.setFlags(6);
    f.setFrameFormat(960, 24000, 1);
    std::vector<int16_t> frame = toneFrame(960, 1);
    captureDataInfo_t info;
    EXPECT_TRUE(f.process(bytesOf(frame), sizeOf(frame), &info));
}
