// Audio sessions of other processes on the Core Audio stand-in.
#pragma once

#include <cstdint>
#include <string>

#include "kivsim/coreaudio.h"

namespace kivtest {

// Adds a session of process pid on device; its id, 0 where the stand-in
// refuses it.
inline uint64_t addAppSession(const GUID& device, DWORD pid, const std::wstring& name, float volume = 1.0f,
                              bool mute = false, const std::wstring& identifier = std::wstring()) {
    kivsim::SessionSpec s;
    s.processId = pid;
    s.displayName = name;
    s.volume = volume;
    s.mute = mute;
    s.identifier = identifier;
    return kivsim::CoreAudio::addSession(device, s);
}

}  // namespace kivtest
