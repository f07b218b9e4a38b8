// The dampener's operations and its per-session volume and mute rules over
// the Core Audio stand-in.
#include <cmath>
#include <thread>
#include <vector>

#include "dampener/DampenerFixture.h"

namespace dampener_test {
namespace {

// Drives a dampener through start, stop and the limit, mute and restore calls against simulated
// sessions, then reads back volumes, mute states, log lines, registered sinks and COM counts. A
// policy given before start is only stored, and start applies it to the sessions it finds; while
// the watch runs, policy calls act on the watched sessions at once. Stop ends the watch but keeps
// the policy and leaves the sessions as they are, so a test that reuses the dampener for another
// policy restores volume and mute first. Start and stop also change the COM count of the thread
// that calls them.
TEST_F(DampenerTest, StartTakesOverEveryActiveRenderEndpointWithTheKeptPolicyAndStopKeepsTheirState) {
    const GUID usb = addSpeakers(L"USB Speakers");
    const GUID unplugged = addSpeakers(L"Headphones", kivsim::kDeviceUnplugged);
    const uint64_t player = app(spk, 100, L"Player", 0.5f);
    const uint64_t game = app(spk, 200, L"Game");
    const uint64_t chat = app(spk, 300, L"Chat", 0.8f);  // excluded
    const uint64_t browser = app(usb, 400, L"Browser", 0.9f);
    const uint64_t offline = app(unplugged, 500, L"Offline");
    const uint64_t recorder = app(mic, 600, L"Recorder");
    const std::vector<uint64_t> all = {player, game, chat, browser, offline, recorder};

    EXPECT_FALSE(dampener->isMuting());
    // No session is watched yet, so this only stores the flag and two empty sets; isMuting reports
    // the stored flag at once.
    dampener->setMute(true, Pids(), Pids());
    // The sets belong to both rules and the latest call replaces them: setMute passed empty ones,
    // and the {300} given here later spares chat from the mute as well as from the limit.
    dampener->limitVolume(0.3f, Pids{300}, Pids());  // also the exclusion of the mute rule
    EXPECT_TRUE(dampener->isMuting());
    for (uint64_t s : all) EXPECT_EQ(changesOf(s), 0u) << "only stored before start";

    EXPECT_EQ(dampener->start(), S_OK);
    // Start adds one COM initialisation to the calling thread, and stop on the same thread has to
    // take it back.
    EXPECT_EQ(kivsim::Com::threadState().count, comBefore + 1);
    EXPECT_EQ(kivsim::Com::threadState().model, static_cast<DWORD>(COINIT_MULTITHREADED));
    // A limited session ends at the ratio itself, not at the ratio times its own level: player
    // goes from 0.5 to 0.3 and browser from 0.9 to 0.3. Chat is excluded, offline sits on an
    // unplugged endpoint and recorder on the microphone, so these three are neither limited nor
    // muted.
    const struct {
        uint64_t session;
        float volume;
        bool muted;
    } expected[] = {{player, 0.3f, true},  {game, 0.3f, true},     {chat, 0.8f, false},
                    {browser, 0.3f, true}, {offline, 1.0f, false}, {recorder, 1.0f, false}};
    for (const auto& e : expected) {
        EXPECT_FLOAT_EQ(volumeOf(e.session), e.volume) << CoreAudio::session(e.session).processId;
        EXPECT_EQ(mutedOf(e.session), e.muted) << CoreAudio::session(e.session).processId;
    }
    EXPECT_EQ(lines(0, "add_device|id=" + endpointOf(spk)), 1u);
    EXPECT_EQ(lines(0, "add_device|id=" + endpointOf(usb)), 1u);
    // The bare prefix matches add_device_duplicate as well, so a count of 2 also shows that
    // neither endpoint was taken over twice.
    EXPECT_EQ(linesStartingWith("add_device"), 2u);
    EXPECT_EQ(lines(0, "session_added|id=" + idOf(player) + ", name=Player"), 1u);
    // The line gives ovol as 1.0 although player stood at 0.5: a limit is reckoned from full
    // volume, and the session's own level does not show up here.
    EXPECT_EQ(lines(1, "limit_volume|id=" + idOf(player) + ", name=Player, ovol=1.000000, tvol=0.300000"), 1u);
    // Player, game, chat and browser make four. Chat counts too, because exclusion decides what
    // the policy does to a session, not whether it is watched.
    EXPECT_EQ(linesStartingWith("session_added"), 4u);
    EXPECT_GT(CoreAudio::registeredSinks(), 0u);

    EXPECT_EQ(dampener->stop(), S_OK);
    EXPECT_EQ(kivsim::Com::threadState().count, comBefore);
    EXPECT_EQ(CoreAudio::registeredSinks(), 0u);
    EXPECT_TRUE(dampener->isMuting()) << "the policy outlives stop";
    for (const auto& e : expected) {
        EXPECT_FLOAT_EQ(volumeOf(e.session), e.volume) << "nothing is put back";
        EXPECT_EQ(mutedOf(e.session), e.muted);
    }
    // Idle again: the operations only store the policy.
    const uint32_t before = changesOf(player);
    // Replaces the stored ratio 0.3 with 0.5 and empties the excluded set, which is why chat is
    // limited as well after the next start.
    dampener->limitVolume(0.5f, Pids(), Pids());
    dampener->restoreMute();
    EXPECT_EQ(changesOf(player), before);

    // A new watch takes the sessions anew with the policy kept.
    EXPECT_EQ(dampener->start(), S_OK);
    // Player was left at 0.3 by the first watch and now rises to 0.5: the new ratio is not capped
    // by the level found on the session.
    EXPECT_FLOAT_EQ(volumeOf(player), 0.5f);
    EXPECT_FLOAT_EQ(volumeOf(chat), 0.5f);
    EXPECT_TRUE(mutedOf(player)) << "not muting: the session is left as it is";
    EXPECT_EQ(dampener->stop(), S_OK);
}

// One session, a policy, and what the two rules make of it.
TEST_F(DampenerTest, VolumeAndMuteRulesPerSessionAndFailure) {
    const DWORD pid = 100;
    // Each row gets a new session at volume 0.5 and runs the limit first and the mute second, both
    // with the same sets.
    struct Case {
        const char* what;
        float ratio;
        Pids excluded;
        Pids included;
        const char* faultCall;  // on the session
        HRESULT faultResult;
        float volume;           // after limitVolume
        bool muted;             // after setMute(true) with the same sets
        const char* line;       // a line that must be written (prefix), or null
    };
    // A volume of 0.5 means that no limit was applied. The limit takes effect below 0.99: 0.989 is
    // set as given, while 0.99, 1.5 and NaN leave the session alone, and -0.5 becomes 0. The
    // included set narrows the volume rule only: with {101} process 100 keeps 0.5 yet is muted,
    // whereas the excluded set stops both rules. When the process id cannot be read, the session
    // is muted even though its process is in the excluded set, but it is not limited.
    const Case cases[] = {
        {"limit", 0.3f, {}, {}, nullptr, S_OK, 0.3f, true, "limit_volume|"},
        {"0.99 is no limit", 0.99f, {}, {}, nullptr, S_OK, 0.5f, true, nullptr},
        {"just under 0.99 limits", 0.989f, {}, {}, nullptr, S_OK, 0.989f, true, "limit_volume|"},
        {"excluded", 0.3f, {pid}, {}, nullptr, S_OK, 0.5f, false, nullptr},
        {"not included", 0.3f, {}, {pid + 1}, nullptr, S_OK, 0.5f, true, nullptr},
        {"included", 0.3f, {}, {pid, pid + 1}, nullptr, S_OK, 0.3f, true, "limit_volume|"},
        {"process id unreadable", 0.3f, {pid}, {}, "IAudioSessionControl2::GetProcessId", E_FAIL, 0.5f, true, nullptr},
        {"process id of several", 0.3f, {}, {}, "IAudioSessionControl2::GetProcessId", AUDCLNT_S_NO_SINGLE_PROCESS,
         0.3f, true, nullptr},
        {"volume unreadable", 0.3f, {}, {}, "ISimpleAudioVolume::GetMasterVolume", E_FAIL, 0.5f, true,
         "get_volume_failed|id="},
        {"mute unreadable", 0.3f, {}, {}, "ISimpleAudioVolume::GetMute", E_FAIL, 0.3f, false, "get_mute_failed|sid="},
        {"mute refused", 0.3f, {}, {}, "ISimpleAudioVolume::SetMute", E_ACCESSDENIED, 0.3f, false,
         "set_mute_failed|sid="},
        {"volume refused is not taken as done", 0.3f, {}, {}, "ISimpleAudioVolume::SetMasterVolume", E_FAIL, 0.5f,
         true, "set_volume_failed|id="},
        {"negative ratio is held to 0", -0.5f, {}, {}, nullptr, S_OK, 0.0f, true, "limit_volume|"},
        {"ratio above 1 is no limit", 1.5f, {}, {}, nullptr, S_OK, 0.5f, true, nullptr},
        {"NaN ratio is no limit", std::nanf(""), {}, {}, nullptr, S_OK, 0.5f, true, nullptr},
        {"no volume interface", 0.3f, {}, {}, "IAudioSessionControl2::QueryInterface(ISimpleAudioVolume)",
         E_NOINTERFACE, 0.5f, false, nullptr},
        {"no second control interface", 0.3f, {}, {},
         "IAudioSessionControl2::QueryInterface(IAudioSessionControl2)", E_NOINTERFACE, 0.5f, false, nullptr},
        {"no identifier", 0.3f, {}, {}, "IAudioSessionControl2::GetSessionIdentifier", E_FAIL, 0.5f, false, nullptr},
        {"no display name", 0.3f, {}, {}, "IAudioSessionControl2::GetDisplayName", E_FAIL, 0.3f, true,
         "limit_volume|"},
        {"no event sink", 0.3f, {}, {}, "IAudioSessionControl2::RegisterAudioSessionNotification", E_FAIL, 0.3f, true,
         "limit_volume|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        const uint64_t s = app(spk, pid, L"Player", 0.5f);
        // The fault goes in before start, because start already asks the session for its
        // interfaces, identifier and name. It stays in force for limitVolume and setMute.
        if (c.faultCall) CoreAudio::setSessionFault(s, c.faultCall, c.faultResult);
        ASSERT_EQ(dampener->start(), S_OK);
        dampener->limitVolume(c.ratio, c.excluded, c.included);
        EXPECT_FLOAT_EQ(volumeOf(s), c.volume);
        dampener->setMute(true, c.excluded, c.included);
        EXPECT_EQ(mutedOf(s), c.muted);
        if (c.line) {
            EXPECT_EQ(linesStartingWith(c.line), 1u);
        }
        // A session whose display name cannot be read is still watched, but it gets no
        // session_added line, and its limit_volume line carries an empty name.
        const bool named = !c.faultCall || std::string(c.faultCall) != "IAudioSessionControl2::GetDisplayName";
        const std::string fault = c.faultCall ? c.faultCall : "";
        // Watching needs both interfaces and the session identifier. If one of them is missing,
        // neither rule reaches the session, hence the 0.5 and false in those rows. A refused event
        // sink does not prevent watching.
        const bool watched = fault.find("QueryInterface") == std::string::npos &&
                             fault != "IAudioSessionControl2::GetSessionIdentifier";
        EXPECT_EQ(linesStartingWith("session_added|"), watched && named ? 1u : 0u);
        if (watched && !named) {
            EXPECT_EQ(linesStartingWith("limit_volume|id=" + idOf(s) + ", name=, "), 1u);
        }
        EXPECT_EQ(dampener->stop(), S_OK);
        CoreAudio::removeSession(s);
        // The policy outlives stop. Without these two calls the next row's start would apply this
        // row's ratio, sets and mute to the new session, which would then begin at 0.3, for
        // example, and not at 0.5.
        dampener->restoreVolume();
        dampener->restoreMute();
    }
}

// Takes one session through a series of ratios and counts the SetMasterVolume calls to tell which
// steps touch it. The session's own 0.5 plays no part: a limit is an absolute level, and lifting
// it sets 1.0.
TEST_F(DampenerTest, LimitIsTakenFromFullVolumeOnceAndPutBackToFullVolume) {
    const uint64_t s = app(spk, 100, L"Player", 0.5f);
    ASSERT_EQ(dampener->start(), S_OK);
    const std::string prefix = "limit_volume|id=" + idOf(s) + ", name=Player, ";
    // The call counts add up over the steps, so a repeated number marks a step that left the
    // session alone. Going from 0.3 to 0.5 still logs ovol as 1.0, since a limit starts from full
    // volume; the step that lifts the limit logs the 0.5 it found.
    const struct {
        float ratio;
        float volume;
        uint32_t calls;    // SetMasterVolume calls so far
        const char* line;  // the line this step writes, or null
    } steps[] = {
        {0.3f, 0.3f, 1, "ovol=1.000000, tvol=0.300000"},
        {0.3f, 0.3f, 1, nullptr},  // the same ratio changes nothing
        {0.5f, 0.5f, 2, "ovol=1.000000, tvol=0.500000"},
        {1.0f, 1.0f, 3, "ovol=0.500000, tvol=1.000000"},  // put back: found, then set
        {1.0f, 1.0f, 3, nullptr},
        {0.2f, 0.2f, 4, "ovol=1.000000, tvol=0.200000"},  // a new limit reads again
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.ratio);
        // The log is not cleared between steps, so each step is measured against the count just
        // before it.
        const size_t before = linesStartingWith("limit_volume|");
        dampener->limitVolume(step.ratio, Pids(), Pids());
        EXPECT_FLOAT_EQ(volumeOf(s), step.volume);
        EXPECT_EQ(CoreAudio::session(s).setVolumeCalls, step.calls);
        EXPECT_EQ(linesStartingWith("limit_volume|"), before + (step.line ? 1 : 0));
        if (step.line) {
            // The five expected texts all differ, so a total of one is right even though earlier
            // lines are still in the log.
            EXPECT_EQ(lines(1, prefix + step.line), 1u);
        }
    }
    // An exclusion puts a limited session back; restoreVolume empties the sets.
    dampener->limitVolume(0.2f, Pids{100}, Pids());
    // The ratio is still 0.2; only the exclusion of process 100 lifts the limit, and it does so to
    // 1.0, not to the 0.5 the session began with.
    EXPECT_FLOAT_EQ(volumeOf(s), 1.0f);
    dampener->restoreVolume();
    dampener->setMute(true, Pids(), Pids());  // no exclusion left: muted
    EXPECT_TRUE(mutedOf(s));
    EXPECT_EQ(dampener->stop(), S_OK);
}

TEST_F(DampenerTest, RestoreMutePutsBackTheFirstStateReadUsingTheSetsInForce) {
    const uint64_t userMuted = app(spk, 1, L"Muted by the user", 1.0f, true);
    const uint64_t audible = app(spk, 2, L"Audible");
    ASSERT_EQ(dampener->start(), S_OK);

    // A plain unmute is not the same as restoreMute: it clears the mute on every session the sets
    // allow, without regard to what the user had chosen.
    dampener->setMute(false, Pids(), Pids());
    EXPECT_FALSE(mutedOf(userMuted)) << "unmuted whatever its state";
    dampener->setMute(true, Pids(), Pids());
    EXPECT_TRUE(mutedOf(audible));
    dampener->restoreMute();
    EXPECT_FALSE(dampener->isMuting());
    // The state put back is the one from before setMute(false). If the unmuted state found by
    // setMute(true) had replaced it, this session would end up audible.
    EXPECT_TRUE(mutedOf(userMuted));
    EXPECT_FALSE(mutedOf(audible));

    // A session the dampener muted is put back although it is excluded by now ...
    dampener->setMute(true, Pids(), Pids());
    // What matters here is the excluded set: {2} replaces the empty sets from setMute, so
    // restoreMute meets audible as an excluded session that it muted earlier.
    dampener->limitVolume(0.5f, Pids{2}, Pids());
    dampener->restoreMute();
    EXPECT_FALSE(mutedOf(audible));
    EXPECT_TRUE(mutedOf(userMuted));
    // ... and each episode reads the state afresh: the user's unmute in between stays.
    dampener->restoreVolume();
    // The mute changes from outside while no muting is in force. The next setMute(true) has to
    // read false here; a state kept from the earlier episode would make restoreMute mute the
    // session again.
    ASSERT_TRUE(CoreAudio::setSessionVolume(userMuted, 1.0f, false));
    dampener->setMute(true, Pids(), Pids());
    EXPECT_TRUE(mutedOf(userMuted));
    dampener->restoreMute();
    EXPECT_FALSE(mutedOf(userMuted)) << "the user's own unmute is not undone";
    EXPECT_FALSE(mutedOf(audible));
    EXPECT_EQ(dampener->stop(), S_OK);
}

// A refused volume change is not counted as done: the next application of
// the policy tries again, and a refused restore leaves the session limited.
TEST_F(DampenerTest, RefusedVolumeChangesAreTriedAgain) {
    const uint64_t s = app(spk, 100, L"Player", 0.5f);
    ASSERT_EQ(dampener->start(), S_OK);
    // The fault holds until clearSessionFaults, so the refused and the accepted call both pass 0.3
    // and differ only in the session's answer. If the refused one were recorded as done, the
    // second would count as the same ratio and change nothing.
    CoreAudio::setSessionFault(s, "ISimpleAudioVolume::SetMasterVolume", E_FAIL);
    dampener->limitVolume(0.3f, Pids(), Pids());
    EXPECT_FLOAT_EQ(volumeOf(s), 0.5f);
    // A limit_volume line stands for a change that took effect; a refused one writes
    // set_volume_failed instead.
    EXPECT_EQ(linesStartingWith("limit_volume|"), 0u);
    CoreAudio::clearSessionFaults(s);
    dampener->limitVolume(0.3f, Pids(), Pids());
    EXPECT_FLOAT_EQ(volumeOf(s), 0.3f) << "the same ratio again, now accepted";

    CoreAudio::setSessionFault(s, "ISimpleAudioVolume::SetMasterVolume", E_FAIL);
    // This lifts the limit from the policy, but the session stays at 0.3. It has to remain marked
    // as limited, or the second restoreVolume would find nothing to undo.
    dampener->restoreVolume();
    CoreAudio::clearSessionFaults(s);
    dampener->restoreVolume();
    EXPECT_FLOAT_EQ(volumeOf(s), 1.0f) << "still limited after the refused restore";
    // One failure comes from the refused limit and one from the refused restore; the accepted
    // calls add none.
    EXPECT_EQ(linesStartingWith("set_volume_failed|id=" + idOf(s)), 2u);
    EXPECT_EQ(dampener->stop(), S_OK);
}

// Three sessions carry the same identifier text, two on one endpoint and one on another. Records
// kept by that text alone would merge them and leave some at 0.7 and unmuted.
TEST_F(DampenerTest, SessionsOfOneExecutableShareAnIdentifierAndEachInstanceIsWatched) {
    const GUID usb = addSpeakers(L"USB Speakers");
    const uint64_t first = app(spk, 100, L"Game", 0.7f, false, L"game");
    const uint64_t second = app(spk, 101, L"Game", 0.7f, false, L"game");
    const uint64_t elsewhere = app(usb, 102, L"Game", 0.7f, false, L"game");
    dampener->limitVolume(0.3f, Pids(), Pids());
    dampener->setMute(true, Pids(), Pids());
    ASSERT_EQ(dampener->start(), S_OK);
    for (uint64_t s : {first, second, elsewhere}) {
        EXPECT_FLOAT_EQ(volumeOf(s), 0.3f) << "a second instance is limited too";
        EXPECT_TRUE(mutedOf(s));
    }
    // The two restores are independent, and each must reach all three sessions. The volume goes
    // back to 1.0, not to the 0.7 they had.
    dampener->restoreVolume();
    dampener->restoreMute();
    for (uint64_t s : {first, second, elsewhere}) {
        EXPECT_FLOAT_EQ(volumeOf(s), 1.0f);
        EXPECT_FALSE(mutedOf(s));
    }
    EXPECT_EQ(linesStartingWith("session_added|id=game, name=Game"), 3u) << "the lines keep the identifier";
    EXPECT_EQ(dampener->stop(), S_OK);
}

// A second start without a stop goes over the endpoints again. It must not add a second record or
// a second set of sinks, because the single stop that follows has to clear everything.
TEST_F(DampenerTest, StartTwiceKeepsTheRecordsAndOneStopForgetsEverything) {
    const GUID usb = addSpeakers(L"USB Speakers");
    const uint64_t s = app(usb, 100, L"Player");
    ASSERT_EQ(dampener->start(), S_OK);
    // The baseline after one start; sinks registered beside the old ones and not in their place
    // would raise the number.
    const size_t sinks = CoreAudio::registeredSinks();
    ASSERT_EQ(dampener->start(), S_OK);
    // Both starts announce each endpoint, but only the second finds it already known: two
    // add_device lines and one duplicate line.
    for (const GUID& g : {spk, usb}) {
        EXPECT_EQ(lines(0, "add_device|id=" + endpointOf(g)), 2u);
        EXPECT_EQ(lines(0, "add_device_duplicate|id=" + endpointOf(g)), 1u);
    }
    EXPECT_EQ(CoreAudio::registeredSinks(), sinks) << "the endpoint sink is replaced, the records kept";
    EXPECT_EQ(linesStartingWith("session_added|"), 1u);
    dampener->limitVolume(0.4f, Pids(), Pids());
    // One call shows that the session has a single record; two records would each set the volume.
    EXPECT_EQ(CoreAudio::session(s).setVolumeCalls, 1u);

    EXPECT_EQ(dampener->stop(), S_OK);
    EXPECT_EQ(CoreAudio::registeredSinks(), 0u);
    // Each start initialised COM; stop undoes one of them.
    EXPECT_EQ(kivsim::Com::threadState().count, comBefore + 1);
    // Takes back the initialisation that the one stop left over, so that the thread returns to
    // comBefore.
    CoUninitialize();
}

// Started from a single-threaded apartment, the dampener still hears of new
// sessions: its sinks are registered from a thread of its own in the
// multithreaded apartment.
TEST_F(DampenerTest, ComIsInitialisedByStartAndUndoneByStopOnTheCallingThread) {
    app(spk, 100, L"Player");
    // A thread of its own, once multithreaded, once already single-threaded.
    for (bool singleThreaded : {false, true}) {
        SCOPED_TRACE(singleThreaded ? "single-threaded" : "multithreaded");
        log.clear();
        // COM state belongs to the thread, so each round runs on a new one whose apartment can be
        // chosen without disturbing the test's own thread.
        std::thread([&] {
            if (singleThreaded) {
                ASSERT_EQ(CoInitialize(nullptr), S_OK);
            }
            const int before = kivsim::Com::threadState().count;
            EXPECT_EQ(dampener->start(), S_OK);
            // On a single-threaded thread the request for the multithreaded model is refused with
            // 0x80010106 and adds nothing to the count. Start still goes on and gives S_OK, and
            // stop must then not uninitialise.
            EXPECT_EQ(kivsim::Com::threadState().count, singleThreaded ? before : before + 1);
            dampener->limitVolume(0.5f, Pids(), Pids());
            // Created after start, so the scan of existing sessions cannot have found it; only a
            // session notification can bring it under the limit.
            const uint64_t later = app(spk, 200, L"Game", 0.8f);
            EXPECT_EQ(deliver(), 1u);
            EXPECT_FLOAT_EQ(volumeOf(later), 0.5f) << "the new session was not heard";
            dampener->restoreVolume();
            EXPECT_EQ(lines(1, "start_changed_mode|hr=0x80010106"), singleThreaded ? 1u : 0u);
            EXPECT_EQ(dampener->stop(), S_OK);
            CoreAudio::removeSession(later);
            // Compared before the thread's own CoUninitialize, so in the single-threaded round the
            // count still holds the one from CoInitialize.
            EXPECT_EQ(kivsim::Com::threadState().count, before);
            if (singleThreaded) CoUninitialize();
        }).join();
    }
    EXPECT_EQ(kivsim::Com::threadsEndedInitialised(), 0u);

    // Without Core Audio start gives the creation's result and watches nothing.
    CoreAudio::setAvailable(false);
    EXPECT_EQ(dampener->start(), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoreAudio::registeredSinks(), 0u);
    // Stop is accepted after a start that failed, with nothing to unregister.
    EXPECT_EQ(dampener->stop(), S_OK);
    CoreAudio::setAvailable(true);
}

// COM is a counter per thread: a stop on another thread leaves both
// threads' counts alone, and the stop on the starting thread undoes its start.
TEST_F(DampenerTest, StopOnAnotherThreadLeavesComOfBothThreadsBalanced) {
    app(spk, 100, L"Player");
    ASSERT_EQ(dampener->start(), S_OK);
    std::thread([&] {
        EXPECT_EQ(dampener->stop(), S_OK);
        // This thread never called start, so its count is 0 and has to stay there: stop ends the
        // watch but must not uninitialise COM here.
        EXPECT_EQ(kivsim::Com::threadState().count, 0);
    }).join();
    EXPECT_EQ(kivsim::Com::unbalancedUninitialisations(), unbalancedBefore) << "uninitialised where it never was";
    EXPECT_EQ(kivsim::Com::threadState().count, comBefore + 1) << "the starting thread's initialisation is kept";
    EXPECT_EQ(CoreAudio::registeredSinks(), 0u);
    // The watch has already ended on the other thread. This second stop takes back the starting
    // thread's initialisation, from comBefore + 1 to comBefore.
    EXPECT_EQ(dampener->stop(), S_OK);
    EXPECT_EQ(kivsim::Com::threadState().count, comBefore);
}

// The policy operations reach the sessions from a host thread that has no
// COM of its own, and leave that thread without COM.
TEST_F(DampenerTest, PolicyOperationsWorkFromAHostThreadWithoutCom) {
    const uint64_t player = app(spk, 100, L"Player", 0.8f);
    ASSERT_EQ(dampener->start(), S_OK);
    std::thread([&] {
        dampener->limitVolume(0.5f, Pids(), Pids());
        EXPECT_FLOAT_EQ(volumeOf(player), 0.5f);
        dampener->setMute(true, Pids(), Pids());
        EXPECT_TRUE(mutedOf(player));
        dampener->restoreMute();
        EXPECT_FALSE(mutedOf(player));
        dampener->restoreVolume();
        EXPECT_FLOAT_EQ(volumeOf(player), 1.0f);
        // Whatever COM the four calls needed has to be gone when they return, since the host
        // thread would not know to undo it.
        EXPECT_EQ(kivsim::Com::threadState().count, 0);
    }).join();
    // A failed read leaves the volume or mute rule unapplied and writes such a line, so none may
    // appear for calls made without COM.
    EXPECT_EQ(linesStartingWith("get_mute_failed"), 0u);
    EXPECT_EQ(linesStartingWith("get_volume_failed"), 0u);
    EXPECT_EQ(dampener->stop(), S_OK);
}

// A failure on one endpoint or session is passed over and the others are still watched. Failing to
// create the enumerator or to list the endpoints ends start with that error. A failing Item gives
// S_OK for the speakers but E_OUTOFMEMORY for the USB endpoint, which was added last.
TEST_F(DampenerTest, StartGoesOnPastEveryFailingCoreAudioCall) {
    const GUID usb = addSpeakers(L"USB Speakers");
    struct Case {
        const char* call;
        const GUID* device;  // only on this endpoint (null: any)
        // The number of matching calls let through before the fault: for GetSession, 0 hits the
        // first session on the speakers and 1 the second.
        uint64_t skip;
        HRESULT expectedStart;
        bool spkWatched[2];  // the two sessions on the speakers
        bool usbWatched;
        const char* line;    // a failure line (exact text), or null
    };
    const Case cases[] = {
        {"CoCreateInstance", nullptr, 0, E_OUTOFMEMORY, {false, false}, false, nullptr},
        {"IMMDeviceEnumerator::EnumAudioEndpoints", nullptr, 0, E_OUTOFMEMORY, {false, false}, false, nullptr},
        {"IMMDeviceCollection::GetCount", nullptr, 0, S_OK, {false, false}, false, nullptr},
        {"IMMDeviceCollection::Item", &spk, 0, S_OK, {false, false}, true, nullptr},
        {"IMMDeviceCollection::Item", &usb, 0, E_OUTOFMEMORY, {true, true}, false, nullptr},
        {"IMMDevice::GetId", &spk, 0, S_OK, {false, false}, true, "add_device"},
        {"IMMDevice::Activate", &spk, 0, S_OK, {false, false}, true, "activate_device_failed"},
        {"IAudioSessionManager2::GetSessionEnumerator", &spk, 0, S_OK, {false, false}, true, nullptr},
        {"IAudioSessionEnumerator::GetCount", &spk, 0, S_OK, {false, false}, true, nullptr},
        {"IAudioSessionEnumerator::GetSession", &spk, 0, S_OK, {false, true}, true, nullptr},
        {"IAudioSessionEnumerator::GetSession", &spk, 1, S_OK, {true, false}, true, nullptr},
        {"IMMDeviceEnumerator::RegisterEndpointNotificationCallback", nullptr, 0, S_OK, {true, true}, true, nullptr},
        {"IAudioSessionManager2::RegisterSessionNotification", nullptr, 0, S_OK, {true, true}, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + (c.device ? (c.device == &spk ? " on speakers" : " on usb") : ""));
        log.clear();
        const uint64_t a = app(spk, 100, L"A", 0.5f);
        const uint64_t b = app(spk, 200, L"B", 0.5f);
        const uint64_t u = app(usb, 300, L"U", 0.5f);
        // Stored before start, so a session that start takes over goes to 0.3 and one it misses
        // keeps 0.5. The volume thus tells which sessions are watched.
        dampener->limitVolume(0.3f, Pids(), Pids());
        kivsim::FaultRule r;
        r.call = c.call;
        r.result = E_OUTOFMEMORY;
        r.skip = c.skip;
        if (c.device) r.device = *c.device;
        kivsim::Faults::add(r);
        kivsim::Faults::resetCounts();
        EXPECT_EQ(dampener->start(), c.expectedStart);
        // Cleared before stop, so that the clean-up below is judged after a single failure in
        // start and meets no further one.
        kivsim::Faults::clear();
        EXPECT_EQ(volumeOf(a) == 0.3f, c.spkWatched[0]);
        EXPECT_EQ(volumeOf(b) == 0.3f, c.spkWatched[1]);
        EXPECT_EQ(volumeOf(u) == 0.3f, c.usbWatched);
        if (c.line) {
            // When GetId fails there is no id to print, so that row expects the bare text
            // add_device, not the add_device|id= form.
            EXPECT_EQ(lines(3, c.line), 1u);
        }
        EXPECT_EQ(dampener->stop(), S_OK);
        // A sink whose registration was refused (one of them) has nothing to
        // unregister; the other endpoint's session sink unregisters.
        const std::string call = c.call;
        const size_t at = call.find("::Register");
        if (at != std::string::npos) {
            // The text "::Register" is 10 characters long, so the rest of the name is kept and
            // only the verb changes, giving for example
            // IAudioSessionManager2::UnregisterSessionNotification. There is one endpoint sink, so
            // its refusal leaves 0 calls; of the two session sinks one is refused, which leaves 1.
            EXPECT_EQ(kivsim::Faults::calls(call.substr(0, at) + "::Unregister" + call.substr(at + 10)),
                      call.rfind("IMMDeviceEnumerator", 0) == 0 ? 0u : 1u);
        }
        EXPECT_EQ(CoreAudio::registeredSinks(), 0u);
        // Whichever call failed midway, no object and no task memory may outlive stop; a reference
        // kept on an error path shows up here.
        EXPECT_EQ(kivsim::Com::liveObjects(), 0);
        EXPECT_EQ(kivsim::Com::liveTaskMemBlocks(), 0);
        for (uint64_t s : {a, b, u}) CoreAudio::removeSession(s);
    }
}

TEST_F(DampenerTest, NoEndpointStillWatchesForEndpoints) {
    Devices::clear();
    EXPECT_EQ(dampener->start(), S_OK);
    // The one sink is for endpoint changes; without an endpoint there is no session sink to
    // register.
    EXPECT_EQ(CoreAudio::registeredSinks(), 1u);
    EXPECT_EQ(linesStartingWith("add_device"), 0u);
    EXPECT_EQ(dampener->stop(), S_OK);
}

}  // namespace
}  // namespace dampener_test
