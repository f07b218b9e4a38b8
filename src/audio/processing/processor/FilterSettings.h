// Reading a capture filter's settings from the voice configuration. A key
// that is missing or does not convert reads as 0, false or 0.0, and so does
// every key when the configuration cannot be built.
#pragma once

#include <string>

namespace KivVoice {
namespace FilterSettings {

int getInt(const std::string& key);
bool getBool(const std::string& key);
double getDouble(const std::string& key);
// The value of the key, or `fallback` when it is missing or does not convert.
double getDouble(const std::string& key, double fallback);

}  // namespace FilterSettings
}  // namespace KivVoice
