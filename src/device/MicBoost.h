// Microphone boost: the hardware gain stage of a capture device, reached as
// a part with a volume-level control in the device's topology graph.
//
// The finder walks the graph on a worker thread of its own (which has its
// own COM apartment); the caller hands it a request and waits for the reply
// through two counting semaphores. The control found is kept by the worker
// and lent to the caller until the device changes or the finder is destroyed.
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

    // Shared by the finder and its worker; each holds a reference.
    struct findMicBoostInfo_t {
        GUID deviceGuid = GUID_NULL;
        semaphore_t request;
        semaphore_t reply;
        IAudioVolumeLevel* volumeLevel = nullptr;  // one reference, released by the worker
        bool running = true;
        bool searched = false;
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
    static void workerProc(boost::shared_ptr<findMicBoostInfo_t> info);

    boost::thread* worker;
    boost::shared_ptr<findMicBoostInfo_t> info;
};

}  // namespace KivVoice
