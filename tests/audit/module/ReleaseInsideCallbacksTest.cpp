// A host, or a plug-in filter, may let go of the host's last reference to a
// module object inside a callback that object makes: the packet handler and
// the capture filters' hooks, the render filters' hooks, the device signals
// and the dampener's callback thread. Through the public headers and the
// broker only, each case must end the object once the callback returns: no
// crash, no hang, the device and the thread let go, the broker's instance
// gone, and a fresh object served afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/ThreadEnd.h"
#include "kivhost/IKivConfig.h"
#include "kivhost/ObjBase.h"
#include "kivhost/SignalManager2.h"
#include "kivhost/TaskPool.h"
#include "kivsim/clock.h"
#include "kivsim/com.h"
#include "kivsim/coreaudio.h"
#include "kivsim/devices.h"
#include "kivvoice/BrokerNames.h"
#include "kivvoice/IAudioDampener.h"
#include "kivvoice/IKivAudioCapture.h"
#include "kivvoice/IKivAudioRender.h"
#include "kivvoice/IVoiceDeviceManager.h"
#include "kivvoice/KivVoiceCaptureFilterBase.h"
#include "kivvoice/KivVoiceRenderFilterBase.h"
#include "kivwin/com.h"
#include "kivwin/libloader.h"

using namespace KivVoice;

namespace {

// The host's one reference, let go of by whichever callback is armed.
template <class Interface>
class Holder {
public:
    // Each holder in these tests is set once, while empty, so the assignment destroys no object
    // while m_ is held.
    void set(std::shared_ptr<Interface> p) {
        std::lock_guard<std::mutex> l(m_);
        object_ = std::move(p);
    }
    // Hands out a plain pointer on purpose: a shared_ptr kept by the caller would mean that
    // release() no longer drops the last reference. The pointer is good only until release() has
    // run.
    Interface* get() {
        std::lock_guard<std::mutex> l(m_);
        return object_.get();
    }
    // Lets go inside the callback: the object's destruction runs here.
    void release() {
        // The reference is swapped out under the lock and dropped after it, so the object's
        // destructor runs without m_ held and may lead back into this holder. A second call finds
        // nothing, returns early and is not counted.
        std::shared_ptr<Interface> last;
        {
            std::lock_guard<std::mutex> l(m_);
            last.swap(object_);
        }
        if (!last) return;
        // Counted before the destruction starts, so releases == 1 alone does not mean that the
        // object is gone; the tests wait for the device or the thread as well.
        ++releases;
        last.reset();
    }
    std::atomic<int> releases{0};

private:
    std::mutex m_;
    std::shared_ptr<Interface> object_;
};

// Calls `fire` once from the hook it sits in, the first time it is armed.
struct Trigger {
    std::atomic<bool> armed{false};
    std::function<void()> fire;
    void hit() {
        // The exchange lets just one caller through, even when hooks arrive from several threads
        // at once, and leaves the trigger spent until it is armed again.
        if (armed.exchange(false) && fire) fire();
    }
};

class PacketHandler : public IVoicePacketHandler {
public:
    explicit PacketHandler(Trigger& t) : trigger(t) {}
    void onVoicePacket(int, boost::shared_ptr<std::vector<char>>, captureDataInfo_t*) override {
        // Counted before the trigger, so the packet whose callback releases the object is already
        // included in the count.
        ++packets;
        trigger.hit();
    }
    Trigger& trigger;
    std::atomic<int> packets{0};
};

// The triggers are held by reference and belong to the test body, which also keeps a shared_ptr to
// the filter. The hook therefore still has a live object to return into after the capture object
// has been destroyed beneath it.
class CaptureHookFilter : public KivVoiceCaptureFilterBase {
public:
    CaptureHookFilter(Trigger& p, Trigger& s) : onProcessTrigger(p), onSettingTrigger(s) { setPriority(1000); }
    bool onProcess(const char*, int, captureDataInfo_t*) override {
        onProcessTrigger.hit();
        return true;
    }
    void onSettingChanged() override { onSettingTrigger.hit(); }
    Trigger& onProcessTrigger;
    Trigger& onSettingTrigger;
};

class RenderHookFilter : public KivVoiceRenderFilterBase {
public:
    RenderHookFilter(Trigger& s, Trigger& p) : onStartTrigger(s), onProcessTrigger(p) {}
    void onStart() override { onStartTrigger.hit(); }
    void onProcess(int, const char*, int) override { onProcessTrigger.hit(); }
    Trigger& onStartTrigger;
    Trigger& onProcessTrigger;
};

bool brokerHolds(const wchar_t* name) {
    auto broker = Framework::GetObjBase();
    std::lock_guard<std::mutex> lock(broker->mutex);
    return broker->instances.count(name) != 0;
}

// Virtual time moves on until the condition holds (at most 4 s of it).
bool advanceUntil(const std::function<bool()>& done) {
    // 200 steps of 20 ms make the 4 s. The condition is tested before each step, so one that
    // already holds costs no virtual time, and once more after the last step.
    for (int i = 0; i < 200 && !done(); ++i)
        if (!kivsim::Clock::advance(20)) return false;
    return done();
}

// Gives up on the process when a wait on another thread hangs: that is the fault.
void within(std::future<void>& f, const char* what) {
    // This limit is 60 s of real time, unlike advanceUntil. _Exit skips destructors and exit
    // handlers, which could block on the very thread that is stuck.
    if (f.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return;
    ADD_FAILURE() << what << " hangs";
    std::_Exit(1);
}

bool deviceLetGo(const GUID& device) {
    const kivsim::DeviceStats st = kivsim::Devices::stats(device);
    return st.liveBuffers == 0 && st.liveObjects == 0;
}

// ---- the sending road ---------------------------------------------------------

enum class CaptureHook { PacketHandler, FilterOnProcess, SettingFromSetCodecInfo, SettingFromStart, SettingFromSetGain };

struct CaptureCase {
    // Becomes part of the gtest test name, so it must be unique within the suite and hold no
    // spaces or punctuation.
    const char* name;
    CaptureHook hook;
};

class CaptureRelease : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureRelease, EndsTheCaptureObjectWhenTheCallbackReturns) {
    const CaptureCase c = GetParam();
    kivsim::Clock::useSimulated();
    kivsim::Devices::reset();
    const GUID mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
    kivsim::Devices::setSource(mic, kivsim::makeToneSource(440.0, 0.3));

    Holder<IKivAudioCapture> holder;
    // The returned shared_ptr moves into the holder, leaving the test with no other reference. The
    // plain pointer beside it dangles once a hook has fired, which is why nothing after the switch
    // uses it.
    holder.set(Framework::GetObjBase()->getObject<IKivAudioCapture>(BrokerName::KivAudioCapture));
    IKivAudioCapture* capture = holder.get();
    ASSERT_NE(capture, nullptr);
    Trigger packet, process, setting;
    // All three triggers do the same thing; which one is armed decides the hook that the release
    // happens in.
    packet.fire = process.fire = setting.fire = [&] { holder.release(); };
    PacketHandler handler(packet);
    auto filter = std::make_shared<CaptureHookFilter>(process, setting);
    capture->addFilter(filter);
    capture->setDataHandler(&handler);

    // Capturing first, but for the release inside the start itself.
    auto capturing = [&] { ASSERT_TRUE(capture->start(1000) && kivsim::Clock::waitForThreads(1)); };
    AudioCodecInfo format;
    switch (c.hook) {
        case CaptureHook::SettingFromStart:
            // Here onSettingChanged comes from within start() itself, so the object is destroyed
            // while its own member function is still on the stack, and that call must still return
            // false.
            setting.armed = true;
            EXPECT_FALSE(capture->start(1000)) << "released inside the start: nothing is left running";
            break;
        case CaptureHook::SettingFromSetCodecInfo:
            capturing();
            // Armed only after the capture is running. start() raises onSettingChanged too, as the
            // case above relies on, and would use up the trigger before setCodecInfo is reached.
            setting.armed = true;
            capture->setCodecInfo(format);
            break;
        case CaptureHook::SettingFromSetGain:
            capturing();
            setting.armed = true;
            capture->setGain(50);
            break;
        case CaptureHook::PacketHandler:
            // Armed before the start, so the very first packet sets off the release. The same goes
            // for the first onProcess in the case below.
            packet.armed = true;
            capturing();
            break;
        case CaptureHook::FilterOnProcess:
            process.armed = true;
            capturing();
            break;
    }
    EXPECT_TRUE(advanceUntil([&] { return holder.releases == 1 && deviceLetGo(mic); }))
        << "the capture device is released";
    EXPECT_TRUE(advanceUntil([] { return kivsim::Clock::managedThreads() == 0; })) << "the capture thread ends";
    EXPECT_EQ(holder.releases, 1);
    EXPECT_FALSE(brokerHolds(BrokerName::KivAudioCapture));
    // Read once no managed thread is left, so the number is final; 200 ms more of virtual time
    // must not add to it.
    const int packetsAtRelease = handler.packets;
    kivsim::Clock::advance(200);
    EXPECT_EQ(handler.packets, packetsAtRelease) << "no packet after the release";

    // A fresh object works as the first did.
    auto fresh = Framework::GetObjBase()->getObject<IKivAudioCapture>(BrokerName::KivAudioCapture);
    ASSERT_TRUE(fresh);
    // Shares the packet trigger, which by now is either spent or was never armed, so this handler
    // does nothing but count.
    PacketHandler counter(packet);
    fresh->setDataHandler(&counter);
    ASSERT_TRUE(fresh->start(0));
    ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
    kivsim::Clock::advance(400);
    EXPECT_GT(counter.packets, 0);
    // stop() runs on a thread of its own so that this one can go on advancing virtual time; a stop
    // that waits for the capture thread would otherwise wait on a clock nobody moves.
    std::thread stopper([&] { fresh->stop(); });
    advanceUntil([&] { return deviceLetGo(mic); });
    stopper.join();
    fresh.reset();
    // The clock setting is global to the process, and the device manager and dampener tests
    // further down do not choose one themselves.
    kivsim::Clock::useRealTime();
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, CaptureRelease,
    ::testing::Values(CaptureCase{"PacketHandler", CaptureHook::PacketHandler},
                      CaptureCase{"FilterOnProcess", CaptureHook::FilterOnProcess},
                      CaptureCase{"FilterSettingFromSetCodecInfo", CaptureHook::SettingFromSetCodecInfo},
                      CaptureCase{"FilterSettingFromStart", CaptureHook::SettingFromStart},
                      CaptureCase{"FilterSettingFromSetGain", CaptureHook::SettingFromSetGain}),
    [](const ::testing::TestParamInfo<CaptureCase>& info) { return std::string(info.param.name); });

// ---- the receiving road -------------------------------------------------------

enum class RenderHook { FilterOnProcess, FilterOnStart };

struct RenderCase {
    const char* name;
    RenderHook hook;
};

class RenderRelease : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderRelease, EndsTheRendererWhenTheCallbackReturns) {
    const RenderCase c = GetParam();
    kivsim::Clock::useSimulated();
    kivsim::Devices::reset();
    const GUID speakers = kivsim::Devices::defaultDevice(kivsim::Flow::Render);

    Holder<IKivAudioRender> holder;
    holder.set(Framework::GetObjBase()->getObject<IKivAudioRender>(BrokerName::KivAudioRenderer));
    IKivAudioRender* renderer = holder.get();
    ASSERT_NE(renderer, nullptr);
    Trigger start, process;
    // As on the sending side, both triggers release and arming picks the hook. The renderer
    // pointer is not touched again after the branches below.
    start.fire = process.fire = [&] { holder.release(); };
    auto filter = std::make_shared<RenderHookFilter>(start, process);
    renderer->addRenderFilter(filter);
    AudioCodecInfo format;
    renderer->setFormat(format);

    if (c.hook == RenderHook::FilterOnStart) {
        // start()'s result is not looked at; the checks that follow show whether the release
        // inside it left a device or a thread behind.
        start.armed = true;
        renderer->start();
    } else {
        process.armed = true;
        renderer->start();
        ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
        // Raw PCM for the play thread, so that the filters run.
        const std::vector<char> pcm(1920, 1);
        // The five blocks carry the stamps 0, 40, 80, 120 and 160, and this loop does not advance
        // virtual time between them.
        for (int i = 0; i < 5; ++i) renderer->putPcmData(1, i * 40, pcm.data(), int32_t(pcm.size()));
    }
    EXPECT_TRUE(advanceUntil([&] { return holder.releases == 1 && deviceLetGo(speakers); }))
        << "the render device is released";
    EXPECT_TRUE(advanceUntil([] { return kivsim::Clock::managedThreads() == 0; })) << "the play thread ends";
    EXPECT_EQ(holder.releases, 1);
    EXPECT_FALSE(brokerHolds(BrokerName::KivAudioRenderer));

    auto fresh = Framework::GetObjBase()->getObject<IKivAudioRender>(BrokerName::KivAudioRenderer);
    ASSERT_TRUE(fresh);
    fresh->setFormat(format);
    fresh->start();
    ASSERT_TRUE(kivsim::Clock::waitForThreads(1));
    kivsim::Clock::advance(200);
    EXPECT_GT(kivsim::Devices::stats(speakers).bytesPlayed, 0u);
    // Stopped from a second thread for the same reason as the capture: this thread has to keep the
    // simulated clock moving until the speakers are let go.
    std::thread stopper([&] { fresh->stop(); });
    advanceUntil([&] { return deviceLetGo(speakers); });
    stopper.join();
    fresh.reset();
    kivsim::Clock::useRealTime();
}

INSTANTIATE_TEST_SUITE_P(Hooks, RenderRelease,
                         ::testing::Values(RenderCase{"FilterOnProcess", RenderHook::FilterOnProcess},
                                           RenderCase{"FilterOnStart", RenderHook::FilterOnStart}),
                         [](const ::testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

// ---- devices and dampener ------------------------------------------------------

// The host's slot of the device-change signal drops the manager on the
// manager's worker; the worker finishes its batch and ends by itself.
TEST(OtherRelease, DeviceSignalSlotEndsTheDeviceManager) {
    kivsim::Devices::reset();
    kivsim::CoreAudio::reset();
    ASSERT_NE(LoadLibraryW(L"kivvoice.dll"), nullptr);
    auto broker = Framework::GetObjBase();
    auto config = broker->getObject<Config::IKivConfig>(Config::kConfigServiceName);
    ASSERT_TRUE(config);
    config->removeItem(CONFIG_ITEM_RENDER_DEVICE_ID);  // the first enumeration chooses it and says so
    config->removeItem(CONFIG_ITEM_CAPTURE_DEVICE_ID);
    config.reset();

    Holder<IVoiceDeviceManager> holder;
    Trigger changed;
    std::promise<void> workerEnded;
    changed.fire = [&] {
        holder.release();
        // Registered from inside the slot because it has to be set on the worker itself. The
        // promise is kept when that thread ends, so the wait below proves that the worker finished
        // and not merely that the reference was dropped.
        kivtest::whenThisThreadEnds([&workerEnded] { workerEnded.set_value(); });
    };
    auto signal = SingletonT<Framework::SignalManager2>::getInstance()->getSignal("KivBaseCaptureDeviceChanged");
    ASSERT_TRUE(signal);
    int owner = 0;
    // Connected and armed before the manager is requested, since its first enumeration can raise
    // the signal as soon as the worker runs.
    auto connection = nsNamedSigslot::connect<void(_GUID)>(*signal, &owner, [&](_GUID) { changed.hit(); });
    changed.armed = true;
    holder.set(broker->getObject<IVoiceDeviceManager>(BrokerName::VoiceDeviceManager));
    ASSERT_NE(holder.get(), nullptr);
    auto ended = workerEnded.get_future();
    within(ended, "the device manager's worker");
    EXPECT_EQ(holder.releases, 1);
    EXPECT_FALSE(brokerHolds(BrokerName::VoiceDeviceManager));
    EXPECT_EQ(kivsim::CoreAudio::registeredSinks(), 0u) << "the endpoint observer unregistered";
    // Disconnected before the fresh manager is made, so its signals no longer reach this slot.
    connection.reset();
    // COM counts initialisations per thread, so the destructor running on the worker cannot undo
    // the one made on this thread.
    CoUninitialize();  // the manager was made here and destroyed on its worker

    auto fresh = broker->getObject<IVoiceDeviceManager>(BrokerName::VoiceDeviceManager);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->getRenderDeviceCount(), -1);
    fresh.reset();
    kivsim::CoreAudio::reset();
}

// The host lets go of the dampener in its own work on the thread that runs
// the dampener's notification tasks, while tasks of the dampener are queued.
TEST(OtherRelease, WorkOnTheDampenersCallbackThreadEndsTheDampener) {
    kivsim::Devices::reset();
    kivsim::CoreAudio::reset();
    const GUID speakers = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
    Holder<IAudioDampener> holder;
    holder.set(Framework::GetObjBase()->getObject<IAudioDampener>(BrokerName::AudioDampener));
    ASSERT_NE(holder.get(), nullptr);
    holder.get()->limitVolume(0.5f, std::set<DWORD>(), std::set<DWORD>());
    ASSERT_EQ(holder.get()->start(), S_OK);

    auto pool = KivTaskManager::TaskPool::getInstance();
    const std::string thread = "KIV_THREADNAME_VOICE_CALLBACK";
    kivsim::SessionSpec music;
    music.processId = 100;
    // Sessions are added on both sides of the release: tasks caused by the first four can be
    // queued ahead of it, and those caused by the last four can come up when the dampener is
    // already gone.
    for (int i = 0; i < 4; ++i) kivsim::CoreAudio::addSession(speakers, music);
    KivTaskManager::CallbackStruct_t work, none;
    work.callback = [&] { holder.release(); };
    auto handle = pool->Run(work, true, thread, none, false);
    for (int i = 0; i < 4; ++i) kivsim::CoreAudio::addSession(speakers, music);
    std::promise<void> idle;
    // The waiting is done on a helper thread so that within() can put a time limit on it.
    // Notifications are drained first because they are what queues tasks; checking for idleness
    // first could find the thread idle too early.
    std::thread waiter([&] {
        kivsim::CoreAudio::drainNotifications();
        pool->waitIdle(thread);
        idle.set_value();
    });
    auto done = idle.get_future();
    within(done, "the dampener's callback thread");
    // Joined only after the future was ready, when the helper has nothing left to wait for.
    waiter.join();
    EXPECT_EQ(holder.releases, 1);
    EXPECT_FALSE(brokerHolds(BrokerName::AudioDampener));
    EXPECT_EQ(kivsim::CoreAudio::registeredSinks(), 0u) << "every sink unregistered";
    while (kivsim::Com::threadState().count > 0) CoUninitialize();  // the start's, never stopped

    auto fresh = Framework::GetObjBase()->getObject<IAudioDampener>(BrokerName::AudioDampener);
    ASSERT_TRUE(fresh);
    // A fresh dampener must start out not muting, whatever the released one was doing when it
    // ended.
    EXPECT_FALSE(fresh->isMuting());
    fresh.reset();
    kivsim::CoreAudio::reset();
}

}  // namespace
