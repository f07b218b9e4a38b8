// The host's configuration service: numbered items that the host keeps.
// Obtained through the broker under kConfigServiceName (the module
// "kivconfigmanager.dll", loaded on demand).
#pragma once

#include <string>

// Item numbers.
enum KivConfigItem : int {
    CONFIG_ITEM_VOICE_DATA = 122,              // voice configuration document (raw bytes)
    CONFIG_ITEM_SPEEX_ENHANCEMENT_OFF = 3010,  // bool
    CONFIG_ITEM_RENDER_DEVICE_ID = 7025,       // braced GUID text
    CONFIG_ITEM_CAPTURE_DEVICE_ID = 7026,      // braced GUID text
};

namespace Config {

inline constexpr wchar_t kConfigServiceName[] = L"kivconfigmanager.dll@KivConfig";

class IKivConfig {
public:
    virtual ~IKivConfig() = default;

    // The item's stored bytes (empty when there is none).
    virtual std::string getRawValue(int item) = 0;
    // True when the item exists; `value` then holds it ("true" or "1", any
    // letter case, read as true; any other text as false).
    virtual bool getBool(int item, bool& value) = 0;
    // True when the item exists; `value` then holds its UTF-8 text.
    virtual bool getString(int item, std::string& value) = 0;
    // Stores UTF-8 text under the item; false when it could not be stored.
    virtual bool setString(int item, const std::string& value) = 0;

    // Further operations of the host (not used by the voice module).
    virtual bool setRawValue(int item, const std::string& bytes) = 0;
    virtual bool setBool(int item, bool value) = 0;
    virtual bool removeItem(int item) = 0;
};

}  // namespace Config
