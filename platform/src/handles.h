// Kernel objects of the platform layer (events) and their handle table.
#pragma once

#include <memory>
#include <vector>

#include "core.h"

namespace kivsim {
namespace detail {

struct KObject {
    bool manualReset = false;
    bool signaled = false;
    std::vector<ThreadRec*> waiters;  // in arrival order
};

const uintptr_t kPseudoCurrentThread = static_cast<uintptr_t>(-2);

// All expect core().m to be held.
HANDLE newHandleLocked(std::shared_ptr<KObject> obj);
std::shared_ptr<KObject> lookupHandleLocked(HANDLE h);
bool closeHandleLocked(HANDLE h);
size_t openHandleCountLocked();
// Signals the object and wakes the waiters it satisfies.
void signalLocked(KObject* o);
// SetEvent on a handle; false for a handle that is not open.
bool setEventLocked(HANDLE h);

}  // namespace detail
}  // namespace kivsim
