/*
 * Each channel has one state that is either playing or concealing, and concealedSamples is the
 * switch. On the first lost frame conceal() puts the ring buffer into time order, searches it for
 * a period and builds a loop in pitchBuffer; later calls read on from readIndex while gain falls.
 * onGoodFrame() picks up the same loop position and gain to cross-fade back, then clears the
 * switch. Both append their finished output to the history, so the next search and join work on
 * what was handed out, not on raw input. Before init() succeeds both return 0 and leave the buffer
 * untouched.
 */
#include "audio/dsp/PacketLossConcealer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KivVoice {

namespace {

// At 800 Hz minPitch_ is 4, so a quarter period is at least 1 sample. At a lower rate the quarter
// could be 0, and the blend steps divide by it.
const int32_t kMinSampleRate = 800;
const uint32_t kFrameStepMs = 40;  // real frames that follow each other are 40 ms apart

// Truncation toward zero, keeping the low 16 bits.
int16_t truncToSample(float v) { return static_cast<int16_t>(static_cast<int32_t>(v)); }

// Halves go upward: 2.5 gives 3, -2.5 gives -2. The clamp is needed because accumulated float
// weights can carry a blend slightly past the 16-bit range.
int16_t roundToSample(float v) {
    const float r = std::floor(v + 0.5f);
    if (r >= 32767.0f) return 32767;
    if (r <= -32768.0f) return -32768;
    return static_cast<int16_t>(r);
}

}  // namespace

PacketLossConcealer::~PacketLossConcealer() { reset(); }

void PacketLossConcealer::init(int32_t channels, int32_t sampleRate) {
    if (initialised_ || channels <= 0 || sampleRate < kMinSampleRate) return;
    channels_ = channels;
    maxPitch_ = static_cast<int32_t>(sampleRate / 66.6);
    minPitch_ = sampleRate / 200;
    corrLen_ = sampleRate * 20 / 1000;
    // The pitch search at the longest lag reads up to exactly this length. At 48000 Hz: maxPitch_
    // 720, corrLen_ 960, so 1680 samples; minPitch_ is 240 and the fade takes 1200 samples.
    historyLen_ = maxPitch_ + corrLen_;
    fadeStep_ = 1.0f / static_cast<float>(sampleRate / 40);
    initialised_ = true;
    channelStates_.clear();
    for (int32_t c = 0; c < channels; ++c) {
        std::unique_ptr<Channel> ch(new Channel);
        ch->pitchBuffer.assign(maxPitch_, 0.0f);
        ch->history.assign(historyLen_, 0);
        channelStates_.push_back(std::move(ch));
    }
}

void PacketLossConcealer::reset() {
    channelStates_.clear();
    initialised_ = false;
}

int32_t PacketLossConcealer::period(int32_t channel) const {
    if (channel < 0 || channel >= static_cast<int32_t>(channelStates_.size())) return 0;
    return channelStates_[channel]->period;
}

void PacketLossConcealer::appendHistory(Channel& ch, const int16_t* frame, int32_t c, int32_t n) {
    const int32_t stride = channels_;
    // Only the newest historyLen_ samples are kept. With 1920 samples and a history of 1680 the
    // first 240 are skipped, and the result is already in time order, hence write index 0.
    if (n >= historyLen_) {
        const int32_t first = n - historyLen_;
        for (int32_t i = 0; i < historyLen_; ++i) ch.history[i] = frame[c + (first + i) * stride];
        ch.historyWriteIndex = 0;
        return;
    }
    int32_t w = ch.historyWriteIndex % historyLen_;
    for (int32_t i = 0; i < n; ++i) {
        ch.history[w] = frame[c + i * stride];
        if (++w == historyLen_) w = 0;
    }
    ch.historyWriteIndex = w;
}

// The write index points at the oldest sample, so rotating it to the front leaves the newest at
// historyLen_ - 1. The rotation is in place, so a data pointer taken earlier stays valid.
void PacketLossConcealer::unrollHistory(Channel& ch) {
    const int32_t w = ch.historyWriteIndex % historyLen_;
    if (w != 0) std::rotate(ch.history.begin(), ch.history.begin() + w, ch.history.end());
    ch.historyWriteIndex = 0;
}

namespace {

// Sum of |later[i] - h[i]| over n samples.
int32_t sumAbsDiff(const int16_t* h, const int16_t* later, int32_t n) {
    int32_t i = 0;
    int32_t sum = 0;
#if defined(__SSE2__)
    // |a - b| = max(a, b) - min(a, b), which fits in 16 unsigned bits; the
    // differences are widened to 32 bits before they are added up.
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(later + i));
        const __m128i d = _mm_sub_epi16(_mm_max_epi16(a, b), _mm_min_epi16(a, b));
        acc = _mm_add_epi32(acc, _mm_unpacklo_epi16(d, zero));
        acc = _mm_add_epi32(acc, _mm_unpackhi_epi16(d, zero));
    }
    int32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
    sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
    // Takes what is left after the blocks of eight, or everything without SSE2. For n = 882 the
    // vector loop covers 880 and this adds the last 2.
    for (; i < n; ++i) sum += std::abs(static_cast<int32_t>(later[i]) - h[i]);
    return sum;
}

}  // namespace

int32_t PacketLossConcealer::findPitchPeriod(const int16_t* h, int32_t minPitch, int32_t maxPitch,
                                             int32_t corrLen) {
    int32_t best = maxPitch;
    int64_t bestSum = std::numeric_limits<int64_t>::max();
    for (int32_t lag = minPitch; lag <= maxPitch; ++lag) {
        // corrLen x 65535 fits in 32 bits for every rate up to 1.6 MHz.
        const int32_t sum = sumAbsDiff(h, h + lag, corrLen);
        if (sum < bestSum) {
            bestSum = sum;
            best = lag;
        }
    }
    return best;
}

int32_t PacketLossConcealer::conceal(int16_t* out, int32_t n) {
    if (!initialised_ || !out || n <= 0) return 0;
    const int32_t stride = channels_;
    const int32_t H = historyLen_;
    for (int32_t c = 0; c < channels_; ++c) {
        Channel& ch = *channelStates_[c];
        const int16_t* hist = ch.history.data();
        int32_t j = 0;
        if (ch.concealedSamples == 0) {
            unrollHistory(ch);
            const int32_t P = findPitchPeriod(hist, minPitch_, maxPitch_, corrLen_);
            ch.period = P;
            const int32_t q = P / 4;
            for (int32_t k = 0; k < P - q; ++k) ch.pitchBuffer[k] = hist[H - P + k];
            // Blend the end of the period into the samples before its start, so
            // the cyclic repetition has no jump.
            const float step = 1.0f / static_cast<float>(q);
            float w = step;
            for (int32_t t = 0; t < q; ++t) {
                const int32_t k = P - q + t;
                // For a period of 240, q is 60 and k runs from 180 to 239 while w climbs from 1/60
                // to about 1. The last entry is therefore close to hist[H - 240], the sample the
                // loop starts with again.
                ch.pitchBuffer[k] = hist[H - P + k] * (1.0f - w) + hist[H - P - q + 1 + t] * w;
                w = std::min(w + step, 1.0f);
            }
            ch.gain = 1.0f;
            // Fade in from the real signal (read backwards from its newest sample).
            float a = step;
            float b = 1.0f - step;
            for (; j < q && j < n; ++j) {
                const float v = ch.pitchBuffer[j] * a + hist[H - 1 - j] * b;
                out[c + j * stride] = roundToSample(v);
                a = std::min(a + step, 1.0f);
                b = std::max(b - step, 0.0f);
            }
            ch.readIndex = j;
        }
        for (; ch.gain > 0.0f && j < n; ++j) {
            // No clamp is needed: the buffer holds blends of 16-bit samples and gain is at most 1.
            out[c + j * stride] = truncToSample(ch.pitchBuffer[ch.readIndex] * ch.gain);
            ch.gain -= fadeStep_;
            if (++ch.readIndex >= ch.period) ch.readIndex = 0;
        }
        // Once gain is used up the rest is silence, and so are later calls until a real frame
        // arrives.
        for (; j < n; ++j) out[c + j * stride] = 0;
        ch.concealedSamples += n;
        appendHistory(ch, out, c, n);
    }
    return n;
}

int32_t PacketLossConcealer::onGoodFrame(int16_t* pcm, int32_t n, int32_t timestampMs) {
    if (!initialised_ || !pcm || n <= 0) return 0;
    const int32_t stride = channels_;
    const int32_t H = historyLen_;
    // Unsigned so that the comparison keeps working when the keys wrap.
    const bool jump = lastTimestamp_ != 0 &&
                      static_cast<uint32_t>(timestampMs) != static_cast<uint32_t>(lastTimestamp_) + kFrameStepMs;
    for (int32_t c = 0; c < channels_; ++c) {
        Channel& ch = *channelStates_[c];
        // Tested before the jump because conceal() does not advance lastTimestamp_: after one lost
        // 40 ms frame the next key is 80 ms on, so jump is true as well.
        if (ch.concealedSamples != 0) {
            // Fade the repetition out and the real frame in.
            const int32_t L = std::min(ch.period, n);
            if (ch.gain < 0.0f) ch.gain = 0.0f;
            // The loop resumes at the level it had faded to. If it was already silent, this
            // becomes a plain fade-in of the real frame.
            float a = ch.gain;
            float b = 0.0f;
            const float da = ch.gain / static_cast<float>(L);
            const float db = 1.0f / static_cast<float>(L);
            for (int32_t i = 0; i < L; ++i) {
                int16_t& s = pcm[c + i * stride];
                const float v = ch.pitchBuffer[ch.readIndex] * a + s * b;
                s = roundToSample(v);
                if (++ch.readIndex >= ch.period) ch.readIndex = 0;
                a -= da;
                b += db;
            }
            ch.concealedSamples = 0;
        } else if (jump) {
            // Blend the start of the frame with the mirror image of the last
            // played samples.
            unrollHistory(ch);
            ch.period = findPitchPeriod(ch.history.data(), minPitch_, maxPitch_, corrLen_);
            const int32_t q = ch.period / 4;
            const float step = 1.0f / static_cast<float>(q);
            float a = 1.0f;
            float b = 0.0f;
            for (int32_t j = 0; j < q && j < n && j < H - 1; ++j) {
                int16_t& s = pcm[c + j * stride];
                // The first sample is replaced entirely by the newest history sample, so the frame
                // starts where the last output ended; the frame's own share then grows by 1/q per
                // sample.
                s = truncToSample(ch.history[H - 1 - j] * a + s * b);
                a -= step;
                b += step;
            }
        }
        appendHistory(ch, pcm, c, n);
    }
    // A stored value of 0 counts as no previous frame, so the frame after it is never treated as a
    // jump.
    lastTimestamp_ = timestampMs;
    return n;
}

}  // namespace KivVoice
