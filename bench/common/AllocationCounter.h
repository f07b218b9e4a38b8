// Allocation counting for benchmark programs: replaces the malloc family and
// the global operator new so that every allocation made while counting is on
// adds one to kivbench::g_allocations (the codecs allocate with malloc, so
// operator new alone would miss them). Sanitizer builds leave the allocator
// alone: KIV_COUNT_ALLOCATIONS is 0 there and nothing is counted.
//
// The replacements are defined here, so include this header in exactly one
// source file of a program.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_COUNT_ALLOCATIONS 0  // the sanitizers own the allocator
#else
#define KIV_COUNT_ALLOCATIONS 1
#endif

namespace kivbench {
inline std::atomic<long> g_allocations{0};
// Counting is on from the start; a program that counts only around the code
// it measures turns it off and on.
inline std::atomic<bool> g_counting{true};
[[maybe_unused]] inline void countOne() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace kivbench

#if KIV_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    kivbench::countOne();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    kivbench::countOne();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    kivbench::countOne();
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

void* operator new(size_t n) {
    kivbench::countOne();
    if (void* p = __libc_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
#endif
