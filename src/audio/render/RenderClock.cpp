#include "audio/render/RenderClock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace KivVoice {

namespace {

std::atomic<RenderClockSource> g_renderClock{nullptr};
std::atomic<WallClockSource> g_wallClock{nullptr};

// Counter and frequency of the system's monotonic clock.
int64_t systemCounter() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t systemFrequency() {
    static const int64_t frequency = 1000000000;  // read once per process
    return frequency;
}

int64_t systemRenderClockMs() {
    const int64_t counter = systemCounter();
    const int64_t frequency = systemFrequency();
    // Split so that the product cannot overflow.
    return (counter / frequency) * 1000 + (counter % frequency) * 1000 / frequency;
}

}  // namespace

int64_t renderClockMs() {
    RenderClockSource source = g_renderClock.load(std::memory_order_acquire);
    return source ? source() : systemRenderClockMs();
}

uint32_t wallClockSeconds() {
    WallClockSource source = g_wallClock.load(std::memory_order_acquire);
    return source ? source() : static_cast<uint32_t>(std::time(nullptr));
}

void setRenderClockSource(RenderClockSource source) { g_renderClock.store(source, std::memory_order_release); }

void setWallClockSource(WallClockSource source) { g_wallClock.store(source, std::memory_order_release); }

}  // namespace KivVoice
