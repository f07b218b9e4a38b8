// What virtual capture devices hear.
#include <sndfile.h>

#include <algorithm>
#include <cmath>

#include "vdevices.h"

namespace kivsim {

// Produces the 16-bit interleaved samples a virtual capture device hears: silence, a tone, a
// counter, a WAV file, an echo of a render device, or samples pushed by a test. Most sources
// compute each block from its first frame number alone, so splitting a stretch into other blocks
// gives the same samples. PushSource instead consumes a queue under its own mutex, and the echo
// source reads what a render device has played.
Source::~Source() = default;

namespace {

// Limits before converting, since a value outside the 16-bit range would not survive the cast.
int16_t clip16(double v) {
    if (v > 32767.0) return 32767;
    if (v < -32768.0) return -32768;
    return static_cast<int16_t>(std::lrint(v));
}

class SilenceSource : public Source {
public:
    void fill(int16_t* out, size_t frames, int channels, int, int64_t, int64_t) override {
        std::fill(out, out + frames * static_cast<size_t>(channels), int16_t(0));
    }
};

class ToneSource : public Source {
public:
    ToneSource(double hz, double amplitude) : hz_(hz), amp_(amplitude * 32767.0) {}
    void fill(int16_t* out, size_t frames, int channels, int rate, int64_t firstFrame, int64_t) override {
        const double twoPi = 6.283185307179586;
        for (size_t i = 0; i < frames; ++i) {
            // The phase from the frame number alone keeps every run identical.
            int64_t n = firstFrame + static_cast<int64_t>(i);
            // Whole cycles are dropped to keep the sine's argument small. For 1000 Hz at 48000,
            // frame 100 is 2.083 cycles, leaving 0.083, where the sine is 0.5.
            double cycles = std::fmod(static_cast<double>(n) * hz_ / rate, 1.0);
            int16_t v = clip16(amp_ * std::sin(twoPi * cycles));
            for (int c = 0; c < channels; ++c) out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = v;
        }
    }

private:
    double hz_;
    double amp_;
};

class CountingSource : public Source {
public:
    explicit CountingSource(int16_t offset) : offset_(offset) {}
    void fill(int16_t* out, size_t frames, int channels, int, int64_t firstFrame, int64_t) override {
        // Counts samples, not frames: in stereo from frame 10 with offset 5, the first value is
        // 25. The counter wraps, so 32767 is followed by -32768.
        int64_t k = firstFrame * channels;
        for (size_t i = 0; i < frames * static_cast<size_t>(channels); ++i)
            out[i] = static_cast<int16_t>(static_cast<uint16_t>(k + static_cast<int64_t>(i) + offset_));
    }

private:
    int16_t offset_;
};

class WavFileSource : public Source {
public:
    bool load(const std::string& path, bool loop) {
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        if (!f) return false;
        // fill divides by the frame count when looping and indexes by channel, so an empty file is
        // refused here.
        if (info.channels < 1 || info.samplerate <= 0 || info.frames <= 0) {
            sf_close(f);
            return false;
        }
        channels_ = info.channels;
        rate_ = info.samplerate;
        data_.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(channels_));
        sf_count_t got = sf_readf_float(f, data_.data(), info.frames);
        sf_close(f);
        if (got <= 0) return false;
        // The frames really read, which may be fewer than the header promised; sampleAt goes by
        // this count.
        frames_ = got;
        loop_ = loop;
        return true;
    }

    void fill(int16_t* out, size_t frames, int channels, int rate, int64_t firstFrame, int64_t) override {
        for (size_t i = 0; i < frames; ++i) {
            // Position in the file for this output frame, linear between neighbours.
            int64_t n = firstFrame + static_cast<int64_t>(i);
            // The 128-bit product can't overflow on long runs and keeps the position exact. For a
            // 44100 file played at 48000, frame 2 gives 88200 / 48000: index 1, fraction 0.8375.
            __int128 num = static_cast<__int128>(n) * rate_;
            int64_t idx = static_cast<int64_t>(num / rate);
            double frac = static_cast<double>(static_cast<int64_t>(num % rate)) / rate;
            for (int c = 0; c < channels; ++c) {
                // The neighbour after the last frame is the first one when looping, otherwise
                // silence.
                double a = sampleAt(idx, c, channels), b = sampleAt(idx + 1, c, channels);
                out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                    clip16((a + (b - a) * frac) * 32768.0);
            }
        }
    }

private:
    // Sample of output channel c (of outChannels) at file frame idx.
    double sampleAt(int64_t idx, int c, int outChannels) const {
        if (loop_)
            idx %= frames_;
        else if (idx >= frames_)
            return 0.0;
        const float* frame = &data_[static_cast<size_t>(idx) * static_cast<size_t>(channels_)];
        // Mono output averages the file's channels. In other cases, output channels beyond the
        // file's repeat its last one.
        if (outChannels == 1 && channels_ > 1) {
            double sum = 0;
            for (int k = 0; k < channels_; ++k) sum += frame[k];
            return sum / channels_;
        }
        return frame[std::min(c, channels_ - 1)];
    }

    std::vector<float> data_;
    int channels_ = 1;
    int rate_ = 1;
    int64_t frames_ = 0;
    bool loop_ = false;
};

// fill calls Locked functions on the render device, so core().m must be held when it runs.
class EchoSource : public Source {
public:
    explicit EchoSource(const EchoPath& p) : path_(p) {
        // A single 1.0 passes the far end through unchanged. It also keeps taps at 1 or more,
        // which the buffer size below depends on.
        if (path_.impulse.empty()) path_.impulse.push_back(1.0);
    }

    void fill(int16_t* out, size_t frames, int channels, int rate, int64_t firstFrame, int64_t startNs) override {
        using namespace detail;
        std::vector<int16_t> nearEnd(frames * static_cast<size_t>(channels), 0);
        if (path_.nearEnd) path_.nearEnd->fill(nearEnd.data(), frames, channels, rate, firstFrame, startNs);
        std::shared_ptr<Device> render = resolveDeviceLocked(&path_.renderDevice, Flow::Render);
        // Brings the render device up to the present before its played samples are read.
        if (render) syncDeviceLocked(*render, nowLocked());
        const size_t taps = path_.impulse.size();
        // Far-end samples at the capture rate, taps - 1 ahead of the block for the filter.
        std::vector<double> far(frames + taps - 1, 0.0);
        int64_t delayNs = static_cast<int64_t>(path_.delayMs) * 1000000;
        for (size_t j = 0; j < far.size(); ++j) {
            // With 3 taps and a block starting at frame 480, j = 0 is frame 478, so the filter has
            // its history for the first output frame.
            int64_t frame = firstFrame + static_cast<int64_t>(j) - static_cast<int64_t>(taps - 1);
            // Frames before the start of capture stay zero, as does everything when there is no
            // render device.
            if (!render || frame < 0) continue;
            // Looks back by the delay: at 48000, frame 480 is 10 ms in, so a delay of 4 ms reads
            // what was played at 6 ms.
            int64_t t = startNs + framesToNs(frame, rate) - delayNs;
            far[j] = playedSampleLocked(*render, t);
        }
        for (size_t i = 0; i < frames; ++i) {
            double echo = 0;
            // Tap 0 meets the current frame and each further tap one frame earlier, down to
            // far[i].
            for (size_t k = 0; k < taps; ++k) echo += path_.impulse[k] * far[i + taps - 1 - k];
            echo *= path_.gain * 32768.0;
            for (int c = 0; c < channels; ++c) {
                size_t at = i * static_cast<size_t>(channels) + static_cast<size_t>(c);
                // Every channel gets the same echo, and clipping comes after the sum so that the
                // two signals can cancel.
                out[at] = clip16(nearEnd[at] + echo);
            }
        }
    }

private:
    EchoPath path_;
};

}  // namespace

std::shared_ptr<Source> makeSilenceSource() { return std::make_shared<SilenceSource>(); }

std::shared_ptr<Source> makeToneSource(double hz, double amplitude) {
    return std::make_shared<ToneSource>(hz, amplitude);
}

std::shared_ptr<Source> makeCountingSource(int16_t offset) { return std::make_shared<CountingSource>(offset); }

std::shared_ptr<Source> makeWavFileSource(const std::string& path, bool loop) {
    auto s = std::make_shared<WavFileSource>();
    // A file that can't be opened or holds no audio gives a null source, so callers must check.
    if (!s->load(path, loop)) return nullptr;
    return s;
}

std::shared_ptr<Source> makeEchoSource(const EchoPath& path) { return std::make_shared<EchoSource>(path); }

void PushSource::push(const int16_t* samples, size_t count) {
    std::lock_guard<std::mutex> l(m_);
    // Once everything has been read, the queue restarts at the front instead of growing.
    if (head_ > 0 && head_ == q_.size()) {
        q_.clear();
        head_ = 0;
    }
    q_.insert(q_.end(), samples, samples + count);
}

size_t PushSource::queued() const {
    std::lock_guard<std::mutex> l(m_);
    return q_.size() - head_;
}

uint64_t PushSource::underrunSamples() const {
    std::lock_guard<std::mutex> l(m_);
    return underrun_;
}

// Hands out what is queued and pads with silence. If 960 samples are wanted and 700 are there, 260
// zeros follow and the underrun count rises by 260.
void PushSource::fill(int16_t* out, size_t frames, int channels, int, int64_t, int64_t) {
    std::lock_guard<std::mutex> l(m_);
    size_t want = frames * static_cast<size_t>(channels);
    size_t have = std::min(want, q_.size() - head_);
    std::copy(q_.begin() + static_cast<std::ptrdiff_t>(head_), q_.begin() + static_cast<std::ptrdiff_t>(head_ + have),
              out);
    std::fill(out + have, out + want, int16_t(0));
    head_ += have;
    underrun_ += want - have;
    // Read samples are erased only when they are many and more than half of the queue, so the move
    // stays rare: at 70000 read of 100000, the remaining 30000 move to the front.
    if (head_ > 65536 && head_ * 2 > q_.size()) {
        q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

}  // namespace kivsim
