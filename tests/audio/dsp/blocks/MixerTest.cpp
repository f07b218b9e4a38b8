// PCM mixing rule, its grouping for many inputs, and the two front ends.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/dsp/WaveMixer.h"
#include "kivhost/Logger.h"

using namespace KivVoice;

namespace {

// The result only points into the vector and gives its length in bytes, so the vector must outlive
// the mix.
MixInput in(const std::vector<int16_t>& s) { return MixInput{s.data(), int32_t(s.size() * 2)}; }

// The non-zero timestamp lets the frame mixer test tell a fresh output, expected to carry 0, from
// one that took over its input's value.
AudioFramePtr frameOf(const std::vector<int16_t>& s) {
    AudioFramePtr f = boost::make_shared<AudioFrame>();
    f->data.resize(s.size() * 2);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!s.empty()) std::memcpy(f->data.data(), s.data(), f->data.size());
    f->timestamp = 1234;
    return f;
}

std::vector<int16_t> samplesOf(const AudioFrame& f) { return std::vector<int16_t>(f.samples(), f.samples() + f.sampleCount()); }

}  // namespace

// The expected values fall into three cases. Positive sums stop at 32000, samples of opposite sign
// add plainly, and two negative samples fit a + b + a*b/32767 cut toward zero: -20000 twice gives
// -40000 + 12207.4 = -27792.6, so -27792. Some pairs appear in both orders because the result must
// not depend on which input comes first.
TEST(MixPcm16, SamplePairs) {
    struct Case {
        int16_t a, b, mixed;
    } cases[] = {
        {1000, 1000, 2000},    {20000, 20000, 32000},  {32767, 32767, 32000}, {5000, -3000, 2000},
        {-3000, 5000, 2000},   {0, -5, -5},            {-5, 0, -5},           {0, 0, 0},
        {-1, -1, -1},          {-100, -200, -299},     {-20000, -20000, -27792},
        {-32768, -32768, -32766}, {32767, -32768, -1}, {1, 31999, 32000},     {1, 32000, 32000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
        const std::vector<int16_t> a{c.a}, b{c.b};
        int16_t out = 0x5555;
        EXPECT_EQ(mixPcm16({in(a), in(b)}, &out, 2), 2);
        EXPECT_EQ(out, c.mixed);
    }
}

// Neighbours are mixed in pairs, then the results in pairs again, and an odd one out joins last.
// Each step can cap or compress, so the order shows: 20000 twice caps at 32000, -20000 twice gives
// -27792, together 4208, and a fifth input of -10000 makes -5792.
TEST(MixPcm16, ManyInputsMixPairwiseInATree) {
    // Values chosen so that any other grouping gives another result.
    struct Case {
        const char* grouping;
        std::vector<int16_t> values;
        int16_t mixed;
    } cases[] = {
        {"((1,2),3)", {20000, 20000, -5000}, 27000},          // (1,(2,3)) would give 32000
        {"((1,2),3)", {10000, 10000, 10000}, 30000},
        {"((1,2),(3,4))", {10000, 10000, 10000, 10000}, 32000},
        {"((1,2),(3,4))", {20000, 20000, -20000, -20000}, 4208},  // (((1,2),3),4) would give -8000
        {"(((1,2),(3,4)),5)", {20000, 20000, -20000, -20000, -10000}, -5792},
        {"((((1,2),(3,4)),((5,6),(7,8)))", {1, 2, 3, 4, 5, 6, 7, 8}, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grouping);
        std::vector<std::vector<int16_t>> bufs;
        for (int16_t v : c.values) bufs.push_back(std::vector<int16_t>(3, v));
        std::vector<MixInput> inputs;
        for (const auto& b : bufs) inputs.push_back(in(b));
        std::vector<int16_t> out(3, 0x5555);
        EXPECT_EQ(mixPcm16(inputs, out.data(), 6), 6);
        EXPECT_EQ(out, std::vector<int16_t>(3, c.mixed));
    }
}

TEST(MixPcm16, LengthsAndDegenerateInputs) {
    const std::vector<int16_t> a{100, 200, 300, 400}, b{1, 2, 3, 4}, shortB{1, 2};
    // The output has two samples more than the longest input, so the 0x5555 pattern reveals a
    // write past the returned byte count.
    std::vector<int16_t> out(6, 0x5555);
    // The output length limits the mix; the first input sets its length.
    EXPECT_EQ(mixPcm16({in(a), in(b)}, out.data(), 4), 4);
    EXPECT_EQ(out, (std::vector<int16_t>{101, 202, 0x5555, 0x5555, 0x5555, 0x5555}));
    out.assign(6, 0x5555);
    EXPECT_EQ(mixPcm16({in(a), in(b)}, out.data(), 12), 8);
    EXPECT_EQ(out, (std::vector<int16_t>{101, 202, 303, 404, 0x5555, 0x5555}));
    // A shorter, empty or null second input counts as silence past its end.
    for (MixInput second : {in(shortB), MixInput{shortB.data(), 0}, MixInput{nullptr, 8}, MixInput{shortB.data(), -4}}) {
        out.assign(6, 0x5555);
        EXPECT_EQ(mixPcm16({in(a), second}, out.data(), 8), 8);
        // Just the first variant has usable samples, 4 bytes of them, so it alone adds 1 and 2 to
        // the first two outputs.
        const int16_t s0 = second.samples && second.bytes >= 4 ? 1 : 0, s1 = s0 ? 2 : 0;
        EXPECT_EQ(out, (std::vector<int16_t>{int16_t(100 + s0), int16_t(200 + s1), 300, 400, 0x5555, 0x5555}));
    }
    // One input: a copy of the smaller length.
    out.assign(6, 0x5555);
    EXPECT_EQ(mixPcm16({in(a)}, out.data(), 6), 6);
    EXPECT_EQ(out, (std::vector<int16_t>{100, 200, 300, 0x5555, 0x5555, 0x5555}));
    // Nothing to mix, or nowhere to mix to.
    out.assign(6, 0x5555);
    EXPECT_EQ(mixPcm16({}, out.data(), 8), 0);
    EXPECT_EQ(mixPcm16({in(a), in(b)}, nullptr, 8), 0);
    EXPECT_EQ(mixPcm16({in(a), in(b)}, out.data(), -8), 0);
    // A null first input gives 0 although the second is usable, because the first one sets the
    // length.
    EXPECT_EQ(mixPcm16({MixInput{nullptr, 8}, in(b)}, out.data(), 8), 0);
    EXPECT_EQ(out, std::vector<int16_t>(6, 0x5555));
}

TEST(WaveMixerPlugin, MixesEverythingAddedSoFar) {
    WaveMixerPlugin mixer;
    IWaveMixer& host = mixer;
    std::vector<int16_t> out(4, 0x5555);
    EXPECT_EQ(host.mix(out.data(), 8), 0);  // no inputs
    const std::vector<int16_t> a{10000, -20000, 5000, 0}, b{10000, -20000, -3000, -5}, c{10000, 0, 0, 0};
    host.addInput(reinterpret_cast<const char*>(a.data()), 8);
    host.addInput(reinterpret_cast<const char*>(b.data()), 8);
    EXPECT_EQ(host.mix(out.data(), 8), 8);
    EXPECT_EQ(out, (std::vector<int16_t>{20000, -27792, 2000, -5}));
    // A buffer of another length is ignored; the copy is independent of the source.
    host.addInput(reinterpret_cast<const char*>(c.data()), 6);
    EXPECT_EQ(mixer.inputCount(), 2u);
    std::vector<int16_t> c2 = c;
    host.addInput(reinterpret_cast<const char*>(c2.data()), 8);
    c2.assign(4, 0);
    // Two samples are rewritten. 20000 + 10000 from the stored copy gives 30000, where the zeroed
    // source would have left 20000; the last two values remain from the earlier mix. Mixing does
    // not use the inputs up, so the first two still count.
    EXPECT_EQ(host.mix(out.data(), 4), 4);  // shorter output: only its length
    EXPECT_EQ(out, (std::vector<int16_t>{30000, -27792, 2000, -5}));
}

// The capture comes first so that it sees the four refused calls, two to addInput and two to mix,
// each of which must be logged.
TEST(WaveMixerPlugin, RefusesNullPointersAndNegativeSizes) {
    Logger::Capture log;
    WaveMixerPlugin mixer;
    mixer.addInput(nullptr, 8);
    const int16_t s[2] = {1, 2};
    mixer.addInput(reinterpret_cast<const char*>(s), -4);
    EXPECT_EQ(mixer.inputCount(), 0u);
    // A valid input has to be present here, or mix would return 0 merely for having none.
    mixer.addInput(reinterpret_cast<const char*>(s), 4);
    EXPECT_EQ(mixer.mix(nullptr, 4), 0);
    int16_t out[2] = {7, 7};
    EXPECT_EQ(mixer.mix(out, -4), 0);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(log.count("refused"), 4u);
    EXPECT_EQ(mixer.mix(out, 4), 4);
    EXPECT_EQ(out[1], 2);
}

// The pairwise grouping applies to frames too: in "short fourth" the pairs give {2, 2} and {2, 1},
// then {4, 3}. An empty first frame still yields an output frame, without samples, whereas a mixer
// given no frames yields none.
TEST(AudioFrameMixer, MixesFramesIntoANewFrameAsLongAsTheFirst) {
    struct Case {
        const char* name;
        std::vector<AudioFramePtr> frames;
        std::vector<int16_t> mixed;
    } cases[] = {
        {"one input: a copy", {frameOf({1, -2, 3})}, {1, -2, 3}},
        {"two", {frameOf({1000, 20000}), frameOf({1000, 20000})}, {2000, 32000}},
        {"shorter second", {frameOf({1, 2, 3, 4}), frameOf({10, 20})}, {11, 22, 3, 4}},
        {"longer second", {frameOf({1, 2}), frameOf({10, 20, 30})}, {11, 22}},
        {"empty second", {frameOf({1, 2}), frameOf({})}, {1, 2}},
        {"null second", {frameOf({1, 2}), AudioFramePtr()}, {1, 2}},
        {"short third", {frameOf({1, 2, 3}), frameOf({1, 2, 3}), frameOf({5})}, {7, 4, 6}},
        {"short fourth", {frameOf({1, 1}), frameOf({1, 1}), frameOf({1, 1}), frameOf({1})}, {4, 3}},
        {"empty first", {frameOf({}), frameOf({1, 2})}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioFrameMixer mixer;
        for (const auto& f : c.frames) mixer.add(f);
        EXPECT_FALSE(mixer.getOutput());
        mixer.mix();
        const AudioFramePtr out = mixer.getOutput();
        ASSERT_TRUE(out);
        for (const auto& f : c.frames) EXPECT_NE(out.get(), f.get());
        EXPECT_EQ(out->timestamp, 0);
        EXPECT_EQ(samplesOf(*out), c.mixed);
    }
    AudioFrameMixer none;
    none.mix();
    EXPECT_FALSE(none.getOutput());
}
