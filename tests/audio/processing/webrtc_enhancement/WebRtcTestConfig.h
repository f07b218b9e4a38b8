// The voice configuration of the WebRTC-based filter's suites: the filter
// active at priority 15. The fake configuration service is registered once
// per process.
#pragma once

#include "config/FakeConfigService.h"
#include "kivhost/ObjBase.h"

namespace WebRtcTest {

inline const char* kDocument =
    "<datafile>"
    "<int name=\"web_rtc_priority\">15</int>"
    "<bool name=\"web_rtc_active\">true</bool>"
    "</datafile>";

inline void installConfig() {
    static Framework::RegistrationToken token = [] {
        FakeConfigService::setRaw(kDocument);
        return FakeConfigService::registerFake();
    }();
}

}  // namespace WebRtcTest
