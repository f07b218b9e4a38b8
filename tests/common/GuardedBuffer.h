// A buffer of `bytes` bytes that ends where an inaccessible page begins: any
// access beyond its end faults, also from inside an uninstrumented library.
#pragma once

#include <cstddef>

#include "kivwin/pages.h"

namespace kivtest {

class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t bytes) : page_(kivwin::pageSize()), bytes_(bytes) {
        base_ = static_cast<char*>(kivwin::allocatePages(2 * page_));
        if (base_) kivwin::makePagesInaccessible(base_ + page_, page_);
    }
    ~GuardedBuffer() { kivwin::freePages(base_, 2 * page_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    char* data() const { return base_ ? base_ + page_ - bytes_ : nullptr; }

private:
    size_t page_ = 0, bytes_;
    char* base_ = nullptr;
};

}  // namespace kivtest
