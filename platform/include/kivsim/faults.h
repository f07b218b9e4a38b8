// Fault injection: make any call of the platform layer fail on demand.
//
// Usage:
//   kivsim::FaultRule r;
//   r.call = "IDirectSoundCaptureBuffer::Lock";   // or "*" for every call
//   r.result = DSERR_INVALIDCALL;
//   r.skip = 3;                  // let three calls pass first
//   r.count = 2;                 // then fail two (kivsim::FaultRule::kForever: every one)
//   int id = kivsim::Faults::add(r);
//   ...
//   EXPECT_EQ(kivsim::Faults::fired(id), 2u);
//   kivsim::Faults::clear();
//
// Call names are "Interface::Method" for COM methods (for example
// "IDirectSound8::SetCooperativeLevel", "IDirectSoundBuffer::Play",
// "IDirectSoundNotify::SetNotificationPositions") and the function name for
// functions ("DirectSoundCreate8", "DirectSoundCaptureCreate8",
// "CoCreateInstance", "WaitForMultipleObjects", "WaitForSingleObject",
// "CreateEvent", "SetThreadPriority", "GetDeviceID"). QueryInterface is a
// fault point of every object: "IDirectSoundBuffer::QueryInterface",
// "IDirectSoundCaptureBuffer::QueryInterface", "IDirectSound8::QueryInterface",
// "IDirectSoundCapture8::QueryInterface", "IMMDevice::QueryInterface",
// "IMMDeviceEnumerator::QueryInterface", "IMMDeviceCollection::QueryInterface",
// "IPropertyStore::QueryInterface", and "IUnknown::QueryInterface" for the
// others (match them by object). Every call counts in
// calls(name), failed or not (a function once its arguments were accepted).
// For functions returning a DWORD or BOOL the result is cast (for example
// result = (HRESULT)WAIT_FAILED for a wait; any result makes a BOOL call FALSE).
// Rules are checked in the order they were added; the first that matches wins.
// Other faults (buffer loss, device removal, late wakes) are in kivsim/devices.h.
#pragma once

#include <cstdint>
#include <string>

#include "kivwin/types.h"

namespace kivsim {

struct FaultRule {
    static const uint64_t kForever = ~0ULL;

    std::string call;             // call name, or "*" for all calls
    HRESULT result = E_FAIL;      // what the call returns instead
    uint64_t skip = 0;            // matching calls that pass before the first failure
    uint64_t count = 1;           // failures before the rule is spent
    int64_t fromMs = -1;          // only at or after this virtual time in ms (-1: any time)
    const void* object = nullptr; // only calls on this interface pointer (null: any); calls
                                  // through IDirectSoundNotify count as calls on its buffer
    GUID device = GUID_NULL;      // only calls on objects of this device (null: any)
    bool nullObject = false;      // creation calls: return `result` and hand out no object
};

class KIVWIN_API Faults {
public:
    static int add(const FaultRule& rule);
    static void remove(int id);
    static void clear();
    // How often the rule made a call fail.
    static uint64_t fired(int id);
    // How often the named call was made (since the last resetCounts()).
    static uint64_t calls(const std::string& call);
    static void resetCounts();
};

}  // namespace kivsim
