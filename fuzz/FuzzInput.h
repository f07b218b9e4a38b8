// Reads a fuzzer's input as a little-endian stream of small fields; past the
// end every field reads as zero, so any input is a complete script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace KivFuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }

    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    int32_t i32() { return static_cast<int32_t>(u32()); }

    // Up to `n` bytes from the input (fewer at its end); returns the count.
    size_t bytes(const uint8_t*& at, size_t n) {
        at = data_ + (pos_ < size_ ? pos_ : size_);
        const size_t k = n < remaining() ? n : remaining();
        pos_ += k;
        return k;
    }

    // One of the values of a table.
    template <class T, size_t N>
    T pick(const T (&table)[N]) {
        return table[u8() % N];
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Clocks and timestamps wrap like the 32-bit values they model.
inline int32_t wrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace KivFuzz

// A broken invariant: print it and abort, so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                        \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)
