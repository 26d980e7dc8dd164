#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "core/parametric/sampler.h"

namespace {

using zolt::LatinHypercubeSampler;

TEST(SamplerEngine, DefaultSeedGivesTheStandardSequence) {
    LatinHypercubeSampler sampler(5489);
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
    const std::vector<double> point = sampler.next();
    for (int j = 0; j < 2; j++) {
        const double x1 = reference.engine();
        const double x2 = reference.engine();
        EXPECT_EQ(point[j], (x1 + x2 * 4294967296.0) * 0x1p-64);
    }
    // The series is used up: the point stays and no output is consumed.
    EXPECT_EQ(sampler.next(), point);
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
    EXPECT_NE(first, series(a));
}

}  // namespace
