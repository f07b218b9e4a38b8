// The ordering shared by the capture filter set and the render filter chain.
//
// A set holds at most one entry per filter id and is walked by ascending
// priority; a filter added later goes after every entry of equal priority, so
// equal priorities keep the order in which they were added. The key is the
// priority the filter had when it was added: a later setPriority on the
// filter does not move its entry (removing and adding it again does).
//
// The set has no lock of its own; its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace KivVoice {

template <class Filter>
struct FilterEntry {
    int32_t priority;               // the filter's priority when it was added
    uint32_t id;                    // the filter's getId
    std::shared_ptr<Filter> filter;  // shared ownership
};

template <class Filter>
class FilterEntrySet {
public:
    typedef FilterEntry<Filter> Entry;
    typedef std::shared_ptr<Filter> FilterPtr;

    // Inserts {getPriority, getId, filter}. A null filter or one whose id is
    // present already is not added; returns whether it was.
    bool add(const FilterPtr& filter) {
        if (!filter) return false;
        const uint32_t id = filter->getId();
        if (byId_.count(id)) return false;
        const int32_t priority = filter->getPriority();
        // multimap::insert places an equal key after the existing ones.
        typename Order::iterator it = byPriority_.insert(std::make_pair(priority, Entry{priority, id, filter}));
        byId_.emplace(id, it);
        return true;
    }

    // Erases the entry of the filter's id, if any; returns whether one was.
    bool remove(const FilterPtr& filter) {
        if (!filter) return false;
        return removeId(filter->getId());
    }

    bool removeId(uint32_t id) {
        typename Index::iterator found = byId_.find(id);
        if (found == byId_.end()) return false;
        byPriority_.erase(found->second);
        byId_.erase(found);
        return true;
    }

    bool contains(uint32_t id) const { return byId_.count(id) != 0; }
    size_t size() const { return byId_.size(); }
    bool empty() const { return byId_.empty(); }
    void clear() {
        byId_.clear();
        byPriority_.clear();
    }

    // Calls fn(const Entry&) for every entry, by ascending stored priority.
    // fn must not add or remove entries.
    template <class Fn>
    void forEach(Fn fn) const {
        for (typename Order::const_iterator it = byPriority_.begin(); it != byPriority_.end(); ++it) fn(it->second);
    }

    // The filters in running order (for tests and for callers that want to
    // run them without the owner's lock).
    std::vector<FilterPtr> ordered() const {
        std::vector<FilterPtr> out;
        out.reserve(byPriority_.size());
        for (typename Order::const_iterator it = byPriority_.begin(); it != byPriority_.end(); ++it)
            out.push_back(it->second.filter);
        return out;
    }

private:
    typedef std::multimap<int32_t, Entry> Order;
    typedef std::unordered_map<uint32_t, typename Order::iterator> Index;

    Order byPriority_;
    Index byId_;
};

}  // namespace KivVoice
