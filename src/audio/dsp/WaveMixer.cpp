#include "audio/dsp/WaveMixer.h"

#include <algorithm>
#include <cstring>

#include "kivhost/Logger.h"

namespace KivVoice {

namespace {

// Samples an input holds (0 for a null or empty one).
int32_t sampleCount(const MixInput& in) { return in.samples && in.bytes > 0 ? in.bytes / 2 : 0; }

int16_t mixTwo(int32_t a, int32_t b) {
    double x;
    if (a < 0 && b < 0) {
        // a + b + a*b/32767: compressed, stays above -32767.
        x = (b / 65534.0 + 0.5) * (a + 32767) * 2.0 - 32767.0;
    } else if (a > 0 && b > 0) {
        x = std::min(a + b, 32000);
    } else {
        x = a + b;
    }
    return static_cast<int16_t>(static_cast<int32_t>(x));
}

// Levels of temporaries the pairwise tree needs for `count` inputs.
size_t treeLevels(size_t count) {
    size_t levels = 0;
    while (count > 2) {
        count = count % 2 == 0 ? count / 2 : count - 1;
        ++levels;
    }
    return levels;
}

// Samples of one temporary for a mix of `bytes` bytes.
size_t temporarySamples(int32_t bytes) { return static_cast<size_t>(std::max(bytes, 0) / 2 + 1); }

// `scratch` holds 2 * stride * treeLevels(count) samples, with `stride` the
// temporary size for the longest input; each level of the tree takes two
// temporaries from its start and passes the rest down.
int32_t mixRange(const MixInput* inputs, size_t count, int16_t* out, int32_t outBytes, int16_t* scratch,
                 size_t stride) {
    if (count == 0 || !out || outBytes < 0) return 0;
    const MixInput& a = inputs[0];
    if (count == 1) {
        const int32_t n = std::min(outBytes, a.samples ? std::max(a.bytes, 0) : 0);
        if (n > 0) std::memmove(out, a.samples, static_cast<size_t>(n));
        return n;
    }
    if (count == 2) {
        const MixInput& b = inputs[1];
        const int32_t n = std::min(outBytes / 2, sampleCount(a));
        const int32_t nb = std::min(n, sampleCount(b));
        for (int32_t i = 0; i < nb; ++i) out[i] = mixTwo(a.samples[i], b.samples[i]);
        // Where the second input has no samples it counts as silence.
        for (int32_t i = nb; i < n; ++i) out[i] = mixTwo(a.samples[i], 0);
        return 2 * n;
    }
    const int32_t len = a.samples ? std::max(a.bytes, 0) : 0;
    const size_t tmpSamples = temporarySamples(len);
    int16_t* t1 = scratch;
    int16_t* t2 = scratch + stride;
    int16_t* below = scratch + 2 * stride;
    // Each temporary starts zero-filled: a shorter first input leaves its tail
    // silent.
    std::fill(t1, t1 + tmpSamples, int16_t(0));
    MixInput left, right;
    if (count % 2 == 0) {
        std::fill(t2, t2 + tmpSamples, int16_t(0));
        mixRange(inputs, count / 2, t1, len, below, stride);
        mixRange(inputs + count / 2, count / 2, t2, len, below, stride);
        left = MixInput{t1, len};
        right = MixInput{t2, len};
    } else {
        mixRange(inputs, count - 1, t1, len, below, stride);
        left = MixInput{t1, len};
        right = inputs[count - 1];
    }
    const MixInput pair[2] = {left, right};
    return mixRange(pair, 2, out, outBytes, below, stride);
}

}  // namespace

int32_t mixPcm16(const std::vector<MixInput>& inputs, int16_t* out, int32_t outBytes) {
    std::vector<int16_t> scratch;
    return mixPcm16(inputs.data(), inputs.size(), out, outBytes, scratch);
}

int32_t mixPcm16(const MixInput* inputs, size_t count, int16_t* out, int32_t outBytes, std::vector<int16_t>& scratch) {
    if (count == 0 || !out || outBytes < 0) return 0;
    int32_t longest = 0;
    for (size_t i = 0; i < count; ++i) {
        if (inputs[i].samples) longest = std::max(longest, inputs[i].bytes);
    }
    const size_t stride = temporarySamples(longest);
    const size_t needed = 2 * stride * treeLevels(count);
    if (scratch.size() < needed) scratch.resize(needed);
    return mixRange(inputs, count, out, outBytes, scratch.data(), stride);
}

void WaveMixerPlugin::addInput(const char* pcm, int32_t bytes) {
    if (!pcm || bytes < 0) {
        Logger::LogW(3, L"KivVoice", L"wave_mixer_add_input|refused, bytes=%d", bytes);
        return;
    }
    if (!inputs_.empty() && static_cast<int32_t>(inputs_.front()->size()) != bytes) return;
    inputs_.push_back(boost::make_shared<std::vector<char>>(pcm, pcm + bytes));
}

int32_t WaveMixerPlugin::mix(void* out, int32_t bytes) {
    if (!out || bytes < 0) {
        Logger::LogW(3, L"KivVoice", L"wave_mixer_mix|refused, bytes=%d", bytes);
        return 0;
    }
    if (inputs_.empty()) return 0;
    std::vector<MixInput> list;
    list.reserve(inputs_.size());
    for (const auto& in : inputs_) {
        list.push_back(MixInput{in->empty() ? nullptr : reinterpret_cast<const int16_t*>(in->data()),
                                static_cast<int32_t>(in->size())});
    }
    return mixPcm16(list, static_cast<int16_t*>(out), bytes);
}

void AudioFrameMixer::add(const AudioFramePtr& frame) { inputs_.push_back(frame); }

void AudioFrameMixer::clear() { inputs_.clear(); }

void AudioFrameMixer::mix() {
    if (inputs_.empty()) return;
    const size_t firstBytes = inputs_.front() ? inputs_.front()->data.size() : 0;
    // The last output is written over when nobody else holds it any more.
    if (!output_ || output_.use_count() != 1) {
        output_ = boost::make_shared<AudioFrame>(firstBytes);
    }
    output_->timestamp = 0;
    output_->data.assign(firstBytes, 0);
    list_.clear();
    for (const auto& f : inputs_) {
        if (f && !f->data.empty()) {
            list_.push_back(MixInput{f->samples(), static_cast<int32_t>(f->data.size())});
        } else {
            list_.push_back(MixInput{});
        }
    }
    // Out of an odd first length the last byte stays 0.
    mixPcm16(list_.data(), list_.size(), reinterpret_cast<int16_t*>(output_->data.data()),
             static_cast<int32_t>(firstBytes), scratch_);
}

}  // namespace KivVoice
