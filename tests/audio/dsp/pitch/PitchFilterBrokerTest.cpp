// A host obtains the pitch shifter by name; the broker loads the module,
// whose load registered the class, and hands out one live instance.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "audio/dsp/pitch/PitchSignals.h"
#include "kivhost/ObjBase.h"
#include "kivvoice/BrokerNames.h"
#include "kivvoice/IKivPitchFilter.h"

namespace {

TEST(PitchFilterBroker, ObtainedByNameItShiftsAToneAndIsReleasedWithItsLastHolder) {
    auto broker = Framework::GetObjBase();
    const wchar_t* name = KivVoice::BrokerName::PitchFilter;
    std::shared_ptr<KivVoice::IKivPitchFilter> filter = broker->getObject<KivVoice::IKivPitchFilter>(name);
    ASSERT_TRUE(filter) << "kivvoice.dll is loaded on demand and registers the shifter";
    EXPECT_EQ(filter.get(), broker->getObject<KivVoice::IKivPitchFilter>(name).get());

    // 937.5 Hz (bin 20 of 512 at 24 kHz) comes out at 1546.875 Hz (bin 33).
    filter->setSampleRate(24000);
    std::vector<int16_t> pcm = KivTest::sinePcm16(24000, 937.5, 0.25, 960 * 40);
    for (size_t pos = 0; pos < pcm.size(); pos += 960) filter->process(pcm.data() + pos, 960 * 2);
    EXPECT_NEAR(KivTest::peakFrequency(pcm, 12000, 24000, 24000, 100.0, 4000.0), 1546.875, 0.5);
    EXPECT_NEAR(KivTest::toneAmplitude(pcm, 12000, 24000, 1546.875, 24000) / (0.25 * 32767), 1.0, 0.05);

    filter->process(nullptr, 1920);  // refused, not a crash
    filter->reset();
    filter.reset();
    std::lock_guard<std::mutex> lock(broker->mutex);
    EXPECT_EQ(broker->instances.count(name), 0u);
}

}  // namespace
