#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/parametric/parametric.h"
#include "core/parametric/random_variable.h"

namespace {

struct QuantileCase {
    double p;
    double z;
};

class NormalQuantile : public testing::TestWithParam<QuantileCase> {};

TEST_P(NormalQuantile, MatchesReferenceValues) {
    const QuantileCase& c = GetParam();
    EXPECT_NEAR(zolt::normal_quantile(c.p), c.z, std::fabs(c.z) * 1e-15 + 1e-15);
}

// Reference values of the standard normal quantile; the two tails are those of the clamped
// cumulative probabilities the random variables use (1e-16 and the largest double below 1).
INSTANTIATE_TEST_SUITE_P(Regions, NormalQuantile,
                         testing::Values(QuantileCase{0.5, 0.0}, QuantileCase{0.975, 1.959963984540054},
                                         QuantileCase{0.025, -1.959963984540054},
                                         QuantileCase{0.8413447460685429, 1.0},
                                         QuantileCase{0.075, -1.4395314709384563},
                                         QuantileCase{1e-10, -6.361340902404056},
                                         QuantileCase{1e-16, -8.222082216130435},
                                         QuantileCase{0.9999999999999999, 8.209536151601386}));

TEST(NormalQuantileLimits, OutsideTheOpenIntervalIsInfinite) {
    EXPECT_EQ(zolt::normal_quantile(0.0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(zolt::normal_quantile(-1.0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(zolt::normal_quantile(1.0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(zolt::normal_quantile(2.0), std::numeric_limits<double>::infinity());
}

TEST(NormalQuantileSymmetry, CentralAndIntermediateRegions) {
    for (double p : {0.1, 0.2, 0.3, 0.07, 0.01, 1e-5}) {
        // 1 - p is rounded, so the mirror image agrees to the rounding of p only.
        EXPECT_NEAR(zolt::normal_quantile(p), -zolt::normal_quantile(1.0 - p), 1e-10) << p;
        EXPECT_LT(zolt::normal_quantile(p), zolt::normal_quantile(p + 1e-3)) << p;
    }
}

TEST(RandomVariablePrototype, MissingPrototypeIsReported) {
    // The core library alone has no Python-backed prototype installed.
    zolt::ErrorHandler error;
    EXPECT_EQ(zolt::make_random_variable("w", 1.0, 0.1, error), nullptr);
    EXPECT_EQ(error.level, zolt::ErrorHandler::error_level);
    EXPECT_EQ(error.message, "Random variables are not available.");
}

}  // namespace
