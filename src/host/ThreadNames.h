// Names of the host task pool's threads (KivTaskManager::TaskPool). The module
// runs work only on KIV_THREADNAME_VOICE_CALLBACK.
#pragma once

#include <string>

namespace KivVoice {

extern const std::string KIV_THREADNAME_COMMON_LOGIC;
extern const std::string KIV_THREADNAME_TIMER;
extern const std::string KIV_THREADNAME_HTTPDOWNLOADER;
extern const std::string KIV_THREADNAME_SYNCTASK;
extern const std::string KIV_THREADNAME_VOICE_CALLBACK;
extern const std::string KIV_THREADNAME_NETMANAGER;

}  // namespace KivVoice
