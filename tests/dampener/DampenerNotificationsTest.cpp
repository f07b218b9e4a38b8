// Endpoints and sessions that come and go while the dampener runs: the
// system thread hands each notification to the host task pool's voice
// callback thread, where it follows the policy in force.
#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dampener/AudioNotificationReceivers.h"
#include "dampener/DampenerFixture.h"

namespace dampener_test {
namespace {

const std::string& callbackThread() { return KivVoice::KIV_THREADNAME_VOICE_CALLBACK; }

// A new session of the endpoint whose task is queued behind the endpoint's
// removal, so the task finds the endpoint forgotten. Keep `removal` until the
// tasks ran.
struct SessionOfForgottenEndpoint {
    uint64_t session;
    boost::shared_ptr<void> removal;
};
SessionOfForgottenEndpoint queueSessionOfForgottenEndpoint(KivVoice::AudioDampener* d, const GUID& endpoint) {
    const std::wstring endpointId = CoreAudio::endpointId(endpoint);
    CoreAudio::holdNotifications(true);
    SessionOfForgottenEndpoint queued;
    queued.session = kivtest::addAppSession(endpoint, 100, L"Player");
    KivTaskManager::CallbackStruct_t removal;
    removal.callback = [d, endpointId] { d->handleDeviceRemoved(endpointId); };
    queued.removal = pool().Run(removal, true, callbackThread(), KivTaskManager::CallbackStruct_t(), false);
    CoreAudio::holdNotifications(false);
    return queued;
}

TEST_F(DampenerTest, NewSessionFollowsThePolicyOnTheCallbackThread) {
    const uint64_t watched = app(spk, 100, L"Game", 1.0f, false, L"game");
    ASSERT_EQ(dampener->start(), S_OK);
    dampener->limitVolume(0.3f, Pids{300}, Pids());
    dampener->setMute(true, Pids{300}, Pids());

    const uint64_t player = app(spk, 200, L"Player", 0.6f);
    const uint64_t excluded = app(spk, 300, L"Chat", 0.6f);
    const uint64_t twin = app(spk, 101, L"Game", 1.0f, false, L"game");  // a second instance of the program
    const uint64_t recorder = app(mic, 400, L"Recorder");                // not a watched endpoint
    ASSERT_TRUE(CoreAudio::drainNotifications());
    EXPECT_EQ(pool().pendingCount(callbackThread()), 3u) << "handed off, not handled on the system thread";
    EXPECT_EQ(changesOf(player), 0u);

    EXPECT_EQ(pool().runPending(callbackThread()), 3u);
    EXPECT_FLOAT_EQ(volumeOf(twin), 0.3f);
    EXPECT_TRUE(mutedOf(twin));
    EXPECT_FLOAT_EQ(volumeOf(player), 0.3f);
    EXPECT_TRUE(mutedOf(player));
    EXPECT_FLOAT_EQ(volumeOf(excluded), 0.6f);
    EXPECT_FALSE(mutedOf(excluded));
    EXPECT_EQ(changesOf(recorder), 0u);
    EXPECT_FLOAT_EQ(volumeOf(watched), 0.3f);
    EXPECT_EQ(lines(0, "session_added|id=" + idOf(player) + ", name=Player"), 1u);

    // The new session is under watch like the others.
    expectPutBack(player);
    EXPECT_EQ(dampener->stop(), S_OK);
}

// Some systems offer no list of an endpoint's sessions, or no notification of
// new ones (E_NOTIMPL): the dampener says so with the answer and goes on with
// what it has. New sessions are announced only once the list's count was
// read, so an endpoint without a list is not watched at all; announced again
// once its list can be read, it is taken.
TEST_F(DampenerTest, EndpointWithoutSessionListOrNotificationsIsLoggedAndStillServed) {
    const struct {
        const char* call;
        const char* line;
        bool presentTaken;  // the session made before start is limited
        bool laterTaken;    // the session made after start is limited
    } cases[] = {
        {"IAudioSessionManager2::GetSessionEnumerator",
         "get_session_enumerator_failed|id=%s, hr=0x80004001", false, false},
        {"IAudioSessionEnumerator::GetCount", "get_session_count_failed|id=%s, hr=0x80004001", false, false},
        {"IAudioSessionManager2::RegisterSessionNotification", "register_session_notification_failed|hr=0x80004001",
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        kivsim::Faults::clear();
        log.clear();
        dampener.reset(new KivVoice::AudioDampener());
        const uint64_t present = app(spk, 100, L"Player", 0.8f);
        kivsim::FaultRule r;
        r.call = c.call;
        r.result = E_NOTIMPL;
        r.count = kivsim::FaultRule::kForever;
        kivsim::Faults::add(r);

        dampener->limitVolume(0.3f, Pids(), Pids());
        ASSERT_EQ(dampener->start(), S_OK);
        const uint64_t later = app(spk, 200, L"Game", 0.8f);
        deliver();
        std::string line = c.line;
        const size_t at = line.find("%s");
        if (at != std::string::npos) line.replace(at, 2, endpointOf(spk));
        EXPECT_EQ(lines(3, line), 1u) << line;
        EXPECT_FLOAT_EQ(volumeOf(present), c.presentTaken ? 0.3f : 0.8f);
        EXPECT_FLOAT_EQ(volumeOf(later), c.laterTaken ? 0.3f : 0.8f);
        if (!c.presentTaken) {
            EXPECT_EQ(CoreAudio::registeredSinks(), 1u) << "only the endpoint sink: no deaf session sink is kept";
            kivsim::Faults::clear();
            ASSERT_TRUE(CoreAudio::setEndpointState(spk, kivsim::kDeviceActive));
            deliver();
            EXPECT_FLOAT_EQ(volumeOf(present), 0.3f) << "taken when announced again";
            EXPECT_FLOAT_EQ(volumeOf(later), 0.3f) << "taken when announced again";
            dampener->restoreVolume();
        }
        EXPECT_EQ(dampener->stop(), S_OK);
        CoreAudio::removeSession(present);
        CoreAudio::removeSession(later);
        deliver();
    }
}

// A task that ends with an exception (here: the host's log sink throws while
// the task logs) is logged and no longer counts as running, so stop and
// destruction do not wait for it, and the exception stays in the module.
TEST_F(DampenerTest, FailingCallbackTaskIsLoggedAndStopsCounting) {
    const GUID usb = addSpeakers(L"USB Speakers");
    ASSERT_EQ(dampener->start(), S_OK);
    dampener->limitVolume(0.3f, Pids(), Pids());
    const SessionOfForgottenEndpoint queued = queueSessionOfForgottenEndpoint(dampener.get(), usb);
    Logger::SetSink([](const Logger::Line& l) {
        if (l.text == "session_created") throw std::runtime_error("sink refused");
    });
    EXPECT_EQ(deliver(), 2u);
    Logger::SetSink(nullptr);
    EXPECT_EQ(lines(3, "callback_task_failed|sink refused"), 1u);
    size_t poolLines = 0;
    for (const Logger::Line& l : log.lines()) poolLines += l.tag == "TaskPool";
    EXPECT_EQ(poolLines, 0u) << "the exception left the module";
    EXPECT_EQ(dampener->stop(), S_OK);
    dampener.reset();  // returns: the failed task no longer counts as running
}

TEST_F(DampenerTest, AddedRenderEndpointIsTakenWithItsSessionsAndOthersAreOnlyExamined) {
    const GUID usb = addSpeakers(L"USB Speakers");
    ASSERT_EQ(dampener->start(), S_OK);
    dampener->limitVolume(0.3f, Pids(), Pids());
    log.clear();

    // The new endpoint already has a session when its notification is handled.
    CoreAudio::holdNotifications(true);
    kivsim::DeviceInfo info;
    info.description = L"Dock";
    const GUID dock = CoreAudio::addEndpoint(info);
    const uint64_t player = app(dock, 200, L"Player");
    CoreAudio::holdNotifications(false);
    EXPECT_EQ(deliver(), 1u);
    EXPECT_FLOAT_EQ(volumeOf(player), 0.3f);
    const std::vector<std::string> expected = {"on_device_added|id=" + endpointOf(spk),
                                               "on_device_added|id=" + endpointOf(usb),
                                               "on_device_added|id=" + endpointOf(dock),
                                               "add_device|id=" + endpointOf(dock),
                                               "session_added|id=" + idOf(player) + ", name=Player",
                                               "limit_volume|id=" + idOf(player) +
                                                   ", name=Player, ovol=1.000000, tvol=0.300000"};
    std::vector<std::string> seen;
    for (const Logger::Line& l : log.lines())
        if (l.tag == "AudioDampener") seen.push_back(l.text);
    EXPECT_EQ(seen, expected);

    // A capture endpoint: every render endpoint examined, nothing taken.
    log.clear();
    kivsim::DeviceInfo headset;
    headset.flow = Flow::Capture;
    const GUID headsetMic = CoreAudio::addEndpoint(headset);
    const uint64_t onMic = app(headsetMic, 300, L"Recorder");
    EXPECT_EQ(deliver(), 1u);
    EXPECT_EQ(linesStartingWith("on_device_added|id="), 3u);
    EXPECT_EQ(linesStartingWith("add_device"), 0u);
    EXPECT_EQ(changesOf(onMic), 0u);

    // The same endpoint announced again (installed anew): its old record is
    // dead and replaced, so the endpoint's new sessions are dampened.
    log.clear();
    info.guid = dock;
    CoreAudio::addEndpoint(info);
    EXPECT_EQ(deliver(), 2u) << "the announcement and the old session's disconnect";
    EXPECT_EQ(lines(0, "add_device|id=" + endpointOf(dock)), 1u);
    EXPECT_EQ(linesStartingWith("add_device_duplicate|"), 0u);
    const uint64_t game = app(dock, 400, L"Game");
    EXPECT_EQ(deliver(), 1u);
    EXPECT_FLOAT_EQ(volumeOf(game), 0.3f);
    EXPECT_EQ(dampener->stop(), S_OK);
}

TEST_F(DampenerTest, EndpointRefusedAtStartIsTakenWhenItIsAnnouncedAgain) {
    const GUID usb = addSpeakers(L"USB Speakers");
    kivsim::FaultRule r;
    r.call = "IMMDevice::Activate";
    r.device = usb;
    kivsim::Faults::add(r);
    dampener->limitVolume(0.3f, Pids(), Pids());
    ASSERT_EQ(dampener->start(), S_OK);
    EXPECT_EQ(lines(3, "activate_device_failed"), 1u);

    CoreAudio::holdNotifications(true);
    kivsim::DeviceInfo info;
    info.guid = usb;  // installed anew
    CoreAudio::addEndpoint(info);
    const uint64_t s = app(usb, 100, L"Player");
    CoreAudio::holdNotifications(false);
    EXPECT_EQ(deliver(), 1u) << "the session came before any sink of the endpoint";
    EXPECT_FLOAT_EQ(volumeOf(s), 0.3f);
    EXPECT_EQ(CoreAudio::session(s).setVolumeCalls, 1u);
    EXPECT_EQ(lines(0, "add_device|id=" + endpointOf(usb)), 2u);
    EXPECT_EQ(dampener->stop(), S_OK);
}

TEST_F(DampenerTest, RemovedEndpointsAndDisconnectedSessionsAreForgottenInTheirState) {
    const GUID usb = addSpeakers(L"USB Speakers");
    const uint64_t player = app(spk, 100, L"Player");
    const uint64_t game = app(spk, 200, L"Game");
    const uint64_t onUsb = app(usb, 300, L"Browser");
    ASSERT_EQ(dampener->start(), S_OK);
    dampener->limitVolume(0.3f, Pids(), Pids());
    dampener->setMute(true, Pids(), Pids());

    EXPECT_TRUE(CoreAudio::removeSession(player));
    EXPECT_TRUE(CoreAudio::removeEndpoint(usb));
    EXPECT_EQ(deliver(), 3u) << "the removal disconnects the endpoint's session too";
    dampener->restoreVolume();
    dampener->restoreMute();
    for (uint64_t s : {player, onUsb}) {
        EXPECT_FLOAT_EQ(volumeOf(s), 0.3f) << "forgotten without being put back";
        EXPECT_TRUE(mutedOf(s));
    }
    EXPECT_FLOAT_EQ(volumeOf(game), 1.0f);
    // In order the disconnect comes before its endpoint's removal; crossing,
    // it may come after and find the endpoint forgotten.
    EXPECT_LE(linesStartingWith("session_disconnected"), CoreAudio::crossingNotifications() ? 1u : 0u);

    // A disconnect handled after its endpoint went; a never-watched endpoint removed.
    log.clear();
    kivsim::DeviceInfo other;
    other.flow = Flow::Capture;
    const GUID otherMic = CoreAudio::addEndpoint(other);
    EXPECT_EQ(deliver(), 1u);
    // The removal of an endpoint disconnects its sessions first: the late
    // disconnect is made by handling the removal ahead of it.
    CoreAudio::holdNotifications(true);
    EXPECT_TRUE(CoreAudio::removeSession(game));
    KivVoice::AudioDampener* d = dampener.get();
    const std::wstring spkId = CoreAudio::endpointId(spk);
    KivTaskManager::CallbackStruct_t removal;
    removal.callback = [d, spkId] { d->handleDeviceRemoved(spkId); };
    boost::shared_ptr<void> handle =
        pool().Run(removal, true, KivVoice::KIV_THREADNAME_VOICE_CALLBACK, KivTaskManager::CallbackStruct_t(), false);
    EXPECT_TRUE(CoreAudio::removeEndpoint(otherMic));
    CoreAudio::holdNotifications(false);
    EXPECT_EQ(deliver(), 3u);
    EXPECT_EQ(lines(1, "session_disconnected"), 1u);
    EXPECT_EQ(linesStartingWith(""), 2u) << "the examined endpoint line and the disconnect line only";
    EXPECT_EQ(dampener->stop(), S_OK);
}

TEST_F(DampenerTest, SessionOfAnEndpointForgottenBeforeItsTaskRunsIsNotTaken) {
    const GUID usb = addSpeakers(L"USB Speakers");
    ASSERT_EQ(dampener->start(), S_OK);
    dampener->limitVolume(0.3f, Pids(), Pids());
    // The removal is handled first although the session came first.
    const SessionOfForgottenEndpoint queued = queueSessionOfForgottenEndpoint(dampener.get(), usb);
    EXPECT_EQ(deliver(), 2u);
    EXPECT_EQ(lines(1, "session_created"), 1u);
    EXPECT_EQ(changesOf(queued.session), 0u);
    EXPECT_EQ(dampener->stop(), S_OK);
}

// A session task may hold the last reference of its endpoint record (the
// endpoint was forgotten meanwhile); releasing it unregisters the endpoint's
// session sink, which needs COM on the pool's thread: the task's COM scope
// covers it.
TEST_F(DampenerTest, SessionTaskReleasingTheLastEndpointRecordUnregistersItsSink) {
    app(spk, 100, L"Player");
    ASSERT_EQ(dampener->start(), S_OK);
    CComPtr<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&enumerator)),
              S_OK);
    CComPtr<IMMDevice> endpoint;
    ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint), S_OK);
    CComPtr<IAudioSessionManager2> manager;
    ASSERT_EQ(endpoint->Activate(IID_IAudioSessionManager2, CLSCTX_INPROC_SERVER, nullptr,
                                 reinterpret_cast<void**>(&manager)),
              S_OK);
    CComPtr<IAudioSessionEnumerator> sessions;
    ASSERT_EQ(manager->GetSessionEnumerator(&sessions), S_OK);
    IAudioSessionControl* control = nullptr;
    ASSERT_EQ(sessions->GetSession(0, &control), S_OK);
    std::shared_ptr<IAudioSessionControl> session(control, [](IAudioSessionControl* c) { c->Release(); });

    // An endpoint record the dampener no longer files, held here only until
    // the task has resolved it.
    auto record = std::make_shared<KivVoice::AudioDampener::DeviceInfo>();
    record->id = L"forgotten";
    record->sessionNotifier = KivVoice::makeSink<KivVoice::AudioSessionNotificationReciever>(manager, "sessions");
    const size_t sinks = CoreAudio::registeredSinks();
    dampener->handleSessionCreated(record, session);
    Logger::SetSink([&](const Logger::Line& l) {
        if (l.text == "session_created") record.reset();
    });
    std::thread([] { EXPECT_EQ(pool().runPending(callbackThread()), 1u); }).join();  // a pool thread without COM
    Logger::SetSink(nullptr);

    EXPECT_EQ(lines(1, "session_created"), 1u);
    EXPECT_FALSE(record);
    EXPECT_EQ(linesStartingWith("unregister_failed"), 0u);
    EXPECT_EQ(CoreAudio::registeredSinks(), sinks - 1) << "the session sink is still registered";
    session.reset();
    EXPECT_EQ(dampener->stop(), S_OK);
}

// An announcement that reached the dampener while stop ran is handled
// after it: a stopped dampener leaves other programs' audio alone.
TEST_F(DampenerTest, AnnouncementHandledAfterStopChangesNothing) {
    const GUID usb = addSpeakers(L"USB Speakers");
    ASSERT_EQ(dampener->start(), S_OK);
    dampener->limitVolume(0.3f, Pids(), Pids());
    dampener->setMute(true, Pids(), Pids());
    CComPtr<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&enumerator)),
              S_OK);
    EXPECT_EQ(dampener->stop(), S_OK);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);  // for the enumerator's release here
    const uint64_t s = app(usb, 100, L"Player");
    log.clear();
    dampener->handleDeviceAdded(enumerator, CoreAudio::endpointId(usb));
    EXPECT_EQ(deliver(), 1u);
    EXPECT_EQ(changesOf(s), 0u);
    EXPECT_EQ(linesStartingWith(""), 0u);
    EXPECT_EQ(CoreAudio::registeredSinks(), 0u) << "nothing taken under watch";
    enumerator.Release();
    CoUninitialize();
}

// On Windows a known endpoint plugged back in arrives as a change to active,
// and its old session manager is dead.
TEST_F(DampenerTest, EndpointPluggedBackInIsDampenedAgain) {
    const GUID headset = addSpeakers(L"Headset");
    const uint64_t before = app(headset, 100, L"Player");
    ASSERT_EQ(dampener->start(), S_OK);
    dampener->limitVolume(0.3f, Pids(), Pids());
    dampener->setMute(true, Pids(), Pids());
    EXPECT_FLOAT_EQ(volumeOf(before), 0.3f);

    ASSERT_TRUE(CoreAudio::setEndpointState(headset, DEVICE_STATE_UNPLUGGED));
    deliver();
    ASSERT_TRUE(CoreAudio::setEndpointState(headset, DEVICE_STATE_ACTIVE));
    deliver();
    EXPECT_EQ(lines(0, "add_device|id=" + endpointOf(headset)), 2u);
    const uint64_t after = app(headset, 200, L"Game");
    deliver();
    EXPECT_FLOAT_EQ(volumeOf(after), 0.3f);
    EXPECT_TRUE(mutedOf(after));
    expectPutBack(after);
    EXPECT_EQ(dampener->stop(), S_OK);
}

// A sink the system will not let go stays alive, quiet, until it can leave.
TEST_F(DampenerTest, SinkTheSystemWillNotReleaseIsKeptAliveAndQuiet) {
    const uint64_t s = app(spk, 100, L"Player");
    ASSERT_EQ(dampener->start(), S_OK);
    dampener->limitVolume(0.3f, Pids(), Pids());
    kivsim::FaultRule r;
    r.call = "IAudioSessionControl2::UnregisterAudioSessionNotification";
    kivsim::Faults::add(r);
    EXPECT_EQ(dampener->stop(), S_OK);
    EXPECT_EQ(lines(3, "unregister_failed|sink=events, hr=0x80004005"), 1u);
    EXPECT_EQ(CoreAudio::registeredSinks(), 1u);
    // The system still calls it: nothing happens and nothing freed is touched.
    EXPECT_TRUE(CoreAudio::removeSession(s));
    EXPECT_EQ(deliver(), 0u);
    EXPECT_EQ(linesStartingWith("session_disconnected"), 0u);

    kivsim::Faults::clear();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(KivVoice::retryKeptSinks(), 0u);
    CoUninitialize();
    EXPECT_EQ(CoreAudio::registeredSinks(), 0u);
}

TEST_F(DampenerTest, StopAndDestructionWithdrawPendingTasks) {
    ASSERT_EQ(dampener->start(), S_OK);
    dampener->limitVolume(0.3f, Pids(), Pids());
    const uint64_t early = app(spk, 100, L"Player");
    ASSERT_TRUE(CoreAudio::drainNotifications());
    ASSERT_EQ(pool().pendingCount(callbackThread()), 1u);
    EXPECT_EQ(dampener->stop(), S_OK);
    EXPECT_EQ(pool().pendingCount(callbackThread()), 0u);
    EXPECT_EQ(pool().runPending(callbackThread()), 0u);
    EXPECT_EQ(changesOf(early), 0u);

    // Destroyed while watching, with tasks queued: nothing runs afterwards.
    ASSERT_EQ(dampener->start(), S_OK);
    app(spk, 101, L"Game");
    CoreAudio::addEndpoint(kivsim::DeviceInfo());
    ASSERT_TRUE(CoreAudio::drainNotifications());
    ASSERT_EQ(pool().pendingCount(callbackThread()), 2u);
    dampener.reset();
    EXPECT_EQ(pool().runPending(callbackThread()), 0u);
    EXPECT_EQ(CoreAudio::registeredSinks(), 0u);
    CoUninitialize();  // the destructor leaves COM to the host
}

TEST_F(DampenerTest, PoolThreadHandlesSessionsArrivingFromManyThreadsWhileThePolicyChanges) {
    pool().setManualStep(false);
    ASSERT_EQ(dampener->start(), S_OK);
    const GUID usb = addSpeakers(L"USB Speakers");
    CoreAudio::addEndpoint(kivsim::DeviceInfo());  // announced while sessions come
    std::vector<uint64_t> sessions[4];
    std::vector<std::thread> makers;
    for (int t = 0; t < 4; ++t)
        makers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                sessions[t].push_back(app(t % 2 ? usb : spk, static_cast<DWORD>(1000 + t * 100 + i), L"App"));
        });
    for (int i = 0; i < 20; ++i) {
        dampener->limitVolume(i % 2 ? 0.4f : 0.6f, Pids(), Pids());
        dampener->setMute(i % 2 == 0, Pids(), Pids());
    }
    for (std::thread& t : makers) t.join();
    ASSERT_TRUE(CoreAudio::drainNotifications());
    pool().waitIdle(callbackThread());
    dampener->limitVolume(0.25f, Pids(), Pids());
    dampener->setMute(true, Pids(), Pids());
    for (const auto& list : sessions)
        for (uint64_t s : list) {
            if (CoreAudio::session(s).endpoint == usb) continue;  // usb was added after start
            EXPECT_FLOAT_EQ(volumeOf(s), 0.25f);
            EXPECT_TRUE(mutedOf(s));
        }
    EXPECT_EQ(dampener->stop(), S_OK);
}

TEST_F(DampenerTest, TaskRunningWhileStopClearsTheTableEndsWithTheVerifyLine) {
    ASSERT_EQ(dampener->start(), S_OK);
    kivsim::DeviceInfo info;
    info.flow = Flow::Capture;
    CoreAudio::addEndpoint(info);
    CoreAudio::addEndpoint(info);
    ASSERT_TRUE(CoreAudio::drainNotifications());
    ASSERT_EQ(pool().pendingCount(callbackThread()), 2u);

    // While the first task examines the endpoints, another thread stops the
    // dampener: its table is cleared (the second task withdrawn) before the
    // stop waits for the task to end.
    std::thread stopper;
    std::atomic<bool> once{false};
    KivVoice::AudioDampener* d = dampener.get();
    Logger::SetSink([&](const Logger::Line& l) {
        if (l.text.rfind("on_device_added", 0) != 0 || once.exchange(true)) return;
        stopper = std::thread([d] { EXPECT_EQ(d->stop(), S_OK); });
        while (pool().pendingCount(callbackThread()) != 0) std::this_thread::yield();
    });
    EXPECT_EQ(pool().runPending(callbackThread()), 1u);
    Logger::SetSink(nullptr);
    stopper.join();
    EXPECT_EQ(pool().runPending(callbackThread()), 0u);

    size_t verify = 0;
    for (const Logger::Line& l : log.lines())
        if (l.tag == "[VERIFY]" && l.level == 3) {
            ++verify;
            EXPECT_EQ(l.text.rfind("KivVoice::AudioDampener::addCallback", 0), 0u) << l.text;
            const std::string tail = "@dampener\\AudioDampener:475 Callback task was remove NOT by task manager";
            EXPECT_NE(l.text.find(tail), std::string::npos) << l.text;
        }
    EXPECT_EQ(verify, 1u);
    CoUninitialize();  // stop ran on another thread
}

// The system calls the notification sinks on its own threads: a callback that
// throws is answered S_OK with a log line, and the exception never reaches it.
TEST_F(DampenerTest, ThrowingSinkCallbacksAreAnsweredSOkAndLogged) {
    // COM of this thread outlives every object of the scope below.
    struct ComScope {
        ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
        ~ComScope() { CoUninitialize(); }
    } com;
    CComPtr<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&enumerator)),
              S_OK);
    const uint64_t s = app(spk, 100, L"Player");
    ASSERT_NE(s, 0u);
    CComPtr<IMMDevice> device;
    ASSERT_EQ(enumerator->GetDevice(CoreAudio::endpointId(spk).c_str(), &device), S_OK);
    CComPtr<IAudioSessionManager2> manager;
    ASSERT_EQ(device->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&manager)),
              S_OK);
    CComPtr<IAudioSessionEnumerator> sessions;
    ASSERT_EQ(manager->GetSessionEnumerator(&sessions), S_OK);
    CComPtr<IAudioSessionControl> session;
    ASSERT_EQ(sessions->GetSession(0, &session), S_OK);

    // Made on no system object: nothing registered, only the callbacks.
    KivVoice::MMNotificationReceiver endpoints{CComPtr<IMMDeviceEnumerator>()};
    endpoints.setOnDeviceAdded([](const std::wstring&) { throw std::runtime_error("added"); });
    endpoints.setOnDeviceRemoved([](const std::wstring&) { throw 3; });
    KivVoice::AudioSessionNotificationReciever created{CComPtr<IAudioSessionManager2>()};
    created.setOnSessionCreated([](const std::shared_ptr<IAudioSessionControl>&) { throw std::bad_alloc(); });
    KivVoice::AudioSessionEventsReceiver events{CComPtr<IAudioSessionControl>()};
    events.setOnSessionDisconnected([](AudioSessionDisconnectReason) { throw std::runtime_error("gone"); });
    const std::wstring id = CoreAudio::endpointId(spk);
    struct Case {
        const char* where;
        std::function<HRESULT()> call;
    } cases[] = {
        {"OnDeviceAdded", [&] { return endpoints.OnDeviceAdded(id.c_str()); }},
        {"OnDeviceRemoved", [&] { return endpoints.OnDeviceRemoved(id.c_str()); }},
        {"OnDeviceStateChanged", [&] { return endpoints.OnDeviceStateChanged(id.c_str(), DEVICE_STATE_ACTIVE); }},
        {"OnSessionCreated", [&] { return created.OnSessionCreated(session.get()); }},
        {"OnSessionDisconnected", [&] { return events.OnSessionDisconnected(DisconnectReasonDeviceRemoval); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        log.clear();
        HRESULT hr = E_FAIL;
        EXPECT_NO_THROW(hr = c.call());
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(linesStartingWith(std::string("exception_caught|in=") + c.where + ", what="), 1u);
    }
}

}  // namespace
}  // namespace dampener_test
