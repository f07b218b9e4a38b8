// A host obtains the dampener by name, lowers the other applications while
// voice is in use, and puts them back.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>

#include "kivhost/ObjBase.h"
#include "kivhost/TaskPool.h"
#include "kivsim/com.h"
#include "kivsim/coreaudio.h"
#include "kivsim/devices.h"
#include "kivvoice/BrokerNames.h"
#include "kivvoice/IAudioDampener.h"

namespace {

TEST(DampenerBroker, ObtainedByNameItLowersSessionsOldAndNewAndPutsThemBack) {
    kivsim::Devices::reset();
    kivsim::CoreAudio::reset();
    const GUID spk = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
    kivsim::SessionSpec music;
    music.processId = 100;
    music.displayName = L"Music";
    music.volume = 0.8f;
    const uint64_t before = kivsim::CoreAudio::addSession(spk, music);

    auto broker = Framework::GetObjBase();
    const wchar_t* name = KivVoice::BrokerName::AudioDampener;
    std::shared_ptr<KivVoice::IAudioDampener> dampener = broker->getObject<KivVoice::IAudioDampener>(name);
    ASSERT_TRUE(dampener) << "kivvoice.dll is loaded on demand and registers the dampener";
    // The second lookup must give the same object. Its temporary pointer is released at the end of
    // the statement, so dampener stays the test's only owner.
    EXPECT_EQ(dampener.get(), broker->getObject<KivVoice::IAudioDampener>(name).get());
    EXPECT_FALSE(dampener->isMuting());

    const std::set<DWORD> none;
    // The limit is set before start, so start itself has to apply it to the session already there,
    // taking it from 0.8 to 0.25.
    dampener->limitVolume(0.25f, none, none);
    ASSERT_EQ(dampener->start(), S_OK);
    EXPECT_FLOAT_EQ(kivsim::CoreAudio::session(before).volume, 0.25f);

    music.processId = 200;
    const uint64_t later = kivsim::CoreAudio::addSession(spk, music);
    // Two waits are needed, in this order: draining delivers the notification, which queues a pool
    // task, and waitIdle then lets that task finish. Reading the volume sooner would race with it.
    ASSERT_TRUE(kivsim::CoreAudio::drainNotifications());
    KivTaskManager::TaskPool::getInstance()->waitIdle("KIV_THREADNAME_VOICE_CALLBACK");
    EXPECT_FLOAT_EQ(kivsim::CoreAudio::session(later).volume, 0.25f);

    dampener->restoreVolume();
    EXPECT_EQ(dampener->stop(), S_OK);
    // Restoring is expected to give full volume, although both sessions were created at 0.8.
    EXPECT_FLOAT_EQ(kivsim::CoreAudio::session(before).volume, 1.0f);
    EXPECT_FLOAT_EQ(kivsim::CoreAudio::session(later).volume, 1.0f);
    EXPECT_EQ(kivsim::Com::threadState().count, 0);

    dampener.reset();
    {
        // Releasing the last reference must also remove the broker's entry; the table is read
        // under the broker's own mutex.
        std::lock_guard<std::mutex> lock(broker->mutex);
        EXPECT_EQ(broker->instances.count(name), 0u);
    }
    EXPECT_EQ(kivsim::CoreAudio::registeredSinks(), 0u);
    kivsim::CoreAudio::reset();
    kivsim::Devices::reset();
}

}  // namespace
