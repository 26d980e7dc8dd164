// The division-free snapping, the one-pass ring clean-up and the narrow area sum against the
// plain forms they replace, on tables of values and rings: every result must be the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/plane.h"
#include "core/ring.h"

using namespace zolt;

namespace {

constexpr long long_max = std::numeric_limits<long>::max();

// The fan sum with every difference in 128 bits, as the area was always taken.
Int128 reference_area(const std::vector<IntVector>& ring) {
    if (ring.size() < 3) return 0;
    Int128 twice = 0;
    for (std::size_t k = 2; k < ring.size(); ++k) twice += cross_product_exact(ring[k - 1], ring[k], ring[0]);
    return twice / 2;
}

std::vector<long> snap_values(long g, std::mt19937_64& rng) {
    std::vector<long> values = {0, 1, -1, g, -g, g / 2, -(g / 2), g / 2 + 1, -(g / 2) - 1};
    // Around multiples of the grid, where the quotient's truncation decides.
    for (long k : {1L, 2L, 7L, 1000L, 123456789L, (1L << 40) / g + 3, (1L << 52) / g - 1, (1L << 52) / g + 1})
        for (long d : {-g / 2 - 1, -g / 2, -1L, 0L, 1L, g / 2 - 1, g / 2, g / 2 + 1})
            for (long sign : {1L, -1L}) {
                __int128 v = static_cast<__int128>(sign) * k * g + d;
                if (v > -(1L << 62) && v < (1L << 62)) values.push_back(static_cast<long>(v));
            }
    // Across the boundary of the exact range and up to the database range.
    for (long base : {1L << 52, (1L << 52) - g, 1L << 53, 1L << 61, (1L << 62) - 1})
        for (long d = -3; d <= 3; ++d) {
            values.push_back(base + d);
            values.push_back(-base - d);
        }
    for (int magnitude : {8, 20, 32, 45, 51, 52, 53, 61})
        for (int i = 0; i < 200; ++i) {
            std::uniform_int_distribution<long> spread(-(1L << magnitude), 1L << magnitude);
            values.push_back(spread(rng));
        }
    return values;
}

}  // namespace

TEST(GridSnapper, EqualsSnapCoordinate) {
    std::mt19937_64 rng(11);
    for (long g : {1L, 2L, 3L, 5L, 100L, 101L, 1000L, 65536L, (1L << 40) + 7, (1L << 52) - 1, 1L << 52, 1L << 55}) {
        const GridSnapper snap(g);
        for (long v : snap_values(g, rng)) {
            ASSERT_EQ(snap(v), snap_coordinate(v, g)) << "grid " << g << " value " << v;
        }
        const IntVector p{-12345678901L, 98765432109L};
        EXPECT_EQ(snap(p), snap_point(p, g));
    }
}

TEST(SnapAndCleanRing, EqualsSnapThenRemoveDuplicates) {
    std::mt19937_64 rng(5);
    std::vector<std::vector<IntVector>> rings = {
        {},
        {{7, 7}},
        {{10, 10}, {12, 9}},                                   // both snap to one point
        {{0, 0}, {0, 0}, {0, 0}},                              // all equal
        {{0, 0}, {1000, 0}, {1049, 0}, {1000, 1000}, {0, 40}},  // repeats after snapping, closing repeat
        {{-50, -50}, {-49, -149}, {149, 49}, {50, 50}},        // halves on both sides of zero
        {{long_max / 4, 0}, {-(long_max / 4), 0}, {0, long_max / 4}},
    };
    for (int i = 0; i < 200; ++i) {
        std::uniform_int_distribution<long> coordinate(-1000, 1000);
        std::uniform_int_distribution<std::size_t> size(0, 40);
        std::vector<IntVector> ring(size(rng));
        for (auto& p : ring) p = {coordinate(rng), coordinate(rng)};
        rings.push_back(ring);
    }
    for (long g : {1L, 3L, 100L, 250L}) {
        for (const auto& ring : rings) {
            std::vector<IntVector> expected = ring;
            for (auto& p : expected) p = snap_point(p, g);
            remove_duplicate_points(expected);
            std::vector<IntVector> actual = ring;
            snap_and_clean_ring(actual, g);
            ASSERT_EQ(actual, expected) << "grid " << g << " ring of " << ring.size() << " points";
        }
    }
}

TEST(RingAreaExact, NarrowSumEqualsFullSum) {
    std::mt19937_64 rng(3);
    const long big = 1L << 62;
    std::vector<std::vector<IntVector>> rings = {
        {{0, 0}, {10, 0}, {10, 10}, {0, 10}},
        {{0, 0}, {0, 10}, {10, 10}, {10, 0}},
        {{0, 0}, {1, 0}, {0, 1}},                          // twice-area 1
        {{0, 0}, {5, 0}, {10, 0}},                         // collinear
        {{0, 0}, {10, 10}, {10, 0}, {0, 10}},              // bow tie: signed parts cancel
        {{-big, -big}, {big - 1, -big}, {big - 1, big - 1}, {-big, big - 1}},
        // Differences beyond 64 bits: the full sum must take over.
        {{std::numeric_limits<long>::min(), 0}, {long_max, 0}, {0, 1000}},
        {{0, std::numeric_limits<long>::min()}, {3, long_max}, {-3, long_max}},
    };
    for (int magnitude : {10, 31, 32, 50, 62})
        for (int i = 0; i < 100; ++i) {
            std::uniform_int_distribution<long> coordinate(-(1L << magnitude), 1L << magnitude);
            std::uniform_int_distribution<std::size_t> size(0, 30);
            std::vector<IntVector> ring(size(rng));
            for (auto& p : ring) p = {coordinate(rng), coordinate(rng)};
            rings.push_back(ring);
        }
    for (const auto& ring : rings) ASSERT_TRUE(ring_area_exact(ring) == reference_area(ring));
    EXPECT_TRUE(ring_area_exact(rings[0]) == 100);
    EXPECT_TRUE(ring_area_exact(rings[1]) == -100);
}
