// The shared enumerator at unload: let go when the module is unloaded, left
// alone when the process is ending (the system's modules may be gone).
#include <gtest/gtest.h>

#include "device/EndpointObserver.h"
#include "kivsim/com.h"
#include "kivsim/modules.h"

namespace {

TEST(SharedEnumeratorUnload, ReleasedAtUnloadUnlessTheProcessIsTerminating) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IMMDeviceEnumerator* enumerator = KivVoice::sharedDeviceEnumerator();
    ASSERT_NE(enumerator, nullptr);
    enumerator->Release();
    const int64_t alive = kivsim::Com::liveObjects();

    kivsim::Modules::setProcessTerminating(true);
    KivVoice::releaseSharedDeviceEnumerator();
    EXPECT_EQ(kivsim::Com::liveObjects(), alive) << "released while the process ends";

    kivsim::Modules::setProcessTerminating(false);
    KivVoice::releaseSharedDeviceEnumerator();
    EXPECT_EQ(kivsim::Com::liveObjects(), alive - 1);
    EXPECT_EQ(KivVoice::sharedDeviceEnumerator(), nullptr);
    KivVoice::releaseSharedDeviceEnumerator();  // once only
    EXPECT_EQ(kivsim::Com::liveObjects(), alive - 1);
    CoUninitialize();
}

}  // namespace
