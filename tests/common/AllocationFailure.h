// Allocation failure injection for tests: replaces the global operator new
// so that the n-th allocation after arm(n) on the calling thread throws
// std::bad_alloc. Other threads and disarmed code allocate normally.
//
// The replacement operators are defined here, so include this header in
// exactly one source file of a test program.
#pragma once

#include <cstdlib>
#include <new>

namespace kivtest {

inline thread_local long t_allocFailAt = 0;  // 0: never
inline thread_local long t_allocSeen = 0;

// The n-th allocation from now on (1: the next one) on this thread fails.
inline void arm(long n) {
    t_allocSeen = 0;
    t_allocFailAt = n;
}
inline void disarm() { t_allocFailAt = 0; }

// The largest single request on this thread between watchLargest() and
// largestSinceWatched().
inline thread_local bool t_watching = false;
inline thread_local std::size_t t_largest = 0;
inline void watchLargest() {
    t_largest = 0;
    t_watching = true;
}
inline std::size_t largestSinceWatched() {
    t_watching = false;
    return t_largest;
}

}  // namespace kivtest

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (kivtest::t_watching && size > kivtest::t_largest) kivtest::t_largest = size;
    if (kivtest::t_allocFailAt > 0 && ++kivtest::t_allocSeen == kivtest::t_allocFailAt) throw std::bad_alloc();
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
