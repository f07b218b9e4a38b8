// Microphone boost: the hardware gain stage of a capture device, reached as
// a part with a volume-level control in the device's topology graph.
//
// The finder walks the graph on a worker thread of its own (which has its
// own COM apartment); the caller hands it a request and waits for the reply
// through two counting semaphores. The control found is kept by the worker
// until the device changes or the finder is destroyed, and every call on it
// is made there too: the caller's thread may have no COM.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>

#include "kivwin/devicetopology.h"

namespace boost {
class thread;
}

namespace KivVoice {

class CAudioMicBoost {
public:
    struct semaphore_t {
        int32_t count = 0;
        boost::mutex mutex;
        boost::condition_variable cond;

        void post();
        void wait();
    };

    // What a request asks of the worker: a search, or a call on the control
    // found (made in the worker's apartment, where the control lives).
    enum class Request { Search, Range, GetLevel, SetLevel };

    // Shared by the finder and its worker; each holds a reference.
    struct findMicBoostInfo_t {
        GUID deviceGuid = GUID_NULL;
        semaphore_t request;
        semaphore_t reply;
        IAudioVolumeLevel* volumeLevel = nullptr;  // one reference, released by the worker
        bool running = true;
        bool searched = false;
        Request kind = Request::Search;
        float values[3] = {0.0f, 0.0f, 0.0f};  // in: the level to set; out: range or level
    };

    CAudioMicBoost();
    ~CAudioMicBoost();
    CAudioMicBoost(const CAudioMicBoost&) = delete;
    CAudioMicBoost& operator=(const CAudioMicBoost&) = delete;

    // The boost control of the capture device (by DirectSound GUID), borrowed;
    // null when the device has none. A search for a device is made once.
    IAudioVolumeLevel* getVolumeLevel(const GUID& device);
    // Channel 0's range in dB, each truncated toward zero.
    bool getBoostRange(const GUID& device, int* minDb, int* maxDb, int* stepDb);
    // Every channel to dB.
    bool setBoostLevel(const GUID& device, int dB);
    // Channel 0's level in dB, truncated toward zero.
    bool getBoostLevel(const GUID& device, int* dB);

    // Whether a worker runs (for tests).
    bool workerRunning() const { return worker != nullptr; }

private:
    void stopWorker();
    // Has the worker make one call on the control found; its values.
    void callOnWorker(Request kind, float values[3]);
    static void workerProc(boost::shared_ptr<findMicBoostInfo_t> info);

    boost::thread* worker;
    boost::shared_ptr<findMicBoostInfo_t> info;
};

}  // namespace KivVoice
