#include "audio/render/RenderClock.h"

#include "kivwin/synch.h"

namespace KivVoice {

namespace {

int64_t counterFrequency() {
    // Read once per process and kept.
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        f.QuadPart = 0;
        QueryPerformanceFrequency(&f);
        return f.QuadPart > 0 ? static_cast<int64_t>(f.QuadPart) : int64_t(1000);
    }();
    return frequency;
}

}  // namespace

int64_t renderClockMs() {
    LARGE_INTEGER c;
    c.QuadPart = 0;
    QueryPerformanceCounter(&c);
    const int64_t counter = c.QuadPart;
    const int64_t frequency = counterFrequency();
    // Split so that the product cannot overflow.
    return (counter / frequency) * 1000 + (counter % frequency) * 1000 / frequency;
}

uint32_t wallClockSeconds() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const uint64_t unixEpoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns units since 1601
    return static_cast<uint32_t>((ticks - unixEpoch) / 10000000ULL);
}

}  // namespace KivVoice
