// The device manager: lists from DirectSound, current devices read from and
// written to the configuration, endpoint state changes handled on its worker
// with the two named signals, and the worker's life.
#include "DeviceManagerFixture.h"

#include "kivsim/topology.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace devmgr_test {
namespace {

TEST_F(DeviceManagerTest, ListsFollowDirectSoundWithThePrimaryEntryFirst) {
    struct Case {
        const char* what;
        int extraMics;        // active microphones besides the default one
        bool micActive;       // the default microphone
        bool speakersActive;  // the default speakers
    };
    const Case cases[] = {
        {"one of each", 0, true, true},
        {"two microphones", 1, true, true},
        {"no active capture endpoint", 0, false, true},
        {"no active endpoint at all", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Devices::reset();
        mic = Devices::defaultDevice(Flow::Capture);
        spk = Devices::defaultDevice(Flow::Render);
        std::vector<GUID> mics;
        if (c.micActive) mics.push_back(mic);
        for (int i = 0; i < c.extraMics; ++i) mics.push_back(addDevice(Flow::Capture, L"USB Microphone"));
        if (!c.micActive) Devices::setState(mic, kivsim::kDeviceDisabled);
        if (!c.speakersActive) Devices::setState(spk, kivsim::kDeviceUnplugged);
        log.clear();
        start();

        std::vector<GUID> expectCapture, expectRender;
        if (!mics.empty()) expectCapture.push_back(Devices::defaultDevice(Flow::Capture));
        expectCapture.insert(expectCapture.end(), mics.begin(), mics.end());
        if (c.speakersActive) expectRender = {spk, spk};
        EXPECT_EQ(captureGuids(), expectCapture);
        EXPECT_EQ(renderGuids(), expectRender);

        std::shared_ptr<KivVoice::VoiceDeviceInfo> first, next;
        if (!expectCapture.empty()) {
            ASSERT_TRUE(manager->getCaptureDevice(0, first));
            EXPECT_EQ(first->name, L"Primary Sound Capture Driver");
            ASSERT_TRUE(manager->getCaptureDevice(1, next));
            EXPECT_EQ(next->id, first->id + 1) << "ids run per kind";
            EXPECT_TRUE(log.contains("capture_dev|name=Primary Sound Capture Driver, desc="));
        }
        if (c.speakersActive) {
            ASSERT_TRUE(manager->getRenderDevice(0, first));
            EXPECT_EQ(first->name, L"Primary Sound Driver");
            ASSERT_TRUE(manager->getRenderDevice(1, next));
            EXPECT_EQ(next->id, first->id + 1);
            EXPECT_EQ(next->desc, L"kivsim.sys");
        }
        manager.reset();
    }
    host.take();
}

TEST_F(DeviceManagerTest, IndexesOutsideTheListLeaveTheResultAlone) {
    start();
    const int counts[] = {manager->getCaptureDeviceCount(), manager->getRenderDeviceCount()};
    ASSERT_EQ(counts[0], 2);
    auto keep = std::make_shared<KivVoice::VoiceDeviceInfo>();
    for (int index : {-1, 2, 1000}) {
        std::shared_ptr<KivVoice::VoiceDeviceInfo> out = keep;
        EXPECT_FALSE(manager->getCaptureDevice(index, out)) << index;
        EXPECT_FALSE(manager->getRenderDevice(index, out)) << index;
        EXPECT_EQ(out, keep);
    }
}

TEST_F(DeviceManagerTest, ConfiguredDevicesAreKeptOrReplacedByTheFirstEntry) {
    const GUID usbMic = addDevice(Flow::Capture, L"USB Microphone");
    const GUID usbSpk = addDevice(Flow::Render, L"USB Speakers");
    const GUID gone = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    struct Case {
        const char* what;
        std::string captureItem;  // "<none>": not configured
        std::string renderItem;
        GUID expectCapture;
        GUID expectRender;
    };
    const Case cases[] = {
        {"both listed", text(usbMic), text(usbSpk), usbMic, usbSpk},
        {"lower-case text", "{" + text(usbMic).substr(1, 36) + "}", "<none>", usbMic, spk},
        {"nothing configured", "<none>", "<none>", mic, spk},
        {"a device that is gone", text(gone), text(gone), mic, spk},
        {"not a GUID", "speakers", "", mic, spk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ItemConfig::clear();
        std::string lower = c.captureItem;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (c.captureItem != "<none>") ItemConfig::set(CONFIG_ITEM_CAPTURE_DEVICE_ID, lower);
        if (c.renderItem != "<none>") ItemConfig::set(CONFIG_ITEM_RENDER_DEVICE_ID, c.renderItem);
        start();
        EXPECT_EQ(manager->getCurrentCaptureDevice(), c.expectCapture);
        EXPECT_EQ(manager->getCurrentRenderDevice(), c.expectRender);
        std::vector<std::string> expected;
        if (!(c.expectCapture == usbMic)) expected.push_back(changed(c.expectCapture));
        if (!(c.expectRender == usbSpk)) expected.push_back(changed(c.expectRender));
        EXPECT_EQ(host.take(), expected);
        EXPECT_EQ(ItemConfig::writes(), static_cast<int>(expected.size()));
        if (!(c.expectCapture == usbMic)) {
            EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_CAPTURE_DEVICE_ID), text(mic));
        }
        if (!(c.expectRender == usbSpk)) {
            EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_RENDER_DEVICE_ID), text(spk));
        }
        manager.reset();
    }
}

TEST_F(DeviceManagerTest, CurrentDevicesAreTheConfiguredOnesBeforeTheFirstEnumeration) {
    const GUID usbMic = addDevice(Flow::Capture, L"USB Microphone");
    ItemConfig::set(CONFIG_ITEM_CAPTURE_DEVICE_ID, text(usbMic));
    // No render device can be chosen: the render device stays unset through
    // the first enumeration, so it can be checked whenever the worker runs.
    removeMixer(spk);
    manager.reset(new KivVoice::VoiceDeviceManager());
    EXPECT_EQ(manager->getCurrentCaptureDevice(), usbMic);
    EXPECT_EQ(manager->getCurrentRenderDevice(), GUID_NULL) << "unset until an enumeration chooses it";
    manager->waitForWorker();
    EXPECT_EQ(manager->getCurrentCaptureDevice(), usbMic);
    EXPECT_EQ(manager->getCurrentRenderDevice(), GUID_NULL);
    EXPECT_TRUE(log.contains("set_render_dev_failed|sid=" + text(GUID_NULL)));
    manager.reset();

    kivsim::Mixers::reset();
    start();
    EXPECT_EQ(manager->getCurrentRenderDevice(), spk);
}

TEST_F(DeviceManagerTest, ChoosingTheCaptureDeviceWritesTheConfigurationOnly) {
    const GUID usbMic = addDevice(Flow::Capture, L"USB Microphone");
    start();
    host.take();
    const int writes = ItemConfig::writes();
    EXPECT_TRUE(manager->setCurrentCaptureDevice(usbMic));
    EXPECT_EQ(manager->getCurrentCaptureDevice(), usbMic);
    EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_CAPTURE_DEVICE_ID), text(usbMic));
    EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_CAPTURE_DEVICE_ID).size(), 38u);
    EXPECT_EQ(ItemConfig::writes(), writes + 1);

    const GUID unknown = {0xDEADBEEF, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    const GUID noMixer = addDevice(Flow::Capture, L"Webcam");
    removeMixer(noMixer);
    for (const GUID& g : {unknown, noMixer}) {
        EXPECT_FALSE(manager->setCurrentCaptureDevice(g));
        EXPECT_EQ(manager->getCurrentCaptureDevice(), usbMic);
        EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_CAPTURE_DEVICE_ID), text(usbMic));
    }

    EXPECT_TRUE(manager->setCurrentCaptureDevice(GUID_NULL)) << "the default device is accepted";
    EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_CAPTURE_DEVICE_ID), text(GUID_NULL));
    EXPECT_TRUE(host.take().empty()) << "no signal for the host's own choice";
}

TEST_F(DeviceManagerTest, AFirstEntryWithoutMixerIsNotChosen) {
    removeMixer(mic);
    start();
    EXPECT_EQ(manager->getCurrentCaptureDevice(), GUID_NULL);
    EXPECT_TRUE(log.contains("set_capture_dev_failed|sid=" + text(GUID_NULL)));
    EXPECT_EQ(host.take(), std::vector<std::string>{changed(spk)});
    EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_CAPTURE_DEVICE_ID), "<none>");
    EXPECT_EQ(manager->getCaptureDeviceCount(), 2) << "still listed";

    // A second microphone with a mixer makes the capture side controllable.
    const GUID usbMic = addDevice(Flow::Capture, L"USB Microphone", kivsim::kDeviceUnplugged);
    ASSERT_TRUE(CoreAudio::setEndpointState(usbMic, DEVICE_STATE_ACTIVE));
    settle();
    // Only the first entry is tried: the replacement fails again.
    EXPECT_EQ(host.take(), std::vector<std::string>{listUpdated(usbMic)});
    EXPECT_EQ(manager->getCurrentCaptureDevice(), GUID_NULL);
    EXPECT_EQ(log.count("set_capture_dev_failed"), 2u);
}

TEST_F(DeviceManagerTest, WithoutConfigurationServiceVerifyLinesAndNoReads) {
    {
        std::lock_guard<std::mutex> l(ItemConfig::state().mutex);
        ItemConfig::state().absent = true;
    }
    start();
    EXPECT_EQ(log.count("KivVoice::VoiceDeviceManager::VoiceDeviceManager@device\\VoiceDeviceManager:35 "
                        "Failed to get config"),
              1u);
    EXPECT_EQ(log.count("resetCaptureDevice@device\\VoiceDeviceManager:562 Failed to get config"), 1u);
    EXPECT_EQ(log.count("resetRenderDevice@device\\VoiceDeviceManager:607 Failed to get config"), 1u);
    // The first enumeration still chose both devices and told the host.
    EXPECT_EQ(manager->getCurrentCaptureDevice(), mic);
    EXPECT_EQ(host.take(), (std::vector<std::string>{changed(mic), changed(spk)}));
    EXPECT_TRUE(manager->setCurrentCaptureDevice(mic));
    EXPECT_EQ(log.count("setCurrentCaptureDevice@device\\VoiceDeviceManager:637 Failed to get config"), 1u);
    EXPECT_EQ(ItemConfig::writes(), 0);
}

// ---- endpoint state changes ----------------------------------------------

TEST_F(DeviceManagerTest, UnpluggingTheCurrentMicrophoneMovesToTheFirstEntry) {
    const GUID usbMic = addDevice(Flow::Capture, L"USB Microphone");
    ItemConfig::set(CONFIG_ITEM_CAPTURE_DEVICE_ID, text(usbMic));
    ItemConfig::set(CONFIG_ITEM_RENDER_DEVICE_ID, text(spk));
    start();
    EXPECT_TRUE(host.take().empty());
    ASSERT_TRUE(CoreAudio::setEndpointState(usbMic, DEVICE_STATE_UNPLUGGED));
    settle();
    EXPECT_EQ(host.take(), (std::vector<std::string>{listUpdated(usbMic), changed(mic)}));
    EXPECT_EQ(manager->getCurrentCaptureDevice(), mic);
    EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_CAPTURE_DEVICE_ID), text(mic));
    EXPECT_EQ(captureGuids(), (std::vector<GUID>{mic, mic}));
    EXPECT_TRUE(log.contains("dev_state_changed|sid=" + text(usbMic) + ", stat=3"));

    // Plugged back in: listed again, but the current device stays.
    ASSERT_TRUE(CoreAudio::setEndpointState(usbMic, DEVICE_STATE_ACTIVE));
    settle();
    EXPECT_EQ(host.take(), std::vector<std::string>{listUpdated(usbMic)});
    EXPECT_EQ(manager->getCurrentCaptureDevice(), mic);
}

TEST_F(DeviceManagerTest, ChangesOfOtherEndpointsOnlyUpdateTheList) {
    const GUID usbSpk = addDevice(Flow::Render, L"USB Speakers");
    const GUID hidden = addDevice(Flow::Capture, L"Line In", kivsim::kDeviceDisabled);
    start();
    host.take();
    const int writes = ItemConfig::writes();

    ASSERT_TRUE(CoreAudio::setEndpointState(usbSpk, DEVICE_STATE_DISABLED));
    settle();
    EXPECT_EQ(host.take(), std::vector<std::string>{listUpdated(usbSpk)});
    EXPECT_EQ(renderGuids(), (std::vector<GUID>{spk, spk}));

    // Listed neither before nor after: no signal, the lists are still rebuilt.
    std::shared_ptr<KivVoice::VoiceDeviceInfo> before, after;
    ASSERT_TRUE(manager->getCaptureDevice(0, before));
    ASSERT_TRUE(CoreAudio::setEndpointState(hidden, DEVICE_STATE_NOTPRESENT));
    settle();
    EXPECT_TRUE(host.take().empty());
    ASSERT_TRUE(manager->getCaptureDevice(0, after));
    EXPECT_EQ(after->guid, before->guid);
    EXPECT_EQ(after->id, before->id + 2) << "two capture entries were numbered again";
    EXPECT_EQ(before->name, L"Primary Sound Capture Driver") << "a record handed out stays valid";

    EXPECT_EQ(manager->getCurrentCaptureDevice(), mic);
    EXPECT_EQ(manager->getCurrentRenderDevice(), spk);
    EXPECT_EQ(ItemConfig::writes(), writes);
}

TEST_F(DeviceManagerTest, LosingTheOnlyMicrophoneClearsTheCurrentOne) {
    start();
    host.take();
    ASSERT_TRUE(CoreAudio::setEndpointState(mic, DEVICE_STATE_UNPLUGGED));
    settle();
    EXPECT_EQ(host.take(), std::vector<std::string>{listUpdated(mic)});
    EXPECT_EQ(manager->getCaptureDeviceCount(), 0);
    EXPECT_EQ(manager->getCurrentCaptureDevice(), GUID_NULL);
    EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_CAPTURE_DEVICE_ID), text(mic)) << "nothing written";

    // Back again: the capture side becomes controllable and the device is chosen.
    ASSERT_TRUE(CoreAudio::setEndpointState(mic, DEVICE_STATE_ACTIVE));
    settle();
    EXPECT_EQ(host.take(), (std::vector<std::string>{listUpdated(mic), changed(mic)}));
    EXPECT_EQ(manager->getCurrentCaptureDevice(), mic);
}

TEST_F(DeviceManagerTest, AFirstRenderDeviceIsChosenWhenItArrives) {
    Devices::setState(spk, kivsim::kDeviceUnplugged);
    start();
    EXPECT_EQ(host.take(), std::vector<std::string>{changed(mic)});
    EXPECT_EQ(manager->getCurrentRenderDevice(), GUID_NULL);
    EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_RENDER_DEVICE_ID), "<none>");

    ASSERT_TRUE(CoreAudio::setEndpointState(spk, DEVICE_STATE_ACTIVE));
    settle();
    EXPECT_EQ(host.take(), (std::vector<std::string>{listUpdated(spk), changed(spk)}));
    EXPECT_EQ(manager->getCurrentRenderDevice(), spk);
    EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_RENDER_DEVICE_ID), text(spk));
}

TEST_F(DeviceManagerTest, AddedRemovedAndDefaultNotificationsAreIgnored) {
    start();
    host.take();
    const int count = manager->getCaptureDeviceCount();
    kivsim::DeviceInfo info;
    info.flow = Flow::Capture;
    info.description = L"Headset";
    const GUID headset = CoreAudio::addEndpoint(info);
    settle();
    ASSERT_TRUE(CoreAudio::removeEndpoint(headset));
    settle();
    EXPECT_TRUE(host.take().empty());
    EXPECT_EQ(manager->getCaptureDeviceCount(), count) << "no re-enumeration";
    EXPECT_FALSE(log.contains("dev_state_changed"));
}

TEST_F(DeviceManagerTest, QuickSuccessiveChangesAreHandledInOrder) {
    const GUID usbMic = addDevice(Flow::Capture, L"USB Microphone");
    start();
    host.take();
    CoreAudio::holdNotifications(true);
    ASSERT_TRUE(CoreAudio::setEndpointState(usbMic, DEVICE_STATE_DISABLED));
    ASSERT_TRUE(CoreAudio::setEndpointState(usbMic, DEVICE_STATE_ACTIVE));
    ASSERT_TRUE(CoreAudio::setEndpointState(usbMic, DEVICE_STATE_UNPLUGGED));
    CoreAudio::holdNotifications(false);
    settle();
    // Each handling enumerates the state of the moment (the last one for all
    // three), so only the first still finds the device listed.
    EXPECT_EQ(host.take(), std::vector<std::string>{listUpdated(usbMic)});
    EXPECT_EQ(log.count("dev_state_changed|sid=" + text(usbMic)), 3u);
    EXPECT_EQ(captureGuids(), (std::vector<GUID>{mic, mic}));
}

// A headset's microphone and earpiece leave together: the first handling
// finds both sides gone and looks after both current devices.
TEST_F(DeviceManagerTest, CaptureAndRenderSidesChangingAtOnceAreBothHandled) {
    start();
    host.take();
    CoreAudio::holdNotifications(true);
    ASSERT_TRUE(CoreAudio::setEndpointState(mic, DEVICE_STATE_UNPLUGGED));
    ASSERT_TRUE(CoreAudio::setEndpointState(spk, DEVICE_STATE_UNPLUGGED));
    CoreAudio::holdNotifications(false);
    settle();
    // Whichever change is handled first finds both sides gone (notifications
    // may cross on several system threads).
    const bool crossing = CoreAudio::crossingNotifications();
    const std::vector<std::string> gone = host.take();
    EXPECT_TRUE(gone == std::vector<std::string>{listUpdated(mic)} ||
                (crossing && gone == std::vector<std::string>{listUpdated(spk)}))
        << testing::PrintToString(gone);
    EXPECT_EQ(manager->getCurrentCaptureDevice(), GUID_NULL);
    EXPECT_EQ(manager->getCurrentRenderDevice(), GUID_NULL) << "not left on the unplugged earpiece";

    CoreAudio::holdNotifications(true);
    ASSERT_TRUE(CoreAudio::setEndpointState(mic, DEVICE_STATE_ACTIVE));
    ASSERT_TRUE(CoreAudio::setEndpointState(spk, DEVICE_STATE_ACTIVE));
    CoreAudio::holdNotifications(false);
    settle();
    const std::vector<std::string> back = host.take();
    EXPECT_TRUE(back == (std::vector<std::string>{listUpdated(mic), changed(mic), changed(spk), listUpdated(spk)}) ||
                (crossing &&
                 back == (std::vector<std::string>{listUpdated(spk), changed(mic), changed(spk), listUpdated(mic)})))
        << testing::PrintToString(back);
    EXPECT_EQ(manager->getCurrentCaptureDevice(), mic);
    EXPECT_EQ(manager->getCurrentRenderDevice(), spk);
    EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_RENDER_DEVICE_ID), text(spk));
}

// A state change that reaches the worker while the manager is being built is
// handled on lists of their own, never doubled by the first enumeration.
// The observer is registered before the first enumeration runs: a device
// that leaves right after it was listed is heard of and leaves the list.
TEST_F(DeviceManagerTest, DeviceLeavingRightAfterTheFirstEnumerationLeavesTheList) {
    const GUID usbMic = addDevice(Flow::Capture, L"USB Microphone");
    std::atomic<bool> once{false};
    Logger::SetSink([&](const Logger::Line& l) {
        if (l.text != "capture_dev|name=USB Microphone, desc=usb.sys" || once.exchange(true)) return;
        EXPECT_GT(CoreAudio::registeredSinks(), sinksBefore) << "listed before the observer was registered";
        CoreAudio::setEndpointState(usbMic, DEVICE_STATE_UNPLUGGED);
    });
    start();
    Logger::SetSink(nullptr);
    settle();
    EXPECT_TRUE(once.load());
    EXPECT_EQ(captureGuids(), (std::vector<GUID>{mic, mic}));
}

TEST_F(DeviceManagerTest, ChangesDuringConstructionLeaveOneCopyOfEachList) {
    const GUID usbMic = addDevice(Flow::Capture, L"USB Microphone", kivsim::kDeviceUnplugged);
    // The system announces the change while the observer registers, so it
    // reaches the worker as early as it can; raised both ways.
    for (DWORD state : {DWORD(DEVICE_STATE_ACTIVE), DWORD(DEVICE_STATE_UNPLUGGED)}) {
        SCOPED_TRACE(state);
        ASSERT_TRUE(Devices::setState(usbMic, state));
        CoreAudio::stateChangeOnRegistration(usbMic, state);
        log.clear();
        manager.reset(new KivVoice::VoiceDeviceManager());
        CoreAudio::stateChangeOnRegistration(GUID_NULL, 0);
        settle();
        EXPECT_TRUE(log.contains("dev_state_changed|sid=" + text(usbMic)));
        std::vector<GUID> mics = {mic, mic};
        if (state == DEVICE_STATE_ACTIVE) mics.push_back(usbMic);
        EXPECT_EQ(captureGuids(), mics);
        EXPECT_EQ(renderGuids(), (std::vector<GUID>{spk, spk}));
        manager.reset();
    }
    host.take();
}

// A host slot runs on the worker with the lock released: it may call back
// into the manager, and may even drop the host's last reference. What the
// worker wrote to the configuration before the signal stays written, and a
// device the slot chooses is not overwritten after it.
TEST_F(DeviceManagerTest, SlotsMayCallBackIntoTheManagerAndDropIt) {
    const GUID usbMic = addDevice(Flow::Capture, L"USB Microphone");
    const GUID webcam = addDevice(Flow::Capture, L"Webcam Microphone");
    enum class Answer { Look, Choose, Drop };
    // What the slot uses lives as long as the slot itself, as a host's would:
    // the worker may still hold the slot's connection after the manager is gone.
    struct SlotState {
        std::mutex m;
        std::vector<GUID> seen;
        KivVoice::VoiceDeviceManager* raw = nullptr;
        Answer answer = Answer::Look;
        std::promise<void> dropped;
    };
    auto state = std::make_shared<SlotState>();
    std::mutex& m = state->m;
    int owner = 0;
    auto connection = connectSlot(KivVoice::kSignalCaptureDeviceChanged, &owner, [state, webcam](const GUID&) {
        KivVoice::VoiceDeviceManager* target;
        Answer now;
        {
            std::lock_guard<std::mutex> l(state->m);
            target = state->raw;
            now = state->answer;
            if (now == Answer::Drop) state->raw = nullptr;
        }
        if (!target) return;
        const GUID current = target->getCurrentCaptureDevice();
        {
            std::lock_guard<std::mutex> l(state->m);
            state->seen.push_back(current);
        }
        if (now == Answer::Choose) {
            EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_CAPTURE_DEVICE_ID), text(current)) << "written before the signal";
            EXPECT_TRUE(target->setCurrentCaptureDevice(webcam));
        }
        if (now == Answer::Drop) {
            delete target;
            state->dropped.set_value();
        }
    });
    ASSERT_TRUE(connection);
    // A hang here is the fault: give up on the process rather than the run.
    auto within = [](std::future<void>& f) {
        if (f.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return;
        ADD_FAILURE() << "the worker hangs in a host slot";
        std::_Exit(1);
    };

    // Built under the slot's lock, so the first enumeration's slots find it.
    KivVoice::VoiceDeviceManager* built = nullptr;
    {
        std::lock_guard<std::mutex> l(m);
        built = new KivVoice::VoiceDeviceManager();
        state->raw = built;
    }
    auto firstRun = std::async(std::launch::async, [built] { built->waitForWorker(); });
    within(firstRun);
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(state->seen, (std::vector<GUID>{mic, mic})) << "the capture device chosen, then the render one";
        ASSERT_TRUE(state->raw->setCurrentCaptureDevice(usbMic));
        state->answer = Answer::Choose;
    }
    host.take();

    // The slot that hears of the replacement microphone chooses the webcam
    // instead: that choice is what the next start finds.
    ASSERT_TRUE(CoreAudio::setEndpointState(usbMic, DEVICE_STATE_UNPLUGGED));
    CoreAudio::drainNotifications();
    auto handled = std::async(std::launch::async, [built] { built->waitForWorker(); });
    within(handled);
    EXPECT_EQ(host.take(), (std::vector<std::string>{listUpdated(usbMic), changed(mic)}));
    EXPECT_EQ(built->getCurrentCaptureDevice(), webcam);
    EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_CAPTURE_DEVICE_ID), text(webcam)) << "the host's choice was overwritten";

    // The slot that hears of the next replacement drops the manager on the
    // worker, which then ends by itself.
    {
        std::lock_guard<std::mutex> l(m);
        state->answer = Answer::Drop;
    }
    ASSERT_TRUE(CoreAudio::setEndpointState(webcam, DEVICE_STATE_UNPLUGGED));
    auto gone = state->dropped.get_future();
    within(gone);
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(state->seen.back(), mic);
    }
    EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_CAPTURE_DEVICE_ID), text(mic)) << "written before the signal";
    CoUninitialize();  // the manager was built here and destroyed on its worker
}

// ---- the worker's life -----------------------------------------------------

TEST_F(DeviceManagerTest, ManyLivesWhileEndpointsChange) {
    const GUID usbMic = addDevice(Flow::Capture, L"USB Microphone");
    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        DWORD state = DEVICE_STATE_UNPLUGGED;
        while (!stop.load()) {
            CoreAudio::setEndpointState(usbMic, state);
            state = state == DEVICE_STATE_ACTIVE ? DEVICE_STATE_UNPLUGGED : DEVICE_STATE_ACTIVE;
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 40; ++i) {
        manager.reset(new KivVoice::VoiceDeviceManager());
        if (i % 2) manager->waitForWorker();  // otherwise destroyed before the first enumeration ran
        std::shared_ptr<KivVoice::VoiceDeviceInfo> d;
        manager->getCaptureDevice(0, d);
        manager->getCurrentCaptureDevice();
        manager.reset();
    }
    stop = true;
    toggler.join();
    CoreAudio::drainNotifications();
    host.take();
}

TEST_F(DeviceManagerTest, VolumeAndMuteGoToTheCurrentDevicesMixers) {
    const GUID usbMic = addDevice(Flow::Capture, L"USB Microphone");
    start();
    ASSERT_TRUE(manager->setCurrentCaptureDevice(usbMic));
    EXPECT_TRUE(manager->setMicVolume(40));
    EXPECT_TRUE(manager->setMicMute(true));
    int percent = -1;
    EXPECT_TRUE(manager->getMicVolume(&percent));
    EXPECT_EQ(percent, 40);
    EXPECT_TRUE(manager->getMicMute());
    EXPECT_EQ(kivsim::Mixers::value(usbMic, 0, 0, MIXERCONTROL_CONTROLTYPE_MUTE), 1);
    EXPECT_EQ(kivsim::Mixers::value(mic, 0, 0, MIXERCONTROL_CONTROLTYPE_MUTE), 0) << "the other microphone";
    EXPECT_TRUE(manager->setSpeakerVolume(70));
    EXPECT_TRUE(manager->getSpeakerVolume(&percent));
    EXPECT_EQ(percent, 70);
}

// The boost operations reach the current microphone's boost stage through
// its mixer; a microphone without one answers false with the failure lines.
TEST_F(DeviceManagerTest, MicrophoneBoostOfTheCurrentCaptureDevice) {
    const GUID usbMic = addDevice(Flow::Capture, L"USB Microphone");
    kivsim::Topology::reset();
    start();
    ASSERT_TRUE(manager->setCurrentCaptureDevice(usbMic));

    int a = 7, b = 7, c = 7;
    EXPECT_FALSE(manager->getMicBoostRange(&a, &b, &c));
    EXPECT_FALSE(manager->getMicBoostLevel(&a));
    EXPECT_FALSE(manager->setMicBoostLevel(10));
    EXPECT_EQ(a, 7);
    EXPECT_TRUE(log.contains("get_mic_boost_range_failed|sid="));
    EXPECT_TRUE(log.contains("set_mic_boost_level_failed|sid="));

    const int endpoint = kivsim::Topology::addNode(usbMic);
    const int adapter = kivsim::Topology::addNode(usbMic);
    kivsim::Topology::connect(endpoint, adapter);
    kivsim::Topology::setEndpointTopology(usbMic, endpoint);
    kivsim::TopologyPartSpec stage;  // 0..30 dB in 10 dB steps
    const int part = kivsim::Topology::addPart(adapter, stage);

    ASSERT_TRUE(manager->getMicBoostRange(&a, &b, &c));
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 30);
    EXPECT_EQ(c, 10);
    EXPECT_TRUE(manager->setMicBoostLevel(20));
    EXPECT_EQ(kivsim::Topology::levels(part), (std::vector<float>{20.0f, 20.0f}));
    int level = -1;
    EXPECT_TRUE(manager->getMicBoostLevel(&level));
    EXPECT_EQ(level, 20);

    // The system default (GUID_NULL) is the default microphone's boost stage.
    const int defaultEndpoint = kivsim::Topology::addNode(mic);
    kivsim::Topology::setEndpointTopology(mic, defaultEndpoint);
    kivsim::TopologyPartSpec defaultStage;
    defaultStage.maxDb = 20.0f;
    const int defaultPart = kivsim::Topology::addPart(defaultEndpoint, defaultStage);
    ASSERT_TRUE(manager->setCurrentCaptureDevice(GUID_NULL));
    ASSERT_TRUE(manager->getMicBoostRange(&a, &b, &c));
    EXPECT_EQ(b, 20);
    EXPECT_TRUE(manager->setMicBoostLevel(10));
    EXPECT_EQ(kivsim::Topology::levels(defaultPart), (std::vector<float>{10.0f, 10.0f}));
    EXPECT_EQ(kivsim::Topology::levels(part), (std::vector<float>{20.0f, 20.0f}));
    kivsim::Topology::reset();
}

// A new system default playback device becomes the current render device and
// is kept in the configuration; a device that cannot be made the default
// changes nothing. Finding by name matches part of the product name in any
// letter case.
TEST_F(DeviceManagerTest, DefaultPlaybackDeviceBecomesTheCurrentRenderDevice) {
    const GUID usbSpk = addDevice(Flow::Render, L"USB Speakers");
    start();
    ASSERT_EQ(manager->getCurrentRenderDevice(), spk);

    EXPECT_TRUE(manager->setDefaultRenderDevice(usbSpk));
    EXPECT_EQ(manager->getCurrentRenderDevice(), usbSpk);
    EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_RENDER_DEVICE_ID), text(usbSpk));
    EXPECT_EQ(Devices::defaultDevice(Flow::Render), usbSpk);

    const GUID unknown = {0x0badf00d, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_FALSE(manager->setDefaultRenderDevice(unknown));
    EXPECT_EQ(manager->getCurrentRenderDevice(), usbSpk);
    EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_RENDER_DEVICE_ID), text(usbSpk));

    GUID found = GUID_NULL;
    manager->findRenderDeviceByName(L"usb speak", found);
    EXPECT_EQ(found, usbSpk);
    GUID untouched = spk;
    manager->findRenderDeviceByName(L"no such device", untouched);
    EXPECT_EQ(untouched, spk);
    settle();
}

// The manager's own chaining: Core Audio first, the wave mapper where Core
// Audio is missing, each with its verify line when the configuration is.
TEST_F(DeviceManagerTest, DefaultPlaybackDeviceThroughEachPathWithAndWithoutConfiguration) {
    struct Case {
        const char* what;
        bool coreAudio;
        bool config;
        int verifyLine;  // 0: none
    } cases[] = {
        {"Core Audio", true, true, 0},
        {"Core Audio, no configuration", true, false, 133},
        {"wave mapper", false, true, 0},
        {"wave mapper, no configuration", false, false, 140},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Devices::reset();
        spk = Devices::defaultDevice(Flow::Render);
        const GUID usbSpk = addDevice(Flow::Render, L"USB Speakers");
        ItemConfig::clear();
        start();
        {
            std::lock_guard<std::mutex> l(ItemConfig::state().mutex);
            ItemConfig::state().absent = !c.config;
        }
        CoreAudio::setAvailable(c.coreAudio);
        log.clear();
        const int writes = ItemConfig::writes();
        EXPECT_TRUE(manager->setDefaultRenderDevice(usbSpk));
        CoreAudio::setAvailable(true);
        EXPECT_EQ(manager->getCurrentRenderDevice(), usbSpk);
        EXPECT_EQ(Devices::defaultDevice(Flow::Render), usbSpk);
        EXPECT_EQ(ItemConfig::item(CONFIG_ITEM_RENDER_DEVICE_ID), c.config ? text(usbSpk) : text(spk));
        EXPECT_EQ(ItemConfig::writes(), writes + (c.config ? 1 : 0));
        EXPECT_EQ(log.count("KivVoice::VoiceDeviceManager::setDefaultRenderDevice@device\\VoiceDeviceManager:"),
                  c.verifyLine ? 1u : 0u);
        if (c.verifyLine) {
            EXPECT_EQ(log.count("setDefaultRenderDevice@device\\VoiceDeviceManager:" + std::to_string(c.verifyLine) +
                                " Failed to get config"),
                      1u);
        }
        manager.reset();
        host.take();
    }
}

}  // namespace
}  // namespace devmgr_test
