// Core Audio sessions: the session manager an endpoint activates
// (IMMDevice::Activate, kivwin/mmdevice.h) and the controls of its sessions.
// What the controls record is read through kivsim/coreaudio.h.
#pragma once

#include "kivwin/com.h"
#include "kivwin/mmdevice.h"

// Results of the audio client family.
#define AUDCLNT_E_DEVICE_INVALIDATED MAKE_KIV_HRESULT(0x88890004u)
#define AUDCLNT_S_NO_SINGLE_PROCESS MAKE_KIV_HRESULT(0x0889000Du)

#define AUDCLNT_STREAMFLAGS_CROSSPROCESS 0x00010000u

enum AudioSessionState {
    AudioSessionStateInactive = 0,
    AudioSessionStateActive = 1,
    AudioSessionStateExpired = 2
};

enum AudioSessionDisconnectReason {
    DisconnectReasonDeviceRemoval = 0,
    DisconnectReasonServerShutdown = 1,
    DisconnectReasonFormatChanged = 2,
    DisconnectReasonSessionLogoff = 3,
    DisconnectReasonSessionDisconnected = 4,
    DisconnectReasonExclusiveModeOverride = 5
};

struct IAudioVolumeDuckNotification;

// Events of one session, heard on a system thread of the layer (see
// RegisterAudioSessionNotification).
struct IAudioSessionEvents : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR name, LPCGUID eventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR path, LPCGUID eventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float volume, BOOL mute, LPCGUID eventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD channels, float* volumes, DWORD changedChannel,
                                                             LPCGUID eventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID group, LPCGUID eventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState state) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason reason) = 0;

protected:
    ~IAudioSessionEvents() = default;
};

struct IAudioSessionControl;

// New sessions of one endpoint, heard on a system thread of the layer. The
// control passed in is valid for the call; keep it with AddRef.
struct IAudioSessionNotification : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* newSession) = 0;

protected:
    ~IAudioSessionNotification() = default;
};

// The master volume (0.0 to 1.0) and mute of one session. Each successful
// Set raises OnSimpleVolumeChanged at the session's registered events.
struct ISimpleAudioVolume : IUnknown {
    // E_INVALIDARG outside 0.0 to 1.0.
    virtual HRESULT STDMETHODCALLTYPE SetMasterVolume(float level, LPCGUID eventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMasterVolume(float* level) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMute(BOOL mute, LPCGUID eventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMute(BOOL* mute) = 0;

protected:
    ~ISimpleAudioVolume() = default;
};

struct IAudioSessionControl : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* state) = 0;
    // Texts allocated with CoTaskMemAlloc.
    virtual HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR name, LPCGUID eventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR* path) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR path, LPCGUID eventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID* group) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID group, LPCGUID eventContext) = 0;
    // The sink is held (AddRef) until it is unregistered. It hears the events
    // of the session, whichever control of it caused them.
    virtual HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* events) = 0;
    // E_NOTFOUND for a sink not registered on the session. Returns once no
    // event to the sink is running (unless called from inside one); none follows.
    virtual HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents* events) = 0;

protected:
    ~IAudioSessionControl() = default;
};

struct IAudioSessionControl2 : IAudioSessionControl {
    // The same text for every session of one executable on one endpoint.
    virtual HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR* id) = 0;
    // Different for each session.
    virtual HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* processId) = 0;
    // S_OK for the system sounds session, S_FALSE for any other.
    virtual HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() = 0;
    // TRUE: the session's audio is left alone when the system ducks other
    // audio for a communication stream.
    virtual HRESULT STDMETHODCALLTYPE SetDuckingPreference(BOOL optOut) = 0;

protected:
    ~IAudioSessionControl2() = default;
};

struct IAudioSessionManager : IUnknown {
    // The control of this process's session with the given GUID (null or
    // GUID_NULL: its default session) on the endpoint; the session is made on
    // first use.
    virtual HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID sessionGuid, DWORD streamFlags,
                                                             IAudioSessionControl** control) = 0;
    // Not offered: E_NOTIMPL.
    virtual HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID sessionGuid, DWORD streamFlags,
                                                           ISimpleAudioVolume** volume) = 0;

protected:
    ~IAudioSessionManager() = default;
};

// A snapshot of an endpoint's sessions (of every process).
struct IAudioSessionEnumerator : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(int* count) = 0;
    // E_INVALIDARG outside 0 to count - 1.
    virtual HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) = 0;

protected:
    ~IAudioSessionEnumerator() = default;
};

struct IAudioSessionManager2 : IAudioSessionManager {
    // The endpoint's present sessions in the order they were made.
    virtual HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** sessions) = 0;
    // The sink is held (AddRef) until it is unregistered and hears every
    // session made on the endpoint from now on.
    virtual HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* notification) = 0;
    // E_NOTFOUND for a sink not registered on the endpoint. Returns once no
    // notification to the sink is running (unless called from inside one).
    virtual HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* notification) = 0;
    // Not offered: E_NOTIMPL.
    virtual HRESULT STDMETHODCALLTYPE RegisterDuckNotification(LPCWSTR sessionId,
                                                               IAudioVolumeDuckNotification* notification) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterDuckNotification(IAudioVolumeDuckNotification* notification) = 0;

protected:
    ~IAudioSessionManager2() = default;
};

KIVWIN_API extern const IID IID_IAudioSessionManager;
KIVWIN_API extern const IID IID_IAudioSessionManager2;
KIVWIN_API extern const IID IID_IAudioSessionControl;
KIVWIN_API extern const IID IID_IAudioSessionControl2;
KIVWIN_API extern const IID IID_IAudioSessionEnumerator;
KIVWIN_API extern const IID IID_IAudioSessionEvents;
KIVWIN_API extern const IID IID_IAudioSessionNotification;
KIVWIN_API extern const IID IID_ISimpleAudioVolume;
