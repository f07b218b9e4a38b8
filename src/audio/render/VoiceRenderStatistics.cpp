#include "audio/render/VoiceRenderStatistics.h"

#include <boost/thread/mutex.hpp>

namespace KivVoice {

namespace {

boost::mutex& statisticsLock() {
    static boost::mutex lock;
    return lock;
}

VoiceRenderStatistics& totals() {
    static VoiceRenderStatistics record;
    return record;
}

int32_t wrappingAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

void addRenderStatistics(int32_t framesTooLate, int32_t framesSkipped, int32_t framesReceived,
                         int32_t framesDelivered) {
    boost::mutex::scoped_lock guard(statisticsLock());
    VoiceRenderStatistics& t = totals();
    t.framesTooLate = wrappingAdd(t.framesTooLate, framesTooLate);
    t.framesSkipped = wrappingAdd(t.framesSkipped, framesSkipped);
    t.framesReceived = wrappingAdd(t.framesReceived, framesReceived);
    t.framesDelivered = wrappingAdd(t.framesDelivered, framesDelivered);
}

VoiceRenderStatistics readRenderStatistics() {
    boost::mutex::scoped_lock guard(statisticsLock());
    return totals();
}

}  // namespace KivVoice
