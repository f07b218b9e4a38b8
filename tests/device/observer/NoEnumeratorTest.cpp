// Without Core Audio at the first use, the shared enumerator stays empty for
// the whole process: handlers register nothing and ids translate to nothing.
#include <gtest/gtest.h>

#include "device/EndpointObserver.h"
#include "kivsim/com.h"
#include "kivsim/coreaudio.h"
#include "kivsim/devices.h"

namespace {

class Silent : public KivVoice::InternalDeviceChangeCallback {};

TEST(NoEnumeratorTest, CreationIsTriedOncePerProcess) {
    CoInitialize(nullptr);
    kivsim::Devices::reset();
    kivsim::CoreAudio::setAvailable(false);
    Silent cb;
    { KivVoice::InternalDeviceChangeHandler handler(&cb); }
    EXPECT_EQ(kivsim::CoreAudio::registeredSinks(), 0u);

    kivsim::CoreAudio::setAvailable(true);
    const GUID mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
    {
        KivVoice::InternalDeviceChangeHandler handler(&cb);
        EXPECT_EQ(kivsim::CoreAudio::registeredSinks(), 0u);
        EXPECT_EQ(KivVoice::endpointIdToGuid(kivsim::CoreAudio::endpointId(mic).c_str()), GUID_NULL);
        EXPECT_EQ(KivVoice::sharedDeviceEnumerator(), nullptr);
    }
    EXPECT_EQ(kivsim::Com::liveObjects(), 0);
    CoUninitialize();
}

}  // namespace
