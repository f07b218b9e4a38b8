/*
 * Drives the Opus and Speex encoders with synthetic speech-like PCM and checks how many input
 * bytes they accept, when they refuse, what they log and whether real decoders can rebuild the
 * signal. Encoders go through init, then optional rate and channel setters, then create, and only
 * then encode; some tests leave steps out to show that nothing is encoded. Sizes passed to encode
 * are bytes while buffers hold 16-bit samples, so each byte count is twice its sample count. The
 * round trips feed consecutive packets to one decoder and compare waveforms by correlation, which
 * tolerates codec delay and a change of gain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <opus/opus.h>
#include <speex/speex.h>

#include "audio/codec/OpusEncoder.h"
#include "audio/codec/SpeexEncoder.h"
#include "kivhost/Logger.h"

using namespace KivVoice;

namespace {

// A voice-like test signal: two partials with a slow vibrato.
std::vector<int16_t> testSignal(size_t samples, double rate) {
    std::vector<int16_t> v(samples);
    double phase1 = 0, phase2 = 0;
    for (size_t i = 0; i < samples; ++i) {
        double t = double(i) / rate;
        double f = 220.0 + 30.0 * std::sin(2 * M_PI * 3.0 * t);
        // The phase is accumulated step by step because the frequency moves between 190 and 250
        // Hz; computing sin(2*pi*f*t) from the current f would add phase jumps that grow with t.
        // The two amplitudes sum to at most 9000, well inside int16_t.
        phase1 += 2 * M_PI * f / rate;
        phase2 += 2 * M_PI * 2.7 * f / rate;
        v[i] = int16_t(6000 * std::sin(phase1) + 3000 * std::sin(phase2));
    }
    return v;
}

// Best normalised correlation of `b` against `a` over lags 0..maxLag
// (b delayed relative to a).
double bestCorrelation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int maxLag, int skip) {
    double best = -1;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        // The first `skip` samples of `a` are left out so the codec's start-up does not pull the
        // score down. The end shrinks with the lag, keeping i + lag inside `b`.
        for (size_t i = size_t(skip); i + size_t(lag) < b.size() && i < a.size(); ++i) {
            double x = a[i], y = b[i + size_t(lag)];
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        // A silent side has no energy to normalise by and is passed over, so an all-zero decode
        // leaves -1 and fails the callers' thresholds.
        if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

}  // namespace

TEST(OpusEncoder, ConsumedSizes) {
    KOpusEncoder enc;
    enc.init();
    enc.create();
    ASSERT_TRUE(enc.hasState());
    EXPECT_EQ(enc.frameSamples(), 960);
    // One frame is 960 samples, or 1920 bytes. Only whole frames count: 2000 bytes consume 1920,
    // and 21119 consume ten frames (19200). Eleven whole frames, 21120 bytes, are refused outright
    // rather than cut down to ten.
    struct Case { int32_t bytes; int32_t consumed; } cases[] = {
        {1920, 1920}, {3840, 3840}, {1919, 0}, {2000, 1920}, {19200, 19200}, {21119, 19200}, {21120, 0}, {0, 0},
    };
    std::vector<int16_t> pcm = testSignal(20000, 24000);
    EncodedBuffer out;
    for (const Case& c : cases) {
        const int32_t msBefore = enc.encodedMs();
        out.length = 7777;  // a refused call leaves the length alone
        // A nonzero start value proves that a refusal writes 0 itself.
        out.consumed = 5;
        enc.encode(pcm.data(), c.bytes, &out);
        EXPECT_EQ(out.consumed, c.consumed) << c.bytes;
        if (c.consumed) {
            EXPECT_GT(out.length, 0) << c.bytes;
            EXPECT_LE(out.length, out.capacity);
            // The clock moves 40 ms for each accepted call, not for each frame: the 19200-byte
            // case holds ten frames and still adds 40.
            EXPECT_EQ(enc.encodedMs(), msBefore + 40);
        } else {
            EXPECT_EQ(out.length, 7777) << c.bytes;
            EXPECT_EQ(enc.encodedMs(), msBefore);
        }
    }
    // Null input or output is refused without a crash.
    enc.encode(nullptr, 1920, &out);
    EXPECT_EQ(out.consumed, 0);
    enc.encode(pcm.data(), 1920, nullptr);
}

TEST(OpusEncoder, NothingWithoutStateAndRenewsAfterADay) {
    KOpusEncoder enc;
    enc.init();
    std::vector<int16_t> pcm = testSignal(960, 24000);
    EncodedBuffer out;
    enc.encode(pcm.data(), 1920, &out);  // no create yet
    EXPECT_EQ(out.consumed, 0);

    enc.create();
    // The lifetime test is strict and runs before encoding. Starting exactly at the limit, the
    // first call keeps the state and ends at limit + 40; the second finds that above the limit,
    // restarts from 0 and ends at 40.
    enc.setEncodedMsForTest(KOpusEncoder::kStateLifetimeMs);  // not above: kept
    enc.encode(pcm.data(), 1920, &out);
    EXPECT_EQ(enc.encodedMs(), KOpusEncoder::kStateLifetimeMs + 40);
    enc.encode(pcm.data(), 1920, &out);  // above: fresh state first
    EXPECT_EQ(out.consumed, 1920);
    EXPECT_EQ(enc.encodedMs(), 40);
}

TEST(OpusEncoder, RoundTripThroughLibopus) {
    KOpusEncoder enc;
    enc.init();
    enc.create();
    int err = 0;
    ::OpusDecoder* dec = opus_decoder_create(24000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    const int frames = 50;
    std::vector<int16_t> in = testSignal(size_t(960 * frames), 24000), outPcm;
    EncodedBuffer out;
    for (int f = 0; f < frames; ++f) {
        enc.encode(in.data() + f * 960, 1920, &out);
        ASSERT_EQ(out.consumed, 1920);
        ASSERT_GT(out.length, 0);
        int16_t buf[960];
        ASSERT_EQ(opus_decode(dec, out.data, out.length, buf, 960, 0), 960);
        outPcm.insert(outPcm.end(), buf, buf + 960);
    }
    opus_decoder_destroy(dec);
    // The lag search covers 25 ms of codec delay at 24 kHz, and the first 100 ms are skipped while
    // the codec settles.
    EXPECT_GT(bestCorrelation(in, outPcm, 600, 2400), 0.9);
}

TEST(SpeexEncoder, ConsumedSizes) {
    SpeexEncoder enc;
    enc.init();
    enc.create();
    ASSERT_TRUE(enc.hasState());
    ASSERT_EQ(enc.frameSamples(), 320);
    // A frame is 320 samples (640 bytes) and a packet takes exactly two, so anything accepted
    // consumes 1280 however much is offered. Below two frames nothing is taken. The upper limit
    // counts whole frames: 7679 bytes hold eleven and pass, 7680 hold twelve and are refused.
    struct Case { int32_t bytes; int32_t consumed; } cases[] = {
        {640, 0}, {1279, 0}, {1280, 1280}, {1920, 1280}, {2560, 1280}, {6400, 1280}, {7040, 1280}, {7679, 1280},
        {7680, 0}, {100000, 0}, {0, 0},
    };
    // Must cover the largest size claimed below: 100000 bytes are 50000 samples.
    std::vector<int16_t> pcm = testSignal(60000, 16000);
    EncodedBuffer out;
    for (const Case& c : cases) {
        out.consumed = 5;
        out.length = 7777;
        enc.encode(pcm.data(), c.bytes, &out);
        EXPECT_EQ(out.consumed, c.consumed) << c.bytes;
        if (c.consumed) {
            EXPECT_GT(out.length, 0) << c.bytes;
        }
    }
}

TEST(SpeexEncoder, WithoutStateEncodesNothing) {
    SpeexEncoder enc;
    // 3840 bytes lie within the range a created encoder accepts, so the zero results come from the
    // absent state and not from the size.
    std::vector<int16_t> pcm(1920);
    EncodedBuffer out;
    out.consumed = 3;
    enc.encode(pcm.data(), 3840, &out);  // never created: frame size 0
    EXPECT_EQ(out.consumed, 0);
    enc.init();
    enc.encode(pcm.data(), 3840, &out);
    EXPECT_EQ(out.consumed, 0);
}

TEST(SpeexEncoder, ModeByRate) {
    // An unsupported rate drops to the next lower step of 44100, 32000, 16000 and 8000, with 8000
    // as the floor even for zero and negative values. 44100 is itself such a case: 48000 is kept
    // as 44100, but a stream at 44100 goes to 32000. The frame is 20 ms of the mode's own rate,
    // hence 640 samples for everything from 32000 up.
    struct Case { int32_t rate; int32_t kept; int32_t frame; bool logged; } cases[] = {
        {8000, 8000, 160, false},   {16000, 16000, 320, false}, {32000, 32000, 640, false},
        {48000, 44100, 640, true},  {44100, 32000, 640, true},  {32001, 32000, 640, true},
        {24000, 16000, 320, true},  {16001, 16000, 320, true},  {11025, 8000, 160, true},
        {0, 8000, 160, true},       {-5, 8000, 160, true},
    };
    for (const Case& c : cases) {
        // A fresh capture for each rate keeps one case's log lines from satisfying the next.
        Logger::Capture log;
        SpeexEncoder enc;
        enc.init();
        enc.setSampleRate(c.rate);
        enc.create();
        EXPECT_TRUE(enc.hasState());
        EXPECT_EQ(enc.sampleRate(), c.kept) << c.rate;
        EXPECT_EQ(enc.frameSamples(), c.frame) << c.rate;
        // The line names the stream's rate, and only when the mode runs another.
        EXPECT_EQ(log.contains("unsupported_rate_speex_encoder|rate=" + std::to_string(c.rate)), c.logged) << c.rate;
        EXPECT_TRUE(log.contains("speex_encoder|frsiz=" + std::to_string(c.frame))) << c.rate;
        EXPECT_TRUE(log.contains("speex_encoder|bitrate=")) << c.rate;
    }
}

TEST(SpeexEncoder, InitLogsTheFixedFormat) {
    Logger::Capture log;
    SpeexEncoder s;
    s.init();
    KOpusEncoder o;
    o.init();
    // Both encoders write the same line, Speex included, although its frames after create are 320
    // samples.
    EXPECT_EQ(log.count("Init encoder :960 Packet Time:40 Rate:24000"), 2u);
    EXPECT_TRUE(log.contains("MediaEngine", "Init encoder :960"));
    // init's fixed rate is the encoder's own business: no failure line for it.
    s.create();
    EXPECT_FALSE(log.contains("unsupported_rate_speex_encoder"));
}

TEST(SpeexEncoder, RoundTripThroughLibspeex) {
    SpeexEncoder enc;
    enc.init();
    enc.create();
    void* dec = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
    ASSERT_NE(dec, nullptr);
    // The decoder's perceptual enhancement reshapes the waveform, which would lower the
    // correlation measured at the end.
    int enh = 0;
    speex_decoder_ctl(dec, SPEEX_SET_ENH, &enh);
    SpeexBits bits;
    speex_bits_init(&bits);
    const int packets = 40;
    std::vector<int16_t> in = testSignal(size_t(640 * packets), 16000), outPcm;
    EncodedBuffer out;
    for (int p = 0; p < packets; ++p) {
        enc.encode(in.data() + p * 640, 1280, &out);
        ASSERT_EQ(out.consumed, 1280);
        speex_bits_read_from(&bits, reinterpret_cast<const char*>(out.data), out.length);
        // Each packet carries two frames back to back, so the decoder is run twice on the same
        // bits before the next packet is read in.
        for (int f = 0; f < 2; ++f) {
            int16_t buf[320];
            ASSERT_EQ(speex_decode_int(dec, &bits, buf), 0);
            outPcm.insert(outPcm.end(), buf, buf + 320);
        }
    }
    speex_bits_destroy(&bits);
    speex_decoder_destroy(dec);
    // Variable-bitrate CELP keeps the waveform less closely than Opus does
    // (about 0.81 on this signal); a lost, shifted or garbled frame falls far below.
    EXPECT_GT(bestCorrelation(in, outPcm, 600, 1600), 0.75);
}

TEST(SpeexEncoder, StereoPacksTwoFramesOfPairs) {
    SpeexEncoder enc;
    enc.init();
    enc.setSampleRate(16000);
    enc.setChannels(2);
    enc.create();
    EXPECT_EQ(enc.quality(), 10);
    std::vector<int16_t> pcm = testSignal(2560, 16000);
    // libspeex's stereo encoding mixes the channels down in place, so handing it the caller's
    // buffer directly would change `pcm`.
    const std::vector<int16_t> copy = pcm;
    EncodedBuffer out;
    enc.encode(pcm.data(), 5120, &out);
    // A stereo frame is 320 pairs, or 1280 bytes, so the two-frame packet takes 2560 of the 5120
    // bytes offered.
    EXPECT_EQ(out.consumed, 2560);
    EXPECT_GT(out.length, 0);
    EXPECT_EQ(pcm, copy);  // the caller's frame is left as it was
}
