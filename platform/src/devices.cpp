// Registry of virtual sound devices and their control.
#include <algorithm>

#include "handles.h"
#include "kivwin/dsound.h"
#include "vdevices.h"

const GUID DSDEVID_DefaultPlayback = {0xDEF00000, 0x9C6D, 0x47ED, {0xAA, 0xF1, 0x4D, 0xDA, 0x8F, 0x2B, 0x5C, 0x03}};
const GUID DSDEVID_DefaultCapture = {0xDEF00001, 0x9C6D, 0x47ED, {0xAA, 0xF1, 0x4D, 0xDA, 0x8F, 0x2B, 0x5C, 0x03}};
const GUID DSDEVID_DefaultVoicePlayback = {0xDEF00002, 0x9C6D, 0x47ED,
                                           {0xAA, 0xF1, 0x4D, 0xDA, 0x8F, 0x2B, 0x5C, 0x03}};
const GUID DSDEVID_DefaultVoiceCapture = {0xDEF00003, 0x9C6D, 0x47ED,
                                          {0xAA, 0xF1, 0x4D, 0xDA, 0x8F, 0x2B, 0x5C, 0x03}};

namespace kivsim {
namespace detail {

namespace {

const int64_t kHistoryNs = 10LL * 1000000000;

void addStandardDevicesLocked(Registry& r);

Registry& registryRaw() {
    static Registry* r = [] {
        auto* reg = new Registry();
        addStandardDevicesLocked(*reg);
        return reg;
    }();
    return *r;
}

GUID makeGuid(Registry& r) {
    // Stable across runs: a fixed pattern and a serial number.
    GUID g = {0x6B1D0000u + static_cast<uint32_t>(r.nextSerial), 0x4B49, 0x5653,
              {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(r.nextSerial)}};
    ++r.nextSerial;
    return g;
}

GUID addLocked(Registry& r, const DeviceInfo& info) {
    auto d = std::make_shared<Device>();
    d->info = info;
    if (d->info.guid == GUID_NULL) d->info.guid = makeGuid(r);
    if (d->info.chunkMs == 0) d->info.chunkMs = 10;
    if (info.flow == Flow::Capture)
        d->source = makeSilenceSource();
    else
        d->sink = std::make_shared<NullSink>();
    GUID g = d->info.guid;
    if (r.devices.count(g) == 0) r.order.push_back(g);
    r.devices[g] = d;
    return g;
}

void addStandardDevicesLocked(Registry& r) {
    DeviceInfo mic;
    mic.flow = Flow::Capture;
    mic.description = L"Virtual Microphone";
    r.defaults[static_cast<int>(Flow::Capture)] = addLocked(r, mic);
    DeviceInfo spk;
    spk.flow = Flow::Render;
    spk.description = L"Virtual Speakers";
    r.defaults[static_cast<int>(Flow::Render)] = addLocked(r, spk);
}

void stopStreamsLocked(Device& d) {
    std::vector<Stream*> streams = d.streams;
    for (Stream* s : streams) s->killLocked();
    endpointLeftLocked(d);
}

// The device is gone: its buffers stop and fail from now on.
void retireLocked(Device& d) {
    d.removed = true;
    stopStreamsLocked(d);
}

void removeAllLocked(Registry& r) {
    for (auto& e : r.devices) retireLocked(*e.second);
    r.devices.clear();
    r.order.clear();
}

// The device of `guid` when it has the given flow.
std::shared_ptr<Device> findDeviceOfFlowLocked(const GUID& guid, Flow flow) {
    std::shared_ptr<Device> d = findDeviceLocked(guid);
    return d && d->info.flow == flow ? d : nullptr;
}

}  // namespace

Registry& registryLocked() { return registryRaw(); }

std::shared_ptr<Device> findDeviceLocked(const GUID& guid) {
    Registry& r = registryLocked();
    auto it = r.devices.find(guid);
    return it == r.devices.end() ? nullptr : it->second;
}

std::shared_ptr<Device> resolveDeviceLocked(const GUID* guid, Flow flow) {
    Registry& r = registryLocked();
    const GUID* g = guid;
    bool wantDefault = !g || *g == GUID_NULL ||
                       (flow == Flow::Render && (*g == DSDEVID_DefaultPlayback || *g == DSDEVID_DefaultVoicePlayback)) ||
                       (flow == Flow::Capture && (*g == DSDEVID_DefaultCapture || *g == DSDEVID_DefaultVoiceCapture));
    GUID key = wantDefault ? r.defaults[static_cast<int>(flow)] : *g;
    if (key == GUID_NULL) return nullptr;
    return findDeviceOfFlowLocked(key, flow);
}

void notifyLocked(Device& d, HANDLE event) {
    ++d.stats.notifications;
    if (d.lateCount > 0) {
        --d.lateCount;
        addTimerLocked(nowLocked() + static_cast<int64_t>(d.lateMs) * 1000000, [event] { setEventLocked(event); });
        return;
    }
    setEventLocked(event);
}

void syncDeviceLocked(Device& d, int64_t now) {
    for (Stream* s : d.streams) s->syncLocked(now);
}

void appendPlayedLocked(Device& d, int64_t anchorNs, int64_t firstFrame, int rate, const float* samples,
                        size_t count) {
    if (count == 0) return;
    auto& h = d.history;
    if (!h.empty()) {
        Device::Played& last = h.back();
        if (last.rate == rate && last.anchorNs == anchorNs &&
            last.firstFrame + static_cast<int64_t>(last.samples.size()) == firstFrame && last.samples.size() < 48000) {
            last.samples.insert(last.samples.end(), samples, samples + count);
            return;
        }
    }
    h.push_back(Device::Played{anchorNs, firstFrame, rate, std::vector<float>(samples, samples + count)});
    int64_t newest = anchorNs + framesToNs(firstFrame, rate);
    while (h.size() > 1) {
        const Device::Played& f = h.front();
        int64_t end = f.anchorNs + framesToNs(f.firstFrame + static_cast<int64_t>(f.samples.size()), f.rate);
        if (end >= newest - kHistoryNs) break;
        h.pop_front();
    }
}

float playedSampleLocked(const Device& d, int64_t t) {
    // Newest block first: where two streams overlap, the newer one is heard.
    for (auto it = d.history.rbegin(); it != d.history.rend(); ++it) {
        if (t <= it->anchorNs) continue;
        int64_t f = nsToFrames(t - it->anchorNs, it->rate) - 1;  // the last frame passed by t
        if (f < it->firstFrame) continue;
        int64_t k = f - it->firstFrame;
        if (k < static_cast<int64_t>(it->samples.size())) return it->samples[static_cast<size_t>(k)];
        return 0.0f;
    }
    return 0.0f;
}

bool validPcmFormat(const WAVEFORMATEX* f) {
    if (!f || f->wFormatTag != WAVE_FORMAT_PCM) return false;
    if (f->nChannels < 1 || f->nChannels > 2) return false;
    if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16) return false;
    if (f->nSamplesPerSec < 100 || f->nSamplesPerSec > 200000) return false;
    if (f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8) return false;
    if (f->nAvgBytesPerSec != f->nSamplesPerSec * f->nBlockAlign) return false;
    return true;
}

}  // namespace detail

using namespace detail;

void Devices::reset() {
    std::lock_guard<std::mutex> l(core().m);
    Registry& r = registryLocked();
    removeAllLocked(r);
    r.nextSerial = 1;
    addStandardDevicesLocked(r);
}

void Devices::clear() {
    std::lock_guard<std::mutex> l(core().m);
    Registry& r = registryLocked();
    removeAllLocked(r);
    r.defaults[0] = r.defaults[1] = GUID_NULL;
}

GUID Devices::add(const DeviceInfo& info) {
    std::lock_guard<std::mutex> l(core().m);
    Registry& r = registryLocked();
    std::shared_ptr<Device> old = findDeviceLocked(info.guid);
    if (old) retireLocked(*old);
    return addLocked(r, info);
}

bool Devices::remove(const GUID& device) {
    std::lock_guard<std::mutex> l(core().m);
    Registry& r = registryLocked();
    std::shared_ptr<Device> d = findDeviceLocked(device);
    if (!d) return false;
    retireLocked(*d);
    r.devices.erase(device);
    r.order.erase(std::remove(r.order.begin(), r.order.end(), device), r.order.end());
    for (GUID& g : r.defaults)
        if (g == device) g = GUID_NULL;
    return true;
}

bool Devices::setState(const GUID& device, DWORD state) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceLocked(device);
    if (!d) return false;
    d->info.state = state;
    if (state != kDeviceActive) stopStreamsLocked(*d);
    return true;
}

bool Devices::setBusy(const GUID& device, bool busy) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceLocked(device);
    if (!d) return false;
    d->info.busy = busy;
    return true;
}

bool Devices::setDefault(Flow flow, const GUID& device) {
    std::lock_guard<std::mutex> l(core().m);
    Registry& r = registryLocked();
    if (device != GUID_NULL) {
        if (!findDeviceOfFlowLocked(device, flow)) return false;
    }
    r.defaults[static_cast<int>(flow)] = device;
    return true;
}

GUID Devices::defaultDevice(Flow flow) {
    std::lock_guard<std::mutex> l(core().m);
    return registryLocked().defaults[static_cast<int>(flow)];
}

std::vector<DeviceInfo> Devices::list(Flow flow) {
    std::lock_guard<std::mutex> l(core().m);
    Registry& r = registryLocked();
    std::vector<DeviceInfo> out;
    for (const GUID& g : r.order) {
        const Device& d = *r.devices[g];
        if (d.info.flow == flow) out.push_back(d.info);
    }
    return out;
}

bool Devices::setSource(const GUID& captureDevice, std::shared_ptr<Source> source) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceOfFlowLocked(captureDevice, Flow::Capture);
    if (!d) return false;
    d->source = source ? std::move(source) : makeSilenceSource();
    return true;
}

bool Devices::setSink(const GUID& renderDevice, std::shared_ptr<Sink> sink) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceOfFlowLocked(renderDevice, Flow::Render);
    if (!d) return false;
    syncDeviceLocked(*d, nowLocked());
    d->sink = sink ? std::move(sink) : std::make_shared<NullSink>();
    return true;
}

DeviceStats Devices::stats(const GUID& device) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceLocked(device);
    if (!d) return DeviceStats();
    syncDeviceLocked(*d, nowLocked());
    return d->stats;
}

bool Devices::setLatency(const GUID& device, uint32_t ms) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceLocked(device);
    if (!d) return false;
    syncDeviceLocked(*d, nowLocked());
    d->info.latencyMs = ms;
    return true;
}

uint32_t Devices::latencyMs(const GUID& device) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceLocked(device);
    return d ? d->info.latencyMs : 0;
}

bool Devices::loseBuffers(const GUID& renderDevice, int restoreFailures) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceOfFlowLocked(renderDevice, Flow::Render);
    if (!d) return false;
    syncDeviceLocked(*d, nowLocked());
    for (Stream* s : d->streams) s->loseLocked(restoreFailures);
    return true;
}

bool Devices::delayWakes(const GUID& device, uint32_t lateMs, uint32_t count) {
    std::lock_guard<std::mutex> l(core().m);
    std::shared_ptr<Device> d = findDeviceLocked(device);
    if (!d) return false;
    d->lateMs = lateMs;
    d->lateCount = count;
    return true;
}

}  // namespace kivsim
