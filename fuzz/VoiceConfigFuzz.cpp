// The voice configuration text through the configuration store (plain, or
// enciphered under the host's key) and through the XML wrapper directly.
//
// Input: a mode byte (0 plain, 1 enciphered here first, 2 handed over as if
// enciphered), then the document.
#include <cstdint>
#include <string>

#include "FuzzInput.h"
#include "config/VoiceConfigManager.h"
#include "config/XmlNode.h"
#include "kivhost/CryptUtil.h"
#include "kivhost/IKivConfig.h"
#include "kivhost/ObjBase.h"

using namespace KivVoice;

namespace {

std::string& document() {
    static std::string d;
    return d;
}

// The host's configuration service, serving the fuzzed document.
class FuzzConfigService : public Config::IKivConfig {
public:
    std::string getRawValue(int item) override { return item == CONFIG_ITEM_VOICE_DATA ? document() : ""; }
    bool getBool(int, bool&) override { return false; }
    bool getString(int, std::string&) override { return false; }
    bool setString(int, const std::string&) override { return false; }
    bool setRawValue(int, const std::string&) override { return false; }
    bool setBool(int, bool) override { return false; }
    bool removeItem(int) override { return false; }
};

const char* const kKeys[] = {"speex_priority", "speex_active", "vad_sensitivity", "label", "vad_priority", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Framework::RegistrationToken token = [] {
        CryptUtil::SetKey("00112233445566778899aabbccddeeff");
        return Framework::GetObjBase()->registerClass(
            Config::kConfigServiceName,
            [] { return static_cast<void*>(static_cast<Config::IKivConfig*>(new FuzzConfigService())); },
            [](void* p) { delete static_cast<Config::IKivConfig*>(p); });
    }();
    (void)token;
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 3;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    if (mode == 1) {
        unsigned char* out = nullptr;
        int outSize = 0;
        if (!CryptUtil::TEAEncryptAndCompress(reinterpret_cast<const unsigned char*>(text.data()),
                                              static_cast<int>(text.size()), &out, &outSize))
            return 0;
        document().assign(reinterpret_cast<const char*>(out), static_cast<size_t>(outSize));
        delete[] out;
    } else {
        document() = text;
    }

    VoiceConfigManager store;
    for (const char* key : kKeys) {
        int i = 0;
        bool b = false;
        double d = 0;
        store.getInt(key, i);
        store.getBool(key, b);
        store.getDouble(key, d);
        store.getString(key);
    }

    // The wrapper on the plain text: every way of reading it.
    XmlNode root(nullptr, nullptr, "datafile");
    if (root.parse(text) && root.node()) {
        ConfigItemTable items;
        root.at("int").readItems(items, "name");
        root.at("").readItems(items, "");
        std::string value;
        root.at("name").readAttribute(value);
        root.text().readAttribute(value);
        XmlNode copy = root;
        copy.at(std::string("string")).readItems(items, "name");
    }
    return 0;
}
