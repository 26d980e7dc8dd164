// Ring algorithms: exact areas, collinearity, collinear-point removal, corner rounding,
// cross sections, point in ring and corner edges.
#include <gtest/gtest.h>

#include "config_guard.h"

#include <cmath>

#include "core/base/config.h"
#include "core/geometry/plane.h"
#include "core/geometry/polygon.h"
#include "core/geometry/ring.h"

using namespace zolt;

namespace {

using R = std::vector<IntVector>;

}  // namespace

// Areas are signed, counter-clockwise positive, and halved with truncation towards zero. The unit
// triangle has a doubled area of 1 or -1, so both windings give 0. Rings with fewer than three
// points also give 0.
TEST(RingArea, ExactAndTruncated) {
    struct Case {
        R ring;
        Int128 area;
    } cases[] = {
        {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 100},
        {{{0, 10}, {10, 10}, {10, 0}, {0, 0}}, -100},
        {{{0, 0}, {1, 0}, {0, 1}}, 0},
        {{{0, 0}, {0, 1}, {1, 0}}, 0},
        {{{0, 0}, {5, 5}}, 0},
        {{}, 0},
    };
    for (const auto& c : cases) EXPECT_TRUE(ring_area_exact(c.ring) == c.area);
    // Far beyond 64 bits: a square of side 2^62 (differences that need 64 bits).
    const long s = 1L << 61;
    // The side is 2s = 2^62, so the area is 4 * s * s = 2^124, which still fits in a signed
    // 128-bit integer.
    Int128 big = ring_area_exact({{-s, -s}, {s, -s}, {s, s}, {-s, s}});
    // The cast has to come before the first multiplication. Otherwise s * s = 2^122 would be
    // computed in 64 bits and overflow.
    EXPECT_TRUE(big == static_cast<Int128>(s) * s * 4);
    // Coordinate differences of 2^63 do not fit in 64 bits.
    const long e = 1L << 62;
    // The base runs from -2^62 to 2^62 and the height is 1, so the doubled area is 2^63, one more
    // than the largest signed 64-bit value. Half of it is e.
    EXPECT_TRUE(ring_area_exact({{-e, 0}, {e, 0}, {e, 1}}) == static_cast<Int128>(e));
}

// The middle argument need not lie between the other two, and two equal points are collinear with
// any third.
TEST(PointsCollinear, Cases) {
    EXPECT_TRUE(points_collinear({0, 0}, {5, 0}, {10, 0}));
    EXPECT_TRUE(points_collinear({0, 0}, {10, 0}, {5, 0}));
    EXPECT_TRUE(points_collinear({0, 0}, {0, 0}, {3, 7}));
    EXPECT_FALSE(points_collinear({0, 0}, {5, 0}, {10, 1}));
    const long b = 4000000000000000000L;
    // The cross product is b * 2b - (b + 1) * 2b = -2b, so the points are not collinear although
    // the middle one is a single unit off the line. Doubles near 4e18 are hundreds of units apart
    // and would lose that unit, so the test needs exact wide integers.
    EXPECT_FALSE(points_collinear({-b, -b}, {0, 1}, {b, b}));
    EXPECT_TRUE(points_collinear({-b, -b}, {0, 0}, {b, b}));
}

// The ring is treated as closed, so its first and last points are tested against neighbours across
// the seam. In the second row (5, 0) lies between the last point (0, 0) and (10, 0), and its
// removal moves the start to (10, 0). A fully collinear ring is left whole with a count of 0
// instead of collapsing.
TEST(RemoveCollinearPoints, Cases) {
    struct Case {
        R in;
        std::uint64_t removed;
        R out;
    } cases[] = {
        {{{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}, 1, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
        {{{5, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, 1, {{10, 0}, {10, 10}, {0, 10}, {0, 0}}},
        {{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 5}}, 1, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
        {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 0, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
        {{{0, 0}, {5, 0}, {10, 0}}, 0, {{0, 0}, {5, 0}, {10, 0}}},
        {{{0, 0}, {2, 0}, {4, 0}, {6, 0}, {6, 6}}, 2, {{0, 0}, {6, 0}, {6, 6}}},
    };
    for (auto& c : cases) {
        // The call edits c.in in place and returns the number of points dropped, so it has to run
        // before the comparison with c.out.
        EXPECT_EQ(remove_collinear_points(c.in), c.removed);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(FilletRing, SquareCorners) {
    ConfigGuard guard;
    R ring{{0, 0}, {1000000, 0}, {1000000, 1000000}, {0, 1000000}};
    ErrorHandler error;
    fillet_ring(ring, 100000, error);
    EXPECT_TRUE(error.ok());
    // Four corners of eight points each. A fatal check is needed because the lines below index up
    // to ring[15].
    ASSERT_EQ(ring.size(), 32u);
    // The first corner is (0, 0) with predecessor (0, 1000000); the second (1000000, 0).
    EXPECT_EQ(ring[8], (IntVector{900000, 0}));
    EXPECT_EQ(ring[15], (IntVector{1000000, 100000}));
    // Points 8 to 15 replace the corner (1000000, 0). Their arc is centred one radius in from both
    // edges, at (900000, 100000), and rounding to the integer grid accounts for the slack of 1.
    for (int j = 8; j < 16; ++j) {
        double d = std::hypot(ring[j].x - 900000.0, ring[j].y - 100000.0);
        EXPECT_NEAR(d, 100000, 1);
    }
    // A positive area shows that rounding the corners kept the counter-clockwise winding.
    EXPECT_GT(ring_area_exact(ring), 0);
}

TEST(FilletRing, ReducedRadiusAndSkippedCorners) {
    ConfigGuard guard;
    // Radius larger than half the shortest edge: tangent points stop at the edge middles.
    R ring{{0, 0}, {200000, 0}, {200000, 200000}, {0, 200000}};
    ErrorHandler error;
    // Half of an edge is 100000, so the requested 10000000 is cut to that and the square becomes a
    // circle around (100000, 100000).
    fillet_ring(ring, 10000000, error);
    for (const auto& p : ring) {
        EXPECT_LE(std::hypot(p.x - 100000.0, p.y - 100000.0), 100000.0 + 1);
    }
    EXPECT_NE(std::find(ring.begin(), ring.end(), IntVector{100000, 0}), ring.end());
    // Edges shorter than twice the tolerance keep their corners.
    R tiny{{0, 0}, {900, 0}, {900, 900}, {0, 900}};
    R before = tiny;
    fillet_ring(tiny, 100000, error);
    // A skipped corner is not a failure: the ring stays point for point the same and the handler
    // stays clean.
    EXPECT_EQ(tiny, before);
    EXPECT_TRUE(error.ok());
}

TEST(FilletRing, RefusesAbsurdCountsAndNonFiniteRadius) {
    ConfigGuard guard;
    // The finer the tolerance, the more points an arc needs, so the smallest integer tolerance
    // together with a radius of 1e14 pushes the count past what the function accepts.
    global_config.tolerance = 1;
    const long s = 1000000000000000L;
    R ring{{0, 0}, {s, 0}, {s, s}, {0, s}};
    R before = ring;
    ErrorHandler error;
    fillet_ring(ring, 1e14, error);
    EXPECT_TRUE(error.failed());
    EXPECT_NE(error.message.find("4194304"), std::string::npos);
    // A refused call must leave the caller's ring untouched, not partly rounded.
    EXPECT_EQ(ring, before);
    // A second handler is needed because the first has already failed and could not show that the
    // NaN radius is refused by itself.
    ErrorHandler nan_error;
    fillet_ring(ring, NAN, nan_error);
    EXPECT_TRUE(nan_error.failed());
    EXPECT_EQ(ring, before);
}

// Axis 0 cuts at x = position and returns intervals along y; axis 1 cuts at y = position and
// returns intervals along x. A cut along the left or right edge still gives the full interval, and
// an unsupported axis such as 2 gives an empty list without an error.
TEST(RingCrossSection, Square) {
    R square{{-5, -5}, {5, -5}, {5, 5}, {-5, 5}};
    struct Case {
        int axis;
        long position;
        std::vector<Interval> expected;
    } cases[] = {
        {0, 0, {{-5, 5}}},  {0, 5, {{-5, 5}}}, {0, -5, {{-5, 5}}}, {0, 6, {}},
        // Along the top and bottom edges the vertex table finds no crossing.
        {1, 0, {{-5, 5}}},  {1, 5, {}},        {1, -5, {}},        {1, -6, {}},
        {2, 0, {}},
    };
    for (const auto& c : cases) {
        ErrorHandler error;
        EXPECT_EQ(ring_cross_section(square, c.axis, c.position, false, error), c.expected)
            << c.axis << " " << c.position;
        EXPECT_TRUE(error.ok());
    }
    // A clockwise hole ring gives the same intervals with the hole flag.
    R hole{{-1, -1}, {-1, 1}, {1, 1}, {1, -1}};
    ErrorHandler error;
    // The flag has to match the winding: true for clockwise holes, false for counter-clockwise
    // outer rings. A mismatch is reported as an inconsistency.
    EXPECT_EQ(ring_cross_section(hole, 0, 0, true, error), (std::vector<Interval>{{-1, 1}}));
    EXPECT_EQ(ring_cross_section(hole, 1, 0, true, error), (std::vector<Interval>{{-1, 1}}));
}

TEST(RingCrossSection, TwoLobes) {
    // A U shape cut across both arms.
    R u{{0, 0}, {30, 0}, {30, 30}, {20, 30}, {20, 10}, {10, 10}, {10, 30}, {0, 30}};
    ErrorHandler error;
    // At y = 20 the four vertical sides are crossed at x = 0, 10, 20 and 30. They pair up into the
    // two arms, and the gap from 10 to 20 is left out.
    EXPECT_EQ(ring_cross_section(u, 1, 20, false, error),
              (std::vector<Interval>{{0, 10}, {20, 30}}));
    EXPECT_TRUE(error.ok());
}

TEST(RingCrossSection, InconsistencyReportedOnceAndIntervalsKept) {
    // A clockwise outer ring pairs its crossings the wrong way round.
    R clockwise{{-5, -5}, {-5, 5}, {5, 5}, {5, -5}};
    ErrorHandler error;
    auto result = ring_cross_section(clockwise, 0, 0, false, error);
    EXPECT_TRUE(error.failed());
    // The message prints the ring's integer coordinates divided by 100000, so -5 appears as
    // -5e-05.
    EXPECT_EQ(error.message,
              "Inconsistency detected in cross-section results for polygonal ring "
              "[(-5e-05, -5e-05), (-5e-05, 5e-05), (5e-05, 5e-05), (5e-05, -5e-05)]");
    (void)result;
    // An earlier error is kept.
    ErrorHandler earlier;
    earlier.error("first");
    ring_cross_section(clockwise, 0, 0, false, earlier);
    EXPECT_EQ(earlier.message, "first");
}

// Points on an edge or a vertex count as inside. For the triangle the slanted edge is x + y = 10,
// so (5, 5) is in and (6, 6) is out.
TEST(PointInPolygon, Cases) {
    R square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    R triangle{{0, 0}, {10, 0}, {0, 10}};
    struct Case {
        const R* ring;
        IntVector p;
        bool inside;
    } cases[] = {
        {&square, {5, 5}, true},   {&square, {0, 0}, true},   {&square, {0, 10}, true},
        {&square, {5, 0}, true},   {&square, {10, 5}, true},  {&square, {11, 5}, false},
        {&square, {-1, -1}, false}, {&square, {5, 10}, true}, {&triangle, {5, 5}, true},
        {&triangle, {6, 6}, false}, {&triangle, {3, 3}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(point_in_polygon(c.p, *c.ring), c.inside) << c.p.x << "," << c.p.y;
    R reversed(square.rbegin(), square.rend());
    EXPECT_TRUE(point_in_polygon({5, 5}, reversed));
    // Winding twice around the centre.
    R twice{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}, {10, 0}, {10, 10}, {0, 10}};
    // The centre has winding number 2. An even-odd rule would call it outside; any non-zero
    // winding has to count as inside.
    EXPECT_TRUE(point_in_polygon({5, 5}, twice));
    EXPECT_FALSE(point_in_polygon({5, 5}, {}));
}

TEST(PolygonEdges, CornersJoinAcrossCollinearPoints) {
    ConfigGuard guard;
    Polygon p({{0, 0}, {500, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, {});
    auto all = polygon_edges(p, false, 0);
    ASSERT_EQ(all.size(), 5u);
    // The list starts with the closing edge, from the last vertex to the first.
    EXPECT_EQ(all[0], (Edge{{0, 1000}, {0, 0}}));
    // With the corner flag set, vertices that turn by no more than the given angle are passed
    // over. (500, 0) does not turn at all, so its two edges merge into one from (0, 0) to (1000,
    // 0).
    auto corners = polygon_edges(p, true, 0);
    ASSERT_EQ(corners.size(), 4u);
    EXPECT_NE(std::find(corners.begin(), corners.end(), Edge{{0, 0}, {1000, 0}}), corners.end());
    // A smooth arc (small turns) gives no edges between its points.
    Polygon disc(circle_points(10000000, 10000000, 0, false), {});
    EXPECT_TRUE(polygon_edges(disc, true, 30).empty());
    // Holes follow the outer ring.
    Polygon holed({{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, {{{200, 200}, {200, 400}, {400, 400}, {400, 200}}});
    EXPECT_EQ(polygon_edges(holed, false, 0).size(), 8u);
    // Each of the eight corners turns by 90 degrees, well above the limit of 10, so the corner
    // filter drops nothing here.
    EXPECT_EQ(polygon_edges(holed, true, 10).size(), 8u);
}
