// The core's outputs are the same bits in every build that claims so: this
// suite's own (vector transform at the module's optimisation) against the
// portable transform and against the whole core at -O2, each a program that
// prints the checksums of DspChecksums.h.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>

#include "DspChecksums.h"

namespace {

std::map<std::string, uint64_t> checksumsOf(const char* program) {
    std::map<std::string, uint64_t> sums;
    FILE* p = popen(program, "r");
    if (!p) return sums;
    char name[128];
    uint64_t value = 0;
    while (std::fscanf(p, "%127s %" SCNx64, name, &value) == 2) sums[name] = value;
    pclose(p);
    return sums;
}

TEST(DspBits, EveryBuildGivesTheSameBits) {
    const std::vector<KivTest::Checksum> own = KivTest::dspChecksums();
    ASSERT_GT(own.size(), 50u);
    struct Build {
        const char* name;
        const char* program;
    } builds[] = {
        {"portable transform", KIV_CHECKSUMS_PORTABLE_FFT},
        {"core at -O2", KIV_CHECKSUMS_O2},
    };
    for (const Build& b : builds) {
        SCOPED_TRACE(b.name);
        const std::map<std::string, uint64_t> other = checksumsOf(b.program);
        ASSERT_EQ(other.size(), own.size());
        for (const KivTest::Checksum& c : own) {
            const auto it = other.find(c.name);
            ASSERT_NE(it, other.end()) << c.name;
            EXPECT_EQ(it->second, c.value) << c.name;
        }
    }
}

}  // namespace
