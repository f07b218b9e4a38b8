// The host's named-signal manager: a table from signal name to entry, shared
// by the host and by modules, which work on it directly.
//
// A signal keeps its connections in a list that is never changed in place:
// connecting and disconnecting replace the whole list (copy on write) and an
// emission works on a snapshot taken with std::atomic_load.
//
// The table operations (getSignal, addSignal, removeSignal, emit) are carried
// out by the module's signal layer; this header gives the shared state, the
// host's connect and disconnect helpers and the process-wide instance.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "kivhost/Export.h"
#include "kivwin/types.h"

namespace nsNamedSigslot {

struct ObjectBase {};
struct SignalBase {};

template <class Signature>
struct Connection;

template <class R, class... Args>
struct Connection<R(Args...)> {
    std::atomic<bool> enabled{true};
    std::atomic<bool> orphaned{false};  // set when its signal is destroyed
    std::function<R(Args...)> slot;
};

template <class Signature>
using ConnectionList = std::list<std::pair<void*, std::weak_ptr<Connection<Signature>>>>;

template <class Signature>
struct Signal : SignalBase, ObjectBase {
    std::atomic<bool> enabled;
    std::atomic<bool> orphaned;  // the manager's table must no longer be touched for it
    std::string name;
    std::shared_ptr<ConnectionList<Signature>> connections;

    explicit Signal(std::string signalName)
        : enabled(true), orphaned(false), name(std::move(signalName)),
          connections(std::make_shared<ConnectionList<Signature>>()) {}

    // Marks the live connections orphaned; calls no slot.
    ~Signal() {
        std::shared_ptr<ConnectionList<Signature>> list = std::atomic_load(&connections);
        if (list) {
            for (auto& element : *list)
                if (auto connection = element.second.lock()) connection->orphaned.store(true);
        }
        std::atomic_store(&connections, std::shared_ptr<ConnectionList<Signature>>());
    }

    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    std::string getName() const { return name; }

    // Calls every live, enabled connection's slot with a copy of the payload,
    // on the calling thread; carried out by the module's signal layer.
    void emit(const _GUID& payload);
};

template <>
void Signal<void(_GUID)>::emit(const _GUID& payload);

// The module's container that keeps its signals alive.
template <class T>
struct ObjectContainer {
    std::mutex mutex;
    std::list<std::shared_ptr<T>> objects;

    void add(std::shared_ptr<T> object) {
        std::lock_guard<std::mutex> lock(mutex);
        objects.push_back(std::move(object));
    }
};

// ---- host helpers -----------------------------------------------------------

// Connects a slot under an owner key; the caller keeps the returned connection
// (the signal holds it only weakly: dropping it disconnects in effect).
template <class Signature>
std::shared_ptr<Connection<Signature>> connect(Signal<Signature>& signal, void* owner,
                                               std::function<Signature> slot) {
    auto connection = std::make_shared<Connection<Signature>>();
    connection->slot = std::move(slot);
    std::shared_ptr<ConnectionList<Signature>> current = std::atomic_load(&signal.connections);
    for (;;) {
        auto next = current ? std::make_shared<ConnectionList<Signature>>(*current)
                            : std::make_shared<ConnectionList<Signature>>();
        next->emplace_back(owner, connection);
        if (std::atomic_compare_exchange_strong(&signal.connections, &current, next)) break;
    }
    return connection;
}

// Removes every connection of the owner key (and connections already gone).
template <class Signature>
void disconnect(Signal<Signature>& signal, void* owner) {
    std::shared_ptr<ConnectionList<Signature>> current = std::atomic_load(&signal.connections);
    for (;;) {
        if (!current) return;
        auto next = std::make_shared<ConnectionList<Signature>>();
        for (auto& element : *current)
            if (element.first != owner && !element.second.expired()) next->push_back(element);
        if (std::atomic_compare_exchange_strong(&signal.connections, &current, next)) return;
    }
}

// Removes one connection.
template <class Signature>
void disconnect(Signal<Signature>& signal, const std::shared_ptr<Connection<Signature>>& connection) {
    std::shared_ptr<ConnectionList<Signature>> current = std::atomic_load(&signal.connections);
    for (;;) {
        if (!current) return;
        auto next = std::make_shared<ConnectionList<Signature>>();
        for (auto& element : *current) {
            auto live = element.second.lock();
            if (live && live != connection) next->push_back(element);
        }
        if (std::atomic_compare_exchange_strong(&signal.connections, &current, next)) return;
    }
}

template <class Signature>
size_t connectionCount(const Signal<Signature>& signal) {
    std::shared_ptr<ConnectionList<Signature>> current = std::atomic_load(&signal.connections);
    return current ? current->size() : 0;
}

}  // namespace nsNamedSigslot

namespace Framework {

using DeviceSignal = nsNamedSigslot::Signal<void(_GUID)>;
using DeviceConnection = nsNamedSigslot::Connection<void(_GUID)>;

struct SignalEntry {
    DeviceSignal* signal = nullptr;  // only to recognise the signal when it is removed
    std::weak_ptr<DeviceSignal> shared;
    std::unique_ptr<nsNamedSigslot::SignalBase, std::function<void(nsNamedSigslot::SignalBase*)>> pending;
};

class SignalManager2 {
public:
    using Table = std::map<std::string, SignalEntry>;

    std::mutex mutex;
    Table table;

    // Carried out by the module's signal layer.
    std::shared_ptr<DeviceSignal> getSignal(std::string name);
    Table::iterator addSignal(std::string name);
    void removeSignal(DeviceSignal* signal);
    void emit(const _GUID& payload, std::string name);
};

}  // namespace Framework

template <class T>
class SingletonT {
public:
    static boost::shared_ptr<T>& getInstance();
};

// The process-wide signal manager: made on first use, never destroyed (it
// outlives every module's signals).
template <>
KIVHOST_API boost::shared_ptr<Framework::SignalManager2>& SingletonT<Framework::SignalManager2>::getInstance();
