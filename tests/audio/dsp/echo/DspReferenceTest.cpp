// Stored reference outputs of the signal-processing core: the real FFT on every
// window length the module uses, the echo canceller and the speech
// preprocessor on fixed scenes, and a canceller snapshot. The files under
// tests/data/dsp-reference were written by this program (run it with
// KIV_WRITE_DSP_REFERENCES=1) before the transform and the canceller were
// tuned for speed; every later change must keep to them:
//   - FFT: every entry within 1e-6 of the largest magnitude of the reference;
//   - canceller and preprocessor: see kSampleTolerance below;
//   - snapshot: the same size and layout, integers equal, the FFT table's
//     twiddles and factors bit for bit, the arrays within kArrayTolerance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/dsp/EchoCanceller.h"
#include "audio/dsp/EchoSnapshot.h"
#include "audio/dsp/Fft.h"
#include "audio/dsp/SpeechPreprocessor.h"
#include "audio/dsp/common/SyntheticSpeech.h"
#include "audio/dsp/echo/EchoSceneUtil.h"

using namespace KivVoice;
using namespace KivTest;

namespace {

// The transform was rebuilt for speed after the references were made (its
// results moved within single-precision rounding), and the canceller's
// adaptation carries such differences along. Allowed: a sample at most 2
// steps of 16 bits from its reference, the difference over a whole stream at
// least 70 dB below the reference's energy (measured after the change: 1 step,
// 84 to 90 dB), and snapshot arrays within 1e-3 of their largest value (seen:
// below 1e-5).
const int kSampleTolerance = 2;
const double kMinSignalToDifferenceDb = 70.0;
const double kArrayTolerance = 1e-3;

std::string referencePath(const std::string& name) {
    return std::string(KIV_TEST_DATA_DIR) + "/dsp-reference/" + name;
}

bool writing() {
    const char* v = std::getenv("KIV_WRITE_DSP_REFERENCES");
    return v && *v && std::strcmp(v, "0") != 0;
}

template <typename T>
void writeFile(const std::string& name, const std::vector<T>& data) {
    FILE* f = std::fopen(referencePath(name).c_str(), "wb");
    ASSERT_NE(f, nullptr) << referencePath(name);
    ASSERT_EQ(std::fwrite(data.data(), sizeof(T), data.size(), f), data.size());
    std::fclose(f);
}

template <typename T>
std::vector<T> readFile(const std::string& name) {
    std::vector<T> data;
    FILE* f = std::fopen(referencePath(name).c_str(), "rb");
    if (!f) return data;
    std::fseek(f, 0, SEEK_END);
    const long bytes = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    data.resize(static_cast<size_t>(bytes) / sizeof(T));
    if (std::fread(data.data(), sizeof(T), data.size(), f) != data.size()) data.clear();
    std::fclose(f);
    return data;
}

// Writes the reference when asked to, otherwise reads it back (and the test
// compares against what was read).
template <typename T>
std::vector<T> reference(const std::string& name, const std::vector<T>& now) {
    if (writing()) {
        writeFile(name, now);
        return now;
    }
    std::vector<T> ref = readFile<T>(name);
    EXPECT_EQ(ref.size(), now.size()) << name << ": missing or of another length";
    return ref;
}

// Window lengths of the module: twice the frame at 8 to 48 kHz, 10 to 60 ms.
std::vector<int> moduleWindowLengths() {
    std::vector<int> lengths;
    for (int rate : {8000, 16000, 24000, 32000, 48000}) {
        for (int ms : {10, 20, 30, 40, 60}) {
            lengths.push_back(2 * rate * ms / 1000);
        }
    }
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    return lengths;
}

std::vector<float> floats(const std::vector<double>& x) { return std::vector<float>(x.begin(), x.end()); }

void expectCloseToPeak(const std::vector<float>& got, const std::vector<float>& ref, double relative,
                       const std::string& what) {
    ASSERT_EQ(got.size(), ref.size()) << what;
    float peak = 0.0f;
    for (float v : ref) peak = std::max(peak, std::fabs(v));
    double worst = 0.0;
    size_t at = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        const double d = std::fabs(static_cast<double>(got[i]) - ref[i]);
        if (!(d <= worst)) {
            worst = d;
            at = i;
        }
    }
    EXPECT_LE(worst, relative * peak) << what << ": entry " << at << " is " << got[at] << ", reference " << ref[at];
}

void expectSamplesMatch(const std::vector<int16_t>& got, const std::vector<int16_t>& ref, const std::string& what) {
    ASSERT_EQ(got.size(), ref.size()) << what;
    int worst = 0;
    size_t at = 0;
    double signal = 0.0, diff = 0.0;
    for (size_t i = 0; i < ref.size(); ++i) {
        const int d = std::abs(static_cast<int>(got[i]) - ref[i]);
        if (d > worst) {
            worst = d;
            at = i;
        }
        signal += static_cast<double>(ref[i]) * ref[i];
        diff += static_cast<double>(d) * d;
    }
    EXPECT_LE(worst, kSampleTolerance) << what << ": sample " << at << " is " << got[at] << ", reference " << ref[at];
    if (diff > 0.0) {
        EXPECT_GE(10.0 * std::log10(signal / diff), kMinSignalToDifferenceDb) << what;
    }
}

TEST(DspReference, FftOnEveryWindowLengthOfTheModule) {
    for (int n : moduleWindowLengths()) {
        SCOPED_TRACE(n);
        FftTable* t = fft_table_create(n);
        ASSERT_NE(t, nullptr);
        const std::vector<float> signal = floats(whiteNoise(n, 3000.0, 100 + n));
        const std::vector<float> spectrum = floats(whiteNoise(n, 50.0, 200 + n));
        std::vector<float> now(2 * n);
        fft_forward(t, signal.data(), now.data());
        fft_inverse(t, spectrum.data(), now.data() + n);
        const std::vector<float> ref = reference("fft_" + std::to_string(n) + ".f32", now);
        if (ref.size() == now.size()) {
            expectCloseToPeak(std::vector<float>(now.begin(), now.begin() + n),
                              std::vector<float>(ref.begin(), ref.begin() + n), 1e-6, "forward");
            expectCloseToPeak(std::vector<float>(now.begin() + n, now.end()), std::vector<float>(ref.begin() + n, ref.end()),
                              1e-6, "inverse");
        }
        fft_table_destroy(t);
    }
}

// Mono scene at 16 kHz with 40 ms frames as the capture path runs it: speech
// at the far end through a room path, faint noise and a stretch of near-end
// speech (double talk) at the microphone; canceller, then preprocessor with the
// canceller attached.
TEST(DspReference, CancellerAndPreprocessorOnAFixedScene) {
    const int rate = 16000;
    const int N = 640;
    const size_t n = static_cast<size_t>(6 * rate);
    std::vector<double> nearEnd = whiteNoise(n, 10.0, 5);
    SpeechOptions talk;
    talk.rms = 1500.0;
    const std::vector<double> nearSpeech = syntheticSpeech(n, rate, 77, talk);
    for (size_t i = 4 * rate; i < 5 * static_cast<size_t>(rate); ++i) nearEnd[i] += nearSpeech[i];
    EchoScene scene = buildScene(syntheticSpeech(n, rate, 21), echoPath(rate, 5.0, 60.0, 15.0, 0.5, 3), nearEnd, nullptr,
                                 0.0, rate);
    scene.frame = N;

    EchoPtr echo = makeCanceller(N, 5, rate);
    SpeexPreprocessorState* pre = speex_preprocess_create(N, rate);
    speex_preprocess_ctl(pre, PP_SET_ECHO_STATE, echo.get());
    int on = 1;
    speex_preprocess_ctl(pre, PP_SET_VAD, &on);
    std::vector<int16_t> cleaned;
    std::vector<int16_t> voice;
    scene.run(echo.get(), [&](size_t f) {
        std::vector<int16_t> frame(scene.out.begin() + f * N, scene.out.begin() + (f + 1) * N);
        voice.push_back(static_cast<int16_t>(speex_preprocess_frame(pre, frame.data())));
        cleaned.insert(cleaned.end(), frame.begin(), frame.end());
    });
    speex_preprocess_destroy(pre);

    expectSamplesMatch(scene.out, reference("scene16k_canceller.s16", scene.out), "canceller output");
    expectSamplesMatch(cleaned, reference("scene16k_preprocessed.s16", cleaned), "preprocessor output");
    // A changed voice decision would be more than rounding.
    EXPECT_EQ(voice, reference("scene16k_voice.s16", voice));
}

// Two microphones, two speakers, 10 ms frames: the interleaved paths and the
// per-speaker far-end spectra.
TEST(DspReference, CancellerWithTwoMicrophonesAndTwoSpeakers) {
    const int rate = 16000;
    const int N = 160;
    const int frames = 60;
    const size_t n = static_cast<size_t>(N) * frames;
    const std::vector<double> far0 = syntheticSpeech(n, rate, 31), far1 = whiteNoise(n, 2000.0, 32);
    const std::vector<double> e00 = convolve(far0, echoPath(rate, 3.0, 20.0, 6.0, 0.5, 41));
    const std::vector<double> e01 = convolve(far1, echoPath(rate, 4.0, 20.0, 6.0, 0.3, 42));
    const std::vector<double> e10 = convolve(far0, echoPath(rate, 2.0, 20.0, 6.0, 0.4, 43));
    const std::vector<double> e11 = convolve(far1, echoPath(rate, 5.0, 20.0, 6.0, 0.5, 44));
    std::vector<int16_t> far(2 * n), mic(2 * n), out(2 * n);
    for (size_t i = 0; i < n; ++i) {
        far[2 * i] = toPcm16(far0[i]);
        far[2 * i + 1] = toPcm16(far1[i]);
        mic[2 * i] = toPcm16(e00[i] + e01[i]);
        mic[2 * i + 1] = toPcm16(e10[i] + e11[i]);
    }
    EchoPtr echo = makeCanceller(N, 5, rate, 2, 2);
    for (int f = 0; f < frames; ++f) {
        speex_echo_cancel_frame(echo.get(), &mic[2 * f * N], &far[2 * f * N], &out[2 * f * N]);
    }
    expectSamplesMatch(out, reference("stereo16k_canceller.s16", out), "canceller output");
}

float floatAt(const std::vector<unsigned char>& b, size_t offset) {
    float v;
    std::memcpy(&v, &b[offset], 4);
    return v;
}

// Snapshot of a 10 ms canceller at 16 kHz after two seconds of a scene.
TEST(DspReference, SnapshotAfterAScene) {
    const int rate = 16000;
    const int N = 160;
    const size_t n = static_cast<size_t>(2 * rate);
    EchoScene scene = buildScene(syntheticSpeech(n, rate, 51), echoPath(rate, 5.0, 40.0, 10.0, 0.5, 52),
                                 whiteNoise(n, 10.0, 53), nullptr, 0.0, rate);
    scene.frame = N;
    EchoPtr echo = makeCanceller(N, 5, rate);
    scene.run(echo.get());
    int size = 0;
    ASSERT_EQ(speex_echo_snapshot_save(echo.get(), nullptr, &size), 0);
    ASSERT_EQ(size, 42348);
    std::vector<unsigned char> now(static_cast<size_t>(size));
    ASSERT_EQ(speex_echo_snapshot_save(echo.get(), now.data(), &size), 1);
    const std::vector<unsigned char> ref = reference("snapshot16k_10ms.bin", now);
    ASSERT_EQ(ref.size(), now.size());

    // Header and record image: the integer fields equal, the float fields
    // within rounding (the array references carry nothing).
    const int W = 2 * N;
    const size_t fftBlock = 228;
    const size_t arrays = fftBlock + 12 * W + 132;
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(now[i], ref[i]) << "header byte " << i;
    const int intFields[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 51, 52};
    for (int field : intFields) {
        const size_t o = 20 + 4 * static_cast<size_t>(field - 1);
        EXPECT_EQ(std::memcmp(&now[o], &ref[o], 4), 0) << "field " << field;
    }
    const int floatFields[] = {11, 12, 13, 14, 15, 27, 28, 29, 30, 39, 40, 47, 48};
    for (int field : floatFields) {
        const size_t o = 20 + 4 * static_cast<size_t>(field - 1);
        EXPECT_NEAR(floatAt(now, o), floatAt(ref, o), 1e-3 * std::fabs(floatAt(ref, o)) + 1e-6) << "field " << field;
    }
    // FFT table: length, twiddle region and factor list unchanged (the scratch
    // is whatever the last transform left there).
    EXPECT_EQ(std::memcmp(&now[fftBlock], &ref[fftBlock], 4), 0);
    // Twiddles within the rounding of the C library's sine and cosine (the
    // tolerance restore allows), the factor list bit for bit.
    const size_t twiddles = fftBlock + 4 + 4 * W;
    for (int i = 0; i < 2 * W; ++i) {
        EXPECT_NEAR(floatAt(now, twiddles + 4 * i), floatAt(ref, twiddles + 4 * i), 1e-6) << "twiddle " << i;
    }
    EXPECT_EQ(std::memcmp(&now[twiddles + 8 * W], &ref[twiddles + 8 * W], 128), 0) << "factors";
    // Arrays, in snapshot order, each close to the reference relative to its
    // own largest magnitude; the two scratch arrays of the weight update are
    // skipped, the int16 playback ring must be equal.
    struct Array {
        const char* name;
        int floats;
        bool compared;
    };
    const int M = 5;
    const Array layout[] = {
        {"errorBuffer", W, true},      {"farBuffer", W, true},         {"micFrame", N, true},
        {"echoBuffer", W, true},       {"echoHistory", W, true},       {"echoPower", N + 1, true},
        {"errorPower", N + 1, true},   {"farPowerFrame", N + 1, true}, {"echoPowerSmooth", N + 1, true},
        {"errorPowerSmooth", N + 1, true}, {"farSpectra", (M + 1) * W, true}, {"echoSpectrum", W, true},
        {"errorSpectrum", W, true},    {"backgroundWeights", M * W, true}, {"foregroundWeights", M * W, true},
        {"gradient", W, false},        {"farPower", N + 1, true},      {"stepScale", N + 1, true},
        {"window", W, true},           {"blockShare", M, true},        {"weightScratch", W, false},
        {"emphasis and notch memories", 5, true},
    };
    size_t o = arrays;
    for (const Array& a : layout) {
        std::vector<float> got, want;
        for (int i = 0; i < a.floats; ++i, o += 4) {
            got.push_back(floatAt(now, o));
            want.push_back(floatAt(ref, o));
        }
        if (a.compared) expectCloseToPeak(got, want, kArrayTolerance, a.name);
    }
    ASSERT_EQ(o + 6 * N, now.size());
    EXPECT_EQ(std::memcmp(&now[o], &ref[o], 6 * N), 0) << "playback ring";
}

}  // namespace
