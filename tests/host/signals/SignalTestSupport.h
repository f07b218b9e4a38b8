// Shared helpers of the named-signal tests: the process-wide manager, a look
// at one table entry, and a slot that records what reached it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivhost/SignalManager2.h"

namespace sigtest {

using Framework::DeviceConnection;
using Framework::DeviceSignal;

inline Framework::SignalManager2& manager() { return *SingletonT<Framework::SignalManager2>::getInstance(); }

inline GUID guid(uint32_t n) {
    return GUID{n, 0xBEEF, 0x1234, {1, 2, 3, 4, 5, 6, 7, static_cast<unsigned char>(n & 0xFF)}};
}

// What the table holds for a name, read under the manager's mutex.
struct EntryView {
    bool present = false;
    bool pending = false;
    DeviceSignal* signal = nullptr;
    long sharedCount = 0;  // live shared references
};

inline EntryView entryOf(const std::string& name) {
    auto& m = manager();
    std::lock_guard<std::mutex> lock(m.mutex);
    EntryView view;
    auto found = m.table.find(name);
    if (found == m.table.end()) return view;
    view.present = true;
    view.pending = static_cast<bool>(found->second.pending);
    view.signal = found->second.signal;
    view.sharedCount = found->second.shared.use_count();
    return view;
}

inline bool managerMutexIsFree() {
    if (!manager().mutex.try_lock()) return false;
    manager().mutex.unlock();
    return true;
}

// Records "<label>:<Data1>" for each call and whether the whole payload arrived.
class Recorder {
public:
    std::function<void(_GUID)> slot(std::string label, std::function<void()> also = {}) {
        return [this, label, also](_GUID g) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                calls_.push_back(label + ":" + std::to_string(g.Data1));
                if (!(g == guid(g.Data1))) corrupted_ = true;
            }
            if (also) also();
        };
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    bool corrupted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return corrupted_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
    bool corrupted_ = false;
};

}  // namespace sigtest
