// The WebRTC-based filter against a real echo path through the capture
// object, with both devices' default latencies (EchoThroughCapture.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "EchoThroughCapture.h"

namespace {

struct EchoCase {
    int rate;
    uint32_t delayMs;
    double minReductionDb;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.rate << " Hz, " << c.delayMs << " ms"; }

class EchoThroughCapture : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoThroughCapture, EchoOfTheSpeakerIsCancelled) {
    const EchoCase c = GetParam();
    const WebRtcTest::EchoRun r = WebRtcTest::runEchoThroughCapture(c.rate, c.delayMs);
    ASSERT_EQ(r.failure, "");
    std::printf("echo through the capture object at %d Hz, %u ms path (device latency %u + %u ms): %.1f dB\n", c.rate,
                c.delayMs, r.speakerLatencyMs, r.micLatencyMs, r.reductionDb);
    EXPECT_GT(r.reductionDb, c.minReductionDb);
}

// The acoustic delay of each row; both devices keep their default latency,
// so the filter meets a path longer by both.
INSTANTIATE_TEST_SUITE_P(Paths, EchoThroughCapture,
                         ::testing::Values(EchoCase{16000, 5, 40.0}, EchoCase{16000, 45, 40.0},
                                           EchoCase{16000, 60, 40.0}, EchoCase{16000, 100, 40.0},
                                           EchoCase{16000, 150, 40.0}, EchoCase{24000, 5, 40.0},
                                           EchoCase{24000, 45, 40.0}, EchoCase{24000, 60, 40.0},
                                           EchoCase{24000, 100, 40.0}, EchoCase{24000, 150, 40.0}),
                         [](const ::testing::TestParamInfo<EchoCase>& i) {
                             return std::to_string(i.param.rate) + "Hz_" + std::to_string(i.param.delayMs) + "ms";
                         });

}  // namespace
