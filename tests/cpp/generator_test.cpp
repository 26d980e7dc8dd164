/*
 * Checks the generator functions where rounding, collapsed shapes or 64-bit limits decide the
 * result. Those that build a single polygon return a pointer, null when the input is refused; the
 * others fill output lists, and the grating ones also report through an ErrorHandler and must
 * leave the list empty on failure. Lengths of 2^60 and 2^61 make a few multiples pass 2^62. The
 * fill Expression is compiled before a grating receives it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "config_guard.h"
#include "core/geometry/circle.h"
#include "core/geometry/rectangle.h"
#include "core/parametric/generators.h"
#include "core/paths/expression.h"

namespace {

using zolt::IntVector;

TEST(SnappedPolygon, SnapsHalvesUpwardAndMergesRepeats) {
    zolt::ConfigGuard guard;
    struct Case {
        std::vector<IntVector> ring;
        std::vector<IntVector> expected;
    };
    // Halves go towards positive infinity on both sides of zero: 50 becomes 100, -50 becomes 0 and
    // -150 becomes -100, where rounding away from zero would give -200.
    const std::vector<Case> cases = {
        {{{49, 50}, {150, -50}, {-51, -150}}, {{0, 100}, {200, 0}, {-100, -100}}},
        // Points that snap together keep one point per run and no closing repeat.
        {{{0, 0}, {10, 10}, {1000, 0}, {1000, 20}, {1000, 1000}, {-20, 30}}, {{0, 0}, {1000, 0}, {1000, 1000}}},
        {{{5, 5}}, {{0, 0}}},
    };
    for (const Case& c : cases) EXPECT_EQ(zolt::make_snapped_polygon(c.ring)->vertices, c.expected);
}

TEST(LinearTaper, ZeroWidthEndMakesTriangleAndDegenerateMakesNothing) {
    zolt::ConfigGuard guard;
    auto taper = zolt::make_linear_taper(1000000, 0, 100000);
    ASSERT_TRUE(taper);
    // The zero-width end gives one point instead of two equal ones; the other end lies 100000 / 2
    // to each side of the axis.
    EXPECT_EQ(taper->vertices, (std::vector<IntVector>{{0, 0}, {1000000, -50000}, {1000000, 50000}}));
    EXPECT_FALSE(zolt::make_linear_taper(0, 100, 100));
    EXPECT_FALSE(zolt::make_linear_taper(100, 0, 0));
    EXPECT_FALSE(zolt::make_linear_taper(100, -100, 100));
}

TEST(Cross, HalfWidthMustStayBelowArmLength) {
    zolt::ConfigGuard guard;
    EXPECT_EQ(zolt::make_cross(100000, 50000)->vertices.size(), 12u);
    EXPECT_FALSE(zolt::make_cross(100000, 200000));
    EXPECT_FALSE(zolt::make_cross(100000, 1));
}

TEST(Mmi, PortsBeyondTheCoordinateRangeAreDropped) {
    zolt::ConfigGuard guard;
    zolt::StructureList out;
    const std::int64_t huge = std::int64_t{1} << 61;
    // Seven ports 2^61 apart: the outermost two would lie at +-3 * 2^61, beyond the 2^62 range.
    zolt::make_mmi(1000, 1000, {7, 0}, {100, 100}, {100, 100}, {100, 100}, {huge, 0}, out);
    // Offsets run from -3 to 3 times 2^61. The five in range follow out[0], so out[1] is the
    // lowest one left, at -2 * 2^61 = -2^62.
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(static_cast<const zolt::Rectangle&>(*out[1]).center.y, -(std::int64_t{1} << 62));
}

TEST(Grating, RefusesRunawayCountsAndExtents) {
    zolt::ConfigGuard guard;
    zolt::Expression fill(std::vector<std::string>{"u"});
    fill.add_variable("f", "", 0.5);
    zolt::ErrorHandler ok;
    ASSERT_TRUE(fill.compile(ok));
    zolt::StructureList out;
    zolt::ErrorHandler error;
    zolt::make_grating(100, zolt::max_generated_structures + 1, 100, fill, 0, 0, error, out);
    EXPECT_TRUE(error.failed());
    EXPECT_TRUE(out.empty());
    // A second handler keeps the earlier failure from satisfying this check; 4 periods of 2^61
    // reach 2^63, one more than a signed 64-bit integer holds.
    zolt::ErrorHandler range;
    zolt::make_grating(std::int64_t{1} << 61, 4, 100, fill, 0, 0, range, out);
    EXPECT_TRUE(range.failed());
    EXPECT_TRUE(out.empty());
}

TEST(FocusedGrating, NoRealEllipseIsAnErrorNotAnUndefinedInteger) {
    zolt::ConfigGuard guard;
    zolt::Expression fill(std::vector<std::string>{"u"});
    fill.add_variable("f", "", 0.5);
    zolt::ErrorHandler ok;
    ASSERT_TRUE(fill.compile(ok));
    zolt::StructureList out;
    zolt::ErrorHandler error;
    // n_sin equal to the effective index: k = 0.
    zolt::make_apodized_focused_grating({0.1}, {0.3}, {1.5}, false, false, 1.5, 10, 5, 0, error, out);
    EXPECT_TRUE(error.failed());
    EXPECT_TRUE(out.empty());
}

TEST(VernierScale, LargeUnitsDoNotOverflowThePositions) {
    zolt::ConfigGuard guard;
    std::pair<zolt::StructureList, zolt::StructureList> scales;
    // Multiples 0 to 4 of 2^60 end exactly at 2^62, hence five main markers.
    const std::int64_t unit = std::int64_t{1} << 60;
    zolt::make_vernier_scale(unit, 10, 100, 10, 0, false, scales);
    // Main markers beyond 2^62 are not placed; the secondary scale never reaches them either.
    EXPECT_EQ(scales.first.size(), 5u);
    for (const auto& marker : scales.second)
        EXPECT_LE(static_cast<const zolt::Rectangle&>(*marker).center.x, std::int64_t{1} << 62);
}

}  // namespace
