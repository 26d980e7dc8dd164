// Polygon: normalisation, validation with holes, measures and their caches, transforms,
// fillet, collinear removal, cross sections and text forms.
#include <gtest/gtest.h>

#include "config_guard.h"

#include <cmath>

#include "core/base/config.h"
#include "core/geometry/polygon.h"
#include "core/base/properties.h"
#include "core/geometry/ring.h"

using namespace zolt;

namespace {

// Builds polygons from small rings with known answers and follows them through construction,
// validation, measuring, moving, rounding, slicing and printing. The constructor snaps and cleans
// the rings; validate then orients them, merges holes and tells whether a single piece is left.
// The first area, perimeter or bounds call stores its answer, and direct writes to the vertices go
// unnoticed until normalize or clear_caches. Refused operations report through an ErrorHandler and
// are expected to leave the rings as they were.
constexpr long um = 100000;  // database units per micrometre
using R = std::vector<IntVector>;

// Counter-clockwise from the lower left corner, the orientation that validate gives to outer
// rings, so a validated square can be compared with this directly.
R square(long x0, long y0, long side) {
    return {{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}};
}
// Reversing flips the sign of the area and also moves the start: a square now begins at its upper
// left corner.
R clockwise(R ring) { return R(ring.rbegin(), ring.rend()); }

}  // namespace

TEST(PolygonConstruction, SnapsAndCleans) {
    ConfigGuard guard;
    // The snapped (100, 0) stays although it lies on a straight edge, since dropping collinear
    // points is left to remove_collinear. The hole of one point is kept too: construction does not
    // judge whether a ring encloses anything.
    Polygon p({{49, 0}, {50, 0}, {1000, 0}, {1000, 1049}, {0, 1000}, {0, 0}}, {{{260, 260}}});
    // (49, 0) snaps to the origin, and the closing (0, 0) repeats the first point.
    EXPECT_EQ(p.vertices, (R{{0, 0}, {100, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}));
    EXPECT_EQ(p.holes, (std::vector<R>{{{300, 300}}}));
}

TEST(PolygonValidate, OuterRingOrientation) {
    ConfigGuard guard;
    Polygon cw(clockwise(square(0, 0, 10 * um)), {});
    R expected = square(0, 0, 10 * um);
    EXPECT_TRUE(cw.validate());
    EXPECT_EQ(cw.vertices, clockwise(clockwise(cw.vertices)));
    EXPECT_GT(ring_area_exact(cw.vertices), 0);
    ErrorHandler error;
    EXPECT_TRUE(cw.area(error) == static_cast<Int128>(100) * um * um);
    Polygon ccw(square(0, 0, 10 * um), {});
    EXPECT_TRUE(ccw.validate());
    EXPECT_EQ(ccw.vertices, expected);
}

// A hole that crosses the edge is cut out of the outer ring and disappears from the list, and one
// fully outside has no effect; both leave a valid polygon. A hole that removes everything, or cuts
// the square in two, makes validate return false. In each failing row the list of holes ends up
// empty.
TEST(PolygonValidate, DegenerateRingsAndHoles) {
    ConfigGuard guard;
    struct Case {
        const char* name;
        R outer;
        std::vector<R> holes;
        bool valid;
        std::size_t holes_after;
    } cases[] = {
        {"collinear", {{0, 0}, {1000, 0}, {2000, 0}}, {}, false, 0},
        {"two points", {{0, 0}, {1000, 0}}, {}, false, 0},
        {"empty", {}, {}, false, 0},
        {"overlapping holes merge",
         square(0, 0, 10 * um),
         {square(1 * um, 1 * um, 3 * um), square(2 * um, 2 * um, 3 * um)},
         true,
         1},
        {"zero-area hole", square(0, 0, 10 * um), {{{100, 100}, {200, 100}, {300, 100}}}, false, 0},
        {"hole as large as the outer ring", square(0, 0, 10 * um), {square(0, 0, 10 * um)}, false, 0},
        {"hole splitting the square",
         square(0, 0, 10 * um),
         {{{4 * um, -1 * um}, {6 * um, -1 * um}, {6 * um, 11 * um}, {4 * um, 11 * um}}},
         false,
         0},
        {"hole reaching over the edge",
         square(0, 0, 10 * um),
         {square(8 * um, 4 * um, 4 * um)},
         true,
         0},
        {"hole outside", square(0, 0, 10 * um), {square(20 * um, 0, 2 * um)}, true, 0},
        {"clockwise hole", square(0, 0, 10 * um), {clockwise(square(um, um, um))}, true, 1},
    };
    for (auto& c : cases) {
        R outer_before = c.outer;
        Polygon p(c.outer, c.holes);
        EXPECT_EQ(p.validate(), c.valid) << c.name;
        EXPECT_EQ(p.holes.size(), c.holes_after) << c.name;
        // Only a failure caused by the outer ring itself is checked for unchanged vertices. The
        // inputs are already multiples of 100, so snapping in the constructor does not disturb the
        // comparison.
        if (!c.valid && ring_area_exact(outer_before) == 0) {
            EXPECT_EQ(p.vertices, outer_before) << c.name;
        }
        if (c.valid) {
            // After validation the signs are opposite: outer ring counter-clockwise, holes
            // clockwise. The clockwise and counter-clockwise hole rows both have to end this way.
            EXPECT_GT(ring_area_exact(p.vertices), 0) << c.name;
            for (const auto& h : p.holes) EXPECT_LT(ring_area_exact(h), 0) << c.name;
        }
    }
}

TEST(PolygonMeasures, SquareWithHole) {
    ConfigGuard guard;
    Polygon p(square(-5 * um, -5 * um, 10 * um), {square(-1 * um, -1 * um, 2 * um)});
    ASSERT_TRUE(p.validate());
    ErrorHandler error;
    // In square micrometres this is 100 - 4 = 96, times 1e10 database units each. The perimeter
    // adds the edge of the hole: 40 + 8 = 48 micrometres.
    EXPECT_TRUE(p.area(error) == static_cast<Int128>(960000000000));
    EXPECT_EQ(p.perimeter(error), 4800000);
    EXPECT_EQ(p.bounds(error), (IntBox{{-5 * um, -5 * um}, {5 * um, 5 * um}}));
    EXPECT_FALSE(p.is_empty());
    // Caches are filled and then trusted until the next change.
    EXPECT_TRUE(p.area_cache() == static_cast<Int128>(960000000000));
    EXPECT_EQ(p.perimeter_cache(), 4800000);
    p.vertices[0] = {-6 * um, -5 * um};  // a direct edit without normalize keeps the caches
    EXPECT_EQ(p.bounds(error).min.x, -5 * um);
    p.normalize();
    EXPECT_EQ(p.bounds(error).min.x, -6 * um);
}

// The areas sit around the limits of 64-bit words. For 2^64 the low word is zero, so a cache that
// kept or tested only that word would look unfilled; 2^64 - 2^32 fits an unsigned word but not a
// signed one.
TEST(PolygonMeasures, CachesHoldEveryAreaAndSurviveCopiesUntilCleared) {
    ConfigGuard guard;
    const Int128 two64 = static_cast<Int128>(1) << 64;
    const long big = 1L << 32;  // a square of this side has an area of exactly 2^64
    struct Case {
        const char* name;
        R ring;
        Int128 area;
    };
    const std::vector<Case> cases{
        {"small counter-clockwise", square(0, 0, 1000), 1000000},
        {"clockwise gives a negative area", clockwise(square(-3000, 0, 1000)), -1000000},
        {"area of exactly 2^64", square(0, 0, big), two64},
        {"area of exactly -2^64", clockwise(square(0, 0, big)), -two64},
        {"just past 2^64", {{0, 0}, {big, 0}, {big, big + 1}, {0, big + 1}}, two64 + big},
        {"between 2^63 and 2^64", {{0, 0}, {big, 0}, {big, big - 1}, {0, big - 1}}, two64 - big},
        {"far past 64 bits", square(-4000000000000, -4000000000000, 8000000000000),
         static_cast<Int128>(8000000000000) * 8000000000000},
        {"far past 64 bits, clockwise", clockwise(square(-4000000000000, 0, 8000000000000)),
         -static_cast<Int128>(8000000000000) * 8000000000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorHandler error;
        // Built as given: the rings are not snapped, so the large areas stay what they are.
        Polygon p(c.ring, {}, normalized_rings);
        // Zero is what the cache reads before the first call to area, so this has to be checked
        // before any measure is taken.
        ASSERT_TRUE(p.area_cache() == 0);
        ASSERT_TRUE(p.area(error) == c.area);
        const std::int64_t perimeter = p.perimeter(error);
        const IntBox bounds = p.bounds(error);
        EXPECT_TRUE(p.area_cache() == c.area);
        EXPECT_EQ(p.perimeter_cache(), perimeter);
        // Every copy carries the three caches, the high word of the area included.
        Polygon copied(p);
        Polygon assigned;
        assigned = p;
        // The move gets a source of its own, because p is still needed for the copies and for the
        // last check of the loop.
        Polygon source(p);
        Polygon moved(std::move(source));
        for (const Polygon* q : {&copied, &assigned, &moved}) {
            EXPECT_TRUE(q->area_cache() == c.area);
            EXPECT_EQ(q->perimeter_cache(), perimeter);
        }
        // The moved-from polygon must give up its cached area, or it would go on reporting the
        // size of a ring it has handed over.
        EXPECT_TRUE(source.area_cache() == 0);
        // A direct edit without normalize keeps answering from the caches ...
        copied.vertices.assign({{0, 0}, {10, 0}, {10, 10}});
        EXPECT_TRUE(copied.area(error) == c.area);
        EXPECT_EQ(copied.perimeter(error), perimeter);
        EXPECT_EQ(copied.bounds(error), bounds);
        // ... and clearing them makes the measures those of the new ring.
        copied.clear_caches();
        EXPECT_TRUE(copied.area_cache() == 0);
        EXPECT_EQ(copied.perimeter_cache(), 0);
        EXPECT_TRUE(copied.area(error) == 50);
        EXPECT_EQ(copied.bounds(error), (IntBox{{0, 0}, {10, 10}}));
        // Editing and clearing the copy must not reach back into p: the caches are copied, not
        // shared.
        EXPECT_TRUE(p.area(error) == c.area);
    }
}

// No vertices is a normal input: the measures are zero, the bounds are a default box and the SVG
// path has an empty d attribute. The last line shows that is_empty is not about the vertex count,
// as three collinear points count as empty too.
TEST(PolygonMeasures, EmptyPolygon) {
    Polygon p;
    ErrorHandler error;
    EXPECT_TRUE(p.area(error) == 0);
    EXPECT_EQ(p.perimeter(error), 0);
    EXPECT_EQ(p.bounds(error), IntBox{});
    EXPECT_TRUE(p.is_empty());
    EXPECT_EQ(p.to_svg("", true, error), "<path class=\"\" d=\"\" />");
    EXPECT_TRUE(Polygon({{0, 0}, {1000, 0}, {2000, 0}}, {}).is_empty());
}

TEST(PolygonTransform, QuarterTurnsStayExactAndOrderFlips) {
    ConfigGuard guard;
    R ring{{0, 0}, {300, 0}, {300, 100}, {0, 200}};
    Polygon p(ring, {});
    ErrorHandler error;
    // Exact equality after four turns needs integer quarter turns and an unchanged vertex order,
    // since any rounding or reversal would show in the comparison.
    for (int i = 0; i < 4; ++i) p.transform({0, 0}, 90, 1, false, error);
    EXPECT_EQ(p.vertices, ring);
    p.transform({0, 0}, 0, 1, true, error);
    // Negating y gives (0, 0), (300, 0), (300, -100), (0, -200), which runs clockwise; reading it
    // backwards gives the list expected here.
    EXPECT_EQ(p.vertices, (R{{0, -200}, {300, -100}, {300, 0}, {0, 0}}));
    EXPECT_GT(ring_area_exact(p.vertices), 0);  // reflection reverses to keep orientation
    // A negative magnification is a half turn: alone it keeps the order, and with a
    // reflection the result is a mirror whose order is reversed like any other.
    Polygon half(ring, {});
    half.transform({0, 0}, 0, -1, false, error);
    EXPECT_EQ(half.vertices, (R{{0, 0}, {-300, 0}, {-300, -100}, {0, -200}}));
    EXPECT_GT(ring_area_exact(half.vertices), 0);
    Polygon q(ring, {});
    q.transform({0, 0}, 0, -1, true, error);
    // Reflection and the half turn combine to (x, y) -> (-x, y), so (300, 100) lands on (-300,
    // 100) before the order is reversed.
    EXPECT_EQ(q.vertices, (R{{0, 200}, {-300, 100}, {-300, 0}, {0, 0}}));
    EXPECT_GT(ring_area_exact(q.vertices), 0);
    EXPECT_TRUE(error.ok());
}

// A transform either succeeds as a whole or changes nothing. In the 1e17 row the corner at 1000
// would reach about 1e20, beyond 64 bits; in the last row the magnification is harmless and the
// offset alone pushes the far side past the limit.
TEST(PolygonTransform, RefusesOutOfRangeAndNonFinite) {
    ConfigGuard guard;
    R ring = square(0, 0, 1000);
    struct Case {
        IntVector t;
        double rotation, magnification;
    } cases[] = {
        {{0, 0}, NAN, 1}, {{0, 0}, 0, INFINITY}, {{0, 0}, 0, NAN}, {{0, 0}, 30, 1e17},
        {{max_database_coordinate, 0}, 0, 1},
    };
    for (const auto& c : cases) {
        Polygon p(ring, {});
        ErrorHandler error;
        p.transform(c.t, c.rotation, c.magnification, false, error);
        EXPECT_TRUE(error.failed()) << c.rotation << " " << c.magnification;
        EXPECT_EQ(p.vertices, ring);
    }
    Polygon p(ring, {});
    ErrorHandler error;
    p.translate({max_database_coordinate, 0}, error);
    EXPECT_TRUE(error.failed());
    EXPECT_EQ(p.vertices, ring);
    ErrorHandler rotate_error;
    // The ring and the angle are ordinary here; the remote centre of rotation is what gets the
    // call refused.
    p.rotate(30, {max_database_coordinate / 2, 0}, rotate_error);
    EXPECT_TRUE(rotate_error.failed());
    EXPECT_EQ(p.vertices, ring);
}

TEST(PolygonTranslate, SnapsToGrid) {
    ConfigGuard guard;
    R ring = square(0, 0, 1000);
    Polygon p(ring, {});
    ErrorHandler error;
    // A shift of 40 is less than half the grid of 100 and is snapped away entirely. Nothing of it
    // is carried over, so the next shift starts from 0 and its 60 rounds up to 100.
    p.translate({40, 0}, error);
    EXPECT_EQ(p.vertices, ring);
    p.translate({60, 0}, error);
    EXPECT_EQ(p.vertices[0], (IntVector{100, 0}));
}

TEST(PolygonRemoveCollinear, Cases) {
    ConfigGuard guard;
    Polygon p({{0, 0}, {500, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, {});
    ErrorHandler error;
    EXPECT_TRUE(p.area(error) == 1000000);
    EXPECT_EQ(p.remove_collinear(), 1u);
    // The cached area is dropped even though the true area has not changed, so the next call to
    // area computes it again.
    EXPECT_TRUE(p.area_cache() == 0);
    EXPECT_EQ(p.vertices, square(0, 0, 1000));
    EXPECT_EQ(p.remove_collinear(), 0u);
    Polygon tri({{0, 0}, {500, 0}, {1000, 0}}, {});
    // Removing the middle point would leave only two vertices, so the ring stays whole and the
    // count returned is 0.
    EXPECT_EQ(tri.remove_collinear(), 0u);
    EXPECT_EQ(tri.vertices.size(), 3u);
}

TEST(PolygonFillet, RoundsCornersAndRefusesBadHoles) {
    ConfigGuard guard;
    Polygon p(square(0, 0, 10 * um), {});
    ErrorHandler error;
    // A zero or negative radius does nothing and raises no error, which the later check of the
    // handler confirms.
    p.fillet(0, error);
    p.fillet(-5, error);
    EXPECT_EQ(p.vertices, square(0, 0, 10 * um));
    p.fillet(1 * um, error);
    EXPECT_TRUE(error.ok());
    // Each of the four corners becomes 8 points, the number arc_num_points gives for a quarter
    // turn of radius 100000 at a tolerance of 500.
    EXPECT_EQ(p.vertices.size(), 32u);
    for (const auto& v : p.vertices) EXPECT_EQ(v.x % 100, 0);

}

TEST(PolygonFillet, InvalidatedHolesWarnOnce) {
    ConfigGuard guard;
    // A band across the whole square, set without validation: after rounding, the
    // validation of the holes finds the square cut in two.
    R outer = square(0, 0, 10 * um);
    R hole{{-1 * um, 4 * um}, {11 * um, 4 * um}, {11 * um, 6 * um}, {-1 * um, 6 * um}};
    Polygon q(outer, {hole});
    R v_before = q.vertices;
    ErrorHandler error;
    q.fillet(um / 2, error);
    EXPECT_EQ(error.level, ErrorHandler::warning_level);
    EXPECT_EQ(error.message, "Fillet radius invalidated polygon holes; polygon unchanged.");
    EXPECT_EQ(q.vertices, v_before);
    // Vertices and holes are both restored, although the failure only shows once the corners have
    // been rounded.
    EXPECT_EQ(q.holes, std::vector<R>{hole});
    ErrorHandler already;
    // A handler that already holds a warning keeps its first message, so one that is reused does
    // not report this second problem.
    already.warning("earlier");
    q.fillet(um / 2, already);
    EXPECT_EQ(already.message, "earlier");
}

TEST(PolygonFillet, RefusesAbsurdVertexCounts) {
    ConfigGuard guard;
    // With a tolerance of 1 and a radius of 2.5e14, a quarter turn would need nearly nine million
    // points. The side is a multiple of the grid of 4, so the constructor leaves the corners
    // alone.
    global_config.tolerance = 1;
    global_config.grid = 4;
    const long s = 1000000000000000L;
    Polygon p({{0, 0}, {s, 0}, {s, s}, {0, s}}, {});
    R before = p.vertices;
    ErrorHandler error;
    p.fillet(s / 4, error);
    EXPECT_TRUE(error.failed());
    EXPECT_EQ(p.vertices, before);
}

// Axis 0 fixes x and returns ranges of y, axis 1 the other way round; another axis gives an empty
// list. At 0 the cut meets the hole between -1 and 1 micrometres and splits into two intervals,
// while at 3 it passes beside the hole.
TEST(PolygonCrossSection, Cases) {
    ConfigGuard guard;
    Polygon plain(square(-5 * um, -5 * um, 10 * um), {});
    Polygon holed(square(-5 * um, -5 * um, 10 * um), {square(-1 * um, -1 * um, 2 * um)});
    Polygon invalid({{0, 0}, {1000, 0}, {2000, 0}}, {});
    struct Case {
        Polygon* p;
        int axis;
        long position;
        std::vector<Interval> expected;
    } cases[] = {
        {&plain, 0, 0, {{-5 * um, 5 * um}}},
        {&plain, 2, 0, {}},
        {&plain, 0, 6 * um, {}},
        {&holed, 0, 0, {{-5 * um, -1 * um}, {1 * um, 5 * um}}},
        {&holed, 1, 0, {{-5 * um, -1 * um}, {1 * um, 5 * um}}},
        {&holed, 0, 3 * um, {{-5 * um, 5 * um}}},
        {&invalid, 0, 500, {}},
    };
    for (const auto& c : cases) {
        ErrorHandler error;
        EXPECT_EQ(c.p->cross_section(c.axis, c.position, error), c.expected)
            << c.axis << " " << c.position;
    }
}

TEST(PolygonText, ShortAndFull) {
    ConfigGuard guard;
    Polygon p(square(0, 0, um), {});
    EXPECT_EQ(p.to_string(true), "Polygon(vertices=[(0, 0), (1, 0), (1, 1), (0, 1)], holes=[])");
    Polygon q({{0, 0}, {um, 0}, {0, um}}, {square(100, 100, 100), square(500, 500, 100)});
    EXPECT_EQ(q.to_string(false), "Polygon with 3 vertices and 2 holes");
    ErrorHandler error;
    EXPECT_EQ(p.to_svg("", true, error),
              "<path class=\"\" d=\"M 0.000000,0.000000 1.000000,0.000000 1.000000,1.000000 "
              "0.000000,1.000000 z\" />");
    // The hole becomes a second closed subpath, its coordinates divided by 100000: 1000 prints as
    // 0.010000.
    Polygon h(square(0, 0, um), {square(1000, 1000, 1000)});
    EXPECT_EQ(h.svg_element("x"),
              "<path class=\"x\" d=\"M 0.000000,0.000000 1.000000,0.000000 1.000000,1.000000 "
              "0.000000,1.000000 z M 0.010000,0.010000 0.020000,0.010000 0.020000,0.020000 "
              "0.010000,0.020000 z\" />");
    std::string doc = p.to_svg("", false, error);
    EXPECT_EQ(doc.rfind("<?xml", 0), 0u);
    // SVG counts y downwards, so the square from 0 to 1 occupies -1 to 0. A margin of 0.05 on each
    // side then gives the origin (-0.05, -1.05) and the size 1.1.
    EXPECT_NE(doc.find("viewBox=\"-0.050000 -1.050000 1.100000 1.100000\""), std::string::npos);
}

// The copy constructor carries the caches over, while copy() starts with an unfilled area. Both
// get a new identifier, and the copy constructor gives the new polygon its own equal set of
// properties.
TEST(PolygonCopies, IdentifiersPropertiesAndCaches) {
    ConfigGuard guard;
    Polygon p(square(0, 0, 1000), {});
    p.ensure_properties().add_gds_property(1, "a");
    ErrorHandler error;
    p.area(error);
    Polygon value(p);
    EXPECT_NE(value.uuid, p.uuid);
    ASSERT_TRUE(value.properties);
    EXPECT_NE(value.properties.get(), p.properties.get());
    EXPECT_TRUE(*value.properties == *p.properties);
    EXPECT_TRUE(value.area_cache() == p.area_cache());
    auto shared = std::static_pointer_cast<Polygon>(p.copy());
    EXPECT_NE(shared->uuid, p.uuid);
    EXPECT_TRUE(shared->area_cache() == 0);
    EXPECT_EQ(shared->vertices, p.vertices);
    // The identifier is saved before the move, because it travels with the contents and the
    // emptied source is given a different one.
    Uuid id = p.uuid;
    Polygon moved(std::move(p));
    EXPECT_EQ(moved.uuid, id);
    EXPECT_TRUE(p.vertices.empty());
    EXPECT_NE(p.uuid, id);
}

TEST(PolygonCrossSection, HoleSplittingAnEarlierIntervalAppendsItsRightPart) {
    ConfigGuard guard;
    Polygon u({{0, 0}, {3000, 0}, {3000, 3000}, {2000, 3000}, {2000, 1000}, {1000, 1000},
               {1000, 3000}, {0, 3000}},
              {square(300, 1500, 400)});
    ErrorHandler error;
    // At y = 1800 the arms give {0, 1000} and {2000, 3000}. The hole from 300 to 700 shortens the
    // first in place to {0, 300} and puts {700, 1000} at the end, so callers cannot count on
    // ascending order.
    EXPECT_EQ(u.cross_section(1, 1800, error),
              (std::vector<Interval>{{0, 300}, {2000, 3000}, {700, 1000}}));
    EXPECT_TRUE(error.ok());
}
