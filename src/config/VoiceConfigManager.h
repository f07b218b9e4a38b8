// The voice configuration: a small XML document of typed settings that the
// host keeps as configuration item CONFIG_ITEM_VOICE_DATA. Read once, on the
// first getInstance, and kept for the life of the process.
//
//   int priority = 0;
//   VoiceConfigManager::getInstance()->getInt("vad_priority", priority);
//
// Lookups take no lock (the tables never change after construction); a
// missing key or a value that does not convert returns false and leaves the
// output as it was.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "config/XmlNode.h"

namespace KivVoice {

class VoiceConfigManager {
public:
    // The process-wide store, built on the first call (an error while building
    // propagates and the next call tries again).
    static boost::shared_ptr<VoiceConfigManager> getInstance();
    // Drops the process-wide store (done once, when the module unloads).
    static void releaseInstance();

    // Reads CONFIG_ITEM_VOICE_DATA from the host's configuration service.
    VoiceConfigManager();

    // The largest document taken, plain or deciphered: a voice configuration
    // is a few hundred bytes, and parsing takes a score of times the text.
    static constexpr size_t kMaxDocumentBytes = size_t{4} << 20;

    bool getInt(const std::string& key, int& value) const;
    bool getBool(const std::string& key, bool& value) const;
    bool getDouble(const std::string& key, double& value) const;
    std::string getString(const std::string& key) const;

private:
    // Fills the tables from a stored item: enciphered by the host's routine or
    // plain text, with the settings under the top-level element `rootName`.
    bool load(const std::string& data, const std::string& rootName);

    ConfigItemTable boolItems_;
    ConfigItemTable stringItems_;
    ConfigItemTable intItems_;
    ConfigItemTable doubleItems_;
};

}  // namespace KivVoice
