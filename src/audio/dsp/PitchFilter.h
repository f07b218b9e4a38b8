// Phase-vocoder pitch shifter: short-time Fourier analysis with 32-fold
// overlap, each bin's true frequency, a fixed non-linear warp of the spectrum
// (low bins up by a factor approaching 1.7, the top of the band kept) and
// overlap-add resynthesis. The transform size follows the sample rate:
// 512 below 32000 Hz, 1024 below 48000 Hz, 2048 below 80000 Hz, and for
// higher rates the power of two covering 512 per 16000 Hz, at most 8192.
#pragma once

#include <cstdint>
#include <vector>

#include "kivvoice/IKivPitchFilter.h"

namespace KivVoice {

class PitchFilter : public IKivPitchFilter {
public:
    // The largest transform and the largest block shifted in one call.
    static constexpr int32_t kMaxSize = 8192;
    static constexpr int32_t kOversampling = 32;

    PitchFilter();
    ~PitchFilter() override;

    void setSampleRate(int32_t rate) override;
    void process(int16_t* samples, int32_t byteCount) override;
    void reset() override;

    // The vocoder on float samples in [-1, 1). Returns false (output left as
    // it was) for a negative count or a block of more than kMaxSize samples.
    bool shiftBlock(int32_t count, const float* input, float* output);

    // In-place complex FFT of n interleaved values (n a power of two);
    // sign -1 forward, +1 inverse, no scaling.
    static void fft(float* data, int32_t n, int32_t sign);

    // Sine of x from a 1024-entry table with linear interpolation.
    static double sineLookup(double x);

    // Transform size used at a rate.
    static int32_t transformSize(int32_t rate);

    int32_t sampleRate() const { return sampleRate_; }

private:
    void processWindow(int32_t n);
    void prepareTables(int32_t n);
    void clearState();

    int32_t sampleRate_ = 0;
    std::vector<float> inputQueue_ = std::vector<float>(kMaxSize, 0.0f);
    std::vector<float> outputQueue_ = std::vector<float>(kMaxSize, 0.0f);
    std::vector<float> spectrumWork_ = std::vector<float>(2 * kMaxSize, 0.0f);
    std::vector<float> previousPhase_ = std::vector<float>(kMaxSize / 2 + 1, 0.0f);
    std::vector<float> phaseSum_ = std::vector<float>(kMaxSize / 2 + 1, 0.0f);
    std::vector<float> overlapSum_ = std::vector<float>(2 * kMaxSize, 0.0f);
    std::vector<float> analysisFreq_ = std::vector<float>(kMaxSize, 0.0f);
    std::vector<float> analysisMag_ = std::vector<float>(kMaxSize, 0.0f);
    std::vector<float> synthesisFreq_ = std::vector<float>(kMaxSize, 0.0f);
    std::vector<float> synthesisMag_ = std::vector<float>(kMaxSize, 0.0f);
    // Position in inputQueue_; 0 before the stream has started.
    int32_t queuePos_ = 0;
    // Analysis window and warp of the transform size last used (0: none yet).
    int32_t tableSize_ = 0;
    std::vector<double> window_ = std::vector<double>(kMaxSize, 0.0);
    std::vector<int32_t> warpBin_ = std::vector<int32_t>(kMaxSize / 2 + 1, 0);
    std::vector<double> warpFactor_ = std::vector<double>(kMaxSize / 2 + 1, 0.0);
};

}  // namespace KivVoice
