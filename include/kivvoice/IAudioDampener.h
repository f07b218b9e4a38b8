// Lowers or mutes the audio sessions of other applications on every active
// render endpoint, offered to the host through the object broker.
#pragma once

#include <set>

#include "kivwin/types.h"

namespace KivVoice {

// The host excludes its own process id (GetCurrentProcessId) in every call
// that takes `excludedPids`: otherwise its own playback session is limited
// and muted with the others.
class IAudioDampener {
public:
    virtual ~IAudioDampener() {}
    // Takes every active render endpoint and its sessions under watch and
    // applies the policy in force; the COM result of the endpoint enumeration.
    virtual HRESULT start() = 0;
    // Forgets every endpoint and session without putting anything back; S_OK.
    virtual HRESULT stop() = 0;
    // Limits every session to `ratio` of full volume (0.99 or more, or NaN: no
    // limit; a ratio below 0 is 0), except those of excluded processes and,
    // when `includedPids` is not empty, of processes not listed there.
    virtual void limitVolume(float ratio, const std::set<DWORD>& excludedPids,
                             const std::set<DWORD>& includedPids) = 0;
    // Ends the limit: full volume for every limited session; empties both sets.
    virtual void restoreVolume() = 0;
    // Mutes (or unmutes) every session except those of excluded processes.
    virtual void setMute(bool mute, const std::set<DWORD>& excludedPids, const std::set<DWORD>& includedPids) = 0;
    // Ends muting: each session the dampener muted or unmuted gets back the
    // state read from it when that began, whatever the exclusions say now.
    virtual void restoreMute() = 0;
    virtual bool isMuting() = 0;
};

}  // namespace KivVoice
