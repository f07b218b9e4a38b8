// Where virtual render devices' output goes.
#include <sndfile.h>

#include "core.h"
#include "kivsim/devices.h"

namespace kivsim {

// Receives the chunks a virtual render device has played and keeps them in memory, writes them to
// a WAV file or just counts them. Each sink guards its data with its own mutex, so a test can read
// while a device plays.
Sink::~Sink() = default;

int64_t PlayedChunk::timeOfFrame(int64_t k) const {
    // The cursor has passed a frame once the next one begins.
    return streamStartNs + detail::framesToNs(firstFrame + k + 1, format.nSamplesPerSec);
}

void MemorySink::played(const PlayedChunk& chunk) {
    std::lock_guard<std::mutex> l(m_);
    // Notes where the chunk will start, so it has to come before the data is appended.
    Run r{data_.size(), chunk};
    // The chunk's buffers belong to the caller; the stored copy keeps only format and timing.
    r.chunk.data = nullptr;
    r.chunk.stale = nullptr;
    runs_.push_back(r);
    data_.insert(data_.end(), chunk.data, chunk.data + chunk.bytes);
    stale_.insert(stale_.end(), chunk.stale, chunk.stale + chunk.bytes);
    for (size_t i = 0; i < chunk.bytes; ++i) staleCount_ += chunk.stale[i];
}

std::vector<BYTE> MemorySink::bytes() const {
    std::lock_guard<std::mutex> l(m_);
    return data_;
}

size_t MemorySink::size() const {
    std::lock_guard<std::mutex> l(m_);
    return data_.size();
}

// Finds the last run that starts at or before the byte. With runs at 0, 100 and 250, byte 120 ends
// on the second, 20 bytes in. An index past the end gives -1.
int64_t MemorySink::timeOfByte(size_t index) const {
    std::lock_guard<std::mutex> l(m_);
    if (index >= data_.size() || runs_.empty()) return -1;
    size_t lo = 0, hi = runs_.size();
    while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        if (runs_[mid].firstByte <= index)
            lo = mid;
        else
            hi = mid;
    }
    const Run& r = runs_[lo];
    // Guards the division below against a block size of zero.
    size_t align = r.chunk.format.nBlockAlign ? r.chunk.format.nBlockAlign : 1;
    return r.chunk.timeOfFrame(static_cast<int64_t>((index - r.firstByte) / align));
}

std::vector<uint8_t> MemorySink::staleFlags() const {
    std::lock_guard<std::mutex> l(m_);
    return stale_;
}

uint64_t MemorySink::staleBytes() const {
    std::lock_guard<std::mutex> l(m_);
    return staleCount_;
}

void MemorySink::clear() {
    std::lock_guard<std::mutex> l(m_);
    data_.clear();
    stale_.clear();
    runs_.clear();
    staleCount_ = 0;
}

WavFileSink::WavFileSink(const std::string& path) : path_(path) {}

WavFileSink::~WavFileSink() { close(); }

bool WavFileSink::ok() const { return !failed_; }

void WavFileSink::played(const PlayedChunk& chunk) {
    std::lock_guard<std::mutex> l(m_);
    if (failed_) return;
    // Opened at the first chunk, as the format isn't known earlier. That chunk's format holds for
    // the whole file.
    if (!file_) {
        SF_INFO info{};
        info.samplerate = static_cast<int>(chunk.format.nSamplesPerSec);
        info.channels = chunk.format.nChannels;
        info.format = SF_FORMAT_WAV | (chunk.format.wBitsPerSample == 8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16);
        file_ = sf_open(path_.c_str(), SFM_WRITE, &info);
        if (!file_) {
            // One failed open is final: later chunks are dropped without another try.
            failed_ = true;
            return;
        }
    }
    sf_write_raw(static_cast<SNDFILE*>(file_), chunk.data, static_cast<sf_count_t>(chunk.bytes));
}

void WavFileSink::close() {
    std::lock_guard<std::mutex> l(m_);
    if (file_) sf_close(static_cast<SNDFILE*>(file_));
    // Makes a second close harmless, such as the destructor's after an explicit one.
    file_ = nullptr;
}

void NullSink::played(const PlayedChunk& chunk) {
    std::lock_guard<std::mutex> l(m_);
    bytes_ += chunk.bytes;
}

uint64_t NullSink::bytes() const {
    std::lock_guard<std::mutex> l(m_);
    return bytes_;
}

}  // namespace kivsim
