// The exported lookups: whatever goes wrong (no configuration, a missing key,
// a value that does not convert, an error while building the store), the
// caller gets 0, false, 0.0 or the empty string.
#include "kivvoice/VoiceConfig.h"

#include "config/VoiceConfigManager.h"

using KivVoice::VoiceConfigManager;

int voiceConfigGetInt(const std::string& key) {
    try {
        int value = 0;
        if (VoiceConfigManager::getInstance()->getInt(key, value)) return value;
    } catch (...) {
    }
    return 0;
}

bool voiceConfigGetBool(const std::string& key) {
    try {
        bool value = false;
        if (VoiceConfigManager::getInstance()->getBool(key, value)) return value;
    } catch (...) {
    }
    return false;
}

double voiceConfigGetDouble(const std::string& key) {
    try {
        double value = 0.0;
        if (VoiceConfigManager::getInstance()->getDouble(key, value)) return value;
    } catch (...) {
    }
    return 0.0;
}

std::string voiceConfigGetString(const std::string& key) {
    try {
        return VoiceConfigManager::getInstance()->getString(key);
    } catch (...) {
    }
    return std::string();
}
