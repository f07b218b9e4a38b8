// Pieces shared by the Core Audio endpoints and sessions.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// Whether the thread has COM; expects core().m to be held.
inline bool comReadyLocked(const ThreadRec* me) { return me->comCount > 0; }

// Holds core().m for one call and tells whether it fails: on a thread
// without COM, or by a fault rule. On a failure any out pointer of the call
// must stay null.
struct CoreAudioCall : std::lock_guard<std::mutex> {
    bool failed;
    HRESULT hr = S_OK;
    CoreAudioCall(const char* call, const void* object, const GUID& device)
        : CoreAudioCall(self(), call, object, device) {}

private:
    // The thread's record is taken before the lock (its first use locks).
    CoreAudioCall(ThreadRec* me, const char* call, const void* object, const GUID& device)
        : std::lock_guard<std::mutex>(core().m) {
        if (!comReadyLocked(me)) {
            failed = true;
            hr = CO_E_NOTINITIALIZED;
            return;
        }
        failed = faultLocked(call, object, device, &hr);
    }
};

// Copies a text into memory from CoTaskMemAlloc.
HRESULT copyTaskText(const std::wstring& text, LPWSTR* out);

// One registered notification sink. The sink is held (AddRef) while
// registered; `active` and `running` belong to the notification thread's lock.
enum class SinkKind { EndpointClient, SessionNotification, SessionEvents };
struct SinkRegistration {
    IUnknown* sink = nullptr;
    SinkKind kind = SinkKind::EndpointClient;
    bool active = true;
    int running = 0;
};
using SinkList = std::vector<std::shared_ptr<SinkRegistration>>;

// The system threads that deliver Core Audio notifications.
// post() may be called with core().m held; the notification runs later
// without it. retire() must be called without core().m.
std::shared_ptr<SinkRegistration> registerSink(IUnknown* sink, SinkKind kind);
void postNotification(const std::shared_ptr<SinkRegistration>& reg, std::function<void()> fn);
// Posts a notification and waits until it has run, unless notifications
// are held or the caller is a system thread; call without core().m.
void deliverNow(const std::shared_ptr<SinkRegistration>& reg, std::function<void()> fn);
// Posts to every sink of the list.
void postToAll(const SinkList& list, const std::function<void(IUnknown*)>& fn);
// Stops deliveries to the sink, waits for one that is running (unless called
// on the notification thread) and releases the sink.
void retireSink(const std::shared_ptr<SinkRegistration>& reg);
// An unregistration from inside a notification to the same sink deadlocks
// on Windows: here it is refused (true), counted and written to the
// standard error stream. Call before anything else of the unregistration.
bool refuseUnregisterInsideOwnCallback(IUnknown* sink, const char* call);
// Windows' rules for the calls a notification may make: no endpoint client
// registers or unregisters inside an IMMNotificationClient method, and no
// sink registers or unregisters inside an IAudioSessionNotification call.
// A call of `kind` breaking them is refused (true), counted and written to
// the standard error stream. Call before anything else of the (un)registration.
bool refuseRegistrationInsideNotification(SinkKind kind, const char* call);
// Session notifications reach only sinks registered from the multithreaded
// apartment: a registration from elsewhere is counted and written to the
// standard error stream, and its sink hears nothing (true). Expects the
// calling thread's record and core().m held.
bool sessionSinkOutsideMtaLocked(const ThreadRec* me, const char* call);
// Counts a call that broke one of Windows' rules and writes it to the
// standard error stream.
void reportCallbackRuleViolation(const char* call, const char* rule);
// Takes the registration of `sink` out of the list; null when not there.
std::shared_ptr<SinkRegistration> takeSink(SinkList& list, IUnknown* sink);

// The default render device of a role: its own when one was set and is
// usable, else the console default; expects core().m to be held.
std::shared_ptr<Device> roleDefaultRenderLocked(ERole role);

// Endpoint notification clients; expects core().m to be held.
SinkList& endpointClientsLocked();

}  // namespace detail
}  // namespace kivsim
