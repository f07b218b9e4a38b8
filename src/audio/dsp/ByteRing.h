// Growable circular byte queue: PCM arrives in pieces of one size and leaves
// in pieces of another. A plain value type without a lock; its owner
// serialises every call.
//
// Positions run from 0 to capacity inclusive (capacity addresses offset 0).
// When a consume empties the buffer both positions return to 0, and when the
// storage grows the stored bytes are moved to start at offset 0; callers that
// read the storage directly through readPointer rely on this layout.
//
// The storage grows before the stored bytes could fill it while wrapped, so a
// full buffer never reads as empty.
#pragma once

#include <cstdint>

namespace KivVoice {

class ByteRingBuffer {
public:
    ByteRingBuffer() = default;
    ~ByteRingBuffer();
    ByteRingBuffer(const ByteRingBuffer&) = delete;
    ByteRingBuffer& operator=(const ByteRingBuffer&) = delete;

    // Stored bytes.
    int32_t size() const;
    int32_t capacity() const { return capacity_; }

    // Appends the bytes (a null source, a length of 0 or less: nothing).
    void write(const void* src, int32_t length);
    // Appends that many zero bytes.
    void writeZeros(int32_t length);
    // Overwrites stored bytes from the offset (counted from the oldest byte)
    // and appends what runs past the stored end. An offset outside 0..size
    // does nothing.
    void writeAt(int32_t offset, const void* src, int32_t length);
    // Drops that many of the oldest bytes, or nothing when fewer are stored.
    void consume(int32_t length);
    // Copies without removing, or nothing when fewer bytes lie past the
    // offset (an offset outside 0..size also copies nothing).
    void peek(void* dst, int32_t offset, int32_t length) const;
    // Grows the storage so that it holds at least that many bytes.
    void reserve(int32_t required);
    // Makes the stored bytes contiguous from offset 0.
    void linearize();
    // Address of the oldest stored byte (null before the first growth).
    const uint8_t* readPointer() const;
    const uint8_t* storage() const { return data_; }

    // Drops every stored byte; the storage is kept.
    void clear() { readPos_ = writePos_ = 0; }

    int32_t readPosition() const { return readPos_; }
    int32_t writePosition() const { return writePos_; }

private:
    // Grows to hold `required` bytes; false when that is impossible.
    bool grow(int32_t required);
    // Room for `extra` more bytes on top of what is stored, keeping a wrapped
    // buffer from becoming exactly full.
    bool makeRoom(int32_t extra);
    int32_t reduce(int64_t pos) const { return pos >= capacity_ ? int32_t(pos - capacity_) : int32_t(pos); }
    // Appends `length` bytes from `src`, or zero bytes for a null source.
    void append(const void* src, int32_t length);
    // Copies `length` bytes from `src` (zeros for a null source) to the
    // storage from `start` on, wrapping at its end.
    void copyIn(int32_t start, const void* src, int32_t length);

    uint8_t* data_ = nullptr;
    int32_t capacity_ = 0;
    int32_t writePos_ = 0;
    int32_t readPos_ = 0;
};

}  // namespace KivVoice
