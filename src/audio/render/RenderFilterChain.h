// The renderer's set of render filters: unique by filter id, run in ascending
// priority (a filter added later goes after those of equal priority; the
// priority is the one the filter had when it was added).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "audio/common/FilterEntry.h"
#include "kivvoice/KivVoiceRenderFilterBase.h"

namespace KivVoice {

class RenderFilterChain {
public:
    typedef std::shared_ptr<KivVoiceRenderFilterBase> FilterPtr;

    RenderFilterChain() = default;
    RenderFilterChain(const RenderFilterChain&) = delete;
    RenderFilterChain& operator=(const RenderFilterChain&) = delete;

    // True while the chain holds at least one filter; read without the lock.
    bool hasFilters() const { return hasFilters_.load(std::memory_order_acquire); }

    // An empty reference is ignored; a filter whose id is present already
    // (the same filter, or a copy of it) is not added again.
    void add(const FilterPtr& filter);
    void remove(const FilterPtr& filter);

    // Every active filter's onProcess, in ascending priority. A filter that
    // throws is logged and the others still run.
    void processAll(int32_t timestamp, const char* pcm, int32_t bytes);

    // onStart on every filter, active or not. Runs without the chain's lock:
    // the caller (the renderer's start, under its own lock) excludes add and
    // remove meanwhile.
    void notifyStart();

    size_t size() const;

private:
    typedef FilterEntrySet<KivVoiceRenderFilterBase> FilterSet;

    std::atomic<bool> hasFilters_{false};
    mutable boost::mutex lock_;
    FilterSet filters_;
};

}  // namespace KivVoice
