// Whole pages of memory with their access set, for buffers that must end
// where an inaccessible page begins (tests that catch reads beyond an end,
// also from inside a library that is not instrumented).
#pragma once

#include <cstddef>

#include "kivwin/types.h"

namespace kivwin {

// The system's page size in bytes.
KIVWIN_API size_t pageSize();
// `bytes` (whole pages) of readable and writable memory; null on failure.
KIVWIN_API void* allocatePages(size_t bytes);
// Makes `bytes` (whole pages) at `at`, inside an allocation of allocatePages,
// inaccessible: any access faults. False on failure.
KIVWIN_API bool makePagesInaccessible(void* at, size_t bytes);
// Gives back an allocation of allocatePages of `bytes`.
KIVWIN_API void freePages(void* base, size_t bytes);

}  // namespace kivwin
