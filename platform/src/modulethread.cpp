// Module references of threads that may outlive their owner: the stand-in
// never unloads a module, so a pin only tracks whether its thread was left
// running. Whether the process is terminating is what tests set.
#include "kivwin/modulethread.h"

#include <atomic>

#include "kivsim/modules.h"

namespace kivwin {
namespace {

thread_local ModuleThreadPin* t_pin = nullptr;
std::atomic<bool> g_terminating{false};

}  // namespace

ModuleThreadPin::ModuleThreadPin() : module_(nullptr), left_(false), outer_(t_pin) { t_pin = this; }

ModuleThreadPin::~ModuleThreadPin() {
    if (t_pin == this) t_pin = outer_;
}

void ModuleThreadPin::leaveRunning() {
    if (t_pin) t_pin->left_ = true;
}

bool ModuleThreadPin::leftRunning() { return t_pin && t_pin->left_; }

void ModuleThreadPin::finish() {
    if (t_pin == this) t_pin = outer_;
}

ModuleReference::ModuleReference() : module_(nullptr) {}

ModuleReference::~ModuleReference() {}

bool processTerminating() { return g_terminating.load(); }

}  // namespace kivwin

void kivsim::Modules::setProcessTerminating(bool terminating) { kivwin::g_terminating.store(terminating); }
