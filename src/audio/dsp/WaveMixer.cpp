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

int32_t mixRange(const MixInput* inputs, size_t count, int16_t* out, int32_t outBytes);

// Mixes `count` inputs into a zero-filled temporary of `bytes` bytes.
std::vector<int16_t> mixToTemporary(const MixInput* inputs, size_t count, int32_t bytes) {
    std::vector<int16_t> tmp(static_cast<size_t>(std::max(bytes, 0) / 2 + 1), 0);
    mixRange(inputs, count, tmp.data(), bytes);
    return tmp;
}

int32_t mixRange(const MixInput* inputs, size_t count, int16_t* out, int32_t outBytes) {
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
    MixInput left, right;
    std::vector<int16_t> t1, t2;
    if (count % 2 == 0) {
        t1 = mixToTemporary(inputs, count / 2, len);
        t2 = mixToTemporary(inputs + count / 2, count / 2, len);
        left = MixInput{t1.data(), len};
        right = MixInput{t2.data(), len};
    } else {
        t1 = mixToTemporary(inputs, count - 1, len);
        left = MixInput{t1.data(), len};
        right = inputs[count - 1];
    }
    const MixInput pair[2] = {left, right};
    return mixRange(pair, 2, out, outBytes);
}

}  // namespace

int32_t mixPcm16(const std::vector<MixInput>& inputs, int16_t* out, int32_t outBytes) {
    return mixRange(inputs.data(), inputs.size(), out, outBytes);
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

void AudioFrameMixer::mix() {
    if (inputs_.empty()) return;
    const size_t firstBytes = inputs_.front() ? inputs_.front()->data.size() : 0;
    output_ = boost::make_shared<AudioFrame>(firstBytes);
    output_->data.resize(firstBytes, 0);
    std::vector<MixInput> list;
    list.reserve(inputs_.size());
    for (const auto& f : inputs_) {
        if (f && !f->data.empty()) {
            list.push_back(MixInput{f->samples(), static_cast<int32_t>(f->data.size())});
        } else {
            list.push_back(MixInput{});
        }
    }
    // Out of an odd first length the last byte stays 0.
    mixPcm16(list, reinterpret_cast<int16_t*>(output_->data.data()), static_cast<int32_t>(firstBytes));
}

}  // namespace KivVoice
