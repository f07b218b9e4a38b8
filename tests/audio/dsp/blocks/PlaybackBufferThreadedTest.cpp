// The store of played audio shared by a writing play thread and reading
// capture threads, and its table looked up from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "audio/dsp/PlaybackBuffer.h"

using namespace KivVoice;

TEST(PlaybackBufferThreaded, ReadersAlwaysSeeWholeBlocksWhileOneThreadWrites) {
    const PlaybackFormat format{16, 24002, 1};
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, hits{0};
    std::thread writer([&] {
        const auto store = PlaybackBuffer::getOrCreate(format);
        std::vector<int16_t> block(960);
        for (int k = 0; k < 3000; ++k) {
            for (int i = 0; i < 960; ++i) block[i] = int16_t(k % 1000);  // one value per block
            store->write(block.data(), 1920, 1000 + 40.0 * k);
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            const auto store = PlaybackBuffer::getOrCreate(format);
            std::vector<char> out;
            int k = r;
            while (!done) {
                // Read exactly at an entry that may exist: a block is one value.
                if (store->read(out, 1920, 1000 + 40.0 * (k++ % 3000))) {
                    std::vector<int16_t> s(960);
                    std::memcpy(s.data(), out.data(), 1920);
                    ++hits;
                    for (int16_t v : s)
                        if (v != s[0]) {
                            ++torn;
                            break;
                        }
                }
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_LE(PlaybackBuffer::getOrCreate(format)->storedBytes(), 2 * 48004);
}

TEST(PlaybackBufferThreaded, ConcurrentLookupsAgreeOnOneStorePerFormat) {
    std::vector<boost::shared_ptr<PlaybackBuffer>> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = PlaybackBuffer::getOrCreate(PlaybackFormat{16, 8003, 1}); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}
