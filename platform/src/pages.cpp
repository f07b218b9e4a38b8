// Pages of memory and their access, over mmap.
#include "kivwin/pages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace kivwin {

// Wraps mmap, mprotect and munmap for private, zero-filled memory and reports failed mappings as
// null; makePagesInaccessible needs a start address that is a multiple of pageSize.
size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

void* allocatePages(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool makePagesInaccessible(void* at, size_t bytes) { return mprotect(at, bytes, PROT_NONE) == 0; }

void freePages(void* base, size_t bytes) {
    if (base) munmap(base, bytes);
}

}  // namespace kivwin
