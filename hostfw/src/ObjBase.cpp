#include "kivhost/ObjBase.h"

#include <atomic>

namespace Framework {
namespace {
std::atomic<bool> g_aboutToTerminate{false};
}

std::shared_ptr<ObjBase> GetObjBase() {
    // Never destroyed: modules release their registration tokens from their
    // static destructors, which may run after this library's.
    static std::shared_ptr<ObjBase>* broker = new std::shared_ptr<ObjBase>(std::make_shared<ObjBase>());
    return *broker;
}

bool IsAboutToTerminate() { return g_aboutToTerminate.load(); }

void SetAboutToTerminate(bool terminating) { g_aboutToTerminate.store(terminating); }

}  // namespace Framework
