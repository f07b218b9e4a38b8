// Converts interleaved PCM between two WaveSampleFormats in one call: bit
// depth (8, 16, 24, 32-bit integer or 32-bit float), channel count and sample
// rate. Rates are converted by soxr; everything else is done here, through
// 16-bit integer or float as the common form.
//
// The soxr converter carries filter state from block to block, so one stream
// goes through one object; its output lags the input by pendingFrames().
// No thread, no lock: one caller at a time.
#pragma once

#include <cstdint>
#include <vector>

#include <soxr.h>

#include "kivvoice/IWaveSampler.h"

namespace KivVoice {

class WaveResampler2 : public IWaveSampler {
public:
    WaveResampler2();
    ~WaveResampler2() override;
    WaveResampler2(const WaveResampler2&) = delete;
    WaveResampler2& operator=(const WaveResampler2&) = delete;

    void configure(const WaveSampleFormat (&formats)[2]) override;
    int process(const void* in, int inBytes, void* out, unsigned* outCapacity) override;

    // Resizes `out` for the block's expected output plus what the rate
    // converter holds back, converts `inBytes` bytes of `in` (in the
    // configured input format) into it and shrinks it to the bytes written
    // (empty when nothing was produced).
    void processInto(const int16_t* in, int inBytes, std::vector<char>& out);

    // Frames held back: inside the rate converter (0 without one or on its
    // error) and converted output that did not fit the caller's buffer.
    int pendingFrames() const;
    // Of those, the converted frames waiting for room in the caller's buffer.
    int heldFrames() const;
    // pendingFrames() in bytes of the output format.
    int pendingBytes() const;

    // Integer PCM between 8, 16, 24 (packed) and 32 bits; `target` becomes
    // length * toBits / fromBits bytes, which is the result. 0 for a depth
    // outside those four, a negative length or a null source with a length.
    static int convertBits(const void* source, int length, std::vector<char>& target, int fromBits, int toBits);
    // Float to 16-bit, one block normalised on its own: a block whose peak
    // reaches 1.0 is scaled to just below full scale, a quieter one converts
    // at full scale (x * 32768, truncated). NaN becomes 0, the infinities
    // saturate. `out` may be `x` itself. Returns 2 * count.
    static int floatToInt16(const float* x, int count, int16_t* out);

    const WaveSampleFormat& inputFormat() const { return inputFormat_; }
    const WaveSampleFormat& outputFormat() const { return outputFormat_; }
    bool hasRateConverter() const { return resampler_ != nullptr; }

private:
    int processBlock(const void* in, int inBytes, void* out, unsigned* outCapacity);
    // The block through the rate converter, fed in pieces; delivers held
    // output first, holds back what does not fit.
    int convertRate(const char* in, uint64_t frames, uint64_t cap, char* out);
    // Channel and output-depth stages over `frames` frames in `work` (input
    // channels at the output sample width); the bytes that result, or -1.
    int64_t finishFrames(char* work, uint64_t frames);
    // Warns once when the held output passes one block beyond the
    // converter's own delay, drops the oldest frames past two blocks or 200 ms.
    void limitHeldOutput(uint64_t blockBytes);
    void releaseLargeBuffers();
    // Logs the first refusal after each configure; returns 0.
    int refuse(const wchar_t* why);
    // Frames inside the soxr converter, as measured after its last block
    // (it changes only when a block goes through).
    int converterDelay() const;
    // Reads the converter's delay into delay_ (0 without one or on its error).
    void measureDelay();

    std::vector<char> convertBuffer_;
    std::vector<char> spareOutput_;
    WaveSampleFormat inputFormat_;
    WaveSampleFormat outputFormat_;
    soxr_t resampler_;
    std::vector<char> heldOutput_;  // converted frames not yet delivered
    std::vector<char> pieceInput_;  // one piece of input at 16 bits
    std::vector<char> ownInput_;    // a copy of the input when converting in place
    int delay_;         // the converter's delay after its last block, in frames
    int largestDelay_;  // the converter's largest delay since configure, in frames
    bool refusalLogged_;
    bool heldLogged_;
    bool dropLogged_;
};

}  // namespace KivVoice
