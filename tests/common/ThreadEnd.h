// Lets a test learn when a module thread it runs on has ended for good.
#pragma once

#include <functional>
#include <utility>

namespace kivtest {

// Runs `done` when the calling thread ends, after all else it runs.
inline void whenThisThreadEnds(std::function<void()> done) {
    struct AtEnd {
        std::function<void()> fn;
        ~AtEnd() {
            if (fn) fn();
        }
    };
    thread_local AtEnd atEnd;
    atEnd.fn = std::move(done);
}

}  // namespace kivtest
