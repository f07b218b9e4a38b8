// Sample-format, channel and sample-rate converter offered to the host through
// the object broker. One object converts one stream: configure it with the
// input and the output format, then pass the stream block by block.
#pragma once

#include <cstdint>

namespace KivVoice {

// Values of WaveSampleFormat::sampleType.
enum : int32_t {
    kWaveSampleFloat = 0,  // 32-bit float, full scale 1.0
    kWaveSampleInt = 1,    // signed little-endian integer PCM of bitsPerSample bits
};

// One side of a conversion. Samples are interleaved frame by frame.
struct WaveSampleFormat {
    int32_t sampleType;     // kWaveSampleFloat or kWaveSampleInt
    int32_t channels;       // interleaved channels per frame
    int32_t sampleRate;     // frames per second
    int32_t bitsPerSample;  // 32 for float; 8, 16, 24 (packed) or 32 for integer PCM
};

class IWaveSampler {
public:
    virtual ~IWaveSampler() {}
    // formats[0] = input, formats[1] = output. Starts a fresh rate converter
    // (audio held back by the previous one is dropped). Unsupported formats
    // are accepted here and refused by every process call.
    virtual void configure(const WaveSampleFormat (&formats)[2]) = 0;
    // Converts one block of `inBytes` bytes. `*outCapacity` is the size of
    // `out` in bytes (read, never written). Returns the bytes written to
    // `out`, or 0 when nothing was produced (unconfigured or unsupported
    // formats, a block shorter than one frame, a null argument, an output
    // too small for the block, a block above 256 MiB in or out, or memory
    // running out). Formats: 1 to 256 channels, 1000 to 768000 Hz; others
    // are refused with a log line.
    //
    // Between different rates a block yields a fractional number of frames,
    // and the converter's output comes in bursts: converted frames that do
    // not fit are held back and come first in the next call. The least room
    // accepted is the block's frames at the output rate, truncated; a caller
    // that streams must offer the block's frames at the output rate rounded
    // up, plus one:
    //     room = (frames * outRate + inRate - 1) / inRate + 1
    // A smaller room makes the held output grow: past one block (beyond the
    // converter's own delay) a log line says so, and past two blocks or
    // 200 ms the oldest frames are dropped.
    //
    // `out` may be the same buffer as `in` (conversion in place); otherwise
    // the two must not overlap.
    virtual int process(const void* in, int inBytes, void* out, unsigned* outCapacity) = 0;
};

}  // namespace KivVoice
