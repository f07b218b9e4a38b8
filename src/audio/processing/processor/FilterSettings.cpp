/*
 * Each getter asks store() for the configuration anew and reads one typed value from it. store()
 * turns an exception from getInstance into a log line and a null pointer, so a filter constructor
 * that reads its priority here still gets a default.
 */
#include "audio/processing/processor/FilterSettings.h"

#include <exception>

#include "config/VoiceConfigManager.h"
#include "kivhost/Logger.h"

namespace KivVoice {
namespace FilterSettings {

namespace {

boost::shared_ptr<VoiceConfigManager> store() {
    try {
        return VoiceConfigManager::getInstance();
    } catch (const std::exception& e) {
        Logger::LogW(3, L"KivVoice", L"voice_config_unavailable|err=%S", e.what());
    } catch (...) {
        Logger::LogW(3, L"KivVoice", L"voice_config_unavailable");
    }
    return boost::shared_ptr<VoiceConfigManager>();
}

}  // namespace

int getInt(const std::string& key) {
    int value = 0;
    if (boost::shared_ptr<VoiceConfigManager> s = store()) s->getInt(key, value);
    return value;
}

bool getBool(const std::string& key) {
    bool value = false;
    if (boost::shared_ptr<VoiceConfigManager> s = store()) s->getBool(key, value);
    return value;
}

double getDouble(const std::string& key) {
    double value = 0.0;
    if (boost::shared_ptr<VoiceConfigManager> s = store()) s->getDouble(key, value);
    return value;
}

double getDouble(const std::string& key, double fallback) {
    double value = 0.0;
    boost::shared_ptr<VoiceConfigManager> s = store();
    // The fallback depends on whether the read succeeded, not on the value: a key stored as 0.0
    // returns 0.0.
    return s && s->getDouble(key, value) ? value : fallback;
}

}  // namespace FilterSettings
}  // namespace KivVoice
