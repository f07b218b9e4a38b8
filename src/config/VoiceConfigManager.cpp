#include "config/VoiceConfigManager.h"

#include <cmath>
#include <locale>
#include <memory>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "host/BrokerClient.h"
#include "kivhost/CryptUtil.h"
#include "kivhost/Logger.h"

namespace KivVoice {
namespace {

// The process-wide holder and its creation mutex. Kept on the heap and never
// destroyed: the module releases the store itself when it unloads, and a
// lookup from another module's static destructor must still find a mutex.
struct InstanceState {
    boost::mutex mutex;
    boost::shared_ptr<VoiceConfigManager> instance;
};

InstanceState& instanceState() {
    static InstanceState* s = new InstanceState();
    return *s;
}

const ConfigItem* find(const ConfigItemTable& table, const std::string& key) {
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

// The item's text as a number; false (value untouched) for a missing item or
// text that does not convert.
// A double must also be finite: "nan", "inf" and "infinity" are no values.
template <typename T>
bool usable(T) {
    return true;
}
bool usable(double v) { return std::isfinite(v); }

template <typename T>
bool convertItem(const ConfigItem* item, T& value) {
    if (!item) return false;
    try {
        const T converted = boost::lexical_cast<T>(item->value);
        if (!usable(converted)) return false;
        value = converted;
        return true;
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
}

}  // namespace

boost::shared_ptr<VoiceConfigManager> VoiceConfigManager::getInstance() {
    InstanceState& s = instanceState();
    boost::lock_guard<boost::mutex> lock(s.mutex);
    if (!s.instance) s.instance.reset(new VoiceConfigManager());
    return s.instance;
}

void VoiceConfigManager::releaseInstance() {
    InstanceState& s = instanceState();
    boost::shared_ptr<VoiceConfigManager> released;
    {
        boost::lock_guard<boost::mutex> lock(s.mutex);
        released.swap(s.instance);
    }
}

VoiceConfigManager::VoiceConfigManager() : boolItems_(), stringItems_(), intItems_(), doubleItems_() {
    std::string data;
    {
        std::shared_ptr<Config::IKivConfig> config = getConfigService();
        if (!config) return;
        data = config->getRawValue(CONFIG_ITEM_VOICE_DATA);
    }
    load(data, "datafile");
}

bool VoiceConfigManager::load(const std::string& data, const std::string& rootName) {
    if (data.size() < 3) return false;
    unsigned char* out = nullptr;
    int outSize = 0;
    bool enciphered = CryptUtil::TEADecryptAndUncompress(reinterpret_cast<const unsigned char*>(data.data()),
                                                         static_cast<int>(data.size()), &out, &outSize);
    // The host's buffer is freed on every path, whatever the document holds.
    std::unique_ptr<unsigned char[]> owned(out);
    std::string text;
    if (enciphered) {
        if (!owned || outSize <= 0) return false;
        text.assign(reinterpret_cast<const char*>(owned.get()), static_cast<size_t>(outSize));
    } else {
        text = data;
    }
    if (text.size() > kMaxDocumentBytes) {
        Logger::LogW(3, L"KivVoice", L"voice_config_refused|reason=too large, bytes=%llu, limit=%llu",
                     static_cast<unsigned long long>(text.size()), static_cast<unsigned long long>(kMaxDocumentBytes));
        return false;
    }
    XmlNode root(nullptr, nullptr, rootName);
    if (!root.parse(text)) return false;
    if (root.node()) {
        root.at("bool").readItems(boolItems_, "name");
        root.at("int").readItems(intItems_, "name");
        root.at("double").readItems(doubleItems_, "name");
        root.at("string").readItems(stringItems_, "name");
    }
    return true;
}

bool VoiceConfigManager::getInt(const std::string& key, int& value) const {
    return convertItem(find(intItems_, key), value);
}

bool VoiceConfigManager::getBool(const std::string& key, bool& value) const {
    const ConfigItem* item = find(boolItems_, key);
    if (!item) return false;
    value = boost::algorithm::to_lower_copy(item->value, std::locale()) == "true";
    return true;
}

bool VoiceConfigManager::getDouble(const std::string& key, double& value) const {
    return convertItem(find(doubleItems_, key), value);
}

std::string VoiceConfigManager::getString(const std::string& key) const {
    const ConfigItem* item = find(stringItems_, key);
    return item ? item->value : std::string();
}

}  // namespace KivVoice
