// Opus and Speex decoders: round trips through the codecs' own encoders,
// malformed input, concealment and forward error correction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <opus/opus.h>
#include <speex/speex.h>
#include <speex/speex_stereo.h>

#include "audio/codec/OpusDecoder.h"
#include "audio/codec/SpeexDecoder.h"
#include "kivhost/Logger.h"

using namespace KivVoice;

namespace {

const double kPi = 3.14159265358979323846;

// The tests construct the decoder class themselves; the codec number only fills in the format, 1
// with the Opus decoder and 2 with the Speex decoder.
AudioCodecInfo makeFormat(int rate, int channels, int codec, int packetTime = 40) {
    AudioCodecInfo f;
    f.sampleRate = rate;
    f.channels = channels;
    f.codecType = codec;
    f.packetTime = packetTime;
    return f;
}

// A voiced, speech-like test signal: a harmonic series whose pitch moves from
// frame to frame, so that concealment (which repeats the last period) and a
// real rebuild of a frame differ clearly.
std::vector<int16_t> speechLike(int rate, int channels, int samples, int seed = 1) {
    // Samples are interleaved. The right channel gets 0.7 of the left, which the Speex stereo test
    // relies on to tell the two apart.
    std::vector<int16_t> out(static_cast<size_t>(samples) * channels);
    double phase = 0.0;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-1.0, 1.0);
    double f0 = 140.0;
    for (int i = 0; i < samples; ++i) {
        // Every 40 ms a new pitch between 110 and 200 Hz is drawn. The phase is summed up rather
        // than computed from the time, so a change of pitch causes no jump in the waveform.
        if (i % (rate / 25) == 0) f0 = 110.0 + 90.0 * (0.5 + 0.5 * jitter(rng));
        phase += 2 * kPi * f0 / rate;
        double v = 0.0;
        // The eight harmonics add up to less than 2.72, so the peak stays under 6000 * 2.72, about
        // 16300, and fits 16 bits without clipping.
        for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
        const double env = 0.6 + 0.4 * std::sin(2 * kPi * 3.0 * i / rate);
        for (int c = 0; c < channels; ++c) out[static_cast<size_t>(i) * channels + c] =
            static_cast<int16_t>(6000.0 * env * v * (c == 0 ? 1.0 : 0.7));
    }
    return out;
}

// Gives the decoder its format and a codec state.
void prepare(IDecoder& dec, const AudioCodecInfo& format) {
    // The format goes first because create builds the codec state from it.
    dec.setFormat(format);
    dec.create();
}

// Decodes the packets in order; the samples of all frames handed out.
std::vector<int16_t> decodeAll(IDecoder& dec, const std::vector<std::vector<unsigned char>>& packets) {
    std::vector<int16_t> samples;
    for (const auto& p : packets) {
        AudioFramePtr out;
        dec.decode(p.data(), static_cast<int32_t>(p.size()), out);
        samples.insert(samples.end(), out->samples(), out->samples() + out->sampleCount());
    }
    return samples;
}

// Sum of squares, not a mean, so thresholds have to scale with the count: 960.0 * 100 * 100 stands
// for 960 samples at an effective level of 100. Summing in double avoids the overflow that a few
// loud samples would cause in 32 bits.
double energy(const int16_t* s, size_t n) {
    double e = 0;
    for (size_t i = 0; i < n; ++i) e += double(s[i]) * s[i];
    return e;
}

// An empty frame also counts as all zero, so callers check the size separately.
bool allZero(const AudioFrame& f) {
    for (char c : f.data)
        if (c != 0) return false;
    return true;
}

// Best signal-to-error ratio in dB of `decoded` against `reference` delayed by
// 0..maxLag samples (the codec's look-ahead), over the samples given.
double bestSnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded, size_t from,
                 size_t count, int maxLag) {
    // The range must start at or after maxLag, since i - lag would otherwise wrap below zero and
    // read outside the vector, and it must end within both signals. Lags count array elements, so
    // callers with interleaved stereo scale maxLag by the channels.
    double best = -100.0;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double sig = 0, err = 0;
        for (size_t i = from; i < from + count; ++i) {
            const double r = reference[i - lag];
            const double d = decoded[i];
            sig += r * r;
            err += (r - d) * (r - d);
        }
        // The floor of 1.0 keeps an exact match from dividing by zero. 10 dB means that the error
        // holds a tenth of the signal's energy.
        best = std::max(best, 10.0 * std::log10(sig / std::max(err, 1.0)));
    }
    return best;
}

// The capture side's Opus set-up, optionally with in-band FEC for voice.
class OpusTestEncoder {
public:
    // One frame is 40 ms, a 25th of a second: 960 samples per channel at 24000 Hz.
    OpusTestEncoder(int rate, int channels, bool fec) : channels_(channels), frame_(rate / 25) {
        int err = 0;
        enc_ = opus_encoder_create(rate, channels, fec ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &err);
        if (fec) {
            opus_encoder_ctl(enc_, OPUS_SET_INBAND_FEC(1));
            // The encoder adds redundancy only when it expects loss; with the loss at 0 the FEC
            // switch alone would have no effect. In-band FEC also belongs to the SILK part of
            // Opus, hence the voice settings and the limited bandwidth.
            opus_encoder_ctl(enc_, OPUS_SET_PACKET_LOSS_PERC(30));
            opus_encoder_ctl(enc_, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
            opus_encoder_ctl(enc_, OPUS_SET_BITRATE(24000));
            opus_encoder_ctl(enc_, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));  // stays in SILK
        } else {
            opus_encoder_ctl(enc_, OPUS_SET_VBR(1));
            opus_encoder_ctl(enc_, OPUS_SET_INBAND_FEC(0));
            opus_encoder_ctl(enc_, OPUS_SET_COMPLEXITY(10));
            opus_encoder_ctl(enc_, OPUS_SET_BITRATE(48000));
        }
    }
    // The object owns the encoder state, so a copy would free it twice; the tests keep each
    // encoder as a single local.
    ~OpusTestEncoder() { opus_encoder_destroy(enc_); }
    std::vector<unsigned char> encode(const int16_t* pcm, int samplesPerChannel) {
        std::vector<unsigned char> out(4000);
        // Opus counts samples per channel, so a stereo buffer holds twice that number. A negative
        // result is an error and becomes an empty packet.
        const int n = opus_encode(enc_, pcm, samplesPerChannel, out.data(), static_cast<int>(out.size()));
        out.resize(n > 0 ? n : 0);
        return out;
    }
    // One packet per 40 ms frame of `pcm`.
    std::vector<std::vector<unsigned char>> encodeAll(const std::vector<int16_t>& pcm) {
        std::vector<std::vector<unsigned char>> packets;
        const size_t step = static_cast<size_t>(frame_) * channels_;
        // Samples at the end that do not fill a whole frame are left out. The encoder keeps state
        // between calls, so the packets belong together in this order.
        for (size_t at = 0; at + step <= pcm.size(); at += step) packets.push_back(encode(&pcm[at], frame_));
        return packets;
    }

private:
    OpusEncoder* enc_ = nullptr;
    int channels_;
    int frame_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Opus

struct OpusFormatCase {
    int rate;
    int channels;
    // Samples per channel in 40 ms, the value setFormat returns. It does not grow with the
    // channels: 24000 Hz gives 960 for mono and stereo alike.
    int frameSamples;
};

class OpusRoundTrip : public ::testing::TestWithParam<OpusFormatCase> {};

// Encodes a test signal, decodes it packet by packet and compares the waveforms. The decoder must
// hand out 40 ms frames whose size follows from the format: 1920 bytes for 24000 Hz mono, 3840 for
// stereo.
TEST_P(OpusRoundTrip, FortyMillisecondPacketsDecodeToTheSignal) {
    const OpusFormatCase c = GetParam();
    KOpusDecoder dec;
    EXPECT_EQ(dec.setFormat(makeFormat(c.rate, c.channels, 1)), c.frameSamples);
    dec.create();
    ASSERT_TRUE(dec.hasState());

    const int frames = 12;
    const std::vector<int16_t> input = speechLike(c.rate, c.channels, frames * c.frameSamples);
    OpusTestEncoder enc(c.rate, c.channels, false);
    const auto packets = enc.encodeAll(input);
    ASSERT_EQ(packets.size(), size_t(frames));

    std::vector<int16_t> output;
    for (const auto& p : packets) {
        AudioFramePtr out;
        dec.decode(p.data(), static_cast<int32_t>(p.size()), out);
        ASSERT_TRUE(out);
        // decode leaves the timestamp at 0.
        EXPECT_EQ(out->timestamp, 0);
        ASSERT_EQ(out->bytes(), size_t(c.channels * c.frameSamples * 2));
        output.insert(output.end(), out->samples(), out->samples() + out->sampleCount());
    }
    // Skip the first frames (codec warm-up); allow up to 10 ms of codec delay.
    const size_t from = static_cast<size_t>(3 * c.frameSamples) * c.channels;
    // 10 ms at 24000 Hz are 240 samples. The comparison starts at sample 2880, so looking back by
    // the lag stays inside the input.
    const int maxLag = c.rate / 100 * c.channels;
    EXPECT_GT(bestSnrDb(input, output, from, output.size() - from, maxLag), 10.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, OpusRoundTrip,
                         ::testing::Values(OpusFormatCase{24000, 1, 960}, OpusFormatCase{48000, 1, 1920},
                                           OpusFormatCase{16000, 1, 640}, OpusFormatCase{24000, 2, 960}));

// A packet of another length than 40 ms is treated like a broken one: the caller gets a full
// silent frame of 1920 bytes, not a shorter or longer one. This keeps the output at a steady frame
// size.
TEST(OpusDecoder, EveryMalformedPacketGivesOneFrameOfSilence) {
    KOpusDecoder dec;
    prepare(dec, makeFormat(24000, 1, 1));

    const std::vector<int16_t> pcm = speechLike(24000, 1, 2880);
    OpusTestEncoder enc(24000, 1, false);
    const std::vector<unsigned char> p20 = enc.encode(pcm.data(), 480);     // 20 ms
    const std::vector<unsigned char> p60 = enc.encode(pcm.data(), 1440);    // 60 ms
    std::vector<unsigned char> badToc(40, 0xAB);
    badToc[0] = 0x03;  // code 3 with a frame count byte of 0: invalid
    badToc[1] = 0x00;

    struct Case {
        const char* name;
        const unsigned char* data;
        int32_t length;
        // True where the arguments themselves are unusable. Packets rejected for their content
        // give silence without this log line.
        bool logged;
    } cases[] = {
        {"20 ms packet", p20.data(), int32_t(p20.size()), false},
        {"60 ms packet", p60.data(), int32_t(p60.size()), false},
        {"invalid frame count", badToc.data(), int32_t(badToc.size()), false},
        {"null data", nullptr, 10, true},
        {"zero length", p20.data(), 0, true},
        {"negative length", p20.data(), -5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture per case keeps a line logged for one packet from satisfying the check of the
        // next. The decoder is shared by all the cases.
        Logger::Capture log;
        AudioFramePtr out;
        dec.decode(c.data, c.length, out);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->bytes(), 1920u);
        EXPECT_TRUE(allZero(*out));
        EXPECT_EQ(log.contains("opus_decode|bad packet"), c.logged);
    }
}

// Random bytes can happen to form a valid 40 ms packet and decode to noise, so only the frame size
// is checked here, not silence. The fixed seed repeats the same packets in every run.
TEST(OpusDecoder, RandomBytesNeverChangeTheFrameSizeAndDecodingRecovers) {
    KOpusDecoder dec;
    prepare(dec, makeFormat(24000, 1, 1));
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        std::vector<unsigned char> junk(1 + rng() % 1500);
        for (auto& b : junk) b = static_cast<unsigned char>(rng());
        AudioFramePtr out;
        dec.decode(junk.data(), static_cast<int32_t>(junk.size()), out);
        ASSERT_EQ(out->bytes(), 1920u);
    }
    // A real stream after the garbage decodes again.
    const std::vector<int16_t> input = speechLike(24000, 1, 960 * 8);
    OpusTestEncoder enc(24000, 1, false);
    const std::vector<int16_t> output = decodeAll(dec, enc.encodeAll(input));
    // The first four frames are skipped, as the state left by the garbage may still colour them;
    // the last four have to match.
    EXPECT_GT(bestSnrDb(input, output, 960 * 4, 960 * 4, 240), 10.0);
}

TEST(OpusDecoder, EachCallHandsOutANewFrame) {
    KOpusDecoder dec;
    prepare(dec, makeFormat(24000, 1, 1));
    const std::vector<int16_t> pcm = speechLike(24000, 1, 960);
    OpusTestEncoder enc(24000, 1, false);
    const auto p = enc.encode(pcm.data(), 960);
    AudioFramePtr first;
    dec.decode(p.data(), int32_t(p.size()), first);
    // Holding the first frame keeps its memory in use. Were it released, the allocator could
    // return the same address for the second frame and the comparison would prove nothing.
    AudioFramePtr held = first;
    dec.decode(p.data(), int32_t(p.size()), first);
    EXPECT_NE(first.get(), held.get());
    AudioFramePtr concealed = first;
    // The pointer comes in non-null and must be replaced, not written through, because the caller
    // may still be using the frame it got before.
    ASSERT_EQ(dec.concealLoss(concealed), 1);
    EXPECT_NE(concealed.get(), first.get());
}

// Concealment extends what was decoded last, so five frames are decoded first to give it a signal
// to continue. The threshold asks for an effective level above 100, well away from silence.
TEST(OpusDecoder, ConcealmentContinuesTheSignalInOneFullFrame) {
    KOpusDecoder dec;
    prepare(dec, makeFormat(24000, 1, 1));
    OpusTestEncoder enc(24000, 1, false);
    decodeAll(dec, enc.encodeAll(speechLike(24000, 1, 960 * 5)));
    AudioFramePtr out;
    ASSERT_EQ(dec.concealLoss(out), 1);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->bytes(), 1920u);
    EXPECT_EQ(out->timestamp, 0);
    EXPECT_GT(energy(out->samples(), 960), 960.0 * 100 * 100);  // not silence
}

TEST(OpusDecoder, ForwardErrorCorrectionRebuildsTheLostFrame) {
    const int frameSamples = 960;
    const int frames = 16;
    const std::vector<int16_t> input = speechLike(24000, 1, frames * frameSamples, 3);
    OpusTestEncoder enc(24000, 1, true);
    const auto packets = enc.encodeAll(input);

    // Reference: every packet decoded.
    KOpusDecoder full;
    // The rebuilt frame is measured against what a receiver without loss would hear, not against
    // the input. Otherwise the ordinary coding error would count as an error of the rebuild.
    prepare(full, makeFormat(24000, 1, 1));
    std::vector<AudioFramePtr> reference;
    for (const auto& p : packets) {
        AudioFramePtr out;
        full.decode(p.data(), int32_t(p.size()), out);
        reference.push_back(out);
    }

    // Two receivers lose packet `lost`: one rebuilds it from the next packet,
    // the other conceals it. The encoder decides per packet whether it carries
    // redundancy, so several positions are tried.
    auto receiver = [&](int lost, bool useFec) {
        KOpusDecoder dec;
        prepare(dec, makeFormat(24000, 1, 1));
        // Each receiver starts fresh and stops just before the gap, so its state is that of a
        // stream in which packet `lost` did not arrive.
        for (int i = 0; i < lost; ++i) {
            AudioFramePtr out;
            dec.decode(packets[i].data(), int32_t(packets[i].size()), out);
        }
        AudioFramePtr gap;
        // The redundant copy of a frame travels in the packet after it, so packet lost + 1 is
        // passed in. The highest position tried is 12 of 16 packets, which leaves that next packet
        // within the list.
        const int32_t r = useFec ? dec.decodeFec(gap, packets[lost + 1].data(), int32_t(packets[lost + 1].size()))
                                 : dec.concealLoss(gap);
        EXPECT_EQ(r, 1);
        return gap;
    };
    int rebuiltCount = 0;
    for (int lost = 7; lost <= 12; ++lost) {
        const AudioFramePtr rebuilt = receiver(lost, true);
        const AudioFramePtr concealed = receiver(lost, false);
        ASSERT_TRUE(rebuilt && concealed);
        ASSERT_EQ(rebuilt->bytes(), 1920u);
        ASSERT_EQ(rebuilt->timestamp, 0);
        auto errorTo = [&](const AudioFramePtr& f) {
            double e = 0;
            for (int i = 0; i < frameSamples; ++i) {
                const double d = double(f->samples()[i]) - reference[lost]->samples()[i];
                e += d * d;
            }
            return e;
        };
        const double sig = energy(reference[lost]->samples(), frameSamples);
        // Both limits have to hold. With a signal energy of 100, a rebuild error of 20 passes the
        // first, and counts only if the concealed frame's error is above 80.
        const double fecErr = errorTo(rebuilt), plcErr = errorTo(concealed);
        // Rebuilt: close to the real frame, far closer than a guess.
        if (fecErr < sig * 0.25 && fecErr * 4 < plcErr) ++rebuiltCount;
    }
    // Four of the six positions are enough, since a packet without redundancy cannot rebuild its
    // predecessor.
    EXPECT_GE(rebuiltCount, 4);
}

// A refusal returns 0 and leaves the caller's frame pointer as it was, so the caller can go on to
// concealment. Null data with a positive length and a valid pointer with length 0 or -1 are tried
// apart, as each needs its own check.
TEST(OpusDecoder, ForwardErrorCorrectionRefusesEmptyNextPackets) {
    KOpusDecoder dec;
    prepare(dec, makeFormat(24000, 1, 1));
    const unsigned char byte = 0;
    AudioFramePtr keep = boost::make_shared<AudioFrame>();
    AudioFrame* before = keep.get();
    EXPECT_EQ(dec.decodeFec(keep, nullptr, 20), 0);
    EXPECT_EQ(dec.decodeFec(keep, &byte, 0), 0);
    EXPECT_EQ(dec.decodeFec(keep, &byte, -1), 0);
    EXPECT_EQ(keep.get(), before);
}

// The decoder has a supported format and the packet is a proper one, so the refusal comes from the
// two channels alone. The caller's frame must stay in place here too.
TEST(OpusDecoder, StereoOffersNoGapOperations) {
    KOpusDecoder dec;
    prepare(dec, makeFormat(24000, 2, 1));
    const std::vector<int16_t> pcm = speechLike(24000, 2, 960);
    OpusTestEncoder enc(24000, 2, false);
    const auto p = enc.encode(pcm.data(), 960);
    AudioFramePtr keep = boost::make_shared<AudioFrame>();
    AudioFrame* before = keep.get();
    EXPECT_EQ(dec.concealLoss(keep), 0);
    EXPECT_EQ(dec.decodeFec(keep, p.data(), int32_t(p.size())), 0);
    EXPECT_EQ(keep.get(), before);
}

// libopus takes only certain sample rates and one or two channels, so create fails for these
// formats. Decoding must still hand out a frame, while both gap operations return 0 and leave the
// pointer null.
TEST(OpusDecoder, WithoutCodecStateDecodingIsSilenceAndGapsAreRefused) {
    struct Case {
        int rate, channels;
    } cases[] = {{44100, 1}, {24000, 3}, {0, 1}, {-8000, 1}, {24000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch");
        // The failure is logged during prepare, so the capture has to be open before it.
        Logger::Capture log;
        KOpusDecoder dec;
        prepare(dec, makeFormat(c.rate, c.channels, 1));
        EXPECT_FALSE(dec.hasState());
        EXPECT_TRUE(log.contains("opus_decoder_create"));
        const unsigned char packet[3] = {0x08, 0x01, 0x02};
        AudioFramePtr out;
        dec.decode(packet, 3, out);
        ASSERT_TRUE(out);
        // The size still follows the format where that makes sense: 44100 Hz mono gives 1764
        // samples or 3528 bytes, three channels at 24000 Hz give 5760 bytes. A zero or negative
        // value gives an empty frame.
        const int expected = c.rate > 0 && c.channels > 0 ? c.channels * (c.rate / 25) * 2 : 0;
        EXPECT_EQ(out->bytes(), size_t(expected));
        EXPECT_TRUE(allZero(*out));
        AudioFramePtr keep;
        EXPECT_EQ(dec.concealLoss(keep), 0);
        EXPECT_EQ(dec.decodeFec(keep, packet, 3), 0);
        EXPECT_FALSE(keep);
    }
}

// The four frames decoded first would make concealment audible if any state survived. After the
// second create the energy must stay below 960, an effective level under 1.
TEST(OpusDecoder, CreateAgainGivesFreshState) {
    KOpusDecoder dec;
    prepare(dec, makeFormat(24000, 1, 1));
    OpusTestEncoder enc(24000, 1, false);
    decodeAll(dec, enc.encodeAll(speechLike(24000, 1, 960 * 4)));
    dec.create();
    // A fresh decoder has nothing to conceal from: its concealment is silent.
    AudioFramePtr out;
    ASSERT_EQ(dec.concealLoss(out), 1);
    EXPECT_EQ(out->bytes(), 1920u);
    EXPECT_LT(energy(out->samples(), 960), 960.0);
}

// ---------------------------------------------------------------------------
// Speex

namespace {

// Encodes `framesPerPacket` codec frames of `pcm` into each packet, the way
// the capture side does (terminator after the last frame).
std::vector<std::vector<unsigned char>> speexPackets(int modeId, const std::vector<int16_t>& pcm, int framesPerPacket,
                                                      bool stereo = false) {
    void* enc = speex_encoder_init(speex_lib_get_mode(modeId));
    int quality = 8;
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &quality);
    int frameSize = 0;
    // The mode decides the frame size, 320 samples for wideband. One unit is such a frame with its
    // channels interleaved.
    speex_encoder_ctl(enc, SPEEX_GET_FRAME_SIZE, &frameSize);
    SpeexBits bits;
    speex_bits_init(&bits);
    const int ch = stereo ? 2 : 1;
    std::vector<std::vector<unsigned char>> packets;
    const size_t unit = static_cast<size_t>(frameSize) * ch;
    size_t at = 0;
    // Only full packets are made; samples left at the end are dropped. The position moves on in
    // the inner loop, once per codec frame.
    while (at + unit * framesPerPacket <= pcm.size()) {
        // The bit buffer keeps growing until it is reset, so without this a packet would also
        // contain the frames of the ones before.
        speex_bits_reset(&bits);
        for (int f = 0; f < framesPerPacket; ++f, at += unit) {
            // speex_encode_stereo_int mixes the frame down to mono in place, so it works on a copy
            // and not on the const input. The encoder then reads the mono samples from the front
            // of the same buffer.
            std::vector<int16_t> frame(pcm.begin() + at, pcm.begin() + at + unit);
            // The stereo balance goes into the bits before the frame it belongs to, so these two
            // calls must keep their order.
            if (stereo) speex_encode_stereo_int(frame.data(), frameSize, &bits);
            speex_encode_int(enc, frame.data(), &bits);
        }
        // Tells the decoder that no further frame follows, so the padding bits of the last byte
        // are not taken for one.
        speex_bits_insert_terminator(&bits);
        std::vector<unsigned char> p(2000);
        const int n = speex_bits_write(&bits, reinterpret_cast<char*>(p.data()), int(p.size()));
        p.resize(n);
        packets.push_back(p);
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
    return packets;
}

}  // namespace

// Speex has three modes, with 20 ms frames of 160, 320 and 640 samples. Other rates fall back to
// one of them, 24000 Hz to the 8000 Hz mode and 48000 Hz to the 32000 Hz mode, and the log line
// names the rate of the chosen mode, not that of the stream.
TEST(SpeexDecoder, ModeAndFrameSizeFollowTheSampleRate) {
    struct Case {
        int rate;
        int frameSamples;
        int decoderRate;
        const char* unsupported;  // the log line, or null
    } cases[] = {
        {8000, 160, 8000, nullptr},
        {16000, 320, 16000, nullptr},
        {32000, 640, 32000, nullptr},
        {24000, 160, 8000, "unsupported_speex_encoder|rate=8000"},
        {11025, 160, 8000, "unsupported_speex_encoder|rate=8000"},
        {48000, 640, 32000, "unsupported_speex_encoder|rate=32000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        Logger::Capture log;
        SpeexDecoder dec;
        // setFormat reports 40 ms at the stream's rate, 960 samples for 24000 Hz, even where the
        // codec frame found by create is only 160.
        EXPECT_EQ(dec.setFormat(makeFormat(c.rate, 1, 2)), c.rate / 25);
        dec.create();
        EXPECT_EQ(dec.frameSamples(), c.frameSamples);
        EXPECT_TRUE(log.contains("speex_decode|frsz=" + std::to_string(c.frameSamples)));
        EXPECT_TRUE(log.contains("speex_decode|rate=" + std::to_string(c.decoderRate)));
        if (c.unsupported) {
            EXPECT_TRUE(log.contains("KivVoice", c.unsupported));
        } else {
            EXPECT_FALSE(log.contains("unsupported_speex_encoder"));
        }
        AudioFramePtr keep;
        // Speex offers neither gap operation: both return 0 and the frame pointer stays null.
        EXPECT_EQ(dec.concealLoss(keep), 0);
        EXPECT_EQ(dec.decodeFec(keep, nullptr, 0), 0);
        EXPECT_FALSE(keep);
    }
}

// The packet decides how many codec frames are decoded; the 40 ms of the format are only the least
// that is handed out. One wideband frame gives 640 bytes of audio and 640 of silence, two fill the
// 1280 exactly, and three enlarge the frame to 1920.
TEST(SpeexDecoder, OneTwoOrThreeCodecFramesPerPacket) {
    const int rate = 16000, frameSamples = 320;
    // 36 codec frames divide evenly into packets of one, two or three, so no case loses samples at
    // the end.
    const std::vector<int16_t> input = speechLike(rate, 1, frameSamples * 36);
    struct Case {
        int framesPerPacket;
        size_t bytes;       // frame size handed out
        size_t pcmBytes;    // of which decoded audio, the rest silence
    } cases[] = {{1, 1280, 640}, {2, 1280, 1280}, {3, 1920, 1920}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.framesPerPacket);
        SpeexDecoder dec;
        prepare(dec, makeFormat(rate, 1, 2, 40));
        std::vector<int16_t> decoded;  // the decoded audio only, in stream order
        for (const auto& p : speexPackets(SPEEX_MODEID_WB, input, c.framesPerPacket)) {
            AudioFramePtr out;
            dec.decode(p.data(), int32_t(p.size()), out);
            ASSERT_EQ(out->bytes(), c.bytes);
            const int16_t* s = out->samples();
            for (size_t i = c.pcmBytes / 2; i < c.bytes / 2; ++i) ASSERT_EQ(s[i], 0) << i;
            // The silent padding is left out, so that the decoded samples line up with the input
            // again.
            decoded.insert(decoded.end(), s, s + c.pcmBytes / 2);
        }
        // The decoded audio is the signal (Speex wideband delays it a little).
        const size_t from = frameSamples * 6;
        // The comparison starts at sample 1920, beyond the largest lag of 400. 3 dB, an error of
        // half the signal's energy, is a low bar suited to a speech codec that does not aim to
        // keep the waveform.
        EXPECT_GT(bestSnrDb(input, decoded, from, decoded.size() - from, 400), 3.0);
        EXPECT_GT(energy(decoded.data() + from, decoded.size() - from),
                  0.3 * energy(input.data() + from, decoded.size() - from));
    }
}

// Two codec frames of 320 samples, 2 channels and 2 bytes a sample make the 2560 bytes per packet.
TEST(SpeexDecoder, StereoStreamsDecodeToInterleavedFrames) {
    const int rate = 16000, frameSamples = 320;
    const std::vector<int16_t> input = speechLike(rate, 2, frameSamples * 20);
    SpeexDecoder dec;
    dec.setFormat(makeFormat(rate, 2, 2, 40));
    // Opened after setFormat, so the stereo line has to come from create.
    Logger::Capture log;
    dec.create();
    EXPECT_TRUE(log.contains("speex_decode_stereo_enabled"));
    double left = 0, right = 0;
    int n = 0;
    for (const auto& p : speexPackets(SPEEX_MODEID_WB, input, 2, true)) {
        AudioFramePtr out;
        dec.decode(p.data(), int32_t(p.size()), out);
        ASSERT_EQ(out->bytes(), 2560u);
        // The first three of the ten packets are left out while the decoder and its stereo balance
        // settle.
        if (++n > 3) {
            for (size_t i = 0; i < out->sampleCount(); i += 2) {
                left += std::fabs(out->samples()[i]);
                right += std::fabs(out->samples()[i + 1]);
            }
        }
    }
    // The right channel was sent at 0.7 of the left; the balance is applied.
    ASSERT_GT(left, 0);
    // Speex sends one mono signal and a coarse balance, so the two channels cannot be compared
    // with the input sample by sample. The ratio of their levels is what survives, within a
    // tolerance.
    EXPECT_NEAR(right / left, 0.7, 0.15);
}

// A packet's length must not decide how much memory a frame takes: the number of codec frames is
// capped at maxFramesPerPacket, 640 bytes each here. The lower bound of 1280 is the 40 ms frame,
// handed out even when nothing can be decoded.
TEST(SpeexDecoder, MalformedPacketsAreBoundedAndLogged) {
    const std::vector<unsigned char> zeros(1 << 20, 0);
    std::vector<unsigned char> junk(300);
    std::mt19937 rng(11);
    for (auto& b : junk) b = static_cast<unsigned char>(rng());
    struct Case {
        const char* name;
        const unsigned char* data;
        int32_t length;
        const char* logLine;
    } cases[] = {
        {"1 MB of zeros", zeros.data(), int32_t(zeros.size()), "speex_decode|frames capped="},
        {"null data", nullptr, 100, "speex_decode|bad packet"},
        {"zero length", junk.data(), 0, "speex_decode|bad packet"},
        {"negative length", junk.data(), -1, "speex_decode|bad packet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeexDecoder dec;
        prepare(dec, makeFormat(16000, 1, 2, 40));
        // Opened after prepare, so the expected line has to come from decode.
        Logger::Capture log;
        AudioFramePtr out;
        dec.decode(c.data, c.length, out);
        ASSERT_TRUE(out);
        EXPECT_GE(out->bytes(), 1280u);
        EXPECT_LE(out->bytes(), size_t(dec.maxFramesPerPacket()) * 640);
        EXPECT_TRUE(log.contains("KivVoice", c.logLine));
    }
    // Random bytes: no crash, bounded frame, the decoder keeps working.
    SpeexDecoder dec;
    prepare(dec, makeFormat(16000, 1, 2, 40));
    // One decoder takes all 300 packets, so whatever state a bad packet leaves is carried into the
    // next. The size bounds have to hold after each.
    for (int i = 0; i < 300; ++i) {
        std::vector<unsigned char> p(1 + rng() % 2500);
        for (auto& b : p) b = static_cast<unsigned char>(rng());
        AudioFramePtr out;
        dec.decode(p.data(), int32_t(p.size()), out);
        ASSERT_GE(out->bytes(), 1280u);
        ASSERT_LE(out->bytes(), size_t(dec.maxFramesPerPacket()) * 640);
    }
}

// A codec frame lasts 20 ms, so these packet times would round down to no frame at all, or to a
// negative count. The least handed out is one codec frame, 320 samples or 640 bytes.
TEST(SpeexDecoder, PacketTimesBelowOneCodecFrameStillDecodeAFrame) {
    const std::vector<int16_t> input = speechLike(16000, 1, 320 * 4);
    const auto packets = speexPackets(SPEEX_MODEID_WB, input, 1);
    for (int packetTime : {0, 10, 19, -40}) {
        SCOPED_TRACE(packetTime);
        SpeexDecoder dec;
        prepare(dec, makeFormat(16000, 1, 2, packetTime));
        AudioFramePtr out;
        dec.decode(packets[2].data(), int32_t(packets[2].size()), out);
        EXPECT_EQ(out->bytes(), 640u);
    }
}

// Without codec state the packet is not decoded, yet the caller still gets a frame. Its size rests
// on the 640 samples that setFormat works out, counted twice at 2 bytes a sample, which makes
// 2560; once create has set the codec frame to 320 samples, the same format gives 1280.
TEST(SpeexDecoder, WithoutCreateDecodingIsSilence) {
    SpeexDecoder dec;
    dec.setFormat(makeFormat(16000, 1, 2, 40));
    const unsigned char packet[4] = {1, 2, 3, 4};
    AudioFramePtr out;
    dec.decode(packet, 4, out);
    ASSERT_TRUE(out);
    // Before create the frame size is still the 40 ms one of the format.
    EXPECT_EQ(out->bytes(), 640u * 2 * 2);
    EXPECT_TRUE(allZero(*out));
}
