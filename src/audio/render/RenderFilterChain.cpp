#include "audio/render/RenderFilterChain.h"

#include <exception>
#include <vector>

#include "kivhost/Logger.h"

namespace KivVoice {

namespace {

void logFilterFailure(uint32_t id, const char* what) {
    Logger::LogW(3, L"KivVoice", L"render_filter_failed|id=%u, error=%S", id, what);
}

}  // namespace

void RenderFilterChain::add(const FilterPtr& filter) {
    if (!filter) return;
    boost::mutex::scoped_lock guard(lock_);
    filters_.add(filter);
    hasFilters_.store(!filters_.empty(), std::memory_order_release);
}

void RenderFilterChain::remove(const FilterPtr& filter) {
    if (!filter) return;
    boost::mutex::scoped_lock guard(lock_);
    filters_.remove(filter);
    hasFilters_.store(!filters_.empty(), std::memory_order_release);
}

void RenderFilterChain::processAll(int32_t timestamp, const char* pcm, int32_t bytes) {
    boost::mutex::scoped_lock guard(lock_);
    filters_.forEach([&](const FilterSet::Entry& entry) {
        FilterPtr filter = entry.filter;  // held for the duration of the call
        if (!filter) return;
        // A failing filter must neither end the play loop nor keep the
        // others from running.
        try {
            filter->process(timestamp, pcm, bytes);  // runs onProcess when the filter is active
        } catch (const std::exception& e) {
            logFilterFailure(entry.id, e.what());
        } catch (...) {
            logFilterFailure(entry.id, "unknown");
        }
    });
}

void RenderFilterChain::notifyStart() {
    // The set does not change meanwhile: add and remove need the renderer's
    // lock, which its start holds while it calls this.
    const std::vector<FilterPtr> all = filters_.ordered();
    for (const FilterPtr& filter : all) {
        try {
            filter->onStart();
        } catch (const std::exception& e) {
            logFilterFailure(filter->getId(), e.what());
        } catch (...) {
            logFilterFailure(filter->getId(), "unknown");
        }
    }
}

size_t RenderFilterChain::size() const {
    boost::mutex::scoped_lock guard(lock_);
    return filters_.size();
}

}  // namespace KivVoice
