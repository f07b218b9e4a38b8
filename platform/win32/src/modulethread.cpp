// Module references of threads that may outlive their owner, and the
// process's end, over the Windows API.
#include "kivwin/modulethread.h"

#include <windows.h>

namespace kivwin {
namespace {

thread_local ModuleThreadPin* t_pin = nullptr;

// Any address in this file names the DLL (or program) it is linked into.
void* moduleOfThisCode() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&moduleOfThisCode)), &module))
        return nullptr;
    return module;
}

}  // namespace

ModuleThreadPin::ModuleThreadPin() : module_(moduleOfThisCode()), left_(false), outer_(t_pin) { t_pin = this; }

ModuleThreadPin::~ModuleThreadPin() {
    if (t_pin == this) t_pin = outer_;
    if (module_) FreeLibrary(static_cast<HMODULE>(module_));
}

void ModuleThreadPin::leaveRunning() {
    if (t_pin) t_pin->left_ = true;
}

bool ModuleThreadPin::leftRunning() { return t_pin && t_pin->left_; }

void ModuleThreadPin::finish() {
    if (t_pin == this) t_pin = outer_;
    void* module = module_;
    module_ = nullptr;
    if (!module) return;
    if (left_) FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
    FreeLibrary(static_cast<HMODULE>(module));
}

ModuleReference::ModuleReference() : module_(moduleOfThisCode()) {}

ModuleReference::~ModuleReference() {
    if (module_) FreeLibrary(static_cast<HMODULE>(module_));
}

bool processTerminating() {
    // The loader's own answer: true while it detaches the modules of an
    // ending process (DLL_PROCESS_DETACH with a non-null reserved argument).
    using ShutdownQuery = BOOLEAN(WINAPI*)();
    static const ShutdownQuery query = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll ? reinterpret_cast<ShutdownQuery>(
                           reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlDllShutdownInProgress")))
                     : nullptr;
    }();
    return query && query() != 0;
}

}  // namespace kivwin
