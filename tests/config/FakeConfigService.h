// A configuration service registered under the service's broker name, so
// that the voice configuration store finds it instead of loading the module.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "kivhost/IKivConfig.h"
#include "kivhost/ObjBase.h"

// Stands in for the configuration service by answering the voice data item with text a test has
// set and turning down other reads and writes. The broker makes and deletes the instances, so
// text, failure switch and counters sit in one static state that tests reach without an object.
class FakeConfigService : public Config::IKivConfig {
public:
    struct State {
        std::mutex mutex;
        std::string raw;
        bool throwOnRead = false;
        std::atomic<int> reads{0};
        std::atomic<int> instances{0};
    };
    static State& state() {
        static State s;
        return s;
    }
    static void setRaw(const std::string& raw) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().raw = raw;
    }

    FakeConfigService() { ++state().instances; }
    ~FakeConfigService() override { --state().instances; }

    std::string getRawValue(int item) override {
        if (item != CONFIG_ITEM_VOICE_DATA) return "";
        std::lock_guard<std::mutex> lock(state().mutex);
        // Thrown before the count goes up, so reads holds only the reads of the voice item that
        // returned text.
        if (state().throwOnRead) throw std::runtime_error("configuration service failed");
        ++state().reads;
        return state().raw;
    }
    bool getBool(int, bool&) override { return false; }
    bool getString(int, std::string&) override { return false; }
    bool setString(int, const std::string&) override { return false; }
    bool setRawValue(int, const std::string&) override { return false; }
    bool setBool(int, bool) override { return false; }
    bool removeItem(int) override { return false; }

    // Registers the fake for as long as the returned token is kept.
    static Framework::RegistrationToken registerFake() {
        // Both casts go through IKivConfig: the deleter must turn the void pointer back into the
        // very type it was made from.
        return Framework::GetObjBase()->registerClass(
            Config::kConfigServiceName,
            [] { return static_cast<void*>(static_cast<Config::IKivConfig*>(new FakeConfigService())); },
            [](void* p) { delete static_cast<Config::IKivConfig*>(p); });
    }
};
