// Instance origins of placements and the boxes over their instances.
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "viewport/viewport_builder.h"
#include "viewport/viewport_repetition.h"
#include "viewport/viewport_sidecar.h"
#include "scratch_folder.h"

namespace {

using namespace zolt;

constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// The origin goes into the real-valued displacement, which kind 0 reads; the integer origin field
// keeps its default. Steps and origin are in database units, 100000 to the micrometre.
ViewportPlacementRecord array_placement(std::uint32_t columns, std::uint32_t rows, ViewportRealPoint origin,
                                        ViewportRealPoint column_step, ViewportRealPoint row_step) {
    ViewportPlacementRecord p;
    p.repetition_kind = 0;
    p.columns = columns;
    p.rows = rows;
    p.displacement = origin;
    p.column_step = column_step;
    p.row_step = row_step;
    return p;
}

// Appends the points to the scene's shared table and returns a record that refers to them by
// range. The record therefore has meaning only with that scene, or with one holding a copy of its
// repetition_points.
ViewportPlacementRecord list_placement(ViewportScene& scene, ViewportIntPoint origin,
                                       std::initializer_list<ViewportIntPoint> points) {
    ViewportPlacementRecord p;
    p.repetition_kind = 1;
    p.origin = origin;
    // The range is {first, count}, and first is the table size before the insert below, so this
    // line has to come first.
    p.point_range = {scene.repetition_points.size(), points.size()};
    p.columns = static_cast<std::uint32_t>(points.size());
    p.rows = 1;
    scene.repetition_points.insert(scene.repetition_points.end(), points);
    return p;
}

TEST(ViewportRepetition, RegularArrayOriginsAtTheSignedEdges) {
    // 2^63 is exactly representable as a double, while int64_max is not and would round up to it.
    // The accepted range is therefore half open: -2^63 passes and 2^63 fails.
    constexpr double two_63 = 9223372036854775808.0;
    struct Case {
        double x;
        bool ok;
        std::int64_t expected;
    };
    const Case cases[] = {
        {-two_63, true, int64_min},
        {two_63, false, 0},
        {9223372036854774784.0, true, 9223372036854774784},  // largest double below 2^63
        {-9223372036854777856.0, false, 0},                  // next double below -2^63
        {2.5, true, 3},                                      // halves away from zero
        {-2.5, true, -3},
        {-0.4, true, 0},
        {std::numeric_limits<double>::quiet_NaN(), false, 0},
        {std::numeric_limits<double>::infinity(), false, 0},
    };
    for (const Case& c : cases) {
        ViewportScene scene;
        const ViewportPlacementRecord p = array_placement(1, 1, {c.x, 7.0}, {0, 0}, {0, 0});
        // 11 marks an output that was not written: when x is refused, out[0] must still hold it.
        ViewportIntPoint out{11, 11};
        EXPECT_EQ(scene.instance_origin(p, 0, 0, 0, out), c.ok) << c.x;
        if (c.ok) {
            EXPECT_EQ(out[0], c.expected) << c.x;
            EXPECT_EQ(out[1], 7);
        } else {
            EXPECT_EQ(out[0], 11) << c.x;
        }
    }
}

TEST(ViewportRepetition, RegularArrayEvaluationAndIndexChecks) {
    ViewportScene scene;
    // (a cx + ox) + b rx, in that order, per axis.
    const ViewportPlacementRecord p = array_placement(3, 2, {0.25, -10.0}, {100.5, 1.0}, {-3.0, 1000.0});
    ViewportIntPoint out;
    // x is 2 * 100.5 + 0.25 - 3 = 198.25, rounded to 198; y is 2 * 1 - 10 + 1000 = 992.
    ASSERT_TRUE(scene.instance_origin(p, 2, 1, 99, out));  // the point index is ignored
    EXPECT_EQ(out, (ViewportIntPoint{198, 992}));

    // Indices are zero based, so column 3 of 3 and row 2 of 2 are the first ones outside the
    // array.
    for (const auto& [column, row] : {std::pair<std::uint32_t, std::uint32_t>{3, 0}, {0, 2}}) {
        ViewportScene s;
        EXPECT_FALSE(s.instance_origin(p, column, row, 0, out));
    }
    // With zero columns or zero rows not even index (0, 0) exists.
    for (const auto& [columns, rows] : {std::pair<std::uint32_t, std::uint32_t>{0, 1}, {1, 0}}) {
        ViewportScene s;
        EXPECT_FALSE(s.instance_origin(array_placement(columns, rows, {0, 0}, {1, 0}, {0, 1}), 0, 0, 0, out));
    }

    // y fails after x was stored.
    ViewportScene s;
    // 1e19 is above 2^63, about 9.22e18, so y is refused after out[0] became 5. A false return for
    // a regular array can leave a half-updated point, so callers must not use it.
    out = {1, 1};
    EXPECT_FALSE(s.instance_origin(array_placement(1, 1, {5.0, 1e19}, {0, 0}, {0, 0}), 0, 0, 0, out));
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 1);

    ViewportPlacementRecord other = p;
    // Kind 0 is the regular array and kind 1 the explicit list; kind 2 is neither and is refused,
    // although the indices would fit.
    other.repetition_kind = 2;
    EXPECT_FALSE(s.instance_origin(other, 0, 0, 0, out));
}

TEST(ViewportRepetition, ExplicitListSumsExactlyOrNotAtAll) {
    ViewportScene scene;
    // The origin sits 10 units inside both ends of the range. Point 0 lands exactly on int64_max
    // and int64_min, while point 2 goes one past the top in x and point 3 one past the bottom in
    // y.
    const ViewportPlacementRecord p =
        list_placement(scene, {int64_max - 10, int64_min + 10}, {{10, -10}, {-5, 3}, {11, 0}, {0, -11}});
    ViewportIntPoint out{0, 0};
    ASSERT_TRUE(scene.instance_origin(p, 77, 88, 0, out));  // column and row are ignored
    EXPECT_EQ(out, (ViewportIntPoint{int64_max, int64_min}));
    ASSERT_TRUE(scene.instance_origin(p, 0, 0, 1, out));
    EXPECT_EQ(out, (ViewportIntPoint{int64_max - 15, int64_min + 13}));

    // Both sums are checked before either is stored, unlike the regular array. At index 3 the x
    // sum is fine, yet out[0] still keeps 42.
    for (std::uint64_t index : {2, 3}) {  // x above, y below the range: nothing is stored
        ViewportScene s;
        s.repetition_points = scene.repetition_points;
        out = {42, 43};
        EXPECT_FALSE(s.instance_origin(p, 0, 0, index, out));
        EXPECT_EQ(out, (ViewportIntPoint{42, 43}));
    }

    ViewportScene s;
    s.repetition_points = scene.repetition_points;
    EXPECT_FALSE(s.instance_origin(p, 0, 0, 4, out));  // past the list

    ViewportScene wrap;
    ViewportPlacementRecord q = p;
    // Index 1 is below the count of 2, so the count check alone lets it through; adding it to
    // first gives 2^64, which wraps to 0.
    q.point_range = {std::numeric_limits<std::uint64_t>::max(), 2};
    EXPECT_FALSE(wrap.instance_origin(q, 0, 0, 1, out));  // first + index wraps

    ViewportScene dangling;
    q.point_range = {0, 2};  // the list points past the table
    EXPECT_FALSE(dangling.instance_origin(q, 0, 0, 0, out));
    // A read past the table yields (0, 0), which looks like a genuine displacement, so
    // instance_origin has to report the missing point itself.
    EXPECT_EQ(dangling.repetition_point(0), (ViewportIntPoint{0, 0}));
}

TEST(ViewportRepetition, MicrometreOriginsDivide) {
    ViewportScene scene;
    const ViewportPlacementRecord p = array_placement(1, 1, {3.0, -700001.0}, {0, 0}, {0, 0});
    ViewportRealPoint out{9, 9};
    ASSERT_TRUE(instance_origin_um(scene, p, 0, 0, out));
    // Exact equality is intended: the quotient is rounded once, whereas 1e-5 is already rounded
    // before a multiplication rounds again.
    EXPECT_EQ(out[0], 3.0 / 100000.0);  // a division, which 3 * 1e-5 is not
    EXPECT_EQ(out[1], -700001.0 / 100000.0);
    out = {9, 9};
    EXPECT_FALSE(instance_origin_um(scene, p, 1, 0, out));
    EXPECT_EQ(out, (ViewportRealPoint{9, 9}));
}

TEST(ViewportRepetition, BoundsOfAHugeArrayFromItsCorners) {
    ViewportScene scene;
    // 10^6 x 10^6 instances, 2 um by 3 um apart, of a 1 um square.
    const ViewportPlacementRecord p =
        array_placement(1000000, 1000000, {100000.0, 0.0}, {200000.0, 0.0}, {0.0, 300000.0});
    const ViewportAffine identity{1, 0, 0, 1, 0, 0};
    const ViewportRealBox child{{0, 0}, {1, 1}};
    // From the corners: iterating 10^12 instances would not end within the test run.
    const ViewportRealBox local = repetition_local_bounds(scene, p, child);
    const ViewportRealBox world = repetition_world_bounds(scene, p, identity, child);
    // The index limits are inclusive, columns before the child box and rows after it. This call
    // spans the whole array and, unlike the world bounds, adds no margin.
    const ViewportRealBox block = block_world_bounds(scene, p, identity, 0, 999999, child, 0, 999999);
    const ViewportRealBox expected{{1.0, 0.0}, {1.0 + 2.0 * 999999 + 1.0, 3.0 * 999999 + 1.0}};
    EXPECT_EQ(local, expected);
    EXPECT_EQ(block, expected);
    // 5e-6 um is half a database unit, the most that rounding an origin to whole units can move an
    // instance.
    EXPECT_EQ(world, (ViewportRealBox{{1.0 - 5e-6, -5e-6}, {expected.max.x + 5e-6, expected.max.y + 5e-6}}));

    // A parent that doubles and swaps the axes widens by its own linear part.
    const ViewportAffine parent{0, 2, 2, 0, 10, 20};
    // The parent maps x' = 2y + 10 and y' = 2x + 20, so the margin becomes (0 + 2) * 5e-6 = 1e-5
    // on each side. min.y is 20 + 2 * 1 - 1e-5.
    const ViewportRealBox swapped = repetition_world_bounds(scene, p, parent, child);
    EXPECT_DOUBLE_EQ(swapped.min.x, 10 + 2 * expected.min.y - 1e-5);
    EXPECT_DOUBLE_EQ(swapped.min.y, 20 + 2 * expected.min.x - 1e-5);
    EXPECT_DOUBLE_EQ(swapped.max.x, 10 + 2 * expected.max.y + 1e-5);
    EXPECT_DOUBLE_EQ(swapped.max.y, 20 + 2 * expected.max.x + 1e-5);

    // A placement rotated by 90 degrees turns the child box before it is placed.
    ViewportPlacementRecord rotated = p;
    rotated.columns = rotated.rows = 1;
    rotated.rotation = 90;
    // Turning the 2 by 1 box gives x from -1 to 0 and y from 0 to 2; the origin at 1 um then
    // shifts x to 0 to 1. Rotating after placing would move the origin as well.
    const ViewportRealBox turned = block_world_bounds(scene, rotated, identity, 0, 0, {{0, 0}, {2, 1}}, 0, 0);
    EXPECT_NEAR(turned.min.x, 0.0, 1e-12);
    EXPECT_NEAR(turned.min.y, 0.0, 1e-12);
    EXPECT_NEAR(turned.max.x, 1.0, 1e-12);
    EXPECT_NEAR(turned.max.y, 2.0, 1e-12);
}

TEST(ViewportRepetition, BoundsFailures) {
    const ViewportAffine identity{1, 0, 0, 1, 0, 0};
    const ViewportRealBox child{{0, 0}, {1, 1}};
    const ViewportRealBox zero{};
    ViewportScene scene;
    // A regular array whose far corner leaves the range gives the zero box, unwidened.
    const ViewportPlacementRecord far = array_placement(2, 1, {0, 0}, {9.3e18, 0}, {0, 0});
    EXPECT_EQ(repetition_local_bounds(scene, far, child), zero);
    EXPECT_EQ(repetition_world_bounds(scene, far, identity, child), zero);
    EXPECT_EQ(block_world_bounds(scene, far, identity, 0, 1, child, 0, 0), zero);
    EXPECT_EQ(repetition_world_bounds(scene, array_placement(1, 0, {0, 0}, {0, 0}, {0, 0}), identity, child), zero);

    // An explicit list keeps what it had before its first missing instance, and is not widened.
    const ViewportPlacementRecord list =
        list_placement(scene, {int64_max - 200000, 0}, {{0, 0}, {100000, 100000}, {300000, 0}, {-200000, 0}});
    const double x0 = static_cast<double>(int64_max - 200000) / 100000.0;
    const double x1 = static_cast<double>(int64_max - 100000) / 100000.0;
    EXPECT_EQ(repetition_local_bounds(scene, list, child), (ViewportRealBox{{x0, 0}, {x1 + 1, 2}}));
    // List origins are integer sums without rounding, so there is no half unit to allow for.
    EXPECT_EQ(repetition_world_bounds(scene, list, identity, child), (ViewportRealBox{{x0, 0}, {x1 + 1, 2}}));
    ViewportScene empty;
    ViewportPlacementRecord dangling = list;
    // The first instance is already missing here, so no partial box exists and the result is zero.
    dangling.point_range = {5, 1};
    EXPECT_EQ(repetition_local_bounds(empty, dangling, child), zero);

    ViewportPlacementRecord other = far;
    other.repetition_kind = 3;
    EXPECT_EQ(repetition_local_bounds(scene, other, child), zero);
    EXPECT_EQ(repetition_world_bounds(scene, other, identity, child), zero);
}

// A scene read back from a sidecar, whose failures stick.
TEST(ViewportRepetition, FailuresMarkAFileBackedScene) {
    ErrorHandler error;
    ViewportSceneBuilder builder(nullptr, std::nullopt, error);
    layout::Rational scale;
    // Builder coordinates are multiplied by 100 / 1 on their way into the scene, which the
    // expected values below depend on.
    scale.numerator = 100;
    scale.denominator = 1;
    ASSERT_TRUE(builder.set_scale(scale));
    const std::uint64_t leaf = builder.begin_cell("LEAF");
    const std::uint64_t top = builder.begin_cell("TOP");
    std::vector<IntVector> ring = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    ASSERT_TRUE(builder.add_polygon(leaf, false, {1, 0}, ring, layout::single_repetition(), nullptr, 0));
    layout::Placement list;
    list.cell = top;
    list.target = "LEAF";
    list.origin = {7, 0};
    list.repetition.kind = layout::Repetition::Explicit;
    // The third point gives x = (7 + 60) * 100 = 6700 and y = 2 * 100 = 200.
    list.repetition.displacements = {{0, 0}, {30, 1}, {60, 2}};
    ASSERT_TRUE(builder.add_placement(list));
    const auto built = builder.finish_scene(true);
    ASSERT_TRUE(built) << error.message;

    const zolt::test::ScratchFolder scratch;
    const std::string path = scratch.file("repetition.qlvs");
    const ViewportSourceIdentity identity{"/layout.gds", 1, 2};
    ASSERT_TRUE(write_viewport_sidecar(path, *built, identity, std::nullopt, 0));
    // Each block opens its own scene because a failed read marks a scene invalid for good.
    auto open = [&] {
        auto scene = read_viewport_sidecar(path, identity, std::nullopt, 0);
        EXPECT_TRUE(scene);
        return scene;
    };
    {
        const auto scene = open();
        ASSERT_TRUE(scene);
        const ViewportPlacementRecord p = scene->placement_record(0);
        ViewportIntPoint out;
        ASSERT_TRUE(scene->instance_origin(p, 0, 0, 2, out));
        EXPECT_EQ(out, (ViewportIntPoint{6700, 200}));
        ViewportRealBox box = repetition_local_bounds(*scene, p, {{0, 0}, {0.1, 0.1}});
        // The farthest instance starts at 6700 units, or 0.067 um, and the child box adds 0.1.
        EXPECT_DOUBLE_EQ(box.max.x, 0.067 + 0.1);
        EXPECT_TRUE(scene->is_valid());
        // The list has 3 points, so index 3 is the first outside. The scene was still valid after
        // the reads within range, which ties the mark to this call.
        EXPECT_FALSE(scene->instance_origin(p, 0, 0, 3, out));  // past the list
        EXPECT_FALSE(scene->is_valid());
    }
    {
        const auto scene = open();
        ASSERT_TRUE(scene);
        // The direct accessor has no status to return; the zero point is its fallback, and
        // is_valid is the way to tell it from a stored zero.
        EXPECT_EQ(scene->repetition_point(3), (ViewportIntPoint{0, 0}));  // index equal to the count
        EXPECT_FALSE(scene->is_valid());
    }
}

}  // namespace
