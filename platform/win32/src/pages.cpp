// Pages of memory and their access, over the Windows API.
#include "kivwin/pages.h"

#include <windows.h>

namespace kivwin {

size_t pageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

void* allocatePages(size_t bytes) { return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

bool makePagesInaccessible(void* at, size_t bytes) {
    DWORD old = 0;
    return VirtualProtect(at, bytes, PAGE_NOACCESS, &old) != 0;
}

void freePages(void* base, size_t) {
    if (base) VirtualFree(base, 0, MEM_RELEASE);
}

}  // namespace kivwin
