#include "host/NamedSignals.h"

#include <functional>
#include <utility>

namespace {

using Framework::DeviceConnection;
using Framework::DeviceSignal;
using Framework::SignalManager2;

// Deleter of the shared references that getSignal hands out. It stays inert
// until the reference is complete: when the control block cannot be made, the
// signal is still owned by its entry and must not be removed (which would
// take the manager's mutex a second time).
struct SignalRemover {
    SignalManager2* manager;
    void operator()(DeviceSignal* signal) const {
        if (manager) manager->removeSignal(signal);
    }
};

void destroyPendingSignal(nsNamedSigslot::SignalBase* base) { delete static_cast<DeviceSignal*>(base); }

}  // namespace

namespace nsNamedSigslot {

template <>
void Signal<void(_GUID)>::emit(const _GUID& payload) {
    if (!enabled.load()) return;
    // The snapshot keeps the list alive whatever the slots do, including
    // dropping the last reference to this signal: nothing below touches it.
    std::shared_ptr<ConnectionList<void(_GUID)>> snapshot = std::atomic_load(&connections);
    if (!snapshot) return;
    for (const auto& element : *snapshot) {
        std::shared_ptr<DeviceConnection> connection = element.second.lock();
        if (!connection || !connection->enabled.load() || !connection->slot) continue;
        _GUID copy = payload;
        connection->slot(copy);
    }
}

}  // namespace nsNamedSigslot

namespace Framework {

SignalManager2::Table::iterator SignalManager2::addSignal(std::string name) {
    std::function<void(nsNamedSigslot::SignalBase*)> destroyer(destroyPendingSignal);
    std::unique_ptr<DeviceSignal> signal(new DeviceSignal(name));
    signal->enabled.store(true);
    signal->orphaned.store(false);
    SignalEntry entry;
    entry.signal = signal.get();
    entry.pending = decltype(entry.pending)(signal.release(), std::move(destroyer));
    // An entry left by a signal that is gone (or on its way out) is replaced;
    // that signal's removal then finds another signal under the name and
    // leaves the new entry alone.
    auto found = table.find(name);
    if (found != table.end()) {
        found->second = std::move(entry);
        return found;
    }
    return table.emplace(std::move(name), std::move(entry)).first;
}

std::shared_ptr<DeviceSignal> SignalManager2::getSignal(std::string name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = table.find(name);
    if (found == table.end()) {
        found = addSignal(name);
    } else if (!found->second.pending) {
        std::shared_ptr<DeviceSignal> live = found->second.shared.lock();
        if (live) return live;
        // The last reference went and its removal has not reached the table
        // yet (or never will, for an orphaned signal): make a new signal
        // rather than hand out nothing.
        found = addSignal(name);
    }
    SignalEntry& entry = found->second;
    auto* signal = static_cast<DeviceSignal*>(entry.pending.get());
    std::shared_ptr<DeviceSignal> handed(signal, SignalRemover{nullptr});  // may throw; the entry still owns it
    entry.pending.release();
    std::get_deleter<SignalRemover>(handed)->manager = this;
    entry.shared = handed;
    return handed;
}

void SignalManager2::removeSignal(DeviceSignal* signal) {
    if (!signal) return;
    if (!signal->orphaned.load()) {
        std::string name = signal->getName();
        std::lock_guard<std::mutex> lock(mutex);
        auto found = table.find(name);
        if (found != table.end() && found->second.signal == signal) table.erase(found);
    }
    delete signal;
}

void SignalManager2::emit(const _GUID& payload, std::string name) {
    std::shared_ptr<DeviceSignal> signal;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = table.find(name);
        if (found == table.end()) return;
        signal = found->second.shared.lock();
    }
    // Outside the lock: the slots run here, and dropping what may be the last
    // reference removes the signal from the table.
    if (signal) signal->emit(payload);
}

}  // namespace Framework

namespace KivVoice {

void emitNamedSignal(std::string name, const _GUID& payload) {
    SingletonT<Framework::SignalManager2>::getInstance()->emit(payload, name);
}

}  // namespace KivVoice
