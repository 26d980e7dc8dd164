/*
 * Builds solids between a bottom and a top set of outlines and checks that the meshes are closed
 * and face outward. Each Level turns polygons into a nesting tree and then into triangulations,
 * and solid_mesh_from_outlines takes both from two levels, with the two heights and the offset
 * between the outlines. The last test covers the ordering of boundary rings and of prisms taken
 * from a nesting tree.
 */
#include <gtest/gtest.h>

#include "core/geometry/nesting_tree.h"
#include "core/geometry/offset.h"
#include "core/geometry/triangulation.h"
#include "core/solids/outline_solids.h"

namespace {

using zolt::IntVector;
using zolt::NestingNode;
using zolt::Polygon;

Polygon square(long x0, long y0, long size) {
    return Polygon({{x0, y0}, {x0 + size, y0}, {x0 + size, y0 + size}, {x0, y0 + size}}, {});
}

// Signed volume from the triangles: positive when every normal points outward.
double volume(const zolt::Polyhedron& p) {
    double sum = 0;
    for (const auto& t : p.triangles) {
        const auto &a = p.vertices[t[0]], &b = p.vertices[t[1]], &c = p.vertices[t[2]];
        double ax = a[0], ay = a[1], az = a[2], bx = b[0], by = b[1], bz = b[2], cx = c[0], cy = c[1], cz = c[2];
        // Adds the scalar triple product of the corners, six times the signed volume of the
        // tetrahedron from the origin to this triangle. Over a closed mesh the parts outside the
        // solid cancel, so the position of the origin does not matter.
        sum += ax * (by * cz - bz * cy) - ay * (bx * cz - bz * cx) + az * (bx * cy - by * cx);
    }
    return sum / 6;
}

struct Level {
    NestingNode tree;
    std::shared_ptr<std::vector<zolt::Triangulation>> triangulations;
    explicit Level(const std::vector<Polygon>& polygons) {
        // The tree has to be filled first, since the triangulations are made from it.
        zolt::polygon_nesting_tree(tree, polygons);
        triangulations = zolt::nesting_tree_triangulations(tree);
    }
};

TEST(SolidOutlines, SquareGrownUpward) {
    Level bottom({square(0, 0, 100000)});
    // The bottom square moved out by 10000 on each side, which matches the offset passed below.
    Level top({square(-10000, -10000, 120000)});
    auto solids = zolt::solid_mesh_from_outlines(bottom.tree, top.tree, *bottom.triangulations, *top.triangulations, 0,
                                                 50000, 10000, nullptr);
    ASSERT_EQ(solids.size(), 1u);
    const auto& p = *solids[0];
    // Four corners per level give 8 vertices; two triangles for each cap and two for each of the
    // four walls give 12.
    EXPECT_EQ(p.vertices.size(), 8u);
    EXPECT_EQ(p.triangles.size(), 12u);
    EXPECT_TRUE(p.is_valid());
    EXPECT_GT(volume(p), 0);
    // Equal heights, or a top that is not nested like the bottom, give nothing.
    EXPECT_TRUE(zolt::solid_mesh_from_outlines(bottom.tree, top.tree, *bottom.triangulations, *top.triangulations, 7, 7,
                                               10000, nullptr)
                    .empty());
    Level two({square(0, 0, 100000), square(200000, 0, 100000)});
    EXPECT_TRUE(zolt::solid_mesh_from_outlines(bottom.tree, two.tree, *bottom.triangulations, *two.triangulations, 0,
                                               1, 10000, nullptr)
                    .empty());
}

TEST(SolidOutlines, VerticalAndHoledWallsAreClosed) {
    Polygon ring({{0, 0}, {400000, 0}, {400000, 400000}, {0, 400000}},
                 {{{100000, 100000}, {100000, 300000}, {300000, 300000}, {300000, 100000}}});
    Level bottom({ring});
    auto vertical = zolt::solid_mesh_from_outlines(bottom.tree, bottom.tree, *bottom.triangulations,
                                                   *bottom.triangulations, 0, 100000, 0, nullptr);
    ASSERT_EQ(vertical.size(), 1u);
    EXPECT_TRUE(vertical[0]->is_valid());
    // The outline covers 16e10 and the hole 4e10, times a height of 1e5. The tolerance of 1e6 is
    // tiny beside the total of 1.2e16 and only absorbs rounding.
    EXPECT_NEAR(volume(*vertical[0]), (16.0 - 4.0) * 1e10 * 1e5, 1e6);

    zolt::ErrorHandler error;
    // The band between outline and hole is 100000 wide, so moving both edges in by 20000 leaves
    // 60000. The top therefore keeps one outline with one hole and nests like the bottom.
    Level shrunk(zolt::offset_polygons({ring}, -20000, false, error));
    auto sloped = zolt::solid_mesh_from_outlines(bottom.tree, shrunk.tree, *bottom.triangulations,
                                                 *shrunk.triangulations, 0, 100000, -20000, nullptr);
    ASSERT_EQ(sloped.size(), 1u);
    EXPECT_TRUE(sloped[0]->is_valid());
    EXPECT_GT(volume(*sloped[0]), 0);
}

TEST(SolidOutlines, RingOrderAndPrisms) {
    std::vector<zolt::Vertex3> v{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {100, 100, 0}, {500, 0, 0}, {0, 500, 0},
                                 {50, 50, 0}, {60, 50, 0}, {50, 60, 0}};
    std::vector<std::vector<std::uint64_t>> rings{{6, 7, 8}, {3, 4, 5}, {0, 1, 2}};
    zolt::order_boundary_rings(rings, v);
    // The ring spanning 0 to 500 moves to the front although it was given second. The other two
    // are triangles of equal size, and the one at the origin comes next.
    EXPECT_EQ(rings[0], (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(rings[1], (std::vector<std::uint64_t>{0, 1, 2}));

    // An island inside a hole comes before its enclosing outline.
    Polygon frame({{0, 0}, {900, 0}, {900, 900}, {0, 900}}, {{{100, 100}, {100, 800}, {800, 800}, {800, 100}}});
    NestingNode tree;
    zolt::polygon_nesting_tree(tree, {frame, square(300, 300, 300)});
    std::vector<std::shared_ptr<zolt::Extruded>> prisms;
    zolt::extruded_from_nesting_tree(tree, 0, 10, 0, 5, 2, nullptr, prisms);
    ASSERT_EQ(prisms.size(), 2u);
    EXPECT_EQ(static_cast<const Polygon&>(*prisms[0]->face).holes.size(), 0u);
    EXPECT_EQ(static_cast<const Polygon&>(*prisms[1]->face).holes.size(), 1u);
    EXPECT_EQ(prisms[1]->dilations[1], 5);
}

}  // namespace
