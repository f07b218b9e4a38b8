// A device manager over the virtual devices, with a configuration service
// holding the device items, a host connected to both device signals by name
// and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/VoiceDeviceManager.h"
#include "host/DeviceSignals.h"
#include "kivhost/IKivConfig.h"
#include "kivhost/Logger.h"
#include "kivhost/ObjBase.h"
#include "kivhost/SignalManager2.h"
#include "kivsim/com.h"
#include "kivsim/coreaudio.h"
#include "kivsim/devices.h"
#include "kivsim/faults.h"
#include "kivsim/mixers.h"

namespace devmgr_test {

using kivsim::CoreAudio;
using kivsim::Devices;
using kivsim::Flow;

// The host's configuration items; `absent` makes the service unobtainable.
class ItemConfig : public Config::IKivConfig {
public:
    struct State {
        std::mutex mutex;
        std::map<int, std::string> items;
        int writes = 0;
        bool absent = false;
    };
    static State& state() {
        static State s;
        return s;
    }
    static void clear() {
        std::lock_guard<std::mutex> l(state().mutex);
        state().items.clear();
        state().writes = 0;
        state().absent = false;
    }
    static void set(int item, const std::string& text) {
        std::lock_guard<std::mutex> l(state().mutex);
        state().items[item] = text;
    }
    // The item's text, "<none>" when it is not there.
    static std::string item(int item) {
        std::lock_guard<std::mutex> l(state().mutex);
        auto it = state().items.find(item);
        return it == state().items.end() ? "<none>" : it->second;
    }
    static int writes() {
        std::lock_guard<std::mutex> l(state().mutex);
        return state().writes;
    }

    std::string getRawValue(int) override { return ""; }
    bool getBool(int, bool&) override { return false; }
    bool getString(int item, std::string& value) override {
        std::lock_guard<std::mutex> l(state().mutex);
        auto it = state().items.find(item);
        if (it == state().items.end()) return false;
        value = it->second;
        return true;
    }
    bool setString(int item, const std::string& value) override {
        std::lock_guard<std::mutex> l(state().mutex);
        state().items[item] = value;
        ++state().writes;
        return true;
    }
    bool setRawValue(int, const std::string&) override { return false; }
    bool setBool(int, bool) override { return false; }
    bool removeItem(int) override { return false; }

    static Framework::RegistrationToken registerService() {
        return Framework::GetObjBase()->registerClass(
            Config::kConfigServiceName,
            [] {
                bool absent;
                {
                    std::lock_guard<std::mutex> l(state().mutex);
                    absent = state().absent;
                }
                return absent ? nullptr : static_cast<void*>(static_cast<Config::IKivConfig*>(new ItemConfig()));
            },
            [](void* p) { delete static_cast<Config::IKivConfig*>(p); });
    }
};

inline std::string text(const GUID& g) { return KivVoice::guidToUtf8String(g); }

// What reached the host's slots: "<signal>:<braced guid>".
class HostSignals {
public:
    void connect() {
        for (const char* name : {KivVoice::kSignalCaptureDeviceListUpdated, KivVoice::kSignalCaptureDeviceChanged}) {
            auto signal = SingletonT<Framework::SignalManager2>::getInstance()->getSignal(name);
            ASSERT_TRUE(signal);
            const std::string label = name;
            connections_.push_back(nsNamedSigslot::connect<void(_GUID)>(*signal, this, [this, label](_GUID g) {
                std::lock_guard<std::mutex> l(m_);
                calls_.push_back(label + ":" + text(g));
            }));
        }
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(m_);
        std::vector<std::string> out;
        out.swap(calls_);
        return out;
    }

private:
    std::mutex m_;
    std::vector<std::string> calls_;
    std::vector<std::shared_ptr<Framework::DeviceConnection>> connections_;
};

// A host slot of its own on one of the device signals.
inline std::shared_ptr<Framework::DeviceConnection> connectSlot(const char* name, void* owner,
                                                                std::function<void(const GUID&)> slot) {
    auto signal = SingletonT<Framework::SignalManager2>::getInstance()->getSignal(name);
    if (!signal) return nullptr;
    return nsNamedSigslot::connect<void(_GUID)>(*signal, owner, [slot](_GUID g) { slot(g); });
}

inline std::string listUpdated(const GUID& g) { return std::string("KivBaseCaptureDeviceListUpdated:") + text(g); }
inline std::string changed(const GUID& g) { return std::string("KivBaseCaptureDeviceChanged:") + text(g); }

class DeviceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Devices::reset();
        CoreAudio::reset();
        kivsim::Faults::clear();
        kivsim::Mixers::reset();
        kivsim::SystemInfo::reset();
        ItemConfig::clear();
        configToken = ItemConfig::registerService();
        KivVoice::registerNamedSignals();
        host.connect();
        mic = Devices::defaultDevice(Flow::Capture);
        spk = Devices::defaultDevice(Flow::Render);
        comBefore = kivsim::Com::threadState().count;
        sinksBefore = CoreAudio::registeredSinks();
        unbalancedBefore = kivsim::Com::unbalancedUninitialisations();
        insideBefore = CoreAudio::unregistrationsInsideOwnCallback();
        violationsBefore = CoreAudio::callbackRuleViolations();
    }
    void TearDown() override {
        manager.reset();
        CoreAudio::drainNotifications();
        EXPECT_EQ(CoreAudio::registeredSinks(), sinksBefore);
        EXPECT_EQ(kivsim::Com::threadState().count, comBefore);
        EXPECT_EQ(kivsim::Com::unbalancedUninitialisations(), unbalancedBefore) << "COM uninitialised unbalanced";
        EXPECT_EQ(CoreAudio::unregistrationsInsideOwnCallback(), insideBefore)
            << "a sink unregistered inside its own notification";
        EXPECT_EQ(CoreAudio::callbackRuleViolations(), violationsBefore) << "Windows' callback rules were broken";
        EXPECT_EQ(kivsim::Com::liveTaskMemBlocks(), 0);
        EXPECT_EQ(kivsim::Mixers::openHandles(), 0);
        KivVoice::releaseNamedSignals();
        configToken = Framework::RegistrationToken();
        kivsim::Faults::clear();
        Devices::reset();
    }

    // Constructs the manager and waits for its first enumeration.
    void start() {
        manager.reset(new KivVoice::VoiceDeviceManager());
        manager->waitForWorker();
    }
    // Lets every notification raised so far be handled.
    void settle() {
        CoreAudio::drainNotifications();
        manager->waitForWorker();
    }
    static GUID addDevice(Flow flow, const wchar_t* name, DWORD state = kivsim::kDeviceActive) {
        kivsim::DeviceInfo info;
        info.flow = flow;
        info.description = name;
        info.module = L"usb.sys";
        info.state = state;
        return Devices::add(info);
    }
    static void removeMixer(const GUID& device) {
        kivsim::WaveDevice wave;
        wave.hasMixer = false;
        kivsim::Mixers::setWaveDevice(device, wave);
    }
    std::vector<GUID> captureGuids() {
        std::vector<GUID> out;
        std::shared_ptr<KivVoice::VoiceDeviceInfo> d;
        for (int i = 0; manager->getCaptureDevice(i, d); ++i) out.push_back(d->guid);
        return out;
    }
    std::vector<GUID> renderGuids() {
        std::vector<GUID> out;
        std::shared_ptr<KivVoice::VoiceDeviceInfo> d;
        for (int i = 0; manager->getRenderDevice(i, d); ++i) out.push_back(d->guid);
        return out;
    }

    Framework::RegistrationToken configToken;
    HostSignals host;
    Logger::Capture log;
    std::unique_ptr<KivVoice::VoiceDeviceManager> manager;
    GUID mic = GUID_NULL, spk = GUID_NULL;
    int comBefore = 0;
    size_t sinksBefore = 0;
    uint64_t unbalancedBefore = 0;
    uint64_t insideBefore = 0;
    uint64_t violationsBefore = 0;
};

}  // namespace devmgr_test
