// The exported lookups: whatever goes wrong (no configuration, a missing key,
// a value that does not convert, an error while building the store), the
// caller gets 0, false, 0.0 or the empty string.
#include "kivvoice/VoiceConfig.h"

#include "config/VoiceConfigManager.h"

using KivVoice::VoiceConfigManager;

namespace {

template <typename T>
T lookup(bool (VoiceConfigManager::*get)(const std::string&, T&) const, const std::string& key, T fallback) {
    try {
        T value = fallback;
        if ((VoiceConfigManager::getInstance().get()->*get)(key, value)) return value;
    } catch (...) {
    }
    return fallback;
}

}  // namespace

int voiceConfigGetInt(const std::string& key) { return lookup(&VoiceConfigManager::getInt, key, 0); }

bool voiceConfigGetBool(const std::string& key) { return lookup(&VoiceConfigManager::getBool, key, false); }

double voiceConfigGetDouble(const std::string& key) { return lookup(&VoiceConfigManager::getDouble, key, 0.0); }

std::string voiceConfigGetString(const std::string& key) {
    try {
        return VoiceConfigManager::getInstance()->getString(key);
    } catch (...) {
    }
    return std::string();
}
