/*
 * Finds the boost control of a capture device by walking its audio topology, then reads or sets
 * it. COM work on the control runs on one worker thread; callers leave a request in a shared
 * block, post one semaphore and wait on the other for the reply. A public call first obtains the
 * control through getVolumeLevel, which may start the worker and search, and then sends the actual
 * operation. The found control, or the fact that none was found, is remembered for one device
 * until another is asked for. There is a single request slot, so calls on one object must not
 * overlap.
 */
#include "device/MicBoost.h"

#include <boost/thread/thread.hpp>
#include <set>
#include <vector>

#include "kivwin/mmdevice.h"
#include "kivwin/propsys.h"

namespace KivVoice {

namespace {

template <class T>
void releaseAndClear(T*& p) {
    // The pointer is taken by reference and nulled, so a second call does nothing.
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// A boost stage: positive gain in coarse steps (a volume part has fine
// steps and reaches below 0 dB).
bool qualifies(float minDb, float maxDb, float stepDb) {
    // A range of 0 to 30 dB in 10 dB steps passes. A range of -34.5 to 12 dB in 1.5 dB steps fails
    // on its minimum, and a step of exactly 1 dB fails too.
    return stepDb > 1.0f && minDb >= 0.0f && maxDb <= 100.0f;
}

// The part's qualifying volume-level control, or null.
IAudioVolumeLevel* findInPart(IPart* part) {
    UINT controls = 0;
    if (FAILED(part->GetControlInterfaceCount(&controls))) controls = 0;
    for (UINT c = 0; c < controls; ++c) {
        IControlInterface* control = nullptr;
        if (FAILED(part->GetControlInterface(c, &control)) || !control) continue;
        GUID iid = GUID_NULL;
        HRESULT hr = control->GetIID(&iid);
        // The control interface serves only to tell its type; the usable object is activated from
        // the part, so this one can go at once.
        control->Release();
        if (FAILED(hr) || iid != IID_IAudioVolumeLevel) continue;
        IAudioVolumeLevel* level = nullptr;
        if (FAILED(part->Activate(CLSCTX_INPROC_SERVER, IID_IAudioVolumeLevel, reinterpret_cast<void**>(&level))) ||
            !level)
            continue;
        // Starting from zero means that a range call which writes nothing leaves a step of 0, and
        // the control is turned down.
        float minDb = 0.0f, maxDb = 0.0f, stepDb = 0.0f;
        level->GetLevelRange(0, &minDb, &maxDb, &stepDb);
        // The reference from Activate passes to the caller; a control that does not qualify is
        // released below.
        if (qualifies(minDb, maxDb, stepDb)) return level;
        level->Release();
    }
    return nullptr;
}

// The topologies met in one endpoint's walk, each held until the walk ends
// so that no pointer in the set can be reused by another object.
using VisitedSet = std::set<IDeviceTopology*>;

// Depth-first search: the topology's own subunits come first, then the topologies its connectors
// lead to. The caller keeps ownership of the topology passed in and receives a reference to the
// control returned.
IAudioVolumeLevel* findVolumeLevel(VisitedSet& visited, IDeviceTopology* topology) {
    UINT connectors = 0, subunits = 0;
    if (FAILED(topology->GetConnectorCount(&connectors))) connectors = 0;
    if (FAILED(topology->GetSubunitCount(&subunits))) subunits = 0;

    for (UINT s = 0; s < subunits; ++s) {
        ISubunit* subunit = nullptr;
        if (FAILED(topology->GetSubunit(s, &subunit)) || !subunit) continue;
        IPart* part = nullptr;
        HRESULT hr = subunit->QueryInterface(IID_IPart, reinterpret_cast<void**>(&part));
        subunit->Release();
        if (FAILED(hr) || !part) continue;
        IAudioVolumeLevel* level = findInPart(part);
        part->Release();
        if (level) return level;
    }

    for (UINT c = 0; c < connectors; ++c) {
        IConnector* connector = nullptr;
        if (FAILED(topology->GetConnector(c, &connector)) || !connector) return nullptr;
        IConnector* other = nullptr;
        HRESULT hr = connector->GetConnectedTo(&other);
        connector->Release();
        if (FAILED(hr) || !other) return nullptr;
        IPart* part = nullptr;
        hr = other->QueryInterface(IID_IPart, reinterpret_cast<void**>(&part));
        other->Release();
        if (FAILED(hr) || !part) return nullptr;
        IDeviceTopology* next = nullptr;
        hr = part->GetTopologyObject(&next);
        part->Release();
        if (FAILED(hr) || !next) continue;
        // The set keeps the reference of a new topology; a repeated one is already held, so its
        // extra reference is dropped. This ends cycles: from A to B and back, B is inserted, then
        // A, which was not in the set as the starting point, and then B is met again and skipped.
        if (!visited.insert(next).second) {
            next->Release();
            continue;
        }
        if (IAudioVolumeLevel* level = findVolumeLevel(visited, next)) return level;
    }
    return nullptr;
}

// The endpoint's DirectSound GUID; false when it cannot be read.
bool endpointGuid(IMMDevice* endpoint, GUID* guid) {
    IPropertyStore* store = nullptr;
    if (FAILED(endpoint->OpenPropertyStore(STGM_READ, &store)) || !store) return false;
    PROPVARIANT value;
    PropVariantInit(&value);
    HRESULT hr = store->GetValue(PKEY_AudioEndpoint_GUID, &value);
    store->Release();
    // The value owns its string, so it can be read after the store is released, but only until
    // PropVariantClear.
    bool ok = SUCCEEDED(hr) && value.vt == VT_LPWSTR && value.pwszVal &&
              SUCCEEDED(CLSIDFromString(value.pwszVal, guid));
    PropVariantClear(&value);
    return ok;
}

// Needs COM initialised on the calling thread, which workerProc sees to. The returned control
// carries a reference that the caller must release.
IAudioVolumeLevel* searchBoost(const GUID& device) {
    IMMDeviceEnumerator* enumerator = nullptr;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&enumerator))) ||
        !enumerator)
        return nullptr;
    IMMDeviceCollection* endpoints = nullptr;
    if (FAILED(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &endpoints)) || !endpoints) {
        enumerator->Release();
        return nullptr;
    }
    UINT count = 0;
    if (FAILED(endpoints->GetCount(&count))) count = 0;

    IAudioVolumeLevel* found = nullptr;
    // Ends at the first control found; a matching endpoint without one does not stop the loop.
    for (UINT i = 0; i < count && !found; ++i) {
        IMMDevice* endpoint = nullptr;
        if (FAILED(endpoints->Item(i, &endpoint)) || !endpoint) continue;
        GUID guid = GUID_NULL;
        IDeviceTopology* topology = nullptr;
        if (endpointGuid(endpoint, &guid) && guid == device &&
            SUCCEEDED(endpoint->Activate(IID_IDeviceTopology, CLSCTX_INPROC_SERVER, nullptr,
                                         reinterpret_cast<void**>(&topology))) &&
            topology) {
            VisitedSet visited;
            found = findVolumeLevel(visited, topology);
            // Gives back the references the walk collected, whether or not it succeeded. The
            // control has its own reference and outlives them.
            for (IDeviceTopology* t : visited) t->Release();
            topology->Release();
        }
        endpoint->Release();
    }
    endpoints->Release();
    enumerator->Release();
    return found;
}

}  // namespace

void CAudioMicBoost::semaphore_t::post() {
    // The count remembers a post made before anyone waits, which a bare notification would lose.
    boost::unique_lock<boost::mutex> lock(mutex);
    ++count;
    cond.notify_one();
}

void CAudioMicBoost::semaphore_t::wait() {
    // The count is tested again after each wake-up, because a condition variable may wake without
    // a post.
    boost::unique_lock<boost::mutex> lock(mutex);
    while (count == 0) cond.wait(lock);
    --count;
}

CAudioMicBoost::CAudioMicBoost() : worker(nullptr), info(new findMicBoostInfo_t) {}

CAudioMicBoost::~CAudioMicBoost() {
    // The worker must be joined while info is still held, as stopWorker reaches it through that
    // pointer.
    stopWorker();
    info.reset();
}

void CAudioMicBoost::stopWorker() {
    if (!worker) return;
    info->searched = false;
    // Must be set before the post, since the worker tests it on waking. A stop gets no reply; the
    // join takes its place, and waiting on the reply semaphore would hang.
    info->running = false;
    info->request.post();
    // Once the join returns, the worker has released the control and nulled its pointer, so the
    // next search starts from an empty result.
    worker->join();
    delete worker;
    worker = nullptr;
}

IAudioVolumeLevel* CAudioMicBoost::getVolumeLevel(const GUID& device) {
    // A different device discards the worker with its remembered result. For the same device a
    // control is reused and an earlier miss answers null at once, without a new search.
    if (device != info->deviceGuid) stopWorker();
    if (info->volumeLevel) return info->volumeLevel;
    if (info->searched) return nullptr;
    if (!worker) {
        // Has to be true before the first request is posted, or the new worker would leave its
        // loop without replying.
        info->running = true;
        try {
            worker = new boost::thread(&CAudioMicBoost::workerProc, info);
        } catch (const std::exception&) {
            // No thread: nothing can be searched (waiting would never end).
            worker = nullptr;
            return nullptr;
        }
    }
    info->deviceGuid = device;
    info->request.post();
    // Until the reply arrives the worker may write the shared block, so the result is read only
    // afterwards.
    info->reply.wait();
    return info->volumeLevel;
}

// Call only after getVolumeLevel returned a control: the worker must be there to reply. The array
// carries values both ways, and its unused places travel along unchanged.
void CAudioMicBoost::callOnWorker(Request kind, float values[3]) {
    info->kind = kind;
    for (int i = 0; i < 3; ++i) info->values[i] = values[i];
    info->request.post();
    info->reply.wait();
    for (int i = 0; i < 3; ++i) values[i] = info->values[i];
    // getVolumeLevel posts without setting a kind, so Search must be in place again before the
    // next call.
    info->kind = Request::Search;
}

void CAudioMicBoost::workerProc(boost::shared_ptr<findMicBoostInfo_t> info) {
    // The control is found, used and released on this thread, inside one COM initialisation.
    HRESULT init = CoInitialize(nullptr);
    for (;;) {
        info->request.wait();
        if (!info->running) break;
        if (info->kind != Request::Search) {
            // A call on the control, whose results are not examined.
            float* v = info->values;
            if (IAudioVolumeLevel* level = info->volumeLevel) {
                if (info->kind == Request::Range) {
                    // Places 0, 1 and 2 hold minimum, maximum and step. They are cleared first so
                    // that a failed call does not hand back the caller's old numbers.
                    v[0] = v[1] = v[2] = 0.0f;
                    level->GetLevelRange(0, &v[0], &v[1], &v[2]);
                } else if (info->kind == Request::GetLevel) {
                    v[0] = 0.0f;
                    level->GetLevel(0, &v[0]);
                } else {
                    // Sets all channels to one level, whereas the reads above ask channel 0. The
                    // GUID is the event context that goes with the change.
                    level->SetLevelUniform(v[0], &IID_IAudioVolumeLevel);
                }
            }
            info->reply.post();
            continue;
        }
        if (info->volumeLevel) {
            releaseAndClear(info->volumeLevel);
        } else {
            info->volumeLevel = searchBoost(info->deviceGuid);
        }
        info->searched = true;
        info->reply.post();
    }
    // Must come before CoUninitialize, while the thread's apartment still exists.
    releaseAndClear(info->volumeLevel);
    // Only an initialisation that succeeded is undone.
    if (SUCCEEDED(init)) CoUninitialize();
    info.reset();
}

// The outputs stay untouched when false is returned. Fractions are dropped towards zero, so a step
// of 1.5 dB is reported as 1.
bool CAudioMicBoost::getBoostRange(const GUID& device, int* minDb, int* maxDb, int* stepDb) {
    if (!minDb || !maxDb || !stepDb) return false;
    if (!getVolumeLevel(device)) return false;
    float range[3] = {0.0f, 0.0f, 0.0f};
    callOnWorker(Request::Range, range);
    *minDb = static_cast<int>(range[0]);
    *maxDb = static_cast<int>(range[1]);
    *stepDb = static_cast<int>(range[2]);
    return true;
}

// True means a control was found and the request sent to it, not that the driver took the level.
bool CAudioMicBoost::setBoostLevel(const GUID& device, int dB) {
    if (!getVolumeLevel(device)) return false;
    float level[3] = {static_cast<float>(dB), 0.0f, 0.0f};
    callOnWorker(Request::SetLevel, level);
    return true;
}

// Like the range, the level loses its fraction: 22.5 dB reads as 22. A level call that writes
// nothing reads as 0 and still returns true.
bool CAudioMicBoost::getBoostLevel(const GUID& device, int* dB) {
    if (!dB) return false;
    if (!getVolumeLevel(device)) return false;
    float level[3] = {0.0f, 0.0f, 0.0f};
    callOnWorker(Request::GetLevel, level);
    *dB = static_cast<int>(level[0]);
    return true;
}

}  // namespace KivVoice
