// Prints the core's checksums (DspChecksums.h) for the build it is linked
// against, one "name checksum" line each.
#include <cinttypes>
#include <cstdio>

#include "DspChecksums.h"

int main() {
    for (const KivTest::Checksum& c : KivTest::dspChecksums())
        std::printf("%s %016" PRIx64 "\n", c.name.c_str(), c.value);
    return 0;
}
