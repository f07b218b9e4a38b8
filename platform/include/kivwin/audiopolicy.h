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

struct IAudioSessionEvents;
struct IAudioSessionEnumerator;
struct IAudioSessionNotification;
struct IAudioVolumeDuckNotification;
struct ISimpleAudioVolume;

struct IAudioSessionControl : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* state) = 0;
    // Texts allocated with CoTaskMemAlloc.
    virtual HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR name, LPCGUID eventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR* path) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR path, LPCGUID eventContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID* group) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID group, LPCGUID eventContext) = 0;
    // Not offered yet: E_NOTIMPL.
    virtual HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* events) = 0;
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
    // Not offered yet: E_NOTIMPL.
    virtual HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID sessionGuid, DWORD streamFlags,
                                                           ISimpleAudioVolume** volume) = 0;

protected:
    ~IAudioSessionManager() = default;
};

struct IAudioSessionManager2 : IAudioSessionManager {
    // Not offered yet: E_NOTIMPL.
    virtual HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** sessions) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* notification) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* notification) = 0;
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
