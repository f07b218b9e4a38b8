// Runs synthetic echo scenes through the canceller, frame by frame, and
// measures echo return loss enhancement.
#pragma once

#include "audio/dsp/EchoCanceller.h"
#include "audio/dsp/common/SyntheticSpeech.h"

#include <sndfile.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace KivTest {

struct EchoDeleter {
    void operator()(KivVoice::SpeexEchoCancellerState* s) const { KivVoice::speex_echo_destroy(s); }
};
typedef std::unique_ptr<KivVoice::SpeexEchoCancellerState, EchoDeleter> EchoPtr;

inline EchoPtr makeCanceller(int frame, int blocks, int rate, int mics = 1, int speakers = 1) {
    EchoPtr st(KivVoice::speex_echo_create(frame, blocks * frame, mics, speakers));
    if (st) {
        int r = rate;
        KivVoice::speex_echo_ctl(st.get(), KivVoice::ECHO_SET_SAMPLING_RATE, &r);
    }
    return st;
}

// Mono scene: far end, microphone (echo + near end), and the canceller's output.
struct EchoScene {
    int rate = 24000;
    int frame = 960;
    std::vector<int16_t> far;
    std::vector<int16_t> mic;
    std::vector<int16_t> out;

    size_t frames() const { return mic.size() / static_cast<size_t>(frame); }

    // Runs every whole frame through `st`; `afterFrame(index)` may inspect
    // the state between frames.
    template <typename F>
    void run(KivVoice::SpeexEchoCancellerState* st, F afterFrame) {
        out.assign(mic.size(), 0);
        for (size_t f = 0; f < frames(); ++f) {
            const size_t o = f * frame;
            KivVoice::speex_echo_cancel_frame(st, &mic[o], &far[o], &out[o]);
            afterFrame(f);
        }
    }
    void run(KivVoice::SpeexEchoCancellerState* st) {
        run(st, [](size_t) {});
    }

    // 10*log10(mic energy / output energy) over [fromSec, toSec).
    double erleDb(double fromSec, double toSec) const {
        const size_t a = static_cast<size_t>(fromSec * rate);
        const size_t b = std::min(out.size(), static_cast<size_t>(toSec * rate));
        double em = 0.0, eo = 0.0;
        for (size_t i = a; i < b; ++i) {
            em += static_cast<double>(mic[i]) * mic[i];
            eo += static_cast<double>(out[i]) * out[i];
        }
        return 10.0 * std::log10((em + 1.0) / (eo + 1.0));
    }
};

// Builds a scene: mic = far (*) path (switching to `pathAfter` at `changeSec`
// when given) + near end.
inline EchoScene buildScene(const std::vector<double>& far, const std::vector<double>& path,
                            const std::vector<double>& nearEnd, const std::vector<double>* pathAfter = nullptr,
                            double changeSec = 0.0, int rate = 24000) {
    EchoScene s;
    s.rate = rate;
    const std::vector<double> e1 = convolve(far, path);
    std::vector<double> e2;
    if (pathAfter) e2 = convolve(far, *pathAfter);
    const size_t change = static_cast<size_t>(changeSec * rate);
    std::vector<double> mic(far.size());
    for (size_t i = 0; i < far.size(); ++i) {
        mic[i] = (pathAfter && i >= change ? e2[i] : e1[i]) + nearEnd[i];
    }
    s.far = toPcm16(far);
    s.mic = toPcm16(mic);
    return s;
}

// Mono 16-bit samples of a sound file as doubles; empty when it cannot be read
// or its rate differs from `rate`.
inline std::vector<double> loadMonoRecording(const std::string& path, int rate) {
    SF_INFO info = {};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<double> out;
    if (info.samplerate == rate && info.channels == 1) {
        std::vector<short> pcm(static_cast<size_t>(info.frames));
        const sf_count_t got = sf_readf_short(f, pcm.data(), info.frames);
        out.assign(pcm.begin(), pcm.begin() + got);
    }
    sf_close(f);
    return out;
}

}  // namespace KivTest
