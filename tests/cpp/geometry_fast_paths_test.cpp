// The division-free snapping, the one-pass ring clean-up and the narrow area sum against the
// plain forms they replace, on tables of values and rings: every result must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/geometry/grid_snap.h"
#include "core/geometry/plane.h"
#include "core/geometry/ring.h"

using namespace zolt;

namespace {

constexpr long long_max = std::numeric_limits<long>::max();

// The fan sum with every difference in 128 bits, as the area was always taken.
Int128 reference_area(const std::vector<IntVector>& ring) {
    // Fewer than three points enclose nothing.
    if (ring.size() < 3) return 0;
    Int128 twice = 0;
    for (std::size_t k = 2; k < ring.size(); ++k) twice += cross_product_exact(ring[k - 1], ring[k], ring[0]);
    // The halving comes last and truncates toward zero, so a doubled area of 1 or -1 gives 0.
    // Halving each triangle instead would lose a half for every odd one.
    return twice / 2;
}

std::vector<long> snap_values(long g, std::mt19937_64& rng) {
    // Zero, one grid step and the values on either side of half a step, with both signs. For a
    // grid of 5 these include 2 and 3, which lie nearest to 0 and to 5.
    std::vector<long> values = {0, 1, -1, g, -g, g / 2, -(g / 2), g / 2 + 1, -(g / 2) - 1};
    // Around multiples of the grid, where the quotient's truncation decides.
    for (long k : {1L, 2L, 7L, 1000L, 123456789L, (1L << 40) / g + 3, (1L << 52) / g - 1, (1L << 52) / g + 1})
        for (long d : {-g / 2 - 1, -g / 2, -1L, 0L, 1L, g / 2 - 1, g / 2, g / 2 + 1})
            for (long sign : {1L, -1L}) {
                // The product needs 128 bits: 123456789 times a grid of 2^55 is far beyond a long.
                // The next line then keeps only what lies strictly within 2^62 of zero. With grid
                // 100 and k = 7, the offsets -51, -50 and -49 give 649, 650 and 651, around the
                // middle between two multiples.
                __int128 v = static_cast<__int128>(sign) * k * g + d;
                if (v > -(1L << 62) && v < (1L << 62)) values.push_back(static_cast<long>(v));
            }
    // Across the boundary of the exact range and up to the database range.
    for (long base : {1L << 52, (1L << 52) - g, 1L << 53, 1L << 61, (1L << 62) - 1})
        for (long d = -3; d <= 3; ++d) {
            // The largest value made here is 2^62 + 2, which still fits a long, so neither the sum
            // nor its negative overflows.
            values.push_back(base + d);
            values.push_back(-base - d);
        }
    // Random values from a few hundred up to 2^61, thickest around 2^52, where the form of the
    // computation may change.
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
    // Small grids, odd ones, powers of two, and some at and beyond 2^52, so that the grid itself
    // passes the limit and not only the value.
    for (long g : {1L, 2L, 3L, 5L, 100L, 101L, 1000L, 65536L, (1L << 40) + 7, (1L << 52) - 1, 1L << 52, 1L << 55}) {
        // One snapper is built for each grid and then used for all its values, so it must carry
        // nothing over from one call to the next.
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
    // On a grid of 100, 1049 snaps to 1000 and repeats the point before it, while (0,40) snaps to
    // (0,0) and repeats the first point across the closing edge.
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
        // On the grid of 250 this range leaves only nine values per axis, so rings of up to 40
        // points often repeat a point once snapped. Sizes start at zero to take in the empty ring.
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
            // Duplicates are removed after snapping, since points that differ at first can fall
            // together on the grid. The one-pass form must give the same result as this order.
            remove_duplicate_points(expected);
            std::vector<IntVector> actual = ring;
            snap_and_clean_ring(actual, g);
            ASSERT_EQ(actual, expected) << "grid " << g << " ring of " << ring.size() << " points";
        }
    }
}

TEST(RingAreaExact, NarrowSumEqualsFullSum) {
    std::mt19937_64 rng(3);
    // The square made from this value has sides of 2^63 - 1, the largest difference a long can
    // hold. Its doubled area still fits 128 bits.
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
    // Fixed answers pin down the sign and the halving, which a comparison of two sums could miss
    // if both were wrong alike. Counter-clockwise is positive.
    EXPECT_TRUE(ring_area_exact(rings[0]) == 100);
    EXPECT_TRUE(ring_area_exact(rings[1]) == -100);
}

namespace {

// Values in user units around the points where rounding and snapping decide: halves of a
// database unit, halves of grids, zeros of both signs, the next doubles beside them, and the
// boundary of the exact range of the array forms.
std::vector<double> real_table(std::mt19937_64& rng) {
    // Values are multiplied by 100000 to reach database units, so 5e-6 is half a unit and 0.0005
    // is 50 units, the half of a grid of 100.
    std::vector<double> values = {0.0, -0.0, 5e-6, -5e-6, 4.9e-6, -4.9e-6, 1.5e-5, 2.5e-5, -2.5e-5,
                                  0.0005, -0.0005, 0.0015, -0.0015, 0.00049, 1.0004, -3e-5, -8e-5};
    for (int k = -300; k <= 300; ++k) {
        const double v = k * 0.5e-5;  // every half database unit near zero
        values.push_back(v);
        // The neighbours on either side show whether a value just short of a half, or just past
        // it, is taken for the half itself.
        values.push_back(std::nextafter(v, 1.0));
        values.push_back(std::nextafter(v, -1.0));
    }
    // The last value is about 2251799813685240 units, just under 2^51. The whole table has to stay
    // in the exact range, because the tests below expect it to be accepted.
    for (double big : {1e9, 2.2e10, 2.25179981368524e10}) {
        values.push_back(big);
        values.push_back(-big);
    }
    std::uniform_real_distribution<double> spread(-1000.0, 1000.0);
    for (int i = 0; i < 2000; ++i) values.push_back(spread(rng));
    return values;
}

// Compares the stored bytes, so 0.0 and -0.0 count as different, which == would not show.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(GridSnapArrays, RoundRealsEqualsLlround) {
    std::mt19937_64 rng(23);
    const std::vector<double> values = real_table(rng);
    std::vector<long> out(values.size());
    ASSERT_TRUE(round_reals_exact(values.data(), out.data(), values.size(), 100000.0));
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(out[i], std::llround(values[i] * 100000.0)) << values[i];
    // A value outside the exact range, or NaN, anywhere (vector lanes and tail alike) refuses.
    for (double bad : {double(NAN), double(INFINITY), 2.3e10, -2.3e10})
        for (std::size_t at : {0u, 3u, 6u}) {
            // Seven is no multiple of two or four, so a loop over lanes of that width leaves a
            // tail. The other six values are in range, so only the bad one can cause the refusal;
            // 2.3e10 becomes 2.3e15 units, above 2^51.
            std::vector<double> row(7, 1.0);
            row[at] = bad;
            std::vector<long> result(7);
            EXPECT_FALSE(round_reals_exact(row.data(), result.data(), row.size(), 100000.0)) << bad << " at " << at;
        }
}

TEST(GridSnapArrays, SnapLongsEqualsSnapCoordinate) {
    std::mt19937_64 rng(31);
    for (long g : {1L, 2L, 3L, 5L, 100L, 101L, 1000L, 1L << 20, (1L << 50) - 1, 1L << 50}) {
        std::vector<long> values = snap_values(g, rng);
        // Keeps only values strictly within 2^51 of zero, for which the call below must succeed.
        values.erase(std::remove_if(values.begin(), values.end(),
                                    [](long v) { return v <= -(1L << 51) || v >= (1L << 51); }),
                     values.end());
        // Snapping works in place, so the originals stay in values to compute what is expected.
        std::vector<long> snapped = values;
        ASSERT_TRUE(snap_longs_exact(snapped.data(), snapped.size(), g));
        for (std::size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(snapped[i], snap_coordinate(values[i], g)) << "grid " << g << " value " << values[i];
    }
    // The value at the limit comes after four ordinary ones, so a routine that stored its first
    // lanes before finding it would be caught with a partly changed array.
    std::vector<long> beyond = {1, 2, 3, 4, 1L << 51, 6};
    const std::vector<long> before = beyond;
    // Either every value is snapped exactly or nothing changes and the caller snaps.
    if (!snap_longs_exact(beyond.data(), beyond.size(), 100)) {
        EXPECT_EQ(beyond, before);
    } else {
        for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(beyond[i], snap_coordinate(before[i], 100));
    }
    // A step of 2^50 is accepted in the loop above; one more must be refused.
    EXPECT_FALSE(snap_longs_exact(beyond.data(), beyond.size(), (1L << 50) + 1));
}

TEST(GridSnapArrays, SnapRealsEqualsScalarRule) {
    std::mt19937_64 rng(37);
    const std::vector<double> values = real_table(rng);
    for (long step : {1L, 2L, 5L, 100L, 101L, 1000L, 700L, 1L << 40}) {
        for (bool multiply : {false, true}) {
            std::vector<double> out(values.size());
            ASSERT_TRUE(snap_reals_exact(values.data(), out.data(), values.size(), step, multiply));
            for (std::size_t i = 0; i < values.size(); ++i) {
                // The value is rounded to whole units before it is snapped, and the two roundings
                // do not merge: 49.5 units becomes 50, a tie on a grid of 100, whereas 49.5 itself
                // lies nearer to 0.
                long c = std::llround(values[i] * 100000.0);
                if (step != 1) c = snap_coordinate(c, step);
                // 1e-5 has no exact binary form, so multiplying by it and dividing by 100000 can
                // differ in the last bit; each form is held to its own result. As c is an integer,
                // an input of -0.0 must come out as +0.0.
                const double expected = multiply ? static_cast<double>(c) * 1e-5 : static_cast<double>(c) / 100000.0;
                ASSERT_TRUE(same_bits(out[i], expected))
                    << "step " << step << " value " << values[i] << ": " << out[i] << " != " << expected;
            }
        }
    }
    std::vector<double> row = {1.0, 2.0, NAN, 3.0, 4.0};
    std::vector<double> out(row.size());
    EXPECT_FALSE(snap_reals_exact(row.data(), out.data(), row.size(), 100, false));
}

TEST(GridSnapArrays, RoundToStepEqualsScalarRule) {
    std::mt19937_64 rng(41);
    std::vector<double> values = real_table(rng);
    // This routine has no refusal to fall back on: huge values, infinities and NaN must come
    // through it as they do through the scalar rule.
    for (double v : {2.3, 0.009, 1.1, -1.1, 4.35, -4.35, 1e300, -1e300, 4.6e10, double(INFINITY), -double(INFINITY),
                     double(NAN)})
        values.push_back(v);
    // Values on a 1 nm grid and their neighbours a few units in the last place away, where the
    // lanes must take the same side of the tolerance as the scalar rule.
    for (int k = -3000; k <= 3000; ++k) {
        double v = k / 1000.0;
        // Steps six doubles down, then the next loop stores thirteen going up: six below, the
        // value itself and six above.
        for (int n = 0; n < 6; ++n) v = std::nextafter(v, -INFINITY);
        for (int n = 0; n < 13; ++n, v = std::nextafter(v, INFINITY)) values.push_back(v);
    }
    for (double step : {1.0, 5.0, 100.0, 1000.0, 700.0}) {
        for (bool up : {false, true}) {
            std::vector<double> out(values.size());
            round_reals_to_step(values.data(), out.data(), values.size(), step, up);
            for (std::size_t i = 0; i < values.size(); ++i) {
                double t = (values[i] * 100000.0) / step;
                // From 2^52 on a double has no fraction left, so there is nothing to round. The
                // comparison is also false for infinities and NaN, which therefore pass through
                // unchanged.
                if (std::fabs(t) < 4503599627370496.0) {
                    const double nearest = std::nearbyint(t);
                    // A quotient that misses a whole number only by rounding error is taken as
                    // that number. Near 110000 the tolerance is about 1e-10; without it, a
                    // quotient a hair above would be rounded up to 110001. Around zero the
                    // tolerance is zero, so a tiny positive value rounds up a full step.
                    if (std::fabs(t - nearest) <= std::fabs(nearest) * 8.881784197001252e-16)
                        t = nearest;
                    else
                        t = up ? std::ceil(t) : std::floor(t);
                }
                const double expected = (t * step) / 100000.0;
                // NaN can have many bit patterns, so only its being NaN is checked.
                if (std::isnan(expected))
                    ASSERT_TRUE(std::isnan(out[i]));
                else
                    ASSERT_TRUE(same_bits(out[i], expected)) << "step " << step << " value " << values[i];
            }
        }
    }
}

TEST(RoundToLong, EqualsLlround) {
    // Adding 0.5 and taking the floor would fail here: 0.49999999999999994 + 0.5 rounds to 1,
    // though the answer is 0, and 4503599627370497 + 0.5 rounds to the next even number. Halves go
    // away from zero, so 2.5 gives 3 and -2.5 gives -3.
    std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
                                  4503599627370495.5, -4503599627370495.5, 4503599627370497.0, 9007199254740993.0,
                                  4.611686018427388e18, -4.611686018427388e18, 9.2233720368547748e18,
                                  -9.2233720368547758e18};
    std::mt19937_64 rng(43);
    std::uniform_real_distribution<double> spread(-1e7, 1e7);
    for (int i = 0; i < 2000; ++i) {
        const double v = spread(rng);
        values.push_back(v);
        // Random draws almost never land on a half, so each one also supplies an exact tie, which
        // a double of this size can hold.
        values.push_back(std::floor(v) + 0.5);
    }
    for (double v : values) ASSERT_EQ(round_to_long(v), std::llround(v)) << v;
}
