// Threads of a module that may outlive the object that started them, and the
// process's end.
//
// An owner destroyed on its own thread (a host releasing it from a callback
// the module makes there) cannot join that thread: the thread is left to run
// to its end on its own. Unless it holds a reference on the module whose code
// it runs, a host that unloads the module meanwhile unmaps code still running.
// Such a thread holds a ModuleThreadPin from its start; an owner that leaves it
// running says so (leaveRunning, on that thread), and the thread's last step,
// finish(), then drops the reference and ends the thread in one call, so no
// code of the module runs after it. A thread its owner joins drops the
// reference and returns normally.
//
// On Windows the reference is GetModuleHandleExW with
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS on this code (the DLL it is linked
// into) and the end is FreeLibraryAndExitThread. The stand-in never unloads a
// module: there both are no-ops and finish() returns, and whether the process
// is terminating is what tests set (kivsim/modules.h).
//
// Never join or wait for such a thread in DllMain or a static destructor:
// the loader lock is held there, and the thread's end needs it.
#pragma once

#include "kivwin/types.h"

namespace kivwin {

class KIVWIN_API ModuleThreadPin {
public:
    // Takes a reference on the module holding this code, for the calling thread.
    ModuleThreadPin();
    // Drops the reference if finish() did not.
    ~ModuleThreadPin();
    ModuleThreadPin(const ModuleThreadPin&) = delete;
    ModuleThreadPin& operator=(const ModuleThreadPin&) = delete;

    // Called on a thread holding a pin by an owner that leaves the thread
    // running (it will not be joined); without a pin on the thread, nothing.
    static void leaveRunning();
    // True when the calling thread holds a pin that was left running.
    static bool leftRunning();

    // The thread's last step, after every object of its own is gone: left
    // running, it drops the reference and ends the thread (on Windows it does
    // not return); otherwise it drops the reference and returns.
    void finish();

private:
    void* module_;
    bool left_;
    ModuleThreadPin* outer_;
};

// A reference on the module holding this code, for an object the system may
// still call into after its owner is gone (a notification sink it would not
// let go): the module stays loaded while the reference exists. Drop it only
// from code that runs while something else holds the module.
class KIVWIN_API ModuleReference {
public:
    ModuleReference();
    ~ModuleReference();
    ModuleReference(const ModuleReference&) = delete;
    ModuleReference& operator=(const ModuleReference&) = delete;

private:
    void* module_;
};

// True once the process has begun to end (its modules are being detached
// because it exits): process-wide objects of other modules, the system's
// included, may be gone, so a static destructor releases nothing of theirs.
KIVWIN_API bool processTerminating();

}  // namespace kivwin
