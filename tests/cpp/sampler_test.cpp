/*
 * Checks a seeded Latin hypercube sampler and the sample plans that make_sample_plan builds with
 * it. Several tests run a second sampler with the same seed and draw from it by hand, so a match
 * shows both the values and the number of engine outputs consumed. In the sampler, reset starts a
 * series, next steps through its points and remaining_points falls to zero. The plan tests pass
 * variables, a corner count, a draw count and a coverage fraction, then compare samples or refusal
 * flags.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "core/parametric/monte_carlo.h"
#include "core/parametric/sampler.h"

namespace {

using zolt::LatinHypercubeSampler;

TEST(SamplerEngine, DefaultSeedGivesTheStandardSequence) {
    LatinHypercubeSampler sampler(5489);
    // One draw here, 9998 in the loop (i runs from 2 to 9999) and one after it make the last value
    // the 10000th output, the usual check value of the 32-bit Mersenne Twister.
    EXPECT_EQ(sampler.engine(), 3499211612u);
    for (int i = 2; i < 10000; i++) sampler.engine();
    EXPECT_EQ(sampler.engine(), 4123659995u);
}

TEST(SamplerIndex, StaysWithinBoundsAndCoversThem) {
    LatinHypercubeSampler sampler(7);
    std::set<std::int64_t> seen;
    for (int i = 0; i < 2000; i++) {
        const std::int64_t k = sampler.random_index(3, 9);
        ASSERT_GE(k, 3);
        ASSERT_LE(k, 9);
        seen.insert(k);
    }
    // Both bounds are inclusive, so 3 to 9 holds seven values.
    EXPECT_EQ(seen.size(), 7u);
    EXPECT_EQ(sampler.random_index(4, 4), 4);
}

TEST(SamplerSeries, EachCoordinateFallsOnceInEachStratum) {
    for (std::size_t n : {1u, 2u, 7u, 100u}) {
        LatinHypercubeSampler sampler(12345);
        const std::size_t d = 3;
        sampler.reset(d, n);
        std::vector<std::vector<std::size_t>> counts(d, std::vector<std::size_t>(n, 0));
        for (std::size_t p = 0; p < n; p++) {
            const std::vector<double>& point = sampler.next();
            ASSERT_EQ(point.size(), d);
            for (std::size_t j = 0; j < d; j++) {
                ASSERT_GE(point[j], 0.0);
                ASSERT_LE(point[j], 1.0);
                // Truncating point * n gives the stratum: with n = 7, 0.5 lands in stratum 3. A
                // coordinate of exactly 1.0 passes the assertion above and would index n, one past
                // the end, so min folds it into the last stratum.
                counts[j][std::min(n - 1, static_cast<std::size_t>(point[j] * static_cast<double>(n)))]++;
            }
        }
        for (const auto& c : counts)
            EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](std::size_t v) { return v == 1; })) << n;
        EXPECT_EQ(sampler.remaining_points(), 0u);
    }
}

TEST(SamplerSeries, SinglePointIsTheUnitDrawWithoutIndex) {
    LatinHypercubeSampler sampler(99);
    LatinHypercubeSampler reference(99);
    sampler.reset(2, 1);
    // Taken by value, so the comparison after the next call is against a separate copy.
    const std::vector<double> point = sampler.next();
    for (int j = 0; j < 2; j++) {
        // Each coordinate takes two 32-bit outputs, the low word first, scaled by 2^-64. They must
        // be separate statements because the order of the two calls matters.
        const double x1 = reference.engine();
        const double x2 = reference.engine();
        EXPECT_EQ(point[j], (x1 + x2 * 4294967296.0) * 0x1p-64);
    }
    // The series is used up: the point stays and no output is consumed.
    EXPECT_EQ(sampler.next(), point);
    // Equal engines here mean that exactly four outputs were used, two per coordinate, with none
    // spent on choosing a stratum.
    EXPECT_EQ(sampler.engine(), reference.engine());
}

TEST(SamplerSeries, ZeroDimensionsOnlyCountDown) {
    LatinHypercubeSampler sampler(1);
    LatinHypercubeSampler reference(1);
    sampler.reset(0, 3);
    for (int i = 0; i < 3; i++) EXPECT_TRUE(sampler.next().empty());
    EXPECT_EQ(sampler.remaining_points(), 0u);
    EXPECT_EQ(sampler.engine(), reference.engine());
}

TEST(SamplerSeries, SeedReproducesAndResetContinuesTheEngine) {
    auto series = [](LatinHypercubeSampler& s) {
        s.reset(2, 5);
        std::vector<double> all;
        while (s.remaining_points() > 0) {
            const auto& p = s.next();
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    };
    LatinHypercubeSampler a(2024), b(2024);
    const std::vector<double> first = series(a);
    EXPECT_EQ(first, series(b));
    // The second series from the same sampler differs because reset starts a new series without
    // reseeding the engine.
    EXPECT_NE(first, series(a));
}

}  // namespace

namespace {

using zolt::RandomVariable;
using zolt::SampledVariableInfo;

std::vector<SampledVariableInfo> variables_of(std::initializer_list<SampledVariableInfo> list) { return list; }

const SampledVariableInfo normal{RandomVariable::normal, 0};
const SampledVariableInfo uniform{RandomVariable::uniform, 0};
SampledVariableInfo discrete(std::uint64_t count) { return {RandomVariable::discrete, count}; }

TEST(SamplePlan, AllCornersFollowTheBitsOfTheSampleIndex) {
    LatinHypercubeSampler sampler(1);
    const auto plan = zolt::make_sample_plan(variables_of({normal, uniform, normal}), -1, 0, 0.95, sampler);
    ASSERT_EQ(plan.samples.size(), 8u);
    // A coverage of 0.95 leaves 0.025 in each tail, so a normal variable goes to 0.025 or 0.975,
    // while a uniform one goes to 0 or 1. Bit j of the index picks the end for variable j: sample
    // 5 (binary 101) is high, 0, high.
    const double low = (1 - 0.95) / 2, high = 0.95 + (1 - 0.95) / 2;
    for (std::size_t i = 0; i < 8; i++) {
        EXPECT_EQ(plan.samples[i][0], (i & 1) ? high : low);
        EXPECT_EQ(plan.samples[i][1], (i & 2) ? 1.0 : 0.0);
        EXPECT_EQ(plan.samples[i][2], (i & 4) ? high : low);
    }
    // A count at least the number of corners also runs all of them.
    EXPECT_EQ(zolt::make_sample_plan(variables_of({normal, uniform, normal}), 10, 0, 0.95, sampler).samples.size(), 8u);
}

TEST(SamplePlan, CornerSubsetAndDrawsComeFromTheSampler) {
    LatinHypercubeSampler sampler(5), reference(5);
    const auto plan = zolt::make_sample_plan(variables_of({normal, uniform}), 3, 4, 0.5, sampler);
    ASSERT_EQ(plan.samples.size(), 7u);
    // The corner subset is a three-point series rounded at 0.5, and the four draws are a second
    // series. The reference must follow the same order to stay in step with the engine.
    reference.reset(2, 3);
    for (int i = 0; i < 3; i++) {
        const auto point = reference.next();
        EXPECT_EQ(plan.samples[i][0], point[0] >= 0.5 ? 0.75 : 0.25);
        EXPECT_EQ(plan.samples[i][1], point[1] >= 0.5 ? 1.0 : 0.0);
    }
    reference.reset(2, 4);
    for (int i = 3; i < 7; i++) EXPECT_EQ(plan.samples[i], reference.next());
}

TEST(SamplePlan, DiscreteEnumerationReplacesCornersAndDraws) {
    const auto vars = variables_of({discrete(2), discrete(3), discrete(2)});
    LatinHypercubeSampler sampler(9);
    auto plan = zolt::make_sample_plan(vars, 0, -1, 0.95, sampler);
    ASSERT_EQ(plan.samples.size(), 12u);
    for (std::size_t i = 0; i < 12; i++) {
        // The first variable changes fastest and each value sits at the middle of its share of the
        // unit interval. Sample 7 has digits 1, 0, 1, which gives 0.75, 1/6 and 0.75.
        EXPECT_EQ(plan.samples[i][0], ((i % 2) + 0.5) / 2);
        EXPECT_EQ(plan.samples[i][1], (((i / 2) % 3) + 0.5) / 3);
        EXPECT_EQ(plan.samples[i][2], ((i / 6) + 0.5) / 2);
    }
    EXPECT_EQ(zolt::make_sample_plan(vars, 2, 10, 0.95, sampler).samples.size(), 12u);
    plan = zolt::make_sample_plan(vars, 0, 5, 0.95, sampler);
    ASSERT_EQ(plan.samples.size(), 5u);
    std::set<int> fifths;
    // Five draws are fewer than the 12 combinations, so they are sampled; five distinct fifths
    // show that the second coordinate is still stratified.
    for (const auto& s : plan.samples) fifths.insert(static_cast<int>(s[1] * 5));
    EXPECT_EQ(fifths.size(), 5u);
}

TEST(SamplePlan, EdgeCounts) {
    LatinHypercubeSampler sampler(3);
    EXPECT_EQ(zolt::make_sample_plan({}, 0, 4, 0.95, sampler).samples.size(), 1u);
    EXPECT_EQ(zolt::make_sample_plan({}, 0, 0, 0.95, sampler).samples.size(), 0u);
    const auto ignored = zolt::make_sample_plan(variables_of({normal, uniform}), 0, -1, 0.95, sampler);
    EXPECT_TRUE(ignored.negative_random_samples_ignored);
    EXPECT_TRUE(ignored.samples.empty());
    const auto overflow = zolt::make_sample_plan(
        variables_of({discrete(1ull << 32), discrete(1ull << 32)}), 0, -1, 0.95, sampler);
    // 2^32 times 2^32 is 2^64, one more than a 64-bit count can hold. The 2^60 combinations
    // further down do fit, and are reported as too many instead.
    EXPECT_TRUE(overflow.combinations_overflow);
    // Plans that would not fit in memory are refused before anything is built.
    std::vector<SampledVariableInfo> many(40, normal);
    const auto corners = zolt::make_sample_plan(many, -1, 0, 0.95, sampler);
    EXPECT_TRUE(corners.too_many_samples);
    EXPECT_TRUE(corners.samples.empty());
    EXPECT_TRUE(zolt::make_sample_plan(variables_of({normal}), 0, INT64_MAX, 0.95, sampler).too_many_samples);
    EXPECT_TRUE(zolt::make_sample_plan(variables_of({discrete(1ull << 30), discrete(1ull << 30)}), 0, -1, 0.95,
                                       sampler)
                    .too_many_samples);
}

}  // namespace
