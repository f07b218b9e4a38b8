// Store of played audio: the echo reference of the capture side.
//
// The play thread writes every mono block it hands to the sound device,
// stamped with the time (ms, playbackClockMs) at which it will be heard; the
// capture side's enhancement filters read back, for their own capture clock,
// a block of the length of their frame. One store per wave format lives for
// the rest of the process, found through a process-wide table. Each store
// keeps between one and two seconds of audio once it has run for two seconds.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "audio/dsp/ByteRing.h"

namespace KivVoice {

// Key of the table: two keys are one format only when all three fields are equal.
struct PlaybackFormat {
    int32_t bitsPerSample = 16;
    int32_t sampleRate = 0;
    int32_t channels = 1;
};

inline bool operator<(const PlaybackFormat& a, const PlaybackFormat& b) {
    if (a.bitsPerSample != b.bitsPerSample) return a.bitsPerSample < b.bitsPerSample;
    if (a.sampleRate != b.sampleRate) return a.sampleRate < b.sampleRate;
    return a.channels < b.channels;
}
inline bool operator==(const PlaybackFormat& a, const PlaybackFormat& b) {
    return a.bitsPerSample == b.bitsPerSample && a.sampleRate == b.sampleRate && a.channels == b.channels;
}

class PlaybackBuffer {
public:
    // The store of that format, made on first request; the same store for
    // every later request of the format.
    static boost::shared_ptr<PlaybackBuffer> getOrCreate(const PlaybackFormat& format);

    explicit PlaybackBuffer(const PlaybackFormat& format);
    PlaybackBuffer(const PlaybackBuffer&) = delete;
    PlaybackBuffer& operator=(const PlaybackBuffer&) = delete;

    // Stores a block of 16-bit PCM heard at `heardMs`. A length that is not a
    // whole number of sample frames is cut to whole frames. Ignored for a
    // format without whole sample frames (block alignment 0) or without a rate.
    void write(const void* pcm, int32_t bytes, double heardMs);
    // True when `out` now holds exactly `bytes` bytes of the audio heard at
    // `timeMs`; false (out untouched) when nothing stored is heard at or after
    // that time or too few bytes are stored from there.
    bool read(std::vector<char>& out, int32_t bytes, double timeMs);

    const PlaybackFormat& format() const { return format_; }
    int32_t bytesPerSecond() const { return bytesPerSecond_; }
    int32_t blockAlign() const { return blockAlign_; }
    // Stored bytes and the index (heard time -> offset from the oldest stored
    // byte), for inspection.
    int32_t storedBytes() const;
    std::vector<std::pair<double, int32_t>> entries() const;

private:
    typedef std::pair<double, int32_t> Entry;  // heard time, offset from the oldest stored byte
    typedef std::vector<Entry> TimeIndex;

    bool usable() const { return blockAlign_ > 0 && bytesPerSecond_ > 0; }
    void trim();
    // Files an entry in time order; an entry already filed at that time stays.
    void addEntry(double t, int32_t offset);

    mutable std::mutex lock_;
    ByteRingBuffer ring_;
    PlaybackFormat format_;
    int32_t bytesPerSecond_ = 0;
    int32_t blockAlign_ = 0;
    // One entry per stored block, ascending in time. Kept in a vector whose
    // storage is reserved once, so the play thread's writes allocate nothing
    // in steady state; blocks are written in time order, so a new entry
    // almost always goes at the end.
    TimeIndex timeIndex_;
    std::vector<int16_t> mixScratch_;  // stored samples an overlapping block is mixed into
};

// The clock of the echo reference on both sides: the performance counter in
// milliseconds (integer), as a double.
double playbackClockMs();

}  // namespace KivVoice
