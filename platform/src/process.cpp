// The process's end as tests set it (kivsim/modules.h).
#include <atomic>

#include "kivsim/modules.h"
#include "kivwin/process.h"

namespace {
std::atomic<bool> g_terminating{false};
}  // namespace

bool kivwin::processTerminating() { return g_terminating.load(); }

void kivsim::Modules::setProcessTerminating(bool terminating) { g_terminating.store(terminating); }
