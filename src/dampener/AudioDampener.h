// The dampener: limits or mutes the audio sessions of other applications on
// every active render endpoint while the host asks for it, follows endpoints
// and sessions as they come and go, and puts volume and mute back on request.
//
// Locks: `stateMutex` guards the policy, the endpoint and session records and
// every call into the session interfaces; `taskMutex` guards the handles of
// the tasks handed to the host task pool. The two are never held together.
// Notifications arrive on system threads and are handed to the pool's thread
// KIV_THREADNAME_VOICE_CALLBACK, where they are handled under `stateMutex`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/shared_ptr.hpp>

#include "dampener/AudioNotificationReceivers.h"
#include "host/MtaThread.h"
#include "kivvoice/IAudioDampener.h"
#include "kivwin/audiopolicy.h"
#include "kivwin/mmdevice.h"

namespace KivVoice {

class AudioDampener : public IAudioDampener {
public:
    struct SessionInfo {
        std::wstring id;  // the session identifier (shared by the instances of one program)
        std::wstring instanceId;  // the key in its endpoint's sessions
        std::wstring name;
        CComPtr<IAudioSessionControl2> control;
        CComPtr<ISimpleAudioVolume> volume;
        bool limited;
        bool volumeRead;
        float savedVolume;
        bool muteRead;
        BOOL savedMute;
        float appliedRatio;
        std::shared_ptr<AudioSessionEventsReceiver> events;

        SessionInfo();
        ~SessionInfo();  // the event sink goes first
        SessionInfo(const SessionInfo&) = delete;
        SessionInfo& operator=(const SessionInfo&) = delete;
    };

    struct DeviceInfo {
        std::wstring id;
        CComPtr<IMMDevice> device;
        std::map<std::wstring, std::shared_ptr<SessionInfo>> sessions;  // by instance identifier
        std::shared_ptr<AudioSessionNotificationReciever> sessionNotifier;

        DeviceInfo();
        ~DeviceInfo();  // the session sink goes first, then the sessions
        DeviceInfo(const DeviceInfo&) = delete;
        DeviceInfo& operator=(const DeviceInfo&) = delete;

        // Files a new record for the session; empty when it is not taken.
        std::shared_ptr<SessionInfo> createSessionInfo(const CComPtr<IAudioSessionControl2>& session);
    };

    AudioDampener();
    ~AudioDampener() override;
    AudioDampener(const AudioDampener&) = delete;
    AudioDampener& operator=(const AudioDampener&) = delete;

    HRESULT start() override;
    HRESULT stop() override;
    void limitVolume(float ratio, const std::set<DWORD>& excludedPids, const std::set<DWORD>& includedPids) override;
    void restoreVolume() override;
    void setMute(bool mute, const std::set<DWORD>& excludedPids, const std::set<DWORD>& includedPids) override;
    void restoreMute() override;
    bool isMuting() override;

    // Notification handlers: off the pool's thread they hand themselves to it.
    void handleDeviceAdded(const CComPtr<IMMDeviceEnumerator>& enumerator, const std::wstring& endpointId);
    void handleDeviceRemoved(const std::wstring& endpointId);
    void handleSessionCreated(const std::weak_ptr<DeviceInfo>& device,
                              const std::shared_ptr<IAudioSessionControl>& session);
    void handleSessionDisconnected(const std::weak_ptr<DeviceInfo>& device, const std::weak_ptr<SessionInfo>& session,
                                   AudioSessionDisconnectReason reason);

private:
    // What a task handed to the pool checks before it touches the dampener:
    // the destructor closes it and waits for tasks that are running.
    struct Lifeline {
        std::mutex mutex;
        std::condition_variable idle;
        bool open = true;
        int running = 0;
    };

    // With stateMutex held. Run on `sinkThread`: takes the active render
    // endpoints under watch and registers for endpoint notifications.
    HRESULT watchEndpoints();
    // With stateMutex held; on `sinkThread`, since they register sinks.
    void addDevice(const CComPtr<IMMDevice>& endpoint);
    // The announced endpoint, when it is an active render endpoint.
    void addAnnouncedDevice(const CComPtr<IMMDeviceEnumerator>& enumerator, const std::wstring& endpointId);
    void addSession(const std::shared_ptr<DeviceInfo>& device, const CComPtr<IAudioSessionControl2>& session);
    void applyLimit(const std::shared_ptr<SessionInfo>& session);
    void restoreSession(const std::shared_ptr<SessionInfo>& session);
    void applyMute(const std::shared_ptr<SessionInfo>& session, bool mute);
    // Puts back the mute state read from a session the dampener changed.
    void restoreSessionMute(const std::shared_ptr<SessionInfo>& session);
    // Runs fn for every watched session, endpoints and sessions in map order.
    void forEachSession(const std::function<void(const std::shared_ptr<SessionInfo>&)>& fn);

    // Task hand-off (without stateMutex).
    void addCallback(std::function<void()> task);
    void clearCallbacks();
    static bool onCallbackThread();

    std::mutex stateMutex;
    std::shared_ptr<MMNotificationReceiver> deviceNotifier;
    std::map<std::wstring, std::shared_ptr<DeviceInfo>> devices;
    bool muting;
    float ratio;
    std::set<DWORD> excludedPids;
    std::set<DWORD> includedPids;
    std::mutex taskMutex;
    std::atomic<uint64_t> nextTaskId;
    std::unordered_map<uint64_t, boost::shared_ptr<void>> pendingTasks;
    // Between start and stop: added endpoints and new sessions are taken.
    bool watching;
    // COM initialisations by start not yet undone by stop, per thread
    // (guarded by stateMutex): each is undone only on its own thread.
    std::map<std::thread::id, int> comInitialisations;
    std::shared_ptr<Lifeline> lifeline;
    // Where the enumerator is made and every sink registered: session
    // notifications reach only sinks registered from the multithreaded
    // apartment, and the host's threads may be in another.
    MtaThread sinkThread;
};

}  // namespace KivVoice
