// One block of interleaved 16-bit PCM, held by shared reference, with the
// stream's frame key (a millisecond timestamp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/make_shared.hpp>

namespace KivVoice {

struct AudioFrame {
    std::vector<char> data;  // interleaved 16-bit samples, native byte order
    int32_t timestamp = 0;   // milliseconds; 0 until the render channel sets it

    AudioFrame() = default;
    explicit AudioFrame(size_t reserveBytes) { data.reserve(reserveBytes); }

    size_t bytes() const { return data.size(); }
    int16_t* samples() { return reinterpret_cast<int16_t*>(data.data()); }
    const int16_t* samples() const { return reinterpret_cast<const int16_t*>(data.data()); }
    size_t sampleCount() const { return data.size() / 2; }
};

typedef boost::shared_ptr<AudioFrame> AudioFramePtr;

}  // namespace KivVoice
