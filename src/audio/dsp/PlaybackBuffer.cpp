#include "audio/dsp/PlaybackBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "kivwin/synch.h"

namespace KivVoice {

namespace {

const int32_t kOverlapWindowMs = 40;  // a block starting sooner overlaps the stored audio
const double kReadFollowMs = 60;      // how far after an entry its audio is read directly
// Entries reserved up front: two seconds of 10 ms blocks with room to spare.
const size_t kIndexReserve = 512;

// The process-wide table; made empty when the library is loaded, released at unload.
struct PlaybackBufferTable {
    std::mutex lock;
    std::map<PlaybackFormat, boost::shared_ptr<PlaybackBuffer>> stores;
};
PlaybackBufferTable playbackBufferTable;

// Truncation toward zero of a time difference, without overflow.
int64_t truncMs(double d) {
    if (!(d == d)) return 0;
    if (d >= 9.0e18) return INT64_MAX;
    if (d <= -9.0e18) return INT64_MIN;
    return static_cast<int64_t>(d);
}

}  // namespace

boost::shared_ptr<PlaybackBuffer> PlaybackBuffer::getOrCreate(const PlaybackFormat& format) {
    std::lock_guard<std::mutex> guard(playbackBufferTable.lock);
    auto it = playbackBufferTable.stores.find(format);
    if (it != playbackBufferTable.stores.end()) return it->second;
    boost::shared_ptr<PlaybackBuffer> store(new PlaybackBuffer(format));
    playbackBufferTable.stores.emplace(format, store);
    return store;
}

PlaybackBuffer::PlaybackBuffer(const PlaybackFormat& format) : format_(format) {
    const int64_t bps = int64_t(format.bitsPerSample / 8) * format.sampleRate * format.channels;
    const int64_t align = int64_t(format.channels) * format.bitsPerSample / 8;
    // Formats that make no sense (negative fields, sizes beyond 32 bits) are
    // left unusable: writes are ignored and reads find nothing.
    bytesPerSecond_ = bps > 0 && bps <= INT32_MAX / 4 ? int32_t(bps) : 0;
    blockAlign_ = align > 0 && align <= INT32_MAX ? int32_t(align) : 0;
    timeIndex_.reserve(kIndexReserve);
    // An overlap is shorter than the overlap window.
    if (usable()) mixScratch_.resize(size_t(int64_t(bytesPerSecond_) * kOverlapWindowMs / 1000 / 2));
}

void PlaybackBuffer::addEntry(double t, int32_t offset) {
    if (timeIndex_.empty() || timeIndex_.back().first < t) {
        timeIndex_.emplace_back(t, offset);
        return;
    }
    const auto at = std::lower_bound(timeIndex_.begin(), timeIndex_.end(), t,
                                     [](const Entry& e, double time) { return e.first < time; });
    if (at != timeIndex_.end() && at->first == t) return;
    timeIndex_.insert(at, Entry(t, offset));
}

int32_t PlaybackBuffer::storedBytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ring_.size();
}

std::vector<std::pair<double, int32_t>> PlaybackBuffer::entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return timeIndex_;
}

void PlaybackBuffer::write(const void* pcm, int32_t bytes, double t) {
    if (!usable() || !pcm || bytes <= 0 || !std::isfinite(t)) return;
    bytes -= bytes % blockAlign_;
    if (bytes <= 0) return;
    const char* block = static_cast<const char*>(pcm);

    std::lock_guard<std::mutex> guard(lock_);
    const int32_t S = ring_.size();
    if (timeIndex_.empty()) {
        addEntry(t, S);
        ring_.write(block, bytes);
    } else {
        const auto newest = timeIndex_.rbegin();
        if (truncMs(t - newest->first) < kOverlapWindowMs) {
            // The block overlaps audio already stored: find the entry it
            // starts 1 to 39 ms after.
            auto e = timeIndex_.rbegin();
            int64_t dist = 0;
            for (; e != timeIndex_.rend(); ++e) {
                dist = truncMs(t - e->first);
                if (dist >= 1 && dist < kOverlapWindowMs) break;
            }
            if (e != timeIndex_.rend()) {
                int64_t start = e->second + (int64_t(format_.sampleRate) * dist / 1000) * blockAlign_;
                int64_t end = start + bytes;
                start = std::min<int64_t>(start, S);
                end = std::min<int64_t>(end, S);
                const int32_t overlap = int32_t(end - start);
                // Mix the overlapped stored samples with the block's first samples.
                const int32_t samples = overlap / 2;
                if (samples > 0) {
                    if (mixScratch_.size() < size_t(samples)) mixScratch_.resize(size_t(samples));
                    int16_t* stored = mixScratch_.data();
                    ring_.peek(stored, int32_t(start), samples * 2);
                    for (int32_t i = 0; i < samples; ++i) {
                        int16_t incoming;
                        std::memcpy(&incoming, block + size_t(i) * 2, 2);
                        const int32_t sum = int32_t(stored[i]) + incoming;
                        stored[i] = int16_t(std::max(-32768, std::min(32767, sum)));
                    }
                    ring_.writeAt(int32_t(start), stored, samples * 2);
                }
                addEntry(t, int32_t(start));
                if (bytes > overlap) ring_.write(block + overlap, bytes - overlap);
            }
        } else {
            addEntry(t, S);
            ring_.write(block, bytes);
        }
    }
    trim();
}

void PlaybackBuffer::trim() {
    // Drop whole seconds, oldest first, until at most two seconds are stored.
    while (ring_.size() > 2 * int64_t(bytesPerSecond_)) {
        ring_.consume(bytesPerSecond_);
        auto kept = timeIndex_.begin();
        for (auto it = timeIndex_.begin(); it != timeIndex_.end(); ++it) {
            if (it->second < bytesPerSecond_) continue;
            *kept = Entry(it->first, it->second - bytesPerSecond_);
            ++kept;
        }
        timeIndex_.erase(kept, timeIndex_.end());
    }
}

bool PlaybackBuffer::read(std::vector<char>& out, int32_t bytes, double t) {
    if (!usable() || bytes < 0 || !std::isfinite(t)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    const int64_t S = ring_.size();
    const auto first = std::lower_bound(timeIndex_.begin(), timeIndex_.end(), t,
                                        [](const Entry& e, double time) { return e.first < time; });
    // first: the first entry heard at or after t
    if (first == timeIndex_.end()) return false;
    if (first != timeIndex_.begin()) {
        const auto prev = std::prev(first);
        const double delta = t - prev->first;
        if (delta <= kReadFollowMs) {
            const int64_t offset = int64_t(std::floor(delta * format_.sampleRate / 1000.0)) * blockAlign_;
            const int64_t start = prev->second + offset;
            if (S > start && S - start >= bytes) {
                out.resize(bytes);
                if (bytes > 0) ring_.peek(out.data(), int32_t(start), bytes);
                return true;
            }
        }
    }
    if (S - first->second >= bytes) {
        out.resize(bytes);
        if (bytes > 0) ring_.peek(out.data(), first->second, bytes);
        return true;
    }
    return false;
}

double playbackClockMs() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    const int64_t c = counter.QuadPart, f = frequency.QuadPart;
    if (f <= 0) return 0.0;
    // Split so that counter x 1000 cannot overflow; same value as c * 1000 / f.
    return static_cast<double>((c / f) * 1000 + (c % f) * 1000 / f);
}

}  // namespace KivVoice
