// Structure dispatch: equality by kind, same shape through the booleans, memoized copies,
// and the shared rotate, scale and mirror through each class's own transform.
#include <gtest/gtest.h>

#include "core/paths/path.h"

#include "config_guard.h"

#include <cmath>

#include "core/geometry/circle.h"
#include "core/base/config.h"
#include "core/base/copy_context.h"
#include "core/geometry/polygon.h"
#include "core/base/properties.h"
#include "core/geometry/rectangle.h"

using namespace zolt;

namespace {

// Only the sector and the rotation vary, so a difference between two of these circles comes from
// those alone. The sector {0, 0} stands for a full circle.
Circle circle(std::array<double, 2> sector, double rotation) {
    return Circle({100000, 100000}, {0, 0}, {0, 0}, sector, rotation, 0);
}

}  // namespace

// Equality here is structural, not geometric: the kind, the starting vertex and the order of holes
// all count, while attached properties do not. structures_same_shape is the looser comparison that
// looks at the covered area.
TEST(StructureEqual, ByKind) {
    ConfigGuard guard;
    Rectangle r({0, 0}, {1000, 1000}, 0);
    Polygon p({{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, {});
    Polygon shifted({{1000, 0}, {1000, 1000}, {0, 1000}, {0, 0}}, {});
    Polygon same({{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, {});
    same.ensure_properties().add_gds_property(1, "ignored");
    EXPECT_TRUE(structure_equal(p, p));
    EXPECT_TRUE(structure_equal(p, same));
    // The rectangle covers exactly the same square as the polygon, but a different kind is enough
    // to make them unequal.
    EXPECT_FALSE(structure_equal(p, r));
    EXPECT_FALSE(structure_equal(p, shifted));
    Polygon h1(p.vertices, {{{100, 100}, {200, 100}, {200, 200}}, {{500, 500}, {600, 500}, {600, 600}}});
    Polygon h2(p.vertices, {{{500, 500}, {600, 500}, {600, 600}}, {{100, 100}, {200, 100}, {200, 200}}});
    EXPECT_FALSE(structure_equal(h1, h2));  // holes in another order

    Circle a = circle({0, 0}, 10), b = circle({0, 0}, 55);
    EXPECT_TRUE(structure_equal(a, b));  // no sector: rotation ignored
    // With a sector, rotations are compared modulo a full turn: 370 - 360 = 10 matches, while 190
    // is half a turn away.
    Circle s10 = circle({0, 90}, 10), s370 = circle({0, 90}, 370), s190 = circle({0, 90}, 190);
    EXPECT_TRUE(structure_equal(s10, s370));
    EXPECT_FALSE(structure_equal(s10, s190));
    Circle m = circle({0, 0}, 0);
    // The evaluation minimum is not part of a circle's identity, so changing it keeps the circles
    // equal.
    m.min_evals = 99;
    EXPECT_TRUE(structure_equal(a, m));
    EXPECT_FALSE(structure_equal(circle({0, 0}, 0), Circle({100000, 100000}, {1, 1}, {0, 0}, {0, 0}, 0, 0)));
}

TEST(StructureEqual, RegisteredPathEquality) {
    // Paths live in another family and register their comparison with the structures.
    Path a({0, 0}, 100, 0), b({0, 0}, 100, 0), c({0, 0}, 200, 0);
    EXPECT_TRUE(structure_equal(a, b));
    EXPECT_FALSE(structure_equal(a, c));
}

// A different kind, starting vertex or winding must not matter as long as the covered area agrees.
TEST(StructuresSameShape, AcrossKindsAndStartingPoints) {
    ConfigGuard guard;
    Rectangle r({0, 0}, {1000, 1000}, 0);
    Polygon p({{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, {});
    Polygon shifted({{1000, 1000}, {0, 1000}, {0, 0}, {1000, 0}}, {});
    Polygon reversed({{0, 1000}, {1000, 1000}, {1000, 0}, {0, 0}}, {});
    Polygon other({{0, 0}, {1100, 0}, {1100, 1000}, {0, 1000}}, {});
    ErrorHandler error;
    EXPECT_TRUE(structures_same_shape(p, r, error));
    EXPECT_TRUE(structures_same_shape(p, shifted, error));
    EXPECT_TRUE(structures_same_shape(p, reversed, error));
    // The second outline is 100 units wider, which leaves a strip of 100 by 1000 that only one of
    // the shapes covers.
    EXPECT_FALSE(structures_same_shape(p, other, error));
    Circle c = circle({0, 0}, 0);
    Circle turned = circle({0, 0}, 360);
    EXPECT_TRUE(structures_same_shape(c, turned, error));
    Circle shifted_circle({100000, 100000}, {0, 0}, {100, 0}, {0, 0}, 0, 0);
    EXPECT_FALSE(structures_same_shape(c, shifted_circle, error));
    EXPECT_TRUE(structures_same_shape(c, c, error));
    // A negative answer is an ordinary result and leaves the handler clean.
    EXPECT_TRUE(error.ok());
}

TEST(StructuresSameShape, ConversionErrorsSurface) {
    ConfigGuard guard;
    global_config.tolerance = 1;
    Circle huge({4000000000000000L, 4000000000000000L}, {0, 0}, {0, 0}, {0, 0}, 0, 0);
    Rectangle r({0, 0}, {1000, 1000}, 0);
    ErrorHandler error;
    // False can also mean that the circle could not be turned into a polygon, so a caller has to
    // look at the handler before reading it as "different shapes".
    EXPECT_FALSE(structures_same_shape(huge, r, error));
    EXPECT_TRUE(error.failed());
}

TEST(StructuresSameShape, EarlierErrorsOfTheCallerDoNotDecide) {
    ConfigGuard guard;
    Rectangle r({0, 0}, {1000, 1000}, 0);
    Polygon p({{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, {});
    ErrorHandler error;
    // The handler is already failed when the call starts. The comparison must judge only errors of
    // its own; testing the caller's handler would turn this true result into false.
    error.error("earlier failure");
    EXPECT_TRUE(structures_same_shape(r, p, error));
    EXPECT_EQ(error.message, "earlier failure");
    Rectangle other({0, 0}, {1000, 2000}, 0);
    // The other answer is checked under the same failed handler, so the result above cannot come
    // from a constant true.
    EXPECT_FALSE(structures_same_shape(r, other, error));
}

TEST(CopyStructureMemoized, OneCopyPerSource) {
    auto shared = std::make_shared<Rectangle>(IntVector{0, 0}, IntVector{10, 10}, 0.0);
    shared->ensure_properties().add_gds_property(3, "p");
    Polygon other;
    CopyContext context;
    // The context remembers the copy made for each source. The second request returns that same
    // object, while another source gets its own.
    auto c1 = copy_structure_memoized(*shared, context);
    auto c2 = copy_structure_memoized(*shared, context);
    auto c3 = copy_structure_memoized(other, context);
    EXPECT_EQ(c1.get(), c2.get());
    EXPECT_NE(c1.get(), shared.get());
    EXPECT_NE(c1.get(), c3.get());
    EXPECT_NE(c1->uuid, shared->uuid);
    // Without this check a copy that lost its properties would pass the next line, since null also
    // differs from the source's pointer.
    ASSERT_TRUE(c1->properties);
    EXPECT_NE(c1->properties.get(), shared->properties.get());
    EXPECT_TRUE(structure_equal(*c1, *shared));
    CopyContext fresh;
    // c1 is still alive here, so a different address proves that a new copy was made and that
    // nothing is remembered outside the context.
    EXPECT_NE(copy_structure_memoized(*shared, fresh).get(), c1.get());
}

// Each move is undone before the next one starts, so the same starting box serves as the reference
// throughout the loop.
TEST(SharedMoves, RotateScaleMirrorThroughEachClass) {
    ConfigGuard guard;
    ErrorHandler error;
    std::vector<std::shared_ptr<Structure>> shapes{
        std::make_shared<Rectangle>(IntVector{1000, 2000}, IntVector{3000, 2500}, 0.0),
        std::make_shared<Circle>(IntVector{5000, 5000}, IntVector{0, 0}, IntVector{2000, 3000},
                                 std::array<double, 2>{0, 0}, 0.0, 0),
        std::make_shared<Polygon>(std::vector<IntVector>{{0, 0}, {3000, 0}, {3000, 1000}},
                                  std::vector<std::vector<IntVector>>{})};
    for (auto& s : shapes) {
        const IntBox before = s->bounds(error);
        // A quarter turn about a point is exact: four of them restore the shape.
        for (int i = 0; i < 4; ++i) s->rotate(90, {700, -300}, error);
        EXPECT_EQ(s->bounds(error), before) << s->to_string(true);
        // Scaling about the lower left corner of the box keeps that corner fixed and doubles the
        // width. Halving afterwards is exact because each offset from the corner has just been
        // doubled.
        s->scale(2, {before.min.x, before.min.y}, error);
        IntBox scaled = s->bounds(error);
        EXPECT_EQ(scaled.min, before.min);
        EXPECT_EQ(scaled.max.x - scaled.min.x, 2 * (before.max.x - before.min.x));
        s->scale(0.5, {before.min.x, before.min.y}, error);
        EXPECT_EQ(s->bounds(error), before);
        // Mirroring twice across a vertical axis restores it.
        s->mirror({400, 1}, {400, 0}, error);
        IntBox mirrored = s->bounds(error);
        // Mirroring across x = 400 sends x to 800 - x, so the old minimum becomes the new maximum.
        // The polygon's minimum of 0 becomes 800.
        EXPECT_EQ(mirrored.max.x, 800 - before.min.x);
        s->mirror({400, 1}, {400, 0}, error);
        EXPECT_EQ(s->bounds(error), before);
        // A horizontal axis.
        s->mirror({1, 100}, {0, 100}, error);
        EXPECT_EQ(s->bounds(error).max.y, 200 - before.min.y);
        s->mirror({1, 100}, {0, 100}, error);
        EXPECT_EQ(s->bounds(error), before);
    }
    EXPECT_TRUE(error.ok());
}

TEST(SharedMoves, SvgDocumentOfAStructure) {
    ConfigGuard guard;
    Rectangle r({0, 0}, {1000000, 500000}, 0);
    ErrorHandler error;
    std::string doc = r.to_svg("", false, error);
    // The 1000000 by 500000 rectangle is 10 by 5 in document units, and a margin of 0.5 on each
    // side makes the view 11 by 6. SVG's y axis points down, so the top edge at 5 is drawn at -5
    // and the view starts at -5.5.
    EXPECT_NE(doc.find("viewBox=\"-0.500000 -5.500000 11.000000 6.000000\""), std::string::npos);
    // The flip sits on the group, so the rectangle inside it keeps its own unflipped coordinates.
    EXPECT_NE(doc.find("<g transform=\"scale(1 -1)\"><rect class=\"\" x=\"0.000000\""), std::string::npos);
}
