// The loader's own answer to whether the process is ending.
#include <windows.h>

#include "kivwin/process.h"

bool kivwin::processTerminating() {
    // True while the loader detaches the modules of an ending process.
    using ShutdownQuery = BOOLEAN(WINAPI*)();
    static const ShutdownQuery query = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll ? reinterpret_cast<ShutdownQuery>(
                           reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlDllShutdownInProgress")))
                     : nullptr;
    }();
    return query && query() != 0;
}
