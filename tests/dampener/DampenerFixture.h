// A dampener over the Core Audio stand-in: the default speakers and
// microphone, sessions of other processes, the host task pool stepped by
// hand, a log capture and leak checks at the end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "dampener/AudioDampener.h"
#include "host/ThreadNames.h"
#include "kivhost/Logger.h"
#include "kivhost/StringHelper.h"
#include "kivhost/TaskPool.h"
#include "kivsim/com.h"
#include "common/SimSessions.h"
#include "kivsim/coreaudio.h"
#include "kivsim/devices.h"
#include "kivsim/faults.h"

namespace dampener_test {

using kivsim::CoreAudio;
using kivsim::Devices;
using kivsim::Flow;
using Pids = std::set<DWORD>;

inline KivTaskManager::TaskPool& pool() { return *KivTaskManager::TaskPool::getInstance(); }

// Gives each test freshly reset simulators and a new, unstarted dampener. Pool tasks wait in the
// queue until a test runs them, so a test can look at the state between a notification and its
// handling.
class DampenerTest : public ::testing::Test {
protected:
    // The resets come first because the default devices and the counters are read from the state
    // they leave. The dampener is made last, after the counter snapshots, so whatever it does
    // falls within the comparison.
    void SetUp() override {
        Devices::reset();
        CoreAudio::reset();
        kivsim::Faults::clear();
        pool().setManualStep(true);
        spk = Devices::defaultDevice(Flow::Render);
        mic = Devices::defaultDevice(Flow::Capture);
        comBefore = kivsim::Com::threadState().count;
        unbalancedBefore = kivsim::Com::unbalancedUninitialisations();
        insideBefore = CoreAudio::unregistrationsInsideOwnCallback();
        violationsBefore = CoreAudio::callbackRuleViolations();
        dampener.reset(new KivVoice::AudioDampener());
    }

    // The dampener goes first, while the simulators it is registered with still hold their state.
    // Leftover notifications and tasks are then flushed, and the simulators reset, before anything
    // is counted.
    void TearDown() override {
        dampener.reset();
        CoreAudio::drainNotifications();
        pool().runPending(KivVoice::KIV_THREADNAME_VOICE_CALLBACK);
        pool().setManualStep(false);
        pool().waitIdle(KivVoice::KIV_THREADNAME_VOICE_CALLBACK);
        kivsim::Faults::clear();
        CoreAudio::reset();
        Devices::reset();
        // The first three counts must be exactly zero; those after them are compared with the
        // values from SetUp, so only changes made during this test matter.
        EXPECT_EQ(CoreAudio::registeredSinks(), 0u);
        EXPECT_EQ(kivsim::Com::liveObjects(), 0);
        EXPECT_EQ(kivsim::Com::liveTaskMemBlocks(), 0);
        EXPECT_EQ(kivsim::Com::threadState().count, comBefore);
        EXPECT_EQ(kivsim::Com::unbalancedUninitialisations(), unbalancedBefore) << "COM uninitialised unbalanced";
        EXPECT_EQ(CoreAudio::unregistrationsInsideOwnCallback(), insideBefore)
            << "a sink unregistered inside its own notification";
        EXPECT_EQ(CoreAudio::callbackRuleViolations(), violationsBefore) << "Windows' callback rules were broken";
    }

    // A render endpoint besides the default speakers.
    static GUID addSpeakers(const wchar_t* name, DWORD state = kivsim::kDeviceActive) {
        kivsim::DeviceInfo info;
        info.flow = Flow::Render;
        info.description = name;
        info.state = state;
        return Devices::add(info);
    }

    static uint64_t app(const GUID& device, DWORD pid, const std::wstring& name, float volume = 1.0f,
                        bool mute = false, const std::wstring& identifier = std::wstring()) {
        return kivtest::addAppSession(device, pid, name, volume, mute, identifier);
    }

    static float volumeOf(uint64_t s) { return CoreAudio::session(s).volume; }
    static bool mutedOf(uint64_t s) { return CoreAudio::session(s).mute; }
    // Sums volume and mute calls, so one limit and one mute give 2, and 0 means the session was
    // left alone even if its values happen to match.
    static uint32_t changesOf(uint64_t s) {
        const kivsim::AudioSessionInfo i = CoreAudio::session(s);
        return i.setVolumeCalls + i.setMuteCalls;
    }
    static std::string idOf(uint64_t s) { return StringHelper::WtoUTF8(CoreAudio::session(s).identifier); }
    static std::string endpointOf(const GUID& g) { return StringHelper::WtoUTF8(CoreAudio::endpointId(g)); }

    // Puts volume and mute back and checks that the session has them again
    // (so it is under watch).
    void expectPutBack(uint64_t s) {
        dampener->restoreVolume();
        dampener->restoreMute();
        EXPECT_FLOAT_EQ(volumeOf(s), 1.0f);
        EXPECT_FALSE(mutedOf(s));
    }

    // Lets every notification reach the dampener and runs what it handed to
    // the pool; the number of tasks run.
    static size_t deliver() {
        // Draining must come first, since it is what queues the tasks that runPending then runs on
        // the calling thread.
        EXPECT_TRUE(CoreAudio::drainNotifications());
        return pool().runPending(KivVoice::KIV_THREADNAME_VOICE_CALLBACK);
    }

    // Counts exact matches of level and whole text, under the dampener's tag only.
    size_t lines(int level, const std::string& text) const {
        size_t n = 0;
        for (const Logger::Line& l : log.lines())
            if (l.level == level && l.tag == "AudioDampener" && l.text == text) ++n;
        return n;
    }
    // Ignores the level. The match must be at position 0, and an empty prefix matches every
    // dampener line, which lets a test assert that nothing was logged.
    size_t linesStartingWith(const std::string& prefix) const {
        size_t n = 0;
        for (const Logger::Line& l : log.lines())
            if (l.tag == "AudioDampener" && l.text.rfind(prefix, 0) == 0) ++n;
        return n;
    }

    GUID spk = GUID_NULL;
    GUID mic = GUID_NULL;
    int comBefore = 0;
    uint64_t unbalancedBefore = 0;
    uint64_t insideBefore = 0;
    uint64_t violationsBefore = 0;
    // Declared before dampener, so it is constructed earlier and destroyed later, and covers the
    // dampener's whole life.
    Logger::Capture log;
    std::unique_ptr<KivVoice::AudioDampener> dampener;
};

}  // namespace dampener_test
