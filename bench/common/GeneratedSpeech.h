// Speech made at bench time with espeak-ng, never the recordings the tests
// use: a voice reads a text into a WAV file in a folder of its own, which is
// read back, resampled to the rate asked for with soxr and removed.
#pragma once

#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kivbench {

struct Utterance {
    const char* voice;  // an espeak-ng voice and variant, for example "en-gb+m3"
    const char* text;
};

// The two talkers of a call: the near end (the microphone) and the far end.
inline const Utterance kNearTalker = {
    "en-gb+m3",
    "The harbour lights came on one by one as the ferry turned towards the pier. Nobody on deck said a word "
    "until the engines slowed, and then everyone spoke at once about the weather, the late train and the price "
    "of supper in the old town."};
inline const Utterance kFarTalker = {
    "en-us+f2",
    "Please look in the second drawer for the blue folder with last quarter's figures. If it is not there, call "
    "the front desk and ask whether anyone signed it out this morning; we need it before the meeting at four, "
    "and the printer on the third floor is broken again."};

// Mono 16-bit speech of `u` at `rate`; empty when espeak-ng or the file fails.
inline std::vector<int16_t> generateSpeech(const Utterance& u, int rate) {
    char dir[] = "/tmp/kivbench-speech-XXXXXX";
    if (!mkdtemp(dir)) return {};
    const std::string wav = std::string(dir) + "/speech.wav";
    const std::string text = std::string(dir) + "/speech.txt";
    // The text goes through a file, the voice name is ours: nothing reaches
    // the shell from outside.
    bool written = false;
    if (FILE* t = std::fopen(text.c_str(), "w")) {
        written = std::fputs(u.text, t) >= 0;
        written = std::fclose(t) == 0 && written;
    }
    const std::string command =
        std::string("espeak-ng -v '") + u.voice + "' -s 155 -f '" + text + "' -w '" + wav + "' >/dev/null 2>&1";
    std::vector<int16_t> in;
    SF_INFO info = {};
    if (written && std::system(command.c_str()) == 0) {
        if (SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info)) {
            if (info.channels == 1) {
                in.resize(size_t(info.frames));
                in.resize(size_t(sf_read_short(f, in.data(), sf_count_t(in.size()))));
            }
            sf_close(f);
        }
    }
    std::remove(wav.c_str());
    std::remove(text.c_str());
    rmdir(dir);
    if (in.empty() || info.samplerate == rate) return in;
    std::vector<int16_t> out(in.size() * size_t(rate) / size_t(info.samplerate) + 64);
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    if (soxr_oneshot(info.samplerate, rate, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, &q,
                     nullptr)) {
        return {};
    }
    out.resize(done);
    return out;
}

}  // namespace kivbench
