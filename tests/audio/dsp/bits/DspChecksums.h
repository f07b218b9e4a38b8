// Bit checksums of the signal-processing core's outputs on fixed inputs: the
// real FFT both ways over lengths of every factor pattern the canceller and
// the preprocessor meet, and the canceller alone and with the preprocessor
// attached on a speech scene at 16, 24 and 32 kHz. One line per case, "name
// checksum"; builds of the core that must give the same bits (vector or
// portable FFT, -O3 or -O2) print the same lines.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/dsp/EchoCanceller.h"
#include "audio/dsp/Fft.h"
#include "audio/dsp/SpeechPreprocessor.h"
#include "audio/dsp/echo/EchoSceneUtil.h"

namespace KivTest {

struct Checksum {
    std::string name;
    uint64_t value;
};

// FNV-1a over the bytes.
inline uint64_t fnv1a(const void* data, size_t bytes, uint64_t h = 1469598103934665603ull) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

inline std::vector<Checksum> dspChecksums() {
    using namespace KivVoice;
    std::vector<Checksum> sums;
    // The FFT: lengths of one factor up to the canceller's and the
    // preprocessor's 2 x 40 ms at 48 kHz, and the tails the vector lanes serve.
    const int lengths[] = {1, 2, 3, 4, 5, 8, 15, 16, 20, 45, 60, 64, 80, 100, 128, 160, 240, 256, 320,
                           480, 512, 640, 960, 1000, 1280, 1920, 2560, 3840};
    for (int n : lengths) {
        FftTable* t = fft_table_create(n);
        if (!t) continue;
        std::vector<float> in(static_cast<size_t>(n)), out(in.size()), back(in.size());
        uint32_t seed = 0x9E3779B9u ^ uint32_t(n);
        for (float& v : in) {
            seed = seed * 1664525u + 1013904223u;
            v = float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 23);
        }
        fft_forward(t, in.data(), out.data());
        fft_inverse(t, out.data(), back.data());
        sums.push_back({"fft_forward_" + std::to_string(n), fnv1a(out.data(), out.size() * sizeof(float))});
        sums.push_back({"fft_inverse_" + std::to_string(n), fnv1a(back.data(), back.size() * sizeof(float))});
        fft_table_destroy(t);
    }
    // The canceller, alone and with the preprocessor on its output (the
    // canceller attached, as the capture filters run them), 40 ms frames.
    for (int rate : {16000, 24000, 32000}) {
        const int n = rate * 40 / 1000;
        const std::vector<double> far = syntheticSpeech(size_t(3 * rate), rate, 21);
        EchoScene scene = buildScene(far, echoPath(rate, 5.0, 60.0, 15.0, 0.5, 3), whiteNoise(far.size(), 10.0, 99),
                                     nullptr, 0.0, rate);
        scene.frame = n;
        for (int withPreprocessor = 0; withPreprocessor < 2; ++withPreprocessor) {
            EchoPtr echo = makeCanceller(n, 5, rate);
            SpeexPreprocessorState* pre = withPreprocessor ? speex_preprocess_create(n, rate) : nullptr;
            if (pre) speex_preprocess_ctl(pre, PP_SET_ECHO_STATE, echo.get());
            std::vector<int16_t> out(scene.mic.size(), 0);
            for (size_t f = 0; f < scene.frames(); ++f) {
                const size_t o = f * size_t(n);
                speex_echo_cancel_frame(echo.get(), &scene.mic[o], &scene.far[o], &out[o]);
                if (pre) speex_preprocess_frame(pre, &out[o]);
            }
            if (pre) speex_preprocess_destroy(pre);
            sums.push_back({std::string(withPreprocessor ? "canceller_preprocessor_" : "canceller_") +
                                std::to_string(rate),
                            fnv1a(out.data(), out.size() * sizeof(int16_t))});
        }
    }
    return sums;
}

}  // namespace KivTest
