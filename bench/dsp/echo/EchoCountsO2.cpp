// The instruction counts of EchoCounts.h with the signal-processing core
// built at -O2; the echo quality bench runs it under callgrind.
#include "EchoCounts.h"
#include "audio/processing/webrtc_enhancement/WebRtcTestConfig.h"

int main() {
    WebRtcTest::installConfig();  // the filter reads its settings from it
    if (!kivbench::haveCallgrind()) return 1;
    kivbench::countOurs();
    return 0;
}
