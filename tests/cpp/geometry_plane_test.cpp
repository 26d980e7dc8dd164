// Plane helpers: transforms, angle comparison, arc sampling, snapping, ring clean-up,
// rectangle and circle recognition, and the checked conversions into database units.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "core/base/config.h"
#include "core/geometry/plane.h"
#include "core/geometry/ring.h"
#include "core/geometry/transform.h"

using namespace zolt;

namespace {

// Feeds literal inputs to free geometry functions and compares the results with values worked out
// by hand, often as a table of cases run in one loop. The sampling and circle fitting tests write
// the tolerance, and some the grid, in the shared global_config, so they declare a ConfigGuard
// first. It copies both values when built and puts them back when the test ends. Rings made by
// circle_points go on into ring_area_exact and fit_circle, so those checks depend on the sampler
// too.
struct ConfigGuard {
    std::int64_t grid = global_config.grid, tolerance = global_config.tolerance;
    // Runs on the early return of a failed ASSERT as well, so a changed tolerance cannot leak into
    // the next test.
    ~ConfigGuard() {
        global_config.grid = grid;
        global_config.tolerance = tolerance;
    }
};

}  // namespace

// Angles match when they differ by a whole number of periods: 10 and 190 differ by 180, which
// passes for period 180 but not for 360. NAN in any of the three positions gives false.
TEST(AngleIsMultiple, Cases) {
    struct Case {
        double a, b, period;
        bool expected;
    } cases[] = {
        {10, 370, 360, true},   {10, 190, 360, false}, {10, 190, 180, true},
        {0, 0, 360, true},      {-90, 270, 360, true}, {0, 1e-17, 360, true},
        {NAN, 0, 360, false},   {0, NAN, 360, false},  {0, 90, NAN, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(angle_is_multiple(c.a, c.b, c.period), c.expected) << c.a << " " << c.b;
}

// Reflection over the x axis comes first, then rotation, then translation. With reflection and 90
// degrees, (10, 3) becomes (10, -3) and then (3, 10); rotating first would end at (-3, -10). In
// the last row neighbouring doubles near 4e18 lie 512 apart, so a detour through double would lose
// the trailing 1.
TEST(TransformPoint, ExactAndRealPaths) {
    struct Case {
        IntVector p, t;
        bool reflect;
        double rotation, magnification;
        IntVector expected;
    } cases[] = {
        {{10, 0}, {0, 0}, false, 90, 1, {0, 10}},
        {{10, 0}, {0, 0}, false, -270, 1, {0, 10}},
        {{10, 3}, {5, 7}, true, 0, 1, {15, 4}},
        {{10, 3}, {0, 0}, false, 180, 1, {-10, -3}},
        {{10, 3}, {0, 0}, false, 270, 1, {3, -10}},
        {{10, 3}, {0, 0}, true, 90, 1, {3, 10}},
        // Magnification 2 takes the real path: cos(90 deg) is not exactly 0.
        {{10, 0}, {0, 0}, false, 90, 2, {0, 20}},
        // Halves round away from zero.
        {{3, 0}, {0, 0}, false, 0, 0.5, {2, 0}},
        {{-3, 0}, {0, 0}, false, 0, 0.5, {-2, 0}},
        {{100000, 0}, {0, 0}, false, 90.5, 1, {-873, 99996}},
        // Far from the origin the exact path is exact where the real one is not.
        {{4000000000000000001L, 1}, {0, 0}, false, 90, 1, {-1, 4000000000000000001L}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transform_point(c.p, c.t, c.reflect, c.rotation, c.magnification), c.expected)
            << c.rotation << " " << c.magnification;
        std::vector<IntVector> one{c.p};
        EXPECT_EQ(transform_points(one, c.t, c.reflect, c.rotation, c.magnification)[0], c.expected);
    }
    // Strict equality can hold because these fractions are exact in binary: (1.5, 0.25) turns into
    // (-0.25, 1.5), and adding (1, 1) gives (0.75, 2.5).
    RealVector r = transform_double_point({1.5, 0.25}, {1, 1}, false, 90, 1);
    EXPECT_EQ(r.x, 0.75);
    EXPECT_EQ(r.y, 2.5);
}

TEST(TransformPoint, HugeRotationStaysSafe) {
    // A multiple of 90 far beyond the 64-bit range takes the exact path without any
    // integer conversion of the quotient.
    IntVector p = transform_point({10, 0}, {0, 0}, false, 9e30 * 90.0, 1.0);
    // Doubles of this size lie far more than 360 apart, so which quarter turn results carries no
    // meaning. The check is only that the length of 10 stays exact.
    EXPECT_TRUE((p == IntVector{10, 0}) || (p == IntVector{0, 10}) || (p == IntVector{-10, 0}) ||
                (p == IntVector{0, -10}));
}

TEST(ArcNumPoints, FollowsTolerance) {
    ConfigGuard guard;
    global_config.tolerance = 500;
    // The counts agree with rounding angle / (2 * acos(1 - tolerance / radius)): radius 100000
    // gives 31.4 and so 31, radius 10000 gives 9.9 and so 10.
    EXPECT_EQ(arc_num_points(2 * M_PI, 100000), 31u);
    EXPECT_EQ(arc_num_points(2 * M_PI, 1000000), 99u);
    EXPECT_EQ(arc_num_points(2 * M_PI, 10000), 10u);
    EXPECT_EQ(arc_num_points(M_PI / 2, 100000), 8u);
    // A radius below the tolerance, or zero, still yields 1, while NAN in either argument yields
    // 0.
    EXPECT_EQ(arc_num_points(2 * M_PI, 250), 1u);
    EXPECT_EQ(arc_num_points(2 * M_PI, 0), 1u);
    EXPECT_EQ(arc_num_points(NAN, 100000), 0u);
    EXPECT_EQ(arc_num_points(2 * M_PI, NAN), 0u);
    global_config.tolerance = 5000;
    EXPECT_LT(arc_num_points(2 * M_PI, 100000), 31u);
    // An absurd request saturates instead of converting out of range.
    global_config.tolerance = 1;
    EXPECT_EQ(arc_num_points(INFINITY, 100000), std::numeric_limits<std::uint64_t>::max());
}

TEST(ArcGenerators, CountsAndEnds) {
    ConfigGuard guard;
    global_config.tolerance = 500;
    // A count of 0 means that the tolerance decides; the 64 further down is taken as given. The
    // last argument selects clockwise order, which shows as a negative area.
    auto c = circle_points(100000, 100000, 0, false);
    ASSERT_EQ(c.size(), 31u);
    EXPECT_EQ(c[0], (IntVector{100000, 0}));
    EXPECT_GT(ring_area_exact(c), 0);
    auto cw = circle_points(100000, 100000, 0, true);
    EXPECT_LT(ring_area_exact(cw), 0);
    // At radius 100 the tolerance of 500 would ask for a single point, so the count is raised to
    // 3, the fewest that enclose an area.
    EXPECT_EQ(circle_points(100, 100, 0, false).size(), 3u);
    EXPECT_EQ(circle_points(100000, 100000, 64, false).size(), 64u);

    // Both ends of the sweep are included, and the last two arguments move the centre to (10, 20).
    auto a = arc_points(100000, 0, M_PI / 2, 10, 20);
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a.front(), (IntVector{100010, 20}));
    EXPECT_EQ(a.back(), (IntVector{10, 100020}));
    EXPECT_EQ(arc_points(1, 0, 0, 0, 0).size(), 2u);

    auto e = ellipse_arc_points(0, 200000, 100000, 0, M_PI / 2);
    ASSERT_GE(e.size(), 2u);
    EXPECT_EQ(e.front(), (IntVector{200000, 0}));
    EXPECT_EQ(e.back(), (IntVector{0, 100000}));
    EXPECT_EQ(ellipse_arc_points(5, 10, 10, 0, 0).size(), 5u);
}

TEST(ArcGenerators, ClampToRingLimit) {
    ConfigGuard guard;
    global_config.tolerance = 1;
    // The count is reported uncapped, roughly 4.4 million here; the limit is applied when
    // circle_points builds the ring.
    EXPECT_GT(circle_point_count(4000000000000L, 4000000000000L, 0), max_ring_points);
    EXPECT_EQ(circle_points(1, 1, 0xffffffffu, false).size(), max_ring_points);
}

// Turns a polar angle into the parametric angle u for which (3 cos u, sin u) points that way. The
// -2.5 case lies in the third quadrant, which a plain arctangent of the ratio would fold into the
// first.
TEST(EllipseAngle, Cases) {
    EXPECT_EQ(ellipse_angle(0, 2, 1), 0);
    EXPECT_EQ(ellipse_angle(M_PI, 2, 1), M_PI);
    EXPECT_EQ(ellipse_angle(0.3, 1, 1), 0.3);
    // The direction of the ellipse point at the parametric angle is the polar angle.
    double u = ellipse_angle(0.7, 3, 1);
    EXPECT_NEAR(std::atan2(std::sin(u), 3 * std::cos(u)), 0.7, 1e-12);
    double w = ellipse_angle(-2.5, 3, 1);
    EXPECT_NEAR(std::atan2(std::sin(w), 3 * std::cos(w)), -2.5, 1e-12);
}

// Halves go up, not away from zero: on a grid of 100, 50 becomes 100 but -50 becomes 0 and -150
// becomes -100.
TEST(SnapCoordinate, Table) {
    struct Case {
        long v, g, expected;
    } cases[] = {
        {50, 100, 100},  {-50, 100, 0}, {-51, 100, -100}, {149, 100, 100}, {150, 100, 200},
        {49, 100, 0},    {-150, 100, -100}, {0, 100, 0},  {-3, 5, 0},      {-2, 5, 0},
        {-4, 5, -5},     {3, 5, 5},     {8, 5, 10},       {-8, 5, -5},
    };
    for (const auto& c : cases) EXPECT_EQ(snap_coordinate(c.v, c.g), c.expected) << c.v << " " << c.g;
}

// Runs of equal neighbours shrink to one point, and a last point equal to the first is dropped.
// One point survives even when all are equal.
TEST(RemoveDuplicatePoints, Table) {
    IntVector A{0, 0}, B{1, 0}, C{1, 1};
    struct Case {
        std::vector<IntVector> in, out;
    } cases[] = {
        {{A, A, B, A}, {A, B}}, {{A, A}, {A}},         {{A}, {A}},         {{}, {}},
        {{A, B, C}, {A, B, C}}, {{A, B, B, C, A}, {A, B, C}},
    };
    for (auto& c : cases) {
        remove_duplicate_points(c.in);
        EXPECT_EQ(c.in, c.out);
    }
}

// Neither the starting corner nor the direction matters: the first ring runs clockwise, the second
// counter-clockwise from (3, 5), and both give the same box.
TEST(IsRectangleRing, Cases) {
    IntBox box;
    EXPECT_TRUE(is_rectangle_ring({{0, 0}, {0, 5}, {3, 5}, {3, 0}}, box));
    EXPECT_EQ(box, (IntBox{{0, 0}, {3, 5}}));
    EXPECT_TRUE(is_rectangle_ring({{3, 5}, {0, 5}, {0, 0}, {3, 0}}, box));
    EXPECT_EQ(box, (IntBox{{0, 0}, {3, 5}}));
    EXPECT_TRUE(is_rectangle_ring({{0, 0}, {0, 0}, {4, 0}, {4, 0}}, box));  // degenerate
    EXPECT_FALSE(is_rectangle_ring({{0, 0}, {1, 5}, {3, 5}, {3, 0}}, box));
    EXPECT_FALSE(is_rectangle_ring({{0, 0}, {0, 5}, {3, 5}}, box));
}

TEST(FitCircle, RecognisesSampledCirclesOnly) {
    ConfigGuard guard;
    global_config.tolerance = 500;
    global_config.grid = 100;
    std::vector<IntVector> ring = circle_points(100000, 100000, 0, false);
    // Snapping moves a coordinate by at most 50, half the grid, which stays well inside the
    // tolerance of 500.
    for (auto& p : ring) p = snap_point(p + IntVector{300000, -200000}, 100);
    long r = 0;
    IntVector c;
    ASSERT_TRUE(fit_circle(ring, r, c));
    EXPECT_NEAR(r, 100000, 100);
    EXPECT_NEAR(c.x, 300000, 100);
    EXPECT_NEAR(c.y, -200000, 100);

    EXPECT_FALSE(fit_circle({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, r, c));  // 4 points
    EXPECT_FALSE(fit_circle({{0, 0}, {10, 0}, {20, 0}, {30, 0}, {40, 0}}, r, c));  // collinear
    // A regular polygon with fewer vertices than the tolerance asks for its radius.
    std::vector<IntVector> dodecagon;
    // The vertices sit on the circle up to rounding, but the edge midpoints lie about 34000 inside
    // it: too far for a tolerance of 500, close enough for the 200000 set below.
    for (int i = 0; i < 12; ++i)
        dodecagon.emplace_back(std::llround(1000000 * std::cos(i * M_PI / 6)),
                               std::llround(1000000 * std::sin(i * M_PI / 6)));
    EXPECT_FALSE(fit_circle(dodecagon, r, c));  // 99 points wanted at this radius
    global_config.tolerance = 200000;
    EXPECT_TRUE(fit_circle(dodecagon, r, c));
    global_config.tolerance = 0;
    EXPECT_FALSE(fit_circle(ring, r, c));
}

TEST(FitCircle, RefusesRingsThatDoNotGoRoundTheCentreOnce) {
    ConfigGuard guard;
    global_config.tolerance = 500;
    global_config.grid = 100;
    long r = 0;
    IntVector c;
    // Every vertex within the tolerance of one circle and every edge short, but the ring
    // crosses itself: a sliver, not a pentagon.
    EXPECT_FALSE(fit_circle({{400, -100}, {600, -100}, {200, -400}, {900, 500}, {700, 1100}}, r, c));
    // The same small circle sampled in order is still one.
    std::vector<IntVector> pentagon;
    for (int i = 0; i < 5; ++i)
        pentagon.emplace_back(std::llround(900 * std::cos(i * 2 * M_PI / 5)),
                              std::llround(900 * std::sin(i * 2 * M_PI / 5)));
    EXPECT_TRUE(fit_circle(pentagon, r, c));
    // Twice round the centre: a pentagram over the vertices of a decagon.
    std::vector<IntVector> twice;
    // Each step is 72 degrees, so ten steps add up to 720 and the ring passes its five directions
    // twice.
    for (int i = 0; i < 10; ++i)
        twice.emplace_back(std::llround(2000 * std::cos(i * 4 * M_PI / 10)),
                           std::llround(2000 * std::sin(i * 4 * M_PI / 10)));
    global_config.tolerance = 5000;
    global_config.grid = 2000;
    EXPECT_FALSE(fit_circle(twice, r, c));
}

// With the default stream precision of six digits 100000 still prints in full, whereas a double of
// 1000000 would appear as 1e+06.
TEST(PrintPoint, DefaultFormat) {
    std::ostringstream out;
    print_point(out, {1.5, 100000});
    EXPECT_EQ(out.str(), "(1.5, 100000)");
    std::ostringstream list;
    print_points(list, {});
    EXPECT_EQ(list.str(), "[]");
    std::ostringstream two;
    print_points(two, {{0, 0}, {1, 0.5}});
    EXPECT_EQ(two.str(), "[(0, 0), (1, 0.5)]");
}

// Here halves go away from zero, so -2.5 gives -3, unlike snap_coordinate. The 1e19 rows exceed
// the signed 64-bit maximum of about 9.22e18.
TEST(CheckedConversions, RefuseNonFiniteAndOutOfRange) {
    struct Case {
        double v;
        bool ok;
        long expected;
    } cases[] = {
        {2.5, true, 3},      {-2.5, true, -3}, {0.0, true, 0},        {NAN, false, 0},
        {INFINITY, false, 0}, {-INFINITY, false, 0}, {1e19, false, 0}, {-1e19, false, 0},
        {4.6e18, true, 4600000000000000000L},
    };
    for (const auto& c : cases) {
        ErrorHandler error;
        // The 7 is a marker: a refused value must leave the output argument untouched.
        long out = 7;
        EXPECT_EQ(round_to_database(c.v, out, error, "radius"), c.ok) << c.v;
        EXPECT_EQ(error.failed(), !c.ok);
        EXPECT_EQ(out, c.ok ? c.expected : 7);
        if (!c.ok) {
            EXPECT_NE(error.message.find("'radius'"), std::string::npos);
        }
    }
    ErrorHandler error;
    IntBox box{{-10, -10}, {10, 10}};
    EXPECT_TRUE(check_transform(box, {0, 0}, 30, 2, error));
    EXPECT_FALSE(check_transform(box, {0, 0}, NAN, 1, error));
    ErrorHandler e2;
    // The box reaches 10 from the origin, so this magnification would put its corners at 1e19.
    EXPECT_FALSE(check_transform(box, {0, 0}, 0, 1e18, e2));
    ErrorHandler e3;
    EXPECT_FALSE(check_translation({{0, 0}, {max_database_coordinate, 0}}, {max_database_coordinate, 0}, e3));
}
