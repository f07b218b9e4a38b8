// DirectSound 8 in the platform layer: capture and render over the virtual
// sound system (kivsim/devices.h). Every object is free-threaded.
#pragma once

#include "kivwin/com.h"
#include "kivwin/mmreg.h"

// Results.
#define DS_OK S_OK
#define DS_NO_VIRTUALIZATION MAKE_KIV_HRESULT(0x0878000Au)
#define DSERR_ALLOCATED MAKE_KIV_HRESULT(0x8878000Au)
#define DSERR_CONTROLUNAVAIL MAKE_KIV_HRESULT(0x8878001Eu)
#define DSERR_INVALIDPARAM E_INVALIDARG
#define DSERR_INVALIDCALL MAKE_KIV_HRESULT(0x88780032u)
#define DSERR_GENERIC E_FAIL
#define DSERR_PRIOLEVELNEEDED MAKE_KIV_HRESULT(0x88780046u)
#define DSERR_OUTOFMEMORY E_OUTOFMEMORY
#define DSERR_BADFORMAT MAKE_KIV_HRESULT(0x88780064u)
#define DSERR_UNSUPPORTED E_NOTIMPL
#define DSERR_NODRIVER MAKE_KIV_HRESULT(0x88780078u)
#define DSERR_ALREADYINITIALIZED MAKE_KIV_HRESULT(0x88780082u)
#define DSERR_NOAGGREGATION CLASS_E_NOAGGREGATION
#define DSERR_BUFFERLOST MAKE_KIV_HRESULT(0x88780096u)
#define DSERR_OTHERAPPHASPRIO MAKE_KIV_HRESULT(0x887800A0u)
#define DSERR_UNINITIALIZED MAKE_KIV_HRESULT(0x887800AAu)
#define DSERR_NOINTERFACE E_NOINTERFACE

// Cooperative levels.
#define DSSCL_NORMAL 0x1u
#define DSSCL_PRIORITY 0x2u
#define DSSCL_EXCLUSIVE 0x3u
#define DSSCL_WRITEPRIMARY 0x4u

// Buffer description flags.
#define DSBCAPS_PRIMARYBUFFER 0x1u
#define DSBCAPS_STATIC 0x2u
#define DSBCAPS_LOCHARDWARE 0x4u
#define DSBCAPS_LOCSOFTWARE 0x8u
#define DSBCAPS_CTRL3D 0x10u
#define DSBCAPS_CTRLFREQUENCY 0x20u
#define DSBCAPS_CTRLPAN 0x40u
#define DSBCAPS_CTRLVOLUME 0x80u
#define DSBCAPS_CTRLPOSITIONNOTIFY 0x100u
#define DSBCAPS_CTRLFX 0x200u
#define DSBCAPS_STICKYFOCUS 0x4000u
#define DSBCAPS_GLOBALFOCUS 0x8000u
#define DSBCAPS_GETCURRENTPOSITION2 0x10000u

#define DSBPLAY_LOOPING 0x1u
#define DSBSTATUS_PLAYING 0x1u
#define DSBSTATUS_BUFFERLOST 0x2u
#define DSBSTATUS_LOOPING 0x4u
#define DSBLOCK_FROMWRITECURSOR 0x1u
#define DSBLOCK_ENTIREBUFFER 0x2u

#define DSCBSTART_LOOPING 0x1u
#define DSCBSTATUS_CAPTURING 0x1u
#define DSCBSTATUS_LOOPING 0x2u
#define DSCBLOCK_ENTIREBUFFER 0x1u

#define DSBPN_OFFSETSTOP 0xFFFFFFFFu

#define DSBVOLUME_MIN (-10000)
#define DSBVOLUME_MAX 0
#define DSBPAN_LEFT (-10000)
#define DSBPAN_CENTER 0
#define DSBPAN_RIGHT 10000
#define DSBSIZE_MIN 4u
#define DSBSIZE_MAX 0x0FFFFFFFu

struct DSBUFFERDESC {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwReserved;
    LPWAVEFORMATEX lpwfxFormat;
    GUID guid3DAlgorithm;
};
typedef const DSBUFFERDESC* LPCDSBUFFERDESC;

struct DSCEFFECTDESC;
struct DSCBUFFERDESC {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwReserved;
    LPWAVEFORMATEX lpwfxFormat;
    DWORD dwFXCount;
    DSCEFFECTDESC* lpDSCFXDesc;
};
typedef const DSCBUFFERDESC* LPCDSCBUFFERDESC;

// The sizes the descriptions have in a 32-bit process; dwSize may hold those
// or sizeof of the structure.
#define DSBUFFERDESC_SIZE_WIN32 36u
#define DSCBUFFERDESC_SIZE_WIN32 28u

struct DSBPOSITIONNOTIFY {
    DWORD dwOffset;
    HANDLE hEventNotify;
};
typedef const DSBPOSITIONNOTIFY* LPCDSBPOSITIONNOTIFY;

struct DSBCAPS {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwUnlockTransferRate;
    DWORD dwPlayCpuOverhead;
};

struct DSCBCAPS {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwReserved;
};

struct IDirectSoundBuffer : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCaps(DSBCAPS* caps) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPosition(LPDWORD playCursor, LPDWORD writeCursor) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFormat(LPWAVEFORMATEX format, DWORD sizeAllocated, LPDWORD sizeWritten) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVolume(LPLONG volume) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPan(LPLONG pan) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFrequency(LPDWORD frequency) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStatus(LPDWORD status) = 0;
    virtual HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD bytes, LPVOID* part1, LPDWORD bytes1, LPVOID* part2,
                                           LPDWORD bytes2, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Play(DWORD reserved, DWORD priority, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCurrentPosition(DWORD newPosition) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFormat(LPCWAVEFORMATEX format) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetVolume(LONG volume) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPan(LONG pan) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFrequency(DWORD frequency) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unlock(LPVOID part1, DWORD bytes1, LPVOID part2, DWORD bytes2) = 0;
    virtual HRESULT STDMETHODCALLTYPE Restore() = 0;

protected:
    ~IDirectSoundBuffer() = default;
};
typedef IDirectSoundBuffer* LPDIRECTSOUNDBUFFER;

struct IDirectSound8 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateSoundBuffer(LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* buffer,
                                                        LPUNKNOWN outer) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD level) = 0;
    virtual HRESULT STDMETHODCALLTYPE Initialize(LPCGUID device) = 0;

protected:
    ~IDirectSound8() = default;
};
typedef IDirectSound8* LPDIRECTSOUND8;

struct IDirectSoundCaptureBuffer : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCaps(DSCBCAPS* caps) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPosition(LPDWORD capturePosition, LPDWORD readPosition) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFormat(LPWAVEFORMATEX format, DWORD sizeAllocated, LPDWORD sizeWritten) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStatus(LPDWORD status) = 0;
    virtual HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD bytes, LPVOID* part1, LPDWORD bytes1, LPVOID* part2,
                                           LPDWORD bytes2, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Start(DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unlock(LPVOID part1, DWORD bytes1, LPVOID part2, DWORD bytes2) = 0;

protected:
    ~IDirectSoundCaptureBuffer() = default;
};
typedef IDirectSoundCaptureBuffer* LPDIRECTSOUNDCAPTUREBUFFER;

struct IDirectSoundCapture8 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateCaptureBuffer(LPCDSCBUFFERDESC desc, LPDIRECTSOUNDCAPTUREBUFFER* buffer,
                                                          LPUNKNOWN outer) = 0;
    virtual HRESULT STDMETHODCALLTYPE Initialize(LPCGUID device) = 0;

protected:
    ~IDirectSoundCapture8() = default;
};
typedef IDirectSoundCapture8 IDirectSoundCapture;
typedef IDirectSoundCapture8* LPDIRECTSOUNDCAPTURE8;

// Obtained from a capture buffer or a secondary buffer created with
// DSBCAPS_CTRLPOSITIONNOTIFY. Positions cannot change while the buffer runs
// (DSERR_INVALIDCALL); offsets must lie inside the buffer or be
// DSBPN_OFFSETSTOP, and every event must be open (DSERR_INVALIDPARAM).
struct IDirectSoundNotify : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetNotificationPositions(DWORD count, LPCDSBPOSITIONNOTIFY positions) = 0;

protected:
    ~IDirectSoundNotify() = default;
};

typedef BOOL(CALLBACK* LPDSENUMCALLBACKW)(LPGUID guid, LPCWSTR description, LPCWSTR module, LPVOID context);

KIVWIN_API extern const GUID DSDEVID_DefaultPlayback;
KIVWIN_API extern const GUID DSDEVID_DefaultCapture;
KIVWIN_API extern const GUID DSDEVID_DefaultVoicePlayback;
KIVWIN_API extern const GUID DSDEVID_DefaultVoiceCapture;
KIVWIN_API extern const IID IID_IDirectSound8;
KIVWIN_API extern const IID IID_IDirectSoundBuffer;
KIVWIN_API extern const IID IID_IDirectSoundCapture;
KIVWIN_API extern const IID IID_IDirectSoundCaptureBuffer;
KIVWIN_API extern const IID IID_IDirectSoundNotify;

extern "C" {

// Device GUID: null, GUID_NULL or a default-device GUID opens the default of
// that kind. An unknown or inactive device gives DSERR_NODRIVER, a busy one
// DSERR_ALLOCATED, an outer object DSERR_NOAGGREGATION.
KIVWIN_API HRESULT WINAPI DirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* object, LPUNKNOWN outer);
KIVWIN_API HRESULT WINAPI DirectSoundCaptureCreate8(LPCGUID device, LPDIRECTSOUNDCAPTURE8* object, LPUNKNOWN outer);

// Synchronous: the primary entry (null GUID) first, then every active device;
// no entries at all when no device is active. Stops when the callback
// returns FALSE.
KIVWIN_API HRESULT WINAPI DirectSoundEnumerateW(LPDSENUMCALLBACKW callback, LPVOID context);
KIVWIN_API HRESULT WINAPI DirectSoundCaptureEnumerateW(LPDSENUMCALLBACKW callback, LPVOID context);

// Maps a default-device GUID to the device's own GUID (DSERR_NODRIVER when
// there is no such default; *dest is then untouched); other GUIDs are
// returned unchanged if the device exists.
KIVWIN_API HRESULT WINAPI GetDeviceID(LPCGUID source, LPGUID dest);

}  // extern "C"
