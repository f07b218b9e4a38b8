// The voice configuration text through the configuration store (plain, or
// enciphered under the host's key) and through the XML wrapper directly.
//
// Input: a mode byte (0 plain, 1 enciphered here first, 2 handed over as if
// enciphered, 3 plain; one byte value in 32 of mode 3 pads the document with
// blanks past the largest document taken, a path that copies megabytes and
// would slow every other input down if taken as often), then the document.
#include <cstdint>
#include <string>

#include "FakeConfigService.h"
#include "FuzzInput.h"
#include "config/VoiceConfigManager.h"
#include "config/XmlNode.h"
#include "kivhost/CryptUtil.h"

using namespace KivVoice;

namespace {

const char* const kKeys[] = {"speex_priority", "speex_active", "vad_sensitivity", "label", "vad_priority", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The host's configuration service, serving the fuzzed document.
    static Framework::RegistrationToken token = [] {
        CryptUtil::SetKey("00112233445566778899aabbccddeeff");
        return FakeConfigService::registerFake();
    }();
    (void)token;
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 4;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    if (mode == 1) {
        unsigned char* out = nullptr;
        int outSize = 0;
        if (!CryptUtil::TEAEncryptAndCompress(reinterpret_cast<const unsigned char*>(text.data()),
                                              static_cast<int>(text.size()), &out, &outSize))
            return 0;
        FakeConfigService::setRaw(std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(outSize)));
        delete[] out;
    } else if (data[0] % 32 == 3) {
        std::string large = text;
        large.resize(VoiceConfigManager::kMaxDocumentBytes + 1 + data[0] / 32, ' ');
        FakeConfigService::setRaw(large);
    } else {
        FakeConfigService::setRaw(text);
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
