// Rectangle: corners, closed-form measures and bounds, transforms, polygon, cross sections,
// text and SVG forms, equality.
#include <gtest/gtest.h>

#include "config_guard.h"

#include <cmath>

#include "core/base/config.h"
#include "core/geometry/polygon.h"
#include "core/base/properties.h"
#include "core/geometry/rectangle.h"
#include "core/geometry/ring.h"

using namespace zolt;

namespace {

// Exercises a rectangle held as centre, size and rotation, with this helper as the usual way to
// build one. Bounds come from a closed form at multiples of 90 degrees and from the snapped
// polygon otherwise, so the expected numbers change with the angle. Transforms alter the three
// stored values and, when refused, leave them alone. The remaining tests convert to polygons, cut
// sections, print, compare, copy and push sizes to the end of the integer range.
std::shared_ptr<Rectangle> rect(IntVector center, IntVector size, double rotation) {
    return Rectangle::from_center(center, size, rotation);
}

}  // namespace

TEST(RectangleConstruction, FromCorners) {
    Rectangle r({-3, 0}, {0, 5}, 0);
    // The midpoint is cut toward zero: x is -1.5 and becomes -1, y is 2.5 and becomes 2. The size
    // keeps the full 3 by 5, whichever corner is given first.
    EXPECT_EQ(r.center, (IntVector{-1, 2}));
    EXPECT_EQ(r.size, (IntVector{3, 5}));
    Rectangle s({5, 7}, {-1, 2}, 30);
    EXPECT_EQ(s.center, (IntVector{2, 4}));
    EXPECT_EQ(s.size, (IntVector{6, 5}));
    EXPECT_EQ(s.rotation, 30);
    // Both corners lie on the coordinate limit, so their x values sum to twice that limit, yet the
    // centre has to come out as the limit itself.
    Rectangle far({max_database_coordinate, 0}, {max_database_coordinate, 2}, 0);
    EXPECT_EQ(far.center, (IntVector{max_database_coordinate, 1}));
    EXPECT_EQ(r.kind, RectangleKind);
    EXPECT_EQ(r.type_code, RectangleType);
}

// Odd sizes put the spare unit on the lower side: width 3 gives -2 to 1, so the span stays 3. Odd
// quarter turns swap the two extents.
TEST(RectangleBounds, ClosedFormAndPolygonPath) {
    ConfigGuard guard;
    ErrorHandler error;
    struct Case {
        double rotation;
        IntBox expected;
    } cases[] = {
        {0, {{-2, -3}, {1, 2}}},   {90, {{-3, -2}, {2, 1}}}, {180, {{-2, -3}, {1, 2}}},
        {-90, {{-3, -2}, {2, 1}}}, {1e-17, {{-2, -3}, {1, 2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(rect({0, 0}, {3, 5}, c.rotation)->bounds(error), c.expected);
    // The representable value next to 90 already takes the polygon path: corners
    // (+-250, +-150) snap with halves going up.
    auto near = rect({0, 0}, {300, 500}, std::nextafter(90.0, 100.0));
    EXPECT_EQ(near->bounds(error), (IntBox{{-200, -100}, {300, 200}}));
    // At exactly 90 degrees nothing is snapped, so the box keeps 250 and 150 although neither is
    // on the grid.
    EXPECT_EQ(rect({0, 0}, {300, 500}, 90)->bounds(error), (IntBox{{-250, -150}, {250, 150}}));
    auto r45 = rect({0, 0}, {100, 100}, 45);
    EXPECT_EQ(r45->bounds(error), (IntBox{{-100, -100}, {100, 100}}));
}

TEST(RectangleMeasures, ClosedForms) {
    ErrorHandler error;
    // Rotation plays no part in area and perimeter: 3 * 5 = 15 and 2 * (3 + 5) = 16 hold at 33
    // degrees too.
    auto r = rect({0, 0}, {3, 5}, 33);
    EXPECT_TRUE(r->area(error) == 15);
    EXPECT_EQ(r->perimeter(error), 16);
    EXPECT_FALSE(r->is_empty());
    auto flat = rect({0, 0}, {0, 500}, 0);
    EXPECT_TRUE(flat->is_empty());
    EXPECT_TRUE(flat->area(error) == 0);
    // A rectangle without width has no area but still a perimeter, twice its height of 500.
    EXPECT_EQ(flat->perimeter(error), 1000);
    const long big = 3000000000000000000L;
    EXPECT_TRUE(rect({0, 0}, {big, big}, 0)->area(error) == static_cast<Int128>(big) * big);
}

TEST(RectanglePolygon, CornersSnappedAndCounterClockwise) {
    ConfigGuard guard;
    ErrorHandler error;
    auto r45 = rect({0, 0}, {100, 100}, 45);
    Polygon p = r45->to_polygon(error);
    // The corners lie 70.7 from the centre, which snaps to 100. The ring starts at the corner with
    // positive offsets and runs counter-clockwise.
    EXPECT_EQ(p.vertices, (std::vector<IntVector>{{0, 100}, {-100, 0}, {0, -100}, {100, 0}}));
    auto r0 = rect({0, 0}, {400, 200}, 0);
    EXPECT_EQ(r0->to_polygon(error).vertices,
              (std::vector<IntVector>{{200, 100}, {-200, 100}, {-200, -100}, {200, -100}}));
    // Odd quarter turns: the clockwise ring is reversed by validation.
    auto r90 = rect({0, 0}, {400, 200}, 90);
    Polygon q = r90->to_polygon(error);
    EXPECT_GT(ring_area_exact(q.vertices), 0);
    EXPECT_EQ(q.vertices.front(), (IntVector{-100, -200}));
    EXPECT_EQ(points_bounds(q.vertices), (IntBox{{-100, -200}, {100, 200}}));
    // A zero-width rectangle loses its duplicate corners.
    EXPECT_EQ(rect({0, 0}, {0, 400}, 0)->to_polygon(error).vertices.size(), 2u);
    // Properties are deep-copied.
    r0->ensure_properties().add_gds_property(2, "x");
    Polygon withp = r0->to_polygon(error);
    ASSERT_TRUE(withp.properties);
    EXPECT_NE(withp.properties.get(), r0->properties.get());
}

// The error goes to the handler, and the caller receives an empty polygon instead of corners
// computed from NAN.
TEST(RectanglePolygon, RefusesNonFiniteRotation) {
    ErrorHandler error;
    Polygon p = rect({0, 0}, {100, 100}, NAN)->to_polygon(error);
    EXPECT_TRUE(error.failed());
    EXPECT_TRUE(p.vertices.empty());
}

TEST(RectangleTransform, CenterSizeRotation) {
    ConfigGuard guard;
    ErrorHandler error;
    auto r = rect({10, 0}, {4, 2}, 30);
    r->scale(-1, {0, 0}, error);
    EXPECT_EQ(r->center, (IntVector{-10, 0}));
    EXPECT_EQ(r->size, (IntVector{4, 2}));
    EXPECT_DOUBLE_EQ(r->rotation, -30);
    auto m = rect({10, 0}, {4, 2}, 30);
    m->mirror({1, 0}, {0, 0}, error);
    EXPECT_EQ(m->center, (IntVector{10, 0}));
    EXPECT_DOUBLE_EQ(m->rotation, -30);
    auto t = rect({10, 20}, {4, 2}, 0);
    t->transform({1, 1}, 90, 2.5, false, error);
    // The centre (10, 20) is scaled to (25, 50), turned to (-50, 25) and only then moved by (1,
    // 1). The result is not rounded to the grid, unlike the vertices of a translated polygon.
    EXPECT_EQ(t->center, (IntVector{-49, 26}));
    EXPECT_EQ(t->size, (IntVector{10, 5}));
    EXPECT_DOUBLE_EQ(t->rotation, 90);
    // Mirroring twice across the same slanted axis restores an axis-aligned rectangle.
    auto a = rect({300, 700}, {400, 200}, 0);
    for (int i = 0; i < 2; ++i) a->mirror({1000, 1000}, {0, 0}, error);
    EXPECT_EQ(a->center, (IntVector{300, 700}));
    // Compared modulo 180 because a half turn gives the same rectangle, so the exact angle left by
    // two mirrorings does not matter.
    EXPECT_TRUE(angle_is_multiple(a->rotation, 0, 180));
    auto same = rect({5, 5}, {1, 1}, 0);
    // Two equal points define no axis; the call then changes nothing and is not an error.
    same->mirror({3, 3}, {3, 3}, error);
    EXPECT_EQ(same->center, (IntVector{5, 5}));
    EXPECT_TRUE(error.ok());
}

// Rotation moves the centre and the angle but never swaps width and height, so the odd sizes are
// not halved and nothing is lost over four turns.
TEST(RectangleTransform, QuarterTurnsAboutAPointStayExact) {
    ErrorHandler error;
    auto r = rect({123457, -98761}, {333, 777}, 0);
    for (int i = 0; i < 4; ++i) r->rotate(90, {1001, 2003}, error);
    EXPECT_EQ(r->center, (IntVector{123457, -98761}));
    EXPECT_EQ(r->size, (IntVector{333, 777}));
    EXPECT_TRUE(error.ok());
}

TEST(RectangleTransform, RefusesOutOfRange) {
    auto r = rect({0, 0}, {1000, 1000}, 0);
    ErrorHandler error;
    // 1000 * 1e16 is 1e19, more than a signed 64-bit integer can hold.
    r->transform({0, 0}, 0, 1e16, false, error);
    EXPECT_TRUE(error.failed());
    EXPECT_EQ(r->size, (IntVector{1000, 1000}));
    ErrorHandler e2;
    // The centre would land exactly on the limit, but the right edge would lie 500 beyond it.
    r->translate({max_database_coordinate, 0}, e2);
    EXPECT_TRUE(e2.failed());
    EXPECT_EQ(r->center, (IntVector{0, 0}));
}

// Edges belong to the rectangle: a cut at 200 still meets the side and one at 201 misses it. At 45
// degrees the snapped corners are used; the side from (-200, -100) to (100, 200) crosses x = 0 at
// 100, and the opposite side at -100.
TEST(RectangleCrossSection, Cases) {
    ConfigGuard guard;
    struct Case {
        double rotation;
        int axis;
        long position;
        std::vector<Interval> expected;
    } cases[] = {
        {0, 0, 0, {{-100, 100}}},   {0, 0, 200, {{-100, 100}}}, {0, 0, 201, {}},
        {0, 1, 100, {{-200, 200}}}, {90, 0, 0, {{-200, 200}}},  {0, 3, 0, {}},
        // Snapped corners (100, 200), (-200, -100), (-100, -200), (200, 100).
        {45, 0, 0, {{-100, 100}}},
    };
    for (const auto& c : cases) {
        auto r = rect({0, 0}, {400, 200}, c.rotation);
        ErrorHandler error;
        EXPECT_EQ(r->cross_section(c.axis, c.position, error), c.expected)
            << c.rotation << " " << c.axis << " " << c.position;
    }
}

TEST(RectangleText, FormsAndSvg) {
    auto r = rect({100000, -50000}, {200000, 300000}, 0);
    EXPECT_EQ(r->to_string(true), "Rectangle(center=(1, -0.5), size=(2, 3), rotation=0)");
    EXPECT_EQ(r->to_string(false), "Rectangle at (1, -0.5)");
    ErrorHandler error;
    // The x and y are the lower corner in micrometres, centre minus half the size: 1 - 1 = 0 and
    // -0.5 - 1.5 = -2.
    EXPECT_EQ(r->to_svg("c", true, error),
              "<rect class=\"c\" x=\"0.000000\" y=\"-2.000000\" width=\"2.000000\" height=\"3.000000\" />");
    // The field is written directly, and the next to_svg call already reflects it. SVG applies the
    // transform list from right to left: centre to the origin, rotate, then back.
    r->rotation = 30;
    EXPECT_EQ(r->to_svg("", true, error),
              "<rect class=\"\" x=\"0.000000\" y=\"-2.000000\" width=\"2.000000\" height=\"3.000000\" "
              "transform=\"translate(1.000000 -0.500000) rotate(30.000000) translate(-1.000000 0.500000)\" />");
}

TEST(RectangleEquality, ModuloHalfTurn) {
    EXPECT_TRUE(rectangles_equal(*rect({0, 0}, {2, 1}, 10), *rect({0, 0}, {2, 1}, 190)));
    // These two cover the same region, yet they are unequal: the comparison looks at the stored
    // size and angle, not at the outline.
    EXPECT_FALSE(rectangles_equal(*rect({0, 0}, {2, 1}, 90), *rect({0, 0}, {1, 2}, 0)));
    EXPECT_FALSE(rectangles_equal(*rect({0, 0}, {2, 1}, 10), *rect({0, 0}, {2, 1}, 100)));
    EXPECT_FALSE(rectangles_equal(*rect({0, 1}, {2, 1}, 0), *rect({0, 0}, {2, 1}, 0)));
}

TEST(RectangleCopy, AbsoluteSizeAndFreshIdentifier) {
    auto r = rect({1, 2}, {-3, 4}, 5);
    auto c = std::static_pointer_cast<Rectangle>(r->copy());
    // A width of -3 was passed in, and the copy has to read 3.
    EXPECT_EQ(c->size, (IntVector{3, 4}));
    EXPECT_NE(c->uuid, r->uuid);
    EXPECT_EQ(c->center, r->center);
    EXPECT_EQ(c->rotation, 5);
}

TEST(RectangleStoredExtremes, NoOverflowOnUnboundedSizes) {
    // Stored forms keep what they read, so sizes may reach the end of the 64-bit range.
    const long top = 0x7fffffffffffffffL;
    auto r = rect({0, 0}, {top, top}, 0);
    ErrorHandler error;
    // The true perimeter is four times this value, so the result stops at the 64-bit maximum
    // instead of wrapping round.
    EXPECT_EQ(r->perimeter(error), top);
    IntBox b = r->bounds(error);
    // The maximum is odd, so the spare unit again goes to the lower side, as with width 3.
    EXPECT_EQ(b.min.x, -(top / 2) - 1);
    EXPECT_EQ(b.max.x, top / 2);
    // The cut lies far left of the rectangle; subtracting such a position from a bound without
    // care could overflow.
    EXPECT_EQ(r->cross_section(0, -top, error).size(), 0u);
    Polygon p = r->to_polygon(error);
    EXPECT_TRUE(error.failed());  // beyond the range of integer corners
    EXPECT_TRUE(p.vertices.empty());
}
