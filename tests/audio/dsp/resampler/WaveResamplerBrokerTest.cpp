// The converter as a host obtains it: by name through the broker, which loads
// the module; the object converts through its interface.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "kivhost/ObjBase.h"
#include "kivsim/modules.h"
#include "kivvoice/BrokerNames.h"
#include "kivvoice/IWaveSampler.h"

TEST(WaveResamplerBroker, HostObtainsAWorkingConverterByName) {
    auto broker = Framework::GetObjBase();
    std::shared_ptr<KivVoice::IWaveSampler> sampler =
        broker->getObject<KivVoice::IWaveSampler>(KivVoice::BrokerName::WaveResampler2);
    ASSERT_TRUE(sampler);
    EXPECT_TRUE(kivsim::Modules::messageBoxes().empty());

    const KivVoice::WaveSampleFormat formats[2] = {{KivVoice::kWaveSampleInt, 1, 24000, 16},
                                                   {KivVoice::kWaveSampleFloat, 2, 48000, 32}};
    sampler->configure(formats);
    std::vector<int16_t> in(240);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(10000 * std::sin(0.2 * double(i)));
    std::vector<float> out(2 * 480 + 64);
    int total = 0;
    for (int block = 0; block < 10; ++block) {
        unsigned cap = static_cast<unsigned>(out.size() * sizeof(float));
        const int n = sampler->process(in.data(), static_cast<int>(in.size() * 2), out.data(), &cap);
        ASSERT_EQ(n % 8, 0);  // whole float stereo frames
        total += n / 8;
        if (n >= 8) {
            EXPECT_EQ(out[0], out[1]);  // mono widened to both channels
        }
    }
    EXPECT_NEAR(total, 10 * 480, 16);
    unsigned cap = 16;
    EXPECT_EQ(sampler->process(in.data(), 1, out.data(), &cap), 0);
}
