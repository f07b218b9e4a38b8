/*
 * A growing byte queue over one malloc block, with wrap-around. Bytes enter at writePos_ and leave
 * at readPos_; writePos_ below readPos_ means the content wraps, and equal positions mean empty.
 * The writing calls make room first and then copy in up to two pieces, while peek copies out
 * without removing and consume drops bytes. Requests that cannot be met in full change nothing and
 * report nothing, so callers compare size() to notice. There is no locking here.
 */
#include "audio/dsp/ByteRing.h"

#include <cstdlib>
#include <cstring>

namespace KivVoice {

namespace {
const int32_t kFirstCapacity = 1024;
const int32_t kLargestCapacity = 1 << 30;
}  // namespace

ByteRingBuffer::~ByteRingBuffer() {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    writePos_ = 0;
    readPos_ = 0;
}

int32_t ByteRingBuffer::size() const {
    // With capacity 1024, readPos_ 1000 and writePos_ 100, the difference is -900 and the size
    // 124.
    int32_t n = writePos_ - readPos_;
    return n < 0 ? n + capacity_ : n;
}

bool ByteRingBuffer::grow(int32_t required) {
    if (capacity_ >= required) return true;
    if (required > kLargestCapacity) return false;
    // Doubles until it fits: 3000 bytes take 1024 to 4096. The limit checked above is itself a
    // power of two, so doubling cannot overflow.
    int32_t newCapacity = capacity_ == 0 ? kFirstCapacity : capacity_;
    while (newCapacity < required) newCapacity *= 2;

    uint8_t* grown = static_cast<uint8_t*>(std::realloc(data_, size_t(newCapacity)));
    // A failed realloc leaves the old block valid, so data_ and the positions still hold.
    if (!grown) return false;
    const int32_t oldCapacity = capacity_;
    data_ = grown;
    capacity_ = newCapacity;

    if (writePos_ < readPos_) {
        // Wrapped: park the head piece beyond the old end, move the tail piece
        // down to offset 0, then put the head right after it.
        const int32_t head = writePos_;
        // With old capacity 1024, readPos_ 1000 and writePos_ 100, the tail is 24 bytes and the
        // head 100. Moving the tail to 0 first would overwrite the head, hence the parking place
        // at 1024, which exists because capacity has at least doubled. writePos_ ends at 124.
        const int32_t tail = oldCapacity - readPos_;
        std::memmove(data_ + oldCapacity, data_, size_t(head));
        std::memmove(data_, data_ + readPos_, size_t(tail));
        std::memmove(data_ + tail, data_ + oldCapacity, size_t(head));
        readPos_ = 0;
        writePos_ = tail + head;
    }
    return true;
}

bool ByteRingBuffer::makeRoom(int32_t extra) {
    // Positions alone cannot tell a wrapped full buffer from an empty one.
    // Bytes that start at offset 0 may fill the storage (writePos then equals
    // capacity); otherwise one byte always stays free.
    const int64_t wanted = int64_t(size()) + extra + (readPos_ != 0 ? 1 : 0);
    if (wanted > kLargestCapacity) return false;
    // With readPos_ 10, 1000 bytes stored and 24 more, wanted is 1025 and a 1024-byte ring grows;
    // with readPos_ 0 the same bytes fit exactly.
    return grow(int32_t(wanted));
}

void ByteRingBuffer::reserve(int32_t required) { grow(required); }

void ByteRingBuffer::copyIn(int32_t start, const void* src, int32_t length) {
    // At start 1000 of 1024, 100 bytes split into 24 up to the end and 76 from offset 0. The
    // length must not exceed the capacity, which callers ensure through makeRoom.
    const int32_t first = length < capacity_ - start ? length : capacity_ - start;
    if (src) {
        const uint8_t* s = static_cast<const uint8_t*>(src);
        std::memcpy(data_ + start, s, size_t(first));
        std::memcpy(data_, s + first, size_t(length - first));
    } else {
        std::memset(data_ + start, 0, size_t(first));
        std::memset(data_, 0, size_t(length - first));
    }
}

void ByteRingBuffer::write(const void* src, int32_t length) {
    // Keeps a null source from reaching append, where null means zeros.
    if (!src) return;
    append(src, length);
}

void ByteRingBuffer::writeZeros(int32_t length) { append(nullptr, length); }

void ByteRingBuffer::append(const void* src, int32_t length) {
    if (length <= 0) return;
    if (!makeRoom(length)) return;
    // Taken only after makeRoom, which may move the bytes and both positions. For the same reason
    // src must not point into this ring.
    const int32_t start = reduce(writePos_);
    copyIn(start, src, length);
    if (writePos_ + length <= capacity_)
        writePos_ += length;
    else
        writePos_ = length - (capacity_ - writePos_);
}

void ByteRingBuffer::writeAt(int32_t offset, const void* src, int32_t length) {
    if (length <= 0 || !src) return;
    const int32_t stored = size();
    if (offset < 0 || offset > stored) return;
    const int32_t already = stored - offset;
    // With 100 bytes stored, offset 80 and length 50, 20 bytes are overwritten and 30 extend the
    // content. An offset equal to the size appends; a larger one was refused above, so no gap can
    // arise.
    const int32_t extension = length - (length < already ? length : already);
    if (extension > 0 && !makeRoom(extension)) return;
    if (capacity_ == 0) return;
    const int32_t start = reduce(int64_t(readPos_) + offset);
    copyIn(start, src, length);
    // A pure overwrite must leave writePos_ alone, or the bytes behind it would be lost.
    if (extension != 0) {
        int64_t end = int64_t(start) + length;
        writePos_ = int32_t(end > capacity_ ? end - capacity_ : end);
    }
}

void ByteRingBuffer::consume(int32_t length) {
    if (length <= 0 || length > size()) return;
    int64_t pos = int64_t(readPos_) + length;
    readPos_ = int32_t(pos > capacity_ ? pos - capacity_ : pos);
    // Returning to 0 when empty lets the next write fill the whole capacity, without the spare
    // byte makeRoom keeps otherwise.
    if (readPos_ == writePos_ || (readPos_ == capacity_ && writePos_ == 0)) {
        readPos_ = 0;
        writePos_ = 0;
    } else if (readPos_ == capacity_) {
        readPos_ = 0;
    }
}

void ByteRingBuffer::peek(void* dst, int32_t offset, int32_t length) const {
    if (length <= 0 || !dst) return;
    const int32_t stored = size();
    if (offset < 0 || offset > stored || stored - offset < length) return;
    const int32_t start = reduce(int64_t(readPos_) + offset);
    const int32_t first = length < capacity_ - start ? length : capacity_ - start;
    uint8_t* d = static_cast<uint8_t*>(dst);
    std::memcpy(d, data_ + start, size_t(first));
    std::memcpy(d + first, data_, size_t(length - first));
}

void ByteRingBuffer::linearize() {
    if (writePos_ >= readPos_) return;
    const int32_t head = writePos_;
    const int32_t tail = capacity_ - readPos_;
    // Only the head needs a copy, as the tail is moved over it. At least 1 byte is requested
    // because malloc(0) may return null, which would look like a failure; on a real failure the
    // ring stays wrapped and intact.
    uint8_t* aside = static_cast<uint8_t*>(std::malloc(size_t(head > 0 ? head : 1)));
    if (!aside) return;
    std::memcpy(aside, data_, size_t(head));
    std::memmove(data_, data_ + readPos_, size_t(tail));
    std::memcpy(data_ + tail, aside, size_t(head));
    std::free(aside);
    readPos_ = 0;
    writePos_ = tail + head;
}

const uint8_t* ByteRingBuffer::readPointer() const {
    if (!data_) return nullptr;
    // While the content wraps, only the bytes up to the end of the storage follow this pointer;
    // linearize joins them. Growing or linearizing makes an earlier pointer stale.
    return data_ + (readPos_ == capacity_ ? 0 : readPos_);
}

}  // namespace KivVoice
