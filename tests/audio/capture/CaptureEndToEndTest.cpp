// The sending half of a call, end to end in simulated time: the host obtains
// the capture object from the broker by name, the virtual microphone plays a
// speech recording, and 30 s of capture must give exactly 750 packets with
// timestamps counting in 40 ms steps, audio that decodes back to the
// recording, and levels that describe the frames that were encoded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <opus/opus.h>
#include <sndfile.h>

#include "audio/capture/CaptureTestSupport.h"
#include "kivsim/clock.h"
#include "kivsim/devices.h"
#include "kivvoice/BrokerNames.h"
#include "kivvoice/IKivAudioCapture.h"
#include "kivvoice/KivVoiceCaptureFilterBase.h"

using namespace KivVoice;

namespace {

const char* kSpeech = KIV_TEST_DATA_DIR "/speech_24k_mono.wav";

struct Packet {
    int timestamp;
    std::vector<char> bytes;
    captureDataInfo_t levels;
};

class Collector : public IVoicePacketHandler {
public:
    void onVoicePacket(int timestampMs, boost::shared_ptr<std::vector<char>> packet, captureDataInfo_t* levels) override {
        std::lock_guard<std::mutex> lock(m);
        packets.push_back(Packet{timestampMs, *packet, *levels});
    }
    std::mutex m;
    std::vector<Packet> packets;
};

// Keeps every frame as it goes to the encoder (it runs after every built-in filter).
class EncoderInput : public KivVoiceCaptureFilterBase {
public:
    EncoderInput() { setPriority(1000); }
    bool onProcess(const char* pcm, int bytes, captureDataInfo_t*) override {
        frames.emplace_back(reinterpret_cast<const int16_t*>(pcm), reinterpret_cast<const int16_t*>(pcm) + bytes / 2);
        return true;
    }
    void onSettingChanged() override {}
    std::vector<std::vector<int16_t>> frames;
};

std::vector<int16_t> readSpeech() {
    SF_INFO info = {};
    SNDFILE* f = sf_open(kSpeech, SFM_READ, &info);
    if (!f) return {};
    std::vector<int16_t> pcm(static_cast<size_t>(info.frames));
    sf_read_short(f, pcm.data(), sf_count_t(pcm.size()));
    sf_close(f);
    return pcm;
}

double correlation(const std::vector<int16_t>& a, size_t aFrom, const std::vector<int16_t>& b, size_t bFrom,
                   size_t n) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = a[aFrom + i], y = b[bFrom + i];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

}  // namespace

TEST(CaptureEndToEnd, ThirtySecondsOfSpeech) {
    CaptureTest::installConfig();
    const std::vector<int16_t> speech = readSpeech();
    ASSERT_GT(speech.size(), 24000u * 5);

    kivsim::Clock::useSimulated();
    kivsim::Devices::reset();
    const GUID mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
    auto source = kivsim::makeWavFileSource(kSpeech, true);
    ASSERT_TRUE(source);
    kivsim::Devices::setSource(mic, source);

    std::shared_ptr<IKivAudioCapture> capture =
        Framework::GetObjBase()->getObject<IKivAudioCapture>(BrokerName::KivAudioCapture);
    ASSERT_TRUE(capture);
    auto input = std::make_shared<EncoderInput>();
    capture->addFilter(input);
    Collector collector;
    capture->setDataHandler(&collector);
    const int start = 123456;
    ASSERT_TRUE(capture->start(start));
    ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
    ASSERT_TRUE(kivsim::Clock::advance(30000));
    capture->stop();
    capture->removeFilter(input);
    capture.reset();
    kivsim::Clock::useRealTime();

    // Exactly one packet per 40 ms, numbered from the start value.
    ASSERT_EQ(collector.packets.size(), 750u);
    ASSERT_EQ(input->frames.size(), 750u);
    for (size_t k = 0; k < 750; ++k) ASSERT_EQ(collector.packets[k].timestamp, start + 40 * int(k + 1)) << k;

    // Levels are those of the frames that went to the encoder.
    int voiceFrames = 0, quietFrames = 0;
    for (size_t k = 0; k < 750; ++k) {
        const std::vector<int16_t>& frame = input->frames[k];
        ASSERT_EQ(frame.size(), 960u);
        int32_t peak = 0;
        double sum = 0;
        for (int16_t s : frame) {
            peak = std::max(peak, std::abs(int32_t(s)));
            sum += std::abs(int32_t(s));
        }
        const captureDataInfo_t& levels = collector.packets[k].levels;
        EXPECT_EQ(levels.amplitude, peak) << k;
        EXPECT_DOUBLE_EQ(levels.energy, sum * double(1.0f / 24000.0f)) << k;
        EXPECT_GE(levels.voiceLevel, 0.05f - 1e-6f);
        EXPECT_LE(levels.voiceLevel, 1.0f);
        if (levels.voiceLevel == 1.0f) ++voiceFrames;
        if (levels.voiceLevel < 0.5f) ++quietFrames;
    }
    EXPECT_GT(voiceFrames, 100);  // speech is found as voice
    EXPECT_GT(quietFrames, 10);   // and the pauses between sentences are not

    // The packets decode back to the recording.
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(24000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<int16_t> decoded;
    for (const Packet& p : collector.packets) {
        int16_t pcm[960];
        ASSERT_EQ(opus_decode(dec, reinterpret_cast<const unsigned char*>(p.bytes.data()), opus_int32(p.bytes.size()),
                              pcm, 960, 0),
                  960);
        decoded.insert(decoded.end(), pcm, pcm + 960);
    }
    opus_decoder_destroy(dec);
    std::vector<int16_t> looped(decoded.size() + 4000);
    for (size_t i = 0; i < looped.size(); ++i) looped[i] = speech[i % speech.size()];

    // Align by cross-correlation over the first five seconds, then compare all 30 s.
    int bestLag = 0;
    double best = -1;
    for (int lag = 0; lag < 2000; ++lag) {
        const double c = correlation(looped, 0, decoded, size_t(lag), 24000 * 5);
        if (c > best) {
            best = c;
            bestLag = lag;
        }
    }
    const size_t n = decoded.size() - size_t(bestLag);
    const double whole = correlation(looped, 0, decoded, size_t(bestLag), n);
    ::testing::Test::RecordProperty("correlation", std::to_string(whole));
    std::printf("decoded speech: correlation %.4f at a lag of %d samples\n", whole, bestLag);
    EXPECT_GE(whole, 0.9) << "lag " << bestLag;
}
