#include "audio/dsp/Fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace KivVoice;

namespace {

struct TableDeleter {
    void operator()(FftTable* t) const { fft_table_destroy(t); }
};
typedef std::unique_ptr<FftTable, TableDeleter> TablePtr;

// Reference: (1/n) * DFT in double precision, packed in the half-complex order.
std::vector<double> naiveHalfComplex(const std::vector<float>& x) {
    const int n = static_cast<int>(x.size());
    std::vector<double> out(n, 0.0);
    for (int k = 0; 2 * k <= n; ++k) {
        double sr = 0.0, si = 0.0;
        for (int j = 0; j < n; ++j) {
            const double a = -2.0 * M_PI * static_cast<double>((static_cast<long long>(j) * k) % n) / n;
            sr += x[j] * std::cos(a);
            si += x[j] * std::sin(a);
        }
        sr /= n;
        si /= n;
        if (k == 0) {
            out[0] = sr;
        } else if (2 * k == n) {
            out[n - 1] = sr;
        } else {
            out[2 * k - 1] = sr;
            out[2 * k] = si;
        }
    }
    return out;
}

std::vector<float> randomSignal(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (auto& v : x) v = dist(rng);
    return x;
}

// Beyond the small and odd cases: the module's window lengths, whose last
// passes run four blocks side by side (factor tails 160: 4-5, 320 and 640:
// 4-4-5, 1280: 4-4-4-5, 960 to 3840: 4-4-3-5, 1440: 4-3-3-5, and 180: 3-3-5),
// and 20 and 60, too short for that.
const int kLengths[] = {1,   2,   3,   4,   5,    6,    7,    9,    11,  12, 15, 16,  25,  97,  105,  320,
                        640, 960, 1000, 1920, 3528, 3840, 257, 8, 18, 20, 60, 160, 180, 1280, 1440};

}  // namespace

class FftLengths : public ::testing::TestWithParam<int> {};

TEST_P(FftLengths, ForwardMatchesNaiveDftAndInverseRestoresInput) {
    const int n = GetParam();
    TablePtr table(fft_table_create(n));
    ASSERT_TRUE(table);
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const std::vector<float> x = randomSignal(n, seed * 7919u + n);
        std::vector<float> spec(n), back(n);
        fft_forward(table.get(), x.data(), spec.data());
        const std::vector<double> ref = naiveHalfComplex(x);
        double maxErr = 0.0;
        for (int i = 0; i < n; ++i) maxErr = std::max(maxErr, std::fabs(spec[i] - ref[i]));
        EXPECT_LE(maxErr, 1e-5) << "n=" << n;

        fft_inverse(table.get(), spec.data(), back.data());
        double maxBack = 0.0;
        for (int i = 0; i < n; ++i) maxBack = std::max(maxBack, std::fabs(back[i] - static_cast<double>(x[i])));
        EXPECT_LE(maxBack, 1e-5) << "n=" << n;
    }
}

// The inverse is the stated synthesis formula, not just "an inverse": feed it
// an arbitrary half-complex array and compare with the formula in double.
TEST_P(FftLengths, InverseIsTheHalfComplexSynthesis) {
    const int n = GetParam();
    TablePtr table(fft_table_create(n));
    const std::vector<float> spec = randomSignal(n, 99u + n);
    std::vector<float> x(n);
    fft_inverse(table.get(), spec.data(), x.data());
    double maxErr = 0.0;
    for (int j = 0; j < n; ++j) {
        double v = spec[0];
        for (int k = 1; 2 * k < n; ++k) {
            const double a = 2.0 * M_PI * static_cast<double>((static_cast<long long>(j) * k) % n) / n;
            v += 2.0 * (spec[2 * k - 1] * std::cos(a) - spec[2 * k] * std::sin(a));
        }
        if (n % 2 == 0 && n > 1) v += (j % 2 ? -1.0 : 1.0) * spec[n - 1];
        maxErr = std::max(maxErr, std::fabs(x[j] - v));
    }
    // Unscaled synthesis: values grow like sqrt(n).
    EXPECT_LE(maxErr, 1e-5 * std::sqrt(static_cast<double>(n))) << "n=" << n;
}

INSTANTIATE_TEST_SUITE_P(Lengths, FftLengths, ::testing::ValuesIn(kLengths));

TEST(Fft, FactorListsFollowTrialOrderWithTheTwoInFront) {
    struct Case {
        int n;
        std::vector<int> factors;
    };
    const Case cases[] = {
        {320, {4, 4, 4, 5}},       {640, {2, 4, 4, 4, 5}},     {960, {4, 4, 4, 3, 5}},
        {1920, {2, 4, 4, 4, 3, 5}}, {1000, {2, 4, 5, 5, 5}},    {3528, {2, 4, 3, 3, 7, 7}},
        {97, {97}},                 {4, {4}},                   {2, {2}},
        {6, {2, 3}},                {105, {3, 5, 7}},           {3840, {4, 4, 4, 4, 3, 5}},
    };
    for (const Case& c : cases) {
        TablePtr table(fft_table_create(c.n));
        const int32_t* f = table->factors;
        EXPECT_EQ(f[0], c.n);
        ASSERT_EQ(f[1], static_cast<int>(c.factors.size())) << c.n;
        for (size_t i = 0; i < c.factors.size(); ++i) EXPECT_EQ(f[2 + i], c.factors[i]) << c.n;
        for (int i = 2 + static_cast<int>(c.factors.size()); i < kFftFactorSlots; ++i) EXPECT_EQ(f[i], 0);
    }
    TablePtr one(fft_table_create(1));
    for (int i = 0; i < kFftFactorSlots; ++i) EXPECT_EQ(one->factors[i], 0);
}

TEST(Fft, TwiddleRegionHoldsCosSinPairsPerFactorAndZerosBeyond) {
    // 1920 = 2 * 4 * 4 * 4 * 3 * 5: every factor but the last writes (p-1)
    // blocks of ido floats; pairs cos/sin(m * j * l1 * 2pi/n), m = 1..(ido-1)/2.
    const int n = 1920;
    TablePtr table(fft_table_create(n));
    const float* tw = table->workArea + n;
    const float h = 6.28318530717958647692f / static_cast<float>(n);
    int pos = 0, l1 = 1;
    const int f = table->factors[1];
    for (int k = 0; k + 1 < f; ++k) {
        const int p = table->factors[2 + k];
        const int ido = n / (l1 * p);
        for (int j = 1; j < p; ++j) {
            const float argld = static_cast<float>(j * l1) * h;
            for (int m = 1; 2 * m < ido; ++m) {
                const float arg = static_cast<float>(m) * argld;
                ASSERT_EQ(tw[pos + 2 * (m - 1)], std::cos(arg));
                ASSERT_EQ(tw[pos + 2 * (m - 1) + 1], std::sin(arg));
            }
            if (ido % 2 == 0) {
                EXPECT_EQ(tw[pos + ido - 1], 0.0f);  // slot left unused
            }
            pos += ido;
        }
        l1 *= p;
    }
    EXPECT_EQ(pos, n - 5);
    for (int i = pos; i < 2 * n; ++i) ASSERT_EQ(tw[i], 0.0f) << i;

    // A single factor leaves the whole region zero; so does n = 1.
    for (int single : {4, 97, 1}) {
        TablePtr t(fft_table_create(single));
        for (int i = 0; i < 3 * single; ++i) EXPECT_EQ(t->workArea[i], 0.0f);
    }
}

TEST(Fft, KnownSpectraOfConstantAndCosine) {
    const int n = 960;
    TablePtr table(fft_table_create(n));
    std::vector<float> x(n, 1.0f), spec(n);
    fft_forward(table.get(), x.data(), spec.data());
    EXPECT_NEAR(spec[0], 1.0f, 1e-6);
    for (int i = 1; i < n; ++i) ASSERT_NEAR(spec[i], 0.0f, 1e-6) << i;

    for (int j = 0; j < n; ++j) x[j] = static_cast<float>(std::cos(2.0 * M_PI * 3.0 * j / n));
    fft_forward(table.get(), x.data(), spec.data());
    for (int i = 0; i < n; ++i) ASSERT_NEAR(spec[i], i == 5 ? 0.5f : 0.0f, 1e-6) << i;
}

TEST(Fft, InPlaceWarnsOncePerCallAndGivesTheSameResult) {
    const int n = 320;
    TablePtr table(fft_table_create(n));
    const std::vector<float> x = randomSignal(n, 5);
    std::vector<float> separate(n), inplace = x;

    testing::internal::CaptureStderr();
    fft_forward(table.get(), x.data(), separate.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    fft_forward(table.get(), inplace.data(), inplace.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: FFT should not be done in-place\n");
    EXPECT_EQ(0, std::memcmp(separate.data(), inplace.data(), n * sizeof(float)));

    std::vector<float> back(n);
    fft_inverse(table.get(), separate.data(), back.data());
    testing::internal::CaptureStderr();
    fft_inverse(table.get(), inplace.data(), inplace.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: FFT should not be done in-place\n");
    EXPECT_EQ(0, std::memcmp(back.data(), inplace.data(), n * sizeof(float)));
}

TEST(Fft, SaveWritesLittleEndianBlockAndRestoreChecksIt) {
    const int n = 640;
    TablePtr table(fft_table_create(n));
    EXPECT_EQ(fft_table_save(nullptr, nullptr), 0);
    ASSERT_EQ(fft_table_save(table.get(), nullptr), 12 * n + 132);

    // Dirty the scratch so the block carries it.
    std::vector<float> x = randomSignal(n, 3), spec(n);
    fft_forward(table.get(), x.data(), spec.data());

    std::vector<unsigned char> block(12 * n + 132 + 8, 0xAB);
    EXPECT_EQ(fft_table_save(table.get(), block.data()), 12 * n + 132);
    EXPECT_EQ(block[12 * n + 132], 0xAB);  // nothing past the block
    auto i32 = [&](size_t off) {
        return static_cast<int32_t>(block[off] | (block[off + 1] << 8) | (block[off + 2] << 16) |
                                    (static_cast<uint32_t>(block[off + 3]) << 24));
    };
    EXPECT_EQ(i32(0), n);
    for (int i = 0; i < 3 * n; ++i) {
        const uint32_t bits = static_cast<uint32_t>(i32(4 + 4 * i));
        float v;
        std::memcpy(&v, &bits, 4);
        ASSERT_EQ(0, std::memcmp(&v, &table->workArea[i], 4)) << i;
    }
    for (int i = 0; i < kFftFactorSlots; ++i) EXPECT_EQ(i32(4 + 12 * n + 4 * i), table->factors[i]);

    // Restore into a fresh table of the same length: work area (scratch
    // included) and factors replaced, `used` reports the block size.
    FftTable* slot = fft_table_create(n);
    int used = -1;
    EXPECT_EQ(fft_table_restore(&slot, block.data(), &used), 1);
    EXPECT_EQ(used, 12 * n + 132);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(0, std::memcmp(slot->workArea, table->workArea, 3 * n * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(slot->factors, table->factors, kFftFactorSlots * sizeof(int32_t)));

    // A block of another length destroys the slot's table; `used` unchanged.
    TablePtr other(fft_table_create(320));
    std::vector<unsigned char> otherBlock(fft_table_save(other.get(), nullptr));
    fft_table_save(other.get(), otherBlock.data());
    used = 7;
    EXPECT_EQ(fft_table_restore(&slot, otherBlock.data(), &used), 0);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(used, 7);
    EXPECT_EQ(fft_table_restore(nullptr, block.data(), &used), 0);
    EXPECT_EQ(fft_table_restore(&slot, block.data(), &used), 0);  // empty slot stays empty
    EXPECT_EQ(slot, nullptr);
}

TEST(Fft, RestoreRefusesAFactorListThatIsNotTheLengthsOwn) {
    const int n = 960;
    TablePtr table(fft_table_create(n));
    std::vector<unsigned char> block(fft_table_save(table.get(), nullptr));
    fft_table_save(table.get(), block.data());
    // Tamper with the factor count: a transform driven by it would read out of bounds.
    block[4 + 12 * n + 4] = 30;
    FftTable* slot = fft_table_create(n);
    int used = 0;
    EXPECT_EQ(fft_table_restore(&slot, block.data(), &used), 0);
    EXPECT_EQ(slot, nullptr);
}

TEST(Fft, CreateRefusesNonPositiveLengthsAndDestroyAcceptsNull) {
    EXPECT_EQ(fft_table_create(0), nullptr);
    EXPECT_EQ(fft_table_create(-4), nullptr);
    fft_table_destroy(nullptr);
    TablePtr one(fft_table_create(1));
    float in = 0.25f, out = 0.0f;
    fft_forward(one.get(), &in, &out);
    EXPECT_EQ(out, 0.25f);
    fft_inverse(one.get(), &out, &in);
    EXPECT_EQ(in, 0.25f);
}
