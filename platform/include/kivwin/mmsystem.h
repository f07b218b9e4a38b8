// winmm in the platform layer: wave device numbers and capabilities, the
// preferred wave-out device, and the mixer API over the virtual devices'
// mixers (kivsim/mixers.h).
//
// Wave-in numbers count the active capture devices that have a wave device,
// wave-out numbers the active render devices, both in the order the devices
// were added. Mixer ids count the mixers of those wave devices in the same
// order (capture and render devices together).
#pragma once

#include "kivwin/types.h"

typedef UINT MMRESULT;
typedef UINT MMVERSION;
typedef ULONG_PTR DWORD_PTR;

struct KivMixerTag;
typedef KivMixerTag* HMIXER;
typedef HMIXER* LPHMIXER;
typedef HMIXER HMIXEROBJ;
struct KivWaveOutTag;
typedef KivWaveOutTag* HWAVEOUT;
struct KivWaveInTag;
typedef KivWaveInTag* HWAVEIN;

#define MMSYSERR_NOERROR 0u
#define MMSYSERR_ERROR 1u
#define MMSYSERR_BADDEVICEID 2u
#define MMSYSERR_NOTENABLED 3u
#define MMSYSERR_ALLOCATED 4u
#define MMSYSERR_INVALHANDLE 5u
#define MMSYSERR_NODRIVER 6u
#define MMSYSERR_NOMEM 7u
#define MMSYSERR_NOTSUPPORTED 8u
#define MMSYSERR_INVALFLAG 10u
#define MMSYSERR_INVALPARAM 11u
#define MIXERR_INVALLINE 1024u
#define MIXERR_INVALCONTROL 1025u
#define MIXERR_INVALVALUE 1026u

#define WAVE_MAPPER ((UINT)-1)
#define MAXPNAMELEN 32
#define MIXER_SHORT_NAME_CHARS 16
#define MIXER_LONG_NAME_CHARS 64

// waveOutMessage to the wave mapper: the preferred (default) wave-out device.
#define DRVM_MAPPER_PREFERRED_GET 0x2015u
#define DRVM_MAPPER_PREFERRED_SET 0x2016u

// Object kinds for the mixer functions.
#define MIXER_OBJECTF_HANDLE 0x80000000u
#define MIXER_OBJECTF_MIXER 0x00000000u
#define MIXER_OBJECTF_HMIXER (MIXER_OBJECTF_HANDLE | MIXER_OBJECTF_MIXER)
#define MIXER_OBJECTF_WAVEOUT 0x10000000u
#define MIXER_OBJECTF_HWAVEOUT (MIXER_OBJECTF_HANDLE | MIXER_OBJECTF_WAVEOUT)
#define MIXER_OBJECTF_WAVEIN 0x20000000u
#define MIXER_OBJECTF_HWAVEIN (MIXER_OBJECTF_HANDLE | MIXER_OBJECTF_WAVEIN)
#define MIXER_OBJECTF_TYPEMASK 0xF0000000u

#define MIXER_GETLINEINFOF_DESTINATION 0x0u
#define MIXER_GETLINEINFOF_SOURCE 0x1u
#define MIXER_GETLINEINFOF_LINEID 0x2u
#define MIXER_GETLINEINFOF_COMPONENTTYPE 0x3u
#define MIXER_GETLINEINFOF_TARGETTYPE 0x4u
#define MIXER_GETLINEINFOF_QUERYMASK 0xFu

#define MIXER_GETLINECONTROLSF_ALL 0x0u
#define MIXER_GETLINECONTROLSF_ONEBYID 0x1u
#define MIXER_GETLINECONTROLSF_ONEBYTYPE 0x2u
#define MIXER_GETLINECONTROLSF_QUERYMASK 0xFu

#define MIXER_GETCONTROLDETAILSF_VALUE 0x0u
#define MIXER_GETCONTROLDETAILSF_LISTTEXT 0x1u
#define MIXER_SETCONTROLDETAILSF_VALUE 0x0u
#define MIXER_SETCONTROLDETAILSF_CUSTOM 0x1u

#define MIXERLINE_LINEF_ACTIVE 0x00000001u
#define MIXERLINE_LINEF_DISCONNECTED 0x00008000u
#define MIXERLINE_LINEF_SOURCE 0x80000000u

#define MIXERLINE_COMPONENTTYPE_DST_UNDEFINED 0u
#define MIXERLINE_COMPONENTTYPE_DST_DIGITAL 1u
#define MIXERLINE_COMPONENTTYPE_DST_LINE 2u
#define MIXERLINE_COMPONENTTYPE_DST_MONITOR 3u
#define MIXERLINE_COMPONENTTYPE_DST_SPEAKERS 4u
#define MIXERLINE_COMPONENTTYPE_DST_HEADPHONES 5u
#define MIXERLINE_COMPONENTTYPE_DST_TELEPHONE 6u
#define MIXERLINE_COMPONENTTYPE_DST_WAVEIN 7u
#define MIXERLINE_COMPONENTTYPE_DST_VOICEIN 8u
#define MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED 0x1000u
#define MIXERLINE_COMPONENTTYPE_SRC_DIGITAL 0x1001u
#define MIXERLINE_COMPONENTTYPE_SRC_LINE 0x1002u
#define MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE 0x1003u
#define MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER 0x1004u
#define MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC 0x1005u
#define MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT 0x1008u

#define MIXERCONTROL_CONTROLTYPE_MUTE 0x20010002u
#define MIXERCONTROL_CONTROLTYPE_VOLUME 0x50030001u
#define MIXERCONTROL_CONTROLTYPE_MUX 0x70010001u
#define MIXERCONTROL_CONTROLF_UNIFORM 0x00000001u
#define MIXERCONTROL_CONTROLF_MULTIPLE 0x00000002u

struct WAVEINCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
};
typedef WAVEINCAPSW* LPWAVEINCAPSW;

struct WAVEOUTCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
    DWORD dwSupport;
};
typedef WAVEOUTCAPSW* LPWAVEOUTCAPSW;

struct MIXERCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD fdwSupport;
    DWORD cDestinations;
};
typedef MIXERCAPSW* LPMIXERCAPSW;

struct MIXERLINEW {
    DWORD cbStruct;
    DWORD dwDestination;
    DWORD dwSource;
    DWORD dwLineID;
    DWORD fdwLine;
    DWORD_PTR dwUser;
    DWORD dwComponentType;
    DWORD cChannels;
    DWORD cConnections;
    DWORD cControls;
    WCHAR szShortName[MIXER_SHORT_NAME_CHARS];
    WCHAR szName[MIXER_LONG_NAME_CHARS];
    struct {
        DWORD dwType;
        DWORD dwDeviceID;
        WORD wMid;
        WORD wPid;
        MMVERSION vDriverVersion;
        WCHAR szPname[MAXPNAMELEN];
    } Target;
};
typedef MIXERLINEW* LPMIXERLINEW;

struct MIXERCONTROLW {
    DWORD cbStruct;
    DWORD dwControlID;
    DWORD dwControlType;
    DWORD fdwControl;
    DWORD cMultipleItems;
    WCHAR szShortName[MIXER_SHORT_NAME_CHARS];
    WCHAR szName[MIXER_LONG_NAME_CHARS];
    union {
        struct {
            LONG lMinimum;
            LONG lMaximum;
        };
        struct {
            DWORD dwMinimum;
            DWORD dwMaximum;
        };
        DWORD dwReserved[6];
    } Bounds;
    union {
        DWORD cSteps;
        DWORD cbCustomData;
        DWORD dwReserved[6];
    } Metrics;
};
typedef MIXERCONTROLW* LPMIXERCONTROLW;

struct MIXERLINECONTROLSW {
    DWORD cbStruct;
    DWORD dwLineID;
    union {
        DWORD dwControlID;
        DWORD dwControlType;
    };
    DWORD cControls;
    DWORD cbmxctrl;
    LPMIXERCONTROLW pamxctrl;
};
typedef MIXERLINECONTROLSW* LPMIXERLINECONTROLSW;

struct MIXERCONTROLDETAILS {
    DWORD cbStruct;
    DWORD dwControlID;
    DWORD cChannels;
    union {
        HWND hwndOwner;
        DWORD cMultipleItems;
    };
    DWORD cbDetails;
    LPVOID paDetails;
};
typedef MIXERCONTROLDETAILS* LPMIXERCONTROLDETAILS;

struct MIXERCONTROLDETAILS_UNSIGNED {
    DWORD dwValue;
};
struct MIXERCONTROLDETAILS_SIGNED {
    LONG lValue;
};
struct MIXERCONTROLDETAILS_BOOLEAN {
    LONG fValue;
};

extern "C" {

// Wave devices. A number outside the count gives MMSYSERR_BADDEVICEID.
KIVWIN_API UINT WINAPI waveInGetNumDevs(void);
KIVWIN_API MMRESULT WINAPI waveInGetDevCapsW(UINT_PTR deviceId, LPWAVEINCAPSW caps, UINT size);
KIVWIN_API UINT WINAPI waveOutGetNumDevs(void);
KIVWIN_API MMRESULT WINAPI waveOutGetDevCapsW(UINT_PTR deviceId, LPWAVEOUTCAPSW caps, UINT size);
// Only WAVE_MAPPER with DRVM_MAPPER_PREFERRED_SET (param1: wave-out number,
// which becomes the default render device) and DRVM_MAPPER_PREFERRED_GET
// (param1: DWORD* wave-out number, param2: DWORD* flags).
KIVWIN_API MMRESULT WINAPI waveOutMessage(HWAVEOUT waveOut, UINT message, DWORD_PTR param1, DWORD_PTR param2);

KIVWIN_API UINT WINAPI mixerGetNumDevs(void);
// object: a wave number with MIXER_OBJECTF_WAVEIN / _WAVEOUT, a mixer id
// with MIXER_OBJECTF_MIXER, an open handle with MIXER_OBJECTF_HMIXER.
// MMSYSERR_NODRIVER when the wave device has no mixer.
KIVWIN_API MMRESULT WINAPI mixerGetID(HMIXEROBJ object, UINT* mixerId, DWORD flags);
// Only a mixer id with no callback and no flags (MIXER_OBJECTF_MIXER).
KIVWIN_API MMRESULT WINAPI mixerOpen(LPHMIXER mixer, UINT mixerId, DWORD_PTR callback, DWORD_PTR instance,
                                     DWORD flags);
KIVWIN_API MMRESULT WINAPI mixerClose(HMIXER mixer);
// mixerId: a mixer id, or an open handle cast to UINT_PTR.
KIVWIN_API MMRESULT WINAPI mixerGetDevCapsW(UINT_PTR mixerId, LPMIXERCAPSW caps, UINT size);
// The remaining calls take an open handle with MIXER_OBJECTF_HMIXER or a
// mixer id with MIXER_OBJECTF_MIXER.
KIVWIN_API MMRESULT WINAPI mixerGetLineInfoW(HMIXEROBJ object, LPMIXERLINEW line, DWORD flags);
KIVWIN_API MMRESULT WINAPI mixerGetLineControlsW(HMIXEROBJ object, LPMIXERLINECONTROLSW controls, DWORD flags);
KIVWIN_API MMRESULT WINAPI mixerGetControlDetailsW(HMIXEROBJ object, LPMIXERCONTROLDETAILS details, DWORD flags);
KIVWIN_API MMRESULT WINAPI mixerSetControlDetails(HMIXEROBJ object, LPMIXERCONTROLDETAILS details, DWORD flags);

}  // extern "C"
