// A host that loads the voice module by name finds the module's seven classes
// registered with the broker, obtains each of them under its interface and
// gets it destroyed when it lets go; unloading at process exit takes the seven
// registrations out of the broker unless the host is terminating.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "kivhost/ObjBase.h"
#include "kivsim/coreaudio.h"
#include "kivsim/devices.h"
#include "kivsim/modules.h"
#include "kivvoice/BrokerNames.h"
#include "kivvoice/IAudioDampener.h"
#include "kivvoice/IKivAudioCapture.h"
#include "kivvoice/IKivAudioRender.h"
#include "kivvoice/IKivPitchFilter.h"
#include "kivvoice/IVoiceDeviceManager.h"
#include "kivvoice/IWaveMixer.h"
#include "kivvoice/IWaveSampler.h"
#include "kivwin/libloader.h"

namespace {

namespace BrokerName = KivVoice::BrokerName;

const wchar_t* const kNames[] = {
    BrokerName::PitchFilter,   BrokerName::WaveMixerPlugin,    BrokerName::WaveResampler2,
    BrokerName::KivAudioCapture, BrokerName::AudioDampener,    BrokerName::VoiceDeviceManager,
    BrokerName::KivAudioRenderer,
};

std::string narrow(const wchar_t* w) { return std::string(w, w + std::wcslen(w)); }

bool hasFactory(const wchar_t* name) {
    auto broker = Framework::GetObjBase();
    std::lock_guard<std::mutex> lock(broker->mutex);
    return broker->factories.count(name) != 0;
}

bool hasInstanceEntry(const wchar_t* name) {
    auto broker = Framework::GetObjBase();
    std::lock_guard<std::mutex> lock(broker->mutex);
    return broker->instances.count(name) != 0;
}

// Obtains the class under its interface twice while held, then lets go.
template <class I>
void obtainHoldAndRelease(const wchar_t* name) {
    SCOPED_TRACE(narrow(name));
    auto broker = Framework::GetObjBase();
    std::shared_ptr<I> first = broker->getObject<I>(name);
    ASSERT_TRUE(first);
    EXPECT_TRUE(hasInstanceEntry(name));
    std::shared_ptr<I> second = broker->getObject<I>(name);
    EXPECT_EQ(first.get(), second.get()) << "the live instance is handed out again";
    EXPECT_EQ(first.use_count(), 2);
    first.reset();
    EXPECT_TRUE(hasInstanceEntry(name)) << "still held by the second holder";
    second.reset();
    EXPECT_FALSE(hasInstanceEntry(name)) << "the last release destroys the instance";
}

TEST(ModuleLoadEndToEnd, EachRegisteredClassIsMadeOnRequestAndDestroyedOnRelease) {
    char pattern[] = "/tmp/kivvoice-load-e2e-XXXXXX";
    const char* dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    setenv("KIV_CONFIG_DIR", dir, 1);
    kivsim::Devices::reset();
    kivsim::CoreAudio::reset();

    for (const wchar_t* name : kNames) EXPECT_FALSE(hasFactory(name)) << narrow(name) << " before loading";
    ASSERT_NE(LoadLibraryW(L"kivvoice.dll"), nullptr);
    for (const wchar_t* name : kNames) {
        EXPECT_TRUE(hasFactory(name)) << narrow(name) << " registered while loading";
        EXPECT_FALSE(hasInstanceEntry(name)) << narrow(name) << " made before any request";
    }

    obtainHoldAndRelease<KivVoice::IKivPitchFilter>(BrokerName::PitchFilter);
    obtainHoldAndRelease<KivVoice::IWaveMixer>(BrokerName::WaveMixerPlugin);
    obtainHoldAndRelease<KivVoice::IWaveSampler>(BrokerName::WaveResampler2);
    obtainHoldAndRelease<KivVoice::IKivAudioCapture>(BrokerName::KivAudioCapture);
    obtainHoldAndRelease<KivVoice::IAudioDampener>(BrokerName::AudioDampener);
    obtainHoldAndRelease<KivVoice::IVoiceDeviceManager>(BrokerName::VoiceDeviceManager);
    obtainHoldAndRelease<KivVoice::IKivAudioRender>(BrokerName::KivAudioRenderer);

    // A released class is made afresh on the next request; the registrations stay.
    auto again = Framework::GetObjBase()->getObject<KivVoice::IKivPitchFilter>(BrokerName::PitchFilter);
    EXPECT_TRUE(again);
    again.reset();
    for (const wchar_t* name : kNames) EXPECT_TRUE(hasFactory(name)) << narrow(name);
    EXPECT_TRUE(kivsim::Modules::messageBoxes().empty());

    unsetenv("KIV_CONFIG_DIR");
    std::string cmd = std::string("rm -rf '") + dir + "'";
    (void)!system(cmd.c_str());
}

// Unloading happens at process exit: a handler registered before the module is
// loaded runs after the module's static destructors.
bool g_expectEntriesKept = false;

void checkFactoriesAfterUnload() {
    for (const wchar_t* name : kNames)
        if (hasFactory(name) != g_expectEntriesKept) _exit(2);
}

void loadAndExit(bool terminating) {
    g_expectEntriesKept = terminating;
    std::atexit(checkFactoriesAfterUnload);
    if (LoadLibraryW(L"kivvoice.dll") == nullptr) _exit(3);
    for (const wchar_t* name : kNames)
        if (!hasFactory(name)) _exit(4);
    Framework::SetAboutToTerminate(terminating);
    std::exit(0);
}

TEST(ModuleLoadEndToEndDeathTest, UnloadRemovesTheRegistrationsUnlessTheHostIsTerminating) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process that loads the module once
    for (bool terminating : {false, true}) {
        SCOPED_TRACE(terminating ? "terminating: entries stay" : "not terminating: entries go");
        EXPECT_EXIT(loadAndExit(terminating), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
