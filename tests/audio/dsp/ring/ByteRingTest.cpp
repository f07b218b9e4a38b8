/*
 * Exercises a growable byte ring by writing known byte runs, consuming part of them and comparing
 * what remains with a plain vector or deque. Stored bytes are read back in two ways, by copying
 * through peek and by walking the raw storage from the read position, so both views must agree.
 * The fixed cases steer the ring into chosen states such as wrapped, full, drained and regrown.
 * The random test mixes the operations and checks the ring against a model after each step.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "audio/dsp/ByteRing.h"

using KivVoice::ByteRingBuffer;

namespace {

// peek leaves the read position alone, so a test can call this between steps without changing the
// ring. An empty ring is skipped because the vector then has no storage to copy into.
std::vector<uint8_t> contents(const ByteRingBuffer& ring) {
    std::vector<uint8_t> out(static_cast<size_t>(ring.size()));
    if (!out.empty()) ring.peek(out.data(), 0, ring.size());
    return out;
}

// What a caller that reads the storage directly sees: from the read position
// to the end of the storage or the write position, then the wrapped part.
std::vector<uint8_t> directRead(const ByteRingBuffer& ring) {
    std::vector<uint8_t> out;
    const int32_t n = ring.size();
    if (n == 0) return out;
    const uint8_t* p = ring.readPointer();
    const int32_t start = int32_t(p - ring.storage());
    // The first part stops at the end of the storage. With capacity 1024, start 800 and n 600 it
    // is 224 bytes and the other 376 come from offset 0; unwrapped, the second part has length 0.
    const int32_t first = std::min(n, ring.capacity() - start);
    out.insert(out.end(), p, p + first);
    out.insert(out.end(), ring.storage(), ring.storage() + (n - first));
    return out;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // The step 7 is odd, so 256 consecutive bytes are all different before the sequence repeats.
    // Bytes that are swapped, lost or moved by a few places show up in a comparison.
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

// Accepts 0 for a ring without storage, or 1024 times a power of two. 8192 gives k = 8 and 8 & 7 =
// 0; 5120 gives k = 5 and 5 & 4 = 4, which is rejected.
bool isRingCapacity(int32_t c) {
    if (c == 0) return true;
    if (c < 1024 || c % 1024) return false;
    int32_t k = c / 1024;
    return (k & (k - 1)) == 0;
}

}  // namespace

TEST(ByteRing, FirstGrowthSizes) {
    // Capacity doubles from 1024 until the bytes fit: 5000 passes over 4096 to 8192, while 1024
    // bytes fit without another doubling.
    struct Case { int32_t bytes; int32_t capacity; } cases[] = {{10, 1024}, {1024, 1024}, {1500, 2048}, {5000, 8192}};
    for (const Case& c : cases) {
        ByteRingBuffer ring;
        EXPECT_EQ(ring.size(), 0);
        EXPECT_EQ(ring.capacity(), 0);
        EXPECT_EQ(ring.readPointer(), nullptr);
        std::vector<uint8_t> v = pattern(size_t(c.bytes), 1);
        ring.write(v.data(), c.bytes);
        EXPECT_EQ(ring.capacity(), c.capacity) << c.bytes;
        EXPECT_EQ(contents(ring), v);
    }
}

// A wrapped buffer that would become exactly full must not read as empty.
TEST(ByteRing, ExactlyFullWhileWrappedKeepsItsBytes) {
    ByteRingBuffer ring;
    std::vector<uint8_t> a = pattern(1000, 3);
    ring.write(a.data(), 1000);
    ring.consume(600);  // 400 stored at offset 600
    // 400 + 624 is exactly 1024. In the old storage the write position would come round to offset
    // 600, the read position, and equal positions look like an empty ring.
    std::vector<uint8_t> b = pattern(624, 9);
    ring.write(b.data(), 624);  // would bring the stored bytes to exactly 1024
    ASSERT_EQ(ring.size(), 1024);
    std::vector<uint8_t> expect(a.begin() + 600, a.end());
    expect.insert(expect.end(), b.begin(), b.end());
    EXPECT_EQ(contents(ring), expect);
    EXPECT_EQ(directRead(ring), expect);

    // The same through writeZeros and through writeAt extending the end.
    ByteRingBuffer z;
    z.write(a.data(), 1000);
    z.consume(600);
    z.writeZeros(624);
    EXPECT_EQ(z.size(), 1024);
    ByteRingBuffer w;
    w.write(a.data(), 1000);
    w.consume(600);
    // Offset 400 equals the stored size, so nothing is overwritten and all 624 bytes are appended.
    w.writeAt(400, b.data(), 624);
    EXPECT_EQ(w.size(), 1024);
    EXPECT_EQ(contents(w), expect);
}

TEST(ByteRing, ConsumeAndWriteToTheEnd) {
    ByteRingBuffer ring;
    std::vector<uint8_t> a = pattern(100, 0);
    ring.write(a.data(), 100);
    // A request for more than is stored is refused as a whole, not cut down to the 100 bytes
    // present.
    ring.consume(101);
    EXPECT_EQ(ring.size(), 100);
    ring.consume(100);
    EXPECT_EQ(ring.size(), 0);
    EXPECT_EQ(ring.readPosition(), 0);
    EXPECT_EQ(ring.writePosition(), 0);
    ring.write(a.data(), 10);
    EXPECT_EQ(ring.readPointer(), ring.storage());

    // Fill exactly up to the end of the storage from offset 0: writePos is
    // capacity and the next write continues at offset 0.
    ByteRingBuffer e;
    std::vector<uint8_t> full = pattern(1024, 5);
    e.write(full.data(), 1024);
    EXPECT_EQ(e.capacity(), 1024);
    EXPECT_EQ(e.writePosition(), 1024);
    // Releases offsets 0 to 23, which leaves room for the next 10 bytes at the start: 1000 + 10 =
    // 1010 stored.
    e.consume(24);
    e.write(a.data(), 10);
    EXPECT_EQ(e.size(), 1010);
    std::vector<uint8_t> expect(full.begin() + 24, full.end());
    expect.insert(expect.end(), a.begin(), a.begin() + 10);
    EXPECT_EQ(contents(e), expect);
}

TEST(ByteRing, WrappedGrowthKeepsOrderFromOffsetZero) {
    ByteRingBuffer ring;
    std::vector<uint8_t> a = pattern(900, 1);
    ring.write(a.data(), 900);
    ring.consume(800);
    std::vector<uint8_t> b = pattern(500, 50);  // wraps: 100 + 500 stored
    // From write position 900, 124 bytes reach the end of the storage and 376 continue at its
    // start, so the write position ends below the read position 800.
    ring.write(b.data(), 500);
    ASSERT_LT(ring.writePosition(), ring.readPosition());
    std::vector<uint8_t> c = pattern(1000, 90);  // must grow
    // 600 + 1000 bytes exceed 1024. Growth has to join the two wrapped parts in reading order from
    // offset 0; copying the old storage as it lies would put later bytes first.
    ring.write(c.data(), 1000);
    EXPECT_EQ(ring.capacity(), 2048);
    EXPECT_EQ(ring.readPointer(), ring.storage());
    std::vector<uint8_t> expect(a.begin() + 800, a.end());
    expect.insert(expect.end(), b.begin(), b.end());
    expect.insert(expect.end(), c.begin(), c.end());
    EXPECT_EQ(contents(ring), expect);
}

TEST(ByteRing, PeekAndWriteAtOffsets) {
    ByteRingBuffer ring;
    std::vector<uint8_t> a = pattern(64, 2);
    ring.write(a.data(), 64);
    uint8_t out[8] = {};
    ring.peek(out, 10, 8);
    EXPECT_EQ(0, std::memcmp(out, a.data() + 10, 8));
    EXPECT_EQ(contents(ring), a);

    uint8_t x[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    ring.writeAt(20, x, 4);  // in place
    EXPECT_EQ(ring.size(), 64);
    std::memcpy(a.data() + 20, x, 4);
    EXPECT_EQ(contents(ring), a);
    ring.writeAt(62, x, 4);  // runs past the end
    EXPECT_EQ(ring.size(), 66);

    // Offsets beyond the stored bytes do nothing.
    std::vector<uint8_t> before = contents(ring);
    uint8_t sentinel[4] = {1, 2, 3, 4};
    ring.peek(sentinel, 67, 1);
    ring.peek(sentinel, 1000000, 4);
    ring.peek(sentinel, -1, 2);
    EXPECT_EQ(sentinel[0], 1);
    // Offset 66 would append. 67 would leave a byte without a value between the old end and the
    // new data, so it is refused.
    ring.writeAt(67, x, 4);
    ring.writeAt(-3, x, 4);
    ring.writeAt(1 << 30, x, 4);
    EXPECT_EQ(contents(ring), before);
    ring.peek(sentinel, 60, 7);  // only 6 bytes past offset 60
    EXPECT_EQ(sentinel[0], 1);
}

TEST(ByteRing, NegativeAndZeroLengthsDoNothing) {
    ByteRingBuffer ring;
    uint8_t b[4] = {1, 2, 3, 4};
    ring.write(b, 0);
    ring.write(b, -5);
    ring.writeZeros(-1);
    EXPECT_EQ(ring.capacity(), 0);
    ring.write(b, 4);
    ring.consume(-2);
    EXPECT_EQ(ring.size(), 4);
}

// A null source appends nothing; only writeZeros appends zero bytes.
TEST(ByteRing, NullSourceAppendsNothing) {
    ByteRingBuffer ring;
    const std::vector<uint8_t> b = pattern(10, 3);
    ring.write(b.data(), 10);
    ring.write(nullptr, 6);
    ring.writeAt(4, nullptr, 20);
    EXPECT_EQ(contents(ring), b);
    ring.writeZeros(3);
    std::vector<uint8_t> zeros = b;
    zeros.insert(zeros.end(), 3, 0);
    EXPECT_EQ(contents(ring), zeros);
}

// Random operations against a deque as the reference model.
TEST(ByteRing, MatchesReferenceModel) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        ByteRingBuffer ring;
        std::deque<uint8_t> model;
        uint8_t counter = 0;
        for (int step = 0; step < 3000; ++step) {
            const int op = int(rng() % 7);
            const int32_t stored = int32_t(model.size());
            switch (op) {
                case 0:
                case 1: {
                    // About one write in eight draws from sizes up to 4999 to force growth; the
                    // rest stay below 700, so the positions can travel and wrap in between.
                    int32_t n = int32_t(rng() % (rng() % 8 == 0 ? 5000 : 700));
                    std::vector<uint8_t> v(static_cast<size_t>(n));
                    for (auto& x : v) x = counter++;
                    ring.write(v.data(), n);
                    model.insert(model.end(), v.begin(), v.end());
                    break;
                }
                case 2: {
                    int32_t n = int32_t(rng() % 300);
                    ring.writeZeros(n);
                    model.insert(model.end(), size_t(n), 0);
                    break;
                }
                case 3:
                case 4: {
                    // May exceed the stored count by up to 49, which the ring refuses; the model
                    // is then left as it was.
                    int32_t n = int32_t(rng() % (stored + 50));
                    ring.consume(n);
                    if (n <= stored) model.erase(model.begin(), model.begin() + n);
                    break;
                }
                case 5: {
                    int32_t off = stored ? int32_t(rng() % (stored + 1)) : 0;
                    int32_t n = int32_t(rng() % 600);
                    std::vector<uint8_t> v(static_cast<size_t>(n));
                    for (auto& x : v) x = counter++;
                    ring.writeAt(off, v.data(), n);
                    // push_back enlarges the model while the loop runs, so the indices past the
                    // old end append in order.
                    for (int32_t i = 0; i < n; ++i) {
                        if (size_t(off + i) < model.size())
                            model[size_t(off + i)] = v[size_t(i)];
                        else
                            model.push_back(v[size_t(i)]);
                    }
                    break;
                }
                case 6:
                    // Neither call may change the stored bytes, so the model is not touched and
                    // the full comparison below runs each time after this case.
                    if (rng() % 2)
                        ring.linearize();
                    else
                        ring.reserve(int32_t(rng() % 9000));
                    break;
            }
            ASSERT_EQ(ring.size(), int32_t(model.size())) << "seed " << seed << " step " << step;
            ASSERT_TRUE(isRingCapacity(ring.capacity()));
            ASSERT_LE(ring.size(), ring.capacity());
            if (model.empty() && (op == 3 || op == 4)) {
                ASSERT_EQ(ring.readPosition(), 0);
                ASSERT_EQ(ring.writePosition(), 0);
            }
            if (step % 17 == 0 || op == 6) {
                std::vector<uint8_t> expect(model.begin(), model.end());
                ASSERT_EQ(contents(ring), expect) << "seed " << seed << " step " << step;
                ASSERT_EQ(directRead(ring), expect) << "seed " << seed << " step " << step;
            }
            if (step % 29 == 0 && model.size() > 3) {
                int32_t off = int32_t(rng() % model.size());
                int32_t n = int32_t(rng() % (model.size() - size_t(off) + 1));
                // The extra byte holding 0x5A shows that peek writes no more than n bytes.
                std::vector<uint8_t> got(size_t(n) + 1, 0x5A);
                ring.peek(got.data(), off, n);
                for (int32_t i = 0; i < n; ++i) ASSERT_EQ(got[size_t(i)], model[size_t(off + i)]);
                ASSERT_EQ(got[size_t(n)], 0x5A);
            }
        }
    }
}

TEST(ByteRing, LinearizeMakesWrappedBytesContiguous) {
    ByteRingBuffer ring;
    std::vector<uint8_t> a = pattern(1000, 4);
    ring.write(a.data(), 1000);
    ring.consume(900);
    std::vector<uint8_t> b = pattern(300, 8);
    // 24 bytes reach the end of the storage and 276 wrap, which with the 100 left over makes 400
    // stored.
    ring.write(b.data(), 300);
    ASSERT_LT(ring.writePosition(), ring.readPosition());
    std::vector<uint8_t> expect = contents(ring);
    ring.linearize();
    EXPECT_EQ(ring.readPosition(), 0);
    EXPECT_EQ(ring.writePosition(), 400);
    EXPECT_EQ(std::vector<uint8_t>(ring.readPointer(), ring.readPointer() + 400), expect);

    // Unwrapped: nothing moves.
    ByteRingBuffer u;
    u.write(a.data(), 100);
    // The read position is not 0, yet the bytes are already contiguous, so linearize must leave
    // them and a pointer taken earlier still points at them.
    u.consume(10);
    const uint8_t* before = u.readPointer();
    u.linearize();
    EXPECT_EQ(u.readPointer(), before);
    EXPECT_EQ(u.readPosition(), 10);
}
