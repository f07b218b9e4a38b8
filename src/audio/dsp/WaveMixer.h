// Mixing of 16-bit PCM streams of one format. Two samples are added with a
// hard limit on the positive side and a compressing rule on the negative side;
// more than two inputs are mixed pairwise in a tree (the grouping matters,
// since the rule is not linear). An input shorter than the first one counts as
// silence where it has no samples.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "audio/dsp/AudioFrame.h"
#include "kivvoice/IWaveMixer.h"

namespace KivVoice {

// One input: interleaved 16-bit samples (null for an empty input) and its
// length in bytes.
struct MixInput {
    const int16_t* samples = nullptr;
    int32_t bytes = 0;
};

// Mixes the inputs into `out` (at most `outBytes` bytes); returns the bytes
// written. The first input sets the length of the mix. No inputs, a null
// output or a negative length: returns 0 and `out` is untouched.
int32_t mixPcm16(const std::vector<MixInput>& inputs, int16_t* out, int32_t outBytes);
// The same over `count` inputs, with the temporaries of the pairwise tree in
// `scratch` (grown when too small, so a caller that keeps it allocates
// nothing once it has seen its largest mix).
int32_t mixPcm16(const MixInput* inputs, size_t count, int16_t* out, int32_t outBytes, std::vector<int16_t>& scratch);

// The broker's mixer for the host's own buffers.
class WaveMixerPlugin : public IWaveMixer {
public:
    WaveMixerPlugin() = default;
    ~WaveMixerPlugin() override = default;

    void addInput(const char* pcm, int32_t bytes) override;
    int32_t mix(void* out, int32_t bytes) override;

    size_t inputCount() const { return inputs_.size(); }

private:
    std::vector<boost::shared_ptr<std::vector<char>>> inputs_;
};

// Mixes the frames of two or more channels for one output block. A mixer
// kept from block to block reuses its lists, its temporaries and its output
// frame (when the previous output is no longer held elsewhere), so that it
// allocates nothing in the steady state.
class AudioFrameMixer {
public:
    void add(const AudioFramePtr& frame);
    // Drops the inputs (for the next block).
    void clear();
    // With inputs: output = a frame as long as the first input (timestamp 0)
    // holding the mix; a new frame unless the previous output is held by this
    // mixer alone. Without inputs nothing happens. Null frames count as empty.
    void mix();
    AudioFramePtr getOutput() const { return output_; }

private:
    std::vector<AudioFramePtr> inputs_;
    std::vector<MixInput> list_;
    std::vector<int16_t> scratch_;
    AudioFramePtr output_;
};

}  // namespace KivVoice
