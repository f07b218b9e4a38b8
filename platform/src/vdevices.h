// The virtual sound system's devices as the DirectSound objects see them.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "core.h"
#include "kivsim/devices.h"

namespace kivsim {
namespace detail {

// The device's wave device and mixer (winmm.cpp).
struct WinmmDevice;

// A capture or render buffer attached to a device.
struct Stream {
    virtual ~Stream() = default;
    // The device went away: stop, fire STOP, fail from now on.
    virtual void killLocked() = 0;
    // Render: pass everything the play cursor has passed by `now` to the sink.
    virtual void syncLocked(int64_t now) { (void)now; }
    // Render: the buffer is lost until restored.
    virtual void loseLocked(int restoreFailures) { (void)restoreFailures; }
};

struct Device {
    DeviceInfo info;
    bool removed = false;
    std::shared_ptr<Source> source;
    std::shared_ptr<Sink> sink;
    std::vector<Stream*> streams;
    DeviceStats stats;
    uint32_t lateMs = 0;
    uint32_t lateCount = 0;
    std::shared_ptr<WinmmDevice> winmm;  // null: the default wave device and mixer

    // What the device played, mono, for echo paths.
    // Sample k was passed at anchorNs + framesToNs(firstFrame + k + 1, rate).
    struct Played {
        int64_t anchorNs;
        int64_t firstFrame;
        int rate;
        std::vector<float> samples;
    };
    std::deque<Played> history;

    bool usable() const { return !removed && info.state == kDeviceActive; }
};

struct Registry {
    std::map<GUID, std::shared_ptr<Device>> devices;
    std::vector<GUID> order;  // in the order they were added
    GUID defaults[2] = {GUID_NULL, GUID_NULL};
    uint64_t nextSerial = 1;  // device GUIDs
    uint64_t nextStream = 1;  // buffer serial numbers
};

// All expect core().m to be held.
Registry& registryLocked();
std::shared_ptr<Device> findDeviceLocked(const GUID& guid);
// Resolves null, GUID_NULL and the default-device GUIDs; null when none.
std::shared_ptr<Device> resolveDeviceLocked(const GUID* guid, Flow flow);
// Sets a notification event, honouring a requested late wake.
void notifyLocked(Device& d, HANDLE event);
void syncDeviceLocked(Device& d, int64_t now);
// The device's output at time t (0 when nothing was playing).
float playedSampleLocked(const Device& d, int64_t t);
void appendPlayedLocked(Device& d, int64_t anchorNs, int64_t firstFrame, int rate, const float* samples,
                        size_t count);

// The device left the active state or went: Core Audio disconnects its
// sessions and its session objects die (audiosession.cpp).
void endpointLeftLocked(Device& d);

// Checks a PCM format: tag, 1 or 2 channels, 8 or 16 bits, consistent
// block alignment and byte rate.
bool validPcmFormat(const WAVEFORMATEX* f);

}  // namespace detail
}  // namespace kivsim
