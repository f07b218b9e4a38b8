// Pieces shared by the Core Audio endpoints and sessions.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "faults_internal.h"
#include "kivwin/audiopolicy.h"
#include "kivwin/mmdevice.h"
#include "vdevices.h"

namespace kivsim {
namespace detail {

// The endpoint id text of a device.
std::wstring endpointIdOf(const DeviceInfo& info);

// Makes the endpoint's session manager for IID_IAudioSessionManager(2);
// expects core().m to be held.
HRESULT createSessionManagerLocked(std::shared_ptr<Device> device, REFIID iid, void** object);
// Forgets every session of every endpoint; expects core().m to be held.
void forgetSessionsLocked();

// Holds core().m for one call and tells whether a fault rule makes it fail.
// On a failure any out pointer of the call must stay null.
struct CoreAudioCall : std::lock_guard<std::mutex> {
    bool failed;
    HRESULT hr = S_OK;
    CoreAudioCall(const char* call, const void* object, const GUID& device)
        : std::lock_guard<std::mutex>(core().m) {
        failed = faultLocked(call, object, device, &hr);
    }
};

// Copies a text into memory from CoTaskMemAlloc.
HRESULT copyTaskText(const std::wstring& text, LPWSTR* out);

}  // namespace detail
}  // namespace kivsim
