// The speech recording in tests/data (24 kHz mono 16-bit): loading,
// conversion to 16 kHz, and a conversation-like scene built from its phrases
// with pauses in between, labelled from the clean signal's energy.
//
// Link PkgConfig::SNDFILE where this header is used.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace KivTest {

inline std::string speechRecordingPath() { return std::string(KIV_TEST_DATA_DIR) + "/speech_24k_mono.wav"; }

// Mono 16-bit samples of a sound file; empty when it cannot be read, is not
// mono or its rate differs from `rate`.
inline std::vector<double> loadMonoPcm(const std::string& path, int rate) {
    SF_INFO info = {};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<double> out;
    if (info.samplerate == rate && info.channels == 1 && info.frames > 0) {
        std::vector<short> pcm(static_cast<size_t>(info.frames));
        const sf_count_t got = sf_readf_short(f, pcm.data(), info.frames);
        out.assign(pcm.begin(), pcm.begin() + std::max<sf_count_t>(got, 0));
    }
    sf_close(f);
    return out;
}

// 24 kHz to 16 kHz: output sample m sits at input position 1.5 m, so two
// filter phases alternate. The low-pass is a Blackman-windowed sinc over
// 128 input samples with its cut-off at 7.2 kHz, which leaves the band above
// 7.7 kHz some 70 dB down before it could fold back.
inline std::vector<double> resample24kTo16k(const std::vector<double>& x) {
    constexpr int kHalf = 64;           // input samples on each side
    constexpr double kCutoff = 0.3;     // cycles per input sample (7.2 kHz)
    const size_t outCount = x.size() * 2 / 3;
    std::vector<double> phase[2];
    for (int p = 0; p < 2; p++) {
        const double offset = 0.5 * p;  // filter centre minus the nearest input sample below it
        double sum = 0.0;
        for (int k = -kHalf + 1; k <= kHalf; k++) {
            const double t = k - offset;  // distance from the centre in input samples
            const double arg = 2.0 * kCutoff * t;
            const double sinc = std::fabs(arg) < 1e-12 ? 1.0 : std::sin(M_PI * arg) / (M_PI * arg);
            const double u = (t + kHalf) / (2.0 * kHalf);  // 0 .. 1 across the window
            const double w = 0.42 - 0.5 * std::cos(2.0 * M_PI * u) + 0.08 * std::cos(4.0 * M_PI * u);
            phase[p].push_back(sinc * w);
            sum += sinc * w;
        }
        for (double& h : phase[p]) h /= sum;  // unit gain at 0 Hz
    }
    std::vector<double> y(outCount, 0.0);
    for (size_t m = 0; m < outCount; m++) {
        const size_t base = 3 * m / 2;  // input sample at or just below 1.5 m
        const std::vector<double>& h = phase[m % 2];
        double acc = 0.0;
        for (int k = -kHalf + 1; k <= kHalf; k++) {
            const long long i = static_cast<long long>(base) + k;
            if (i < 0 || i >= static_cast<long long>(x.size())) continue;
            acc += h[k + kHalf - 1] * x[static_cast<size_t>(i)];
        }
        y[m] = acc;
    }
    return y;
}

struct RecordedScene {
    int rate = 0;
    std::vector<double> clean;   // the recording's phrases with pauses in between
    std::vector<uint8_t> pause;  // 1 in the silence put between phrases (and before the first)
    std::vector<uint8_t> voiced; // 1 in 10 ms blocks of the clean signal within 30 dB of its loudest block
};

// Phrases are the stretches of the recording between its silent gaps of at
// least 150 ms. The scene starts with `leadSeconds` of silence and then plays
// the recording `passes` times, phrase by phrase, with pauses of 1.5 to 3 s
// between the phrases, so that pauses are long enough for the noise estimate
// and the voice decision to settle.
inline RecordedScene makeRecordedScene(const std::vector<double>& recording, int rate, double leadSeconds,
                                       int passes) {
    RecordedScene s;
    s.rate = rate;
    const size_t block = static_cast<size_t>(rate / 100);
    const size_t blocks = recording.size() / block;
    std::vector<double> blockEnergy(blocks, 0.0);
    for (size_t b = 0; b < blocks; b++)
        for (size_t i = b * block; i < (b + 1) * block; i++) blockEnergy[b] += recording[i] * recording[i];

    // Blocks whose RMS is below one LSB are silent (the recording's pauses
    // are digital silence).
    const double silentEnergy = static_cast<double>(block);
    struct Span {
        size_t begin, end;
    };
    std::vector<Span> phrases;
    const size_t minGap = 15;  // blocks
    size_t b = 0;
    while (b < blocks) {
        while (b < blocks && blockEnergy[b] < silentEnergy) b++;
        if (b == blocks) break;
        const size_t begin = b;
        size_t lastActive = b;
        while (b < blocks) {
            if (blockEnergy[b] >= silentEnergy) {
                lastActive = b;
            } else if (b - lastActive >= minGap) {
                break;
            }
            b++;
        }
        phrases.push_back({begin * block, (lastActive + 1) * block});
    }

    static const double kPauseSeconds[] = {1.5, 2.5, 2.0, 3.0, 1.8};
    size_t pauseIndex = 0;
    auto addSilence = [&](double seconds) {
        const size_t n = static_cast<size_t>(seconds * rate);
        s.clean.insert(s.clean.end(), n, 0.0);
        s.pause.insert(s.pause.end(), n, 1);
    };
    addSilence(leadSeconds);
    for (int p = 0; p < passes; p++) {
        for (size_t k = 0; k < phrases.size(); k++) {
            if (p > 0 || k > 0) addSilence(kPauseSeconds[pauseIndex++ % 5]);
            s.clean.insert(s.clean.end(), recording.begin() + phrases[k].begin, recording.begin() + phrases[k].end);
            s.pause.insert(s.pause.end(), phrases[k].end - phrases[k].begin, 0);
        }
    }
    addSilence(1.0);

    double loudest = 0.0;
    std::vector<double> energy(s.clean.size() / block, 0.0);
    for (size_t k = 0; k < energy.size(); k++) {
        for (size_t i = k * block; i < (k + 1) * block; i++) energy[k] += s.clean[i] * s.clean[i];
        loudest = std::max(loudest, energy[k]);
    }
    s.voiced.assign(s.clean.size(), 0);
    for (size_t k = 0; k < energy.size(); k++) {
        if (energy[k] >= loudest * 1e-3)
            std::fill(s.voiced.begin() + k * block, s.voiced.begin() + (k + 1) * block, 1);
    }
    return s;
}

// Labels of processing frames from the clean scene: speech when the frame's
// energy is within 30 dB of the loudest frame, pause when the whole frame lies
// in an inserted pause; other frames (word gaps, faint edges) are neither.
struct FrameLabels {
    std::vector<uint8_t> speech, pause;
};

inline FrameLabels labelFrames(const RecordedScene& s, int frame) {
    const size_t frames = s.clean.size() / frame;
    std::vector<double> energy(frames, 0.0);
    double loudest = 0.0;
    FrameLabels l;
    l.speech.assign(frames, 0);
    l.pause.assign(frames, 0);
    for (size_t k = 0; k < frames; k++) {
        bool allPause = true;
        for (size_t i = k * frame; i < (k + 1) * static_cast<size_t>(frame); i++) {
            energy[k] += s.clean[i] * s.clean[i];
            allPause = allPause && s.pause[i];
        }
        l.pause[k] = allPause ? 1 : 0;
        loudest = std::max(loudest, energy[k]);
    }
    for (size_t k = 0; k < frames; k++) l.speech[k] = energy[k] >= loudest * 1e-3 ? 1 : 0;
    return l;
}

// Pause samples from `from` on that lie more than `afterSpeech` samples after
// the end of a phrase and more than `before` samples ahead of the next one.
inline std::vector<uint8_t> pauseSamples(const RecordedScene& s, size_t from, size_t afterSpeech, size_t before) {
    std::vector<uint8_t> m(s.pause.size(), 0);
    bool seenSpeech = false;
    size_t lastSpeech = 0;
    for (size_t i = 0; i < s.pause.size(); i++) {
        if (!s.pause[i]) {
            lastSpeech = i;
            seenSpeech = true;
        }
        m[i] = s.pause[i] && i >= from && (!seenSpeech || i - lastSpeech > afterSpeech);
    }
    size_t nextSpeech = s.pause.size() + before;
    for (size_t i = s.pause.size(); i-- > 0;) {
        if (!s.pause[i]) nextSpeech = i;
        if (nextSpeech - i <= before) m[i] = 0;
    }
    return m;
}

}  // namespace KivTest
