// A host loads the voice module, connects to both device signals by name,
// obtains the device manager from the broker and follows a microphone that
// is unplugged through the signals and its configuration item.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "kivhost/IKivConfig.h"
#include "kivhost/ObjBase.h"
#include "kivhost/SignalManager2.h"
#include "kivsim/coreaudio.h"
#include "kivsim/devices.h"
#include "kivvoice/BrokerNames.h"
#include "kivvoice/IVoiceDeviceManager.h"
#include "kivwin/libloader.h"
#include "kivwin/mmdevice.h"

namespace {

// Ends a wait for something that does not come; it times nothing.
const std::chrono::seconds kHangGuard(60);

std::string braced(const GUID& g) {
    wchar_t w[39] = {0};
    StringFromGUID2(g, w, 39);
    return std::string(w, w + 38);
}

// The host's slots: each call is kept and wakes the waiting test thread.
class HostSlots {
public:
    void connect(const char* name) {
        auto signal = SingletonT<Framework::SignalManager2>::getInstance()->getSignal(name);
        ASSERT_TRUE(signal) << name;
        const std::string label = name;
        connections_.push_back(nsNamedSigslot::connect<void(_GUID)>(*signal, this, [this, label](_GUID g) {
            std::lock_guard<std::mutex> l(m_);
            calls_.push_back(label + ":" + braced(g));
            cv_.notify_all();
        }));
    }
    // Waits for the count of calls and returns those made; a generous guard
    // turns a call that never comes into a failed comparison, not a hang.
    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, kHangGuard, [&] { return calls_.size() >= count; });
        return calls_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    std::vector<std::shared_ptr<Framework::DeviceConnection>> connections_;
};

// The manager writes the configuration item after it has told the host:
// waits until the item holds the text (false when it never does).
bool itemBecomes(Config::IKivConfig& config, int item, const std::string& expected) {
    const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    std::string text;
    while (!config.getString(item, text) || text != expected) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(DeviceManagerBroker, HostFollowsAnUnpluggedMicrophoneThroughTheSignals) {
    kivsim::Devices::reset();
    kivsim::CoreAudio::reset();
    const GUID mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
    const GUID spk = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
    kivsim::DeviceInfo usb;
    usb.flow = kivsim::Flow::Capture;
    usb.description = L"USB Microphone";
    const GUID usbMic = kivsim::Devices::add(usb);

    ASSERT_NE(LoadLibraryW(L"kivvoice.dll"), nullptr);
    HostSlots slots;
    slots.connect("KivBaseCaptureDeviceListUpdated");
    slots.connect("KivBaseCaptureDeviceChanged");

    auto broker = Framework::GetObjBase();
    auto config = broker->getObject<Config::IKivConfig>(Config::kConfigServiceName);
    ASSERT_TRUE(config);
    config->setString(CONFIG_ITEM_CAPTURE_DEVICE_ID, braced(usbMic));
    config->removeItem(CONFIG_ITEM_RENDER_DEVICE_ID);

    auto manager = broker->getObject<KivVoice::IVoiceDeviceManager>(KivVoice::BrokerName::VoiceDeviceManager);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->getCurrentCaptureDevice(), usbMic) << "read from the configuration at construction";
    // Only the render device needs choosing at the first enumeration.
    EXPECT_EQ(slots.waitFor(1), std::vector<std::string>{"KivBaseCaptureDeviceChanged:" + braced(spk)});
    EXPECT_EQ(manager->getCaptureDeviceCount(), 3);
    EXPECT_TRUE(itemBecomes(*config, CONFIG_ITEM_RENDER_DEVICE_ID, braced(spk)));

    ASSERT_TRUE(kivsim::CoreAudio::setEndpointState(usbMic, DEVICE_STATE_UNPLUGGED));
    EXPECT_EQ(slots.waitFor(3), (std::vector<std::string>{"KivBaseCaptureDeviceChanged:" + braced(spk),
                                                           "KivBaseCaptureDeviceListUpdated:" + braced(usbMic),
                                                           "KivBaseCaptureDeviceChanged:" + braced(mic)}));
    EXPECT_EQ(manager->getCurrentCaptureDevice(), mic);
    EXPECT_EQ(manager->getCaptureDeviceCount(), 2);
    EXPECT_TRUE(itemBecomes(*config, CONFIG_ITEM_CAPTURE_DEVICE_ID, braced(mic)));

    manager.reset();
    {
        std::lock_guard<std::mutex> lock(broker->mutex);
        EXPECT_EQ(broker->instances.count(KivVoice::BrokerName::VoiceDeviceManager), 0u);
    }
    EXPECT_EQ(kivsim::CoreAudio::registeredSinks(), 0u);
    kivsim::Devices::reset();
}

}  // namespace
