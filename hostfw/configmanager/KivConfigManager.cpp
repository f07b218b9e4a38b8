// The configuration service module, "kivconfigmanager.dll". Loading it
// registers "kivconfigmanager.dll@KivConfig" with the broker.
//
// Items live in one file, by default $XDG_CONFIG_HOME/kivvoice/kivconfig.dat
// (or ~/.config/kivvoice/kivconfig.dat); the environment variable
// KIV_CONFIG_DIR names another directory. The file is written whole to a
// temporary file in the same directory which then replaces it, so a crash
// leaves either the old or the new file. File format:
//   kivconfig 1
//   <item number> <value bytes in hexadecimal>     (one line per item)
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "ConfigFiles.h"
#include "kivhost/IKivConfig.h"
#include "kivhost/Logger.h"
#include "kivhost/ObjBase.h"

namespace {

const char kHeader[] = "kivconfig 1";
const char kFileName[] = "kivconfig.dat";

using Items = std::map<int, std::string>;

// Writers of every instance take this: a write reads the file afresh, applies
// its change and replaces the file, so no instance loses another's writes.
std::mutex& fileMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

std::string configDirectory() {
    if (const char* dir = std::getenv("KIV_CONFIG_DIR"); dir && *dir) return dir;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::string(xdg) + "/kivvoice";
    return configfiles::homeDirectory() + "/.config/kivvoice";
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool fromHex(const std::string& hex, std::string& bytes) {
    if (hex.size() % 2 != 0) return false;
    bytes.clear();
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// Reads the file; a missing file is an empty store. Lines that do not read
// are skipped with a log line.
Items readFile(const std::string& path) {
    Items items;
    std::ifstream in(path, std::ios::binary);
    if (!in) return items;
    std::string line;
    if (!std::getline(in, line) || line != kHeader) {
        Logger::LogA(3, "KivConfig", "%s is not a configuration file; starting empty", path.c_str());
        return items;
    }
    int lineNumber = 1;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (line.empty()) continue;
        size_t space = line.find(' ');
        std::string number = line.substr(0, space);
        std::string value;
        char* end = nullptr;
        errno = 0;
        long item = std::strtol(number.c_str(), &end, 10);
        bool ok = space != std::string::npos && !number.empty() && end && *end == '\0' && errno == 0 &&
                  item >= INT32_MIN && item <= INT32_MAX && fromHex(line.substr(space + 1), value);
        if (!ok) {
            Logger::LogA(3, "KivConfig", "%s:%d: unreadable line skipped", path.c_str(), lineNumber);
            continue;
        }
        items[static_cast<int>(item)] = value;
    }
    return items;
}

bool writeFile(const std::string& directory, const std::string& path, const Items& items) {
    if (!configfiles::makeDirectories(directory)) {
        Logger::LogA(3, "KivConfig", "cannot create %s: %s", directory.c_str(), std::strerror(errno));
        return false;
    }
    std::string text = std::string(kHeader) + "\n";
    for (const auto& entry : items) text += std::to_string(entry.first) + " " + toHex(entry.second) + "\n";
    std::string failedStep;
    if (!configfiles::replaceFile(directory, path, text, &failedStep)) {
        Logger::LogA(3, "KivConfig", "%s: %s", failedStep.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

class KivConfigManager : public Config::IKivConfig {
public:
    KivConfigManager() : directory_(configDirectory()), path_(directory_ + "/" + kFileName), mutex_(), items_() {
        std::lock_guard<std::mutex> lock(fileMutex());
        items_ = readFile(path_);
    }

    std::string getRawValue(int item) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = items_.find(item);
        return it == items_.end() ? std::string() : it->second;
    }

    bool getBool(int item, bool& value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = items_.find(item);
        if (it == items_.end()) return false;
        std::string text = it->second;
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        value = text == "true" || text == "1";
        return true;
    }

    bool getString(int item, std::string& value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = items_.find(item);
        if (it == items_.end()) return false;
        value = it->second;
        return true;
    }

    bool setString(int item, const std::string& value) override { return store(item, &value); }
    bool setRawValue(int item, const std::string& bytes) override { return store(item, &bytes); }
    bool setBool(int item, bool value) override {
        std::string text = value ? "true" : "false";
        return store(item, &text);
    }
    bool removeItem(int item) override { return store(item, nullptr); }

private:
    bool store(int item, const std::string* value) {
        std::lock_guard<std::mutex> fileLock(fileMutex());
        Items items = readFile(path_);
        if (value) items[item] = *value;
        else items.erase(item);
        bool ok = writeFile(directory_, path_, items);
        std::lock_guard<std::mutex> lock(mutex_);
        if (ok) items_ = std::move(items);
        return ok;
    }

    const std::string directory_;
    const std::string path_;
    std::mutex mutex_;
    Items items_;
};

// Registered while the module is loaded (it is never unloaded by the broker).
const Framework::RegistrationToken g_registration = Framework::GetObjBase()->registerClass(
    Config::kConfigServiceName,
    [] { return static_cast<void*>(static_cast<Config::IKivConfig*>(new KivConfigManager())); },
    [](void* instance) { delete static_cast<Config::IKivConfig*>(instance); });

}  // namespace
