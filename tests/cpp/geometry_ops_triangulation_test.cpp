// Triangulation of polygons, nesting trees and raw rings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config_guard.h"

#include "core/geometry/ring.h"
#include "core/geometry/triangulation.h"

using namespace zolt;

namespace {

// Lists the corners counterclockwise from (x0, y0). The clockwise form, used here for holes,
// reverses the whole list, so it also starts at another corner, (x0, y1).
std::vector<IntVector> square(long x0, long y0, long x1, long y1, bool clockwise = false) {
    std::vector<IntVector> r{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    if (clockwise) std::reverse(r.begin(), r.end());
    return r;
}

// Adds up the cross product of each triangle, which is twice its area, so the sum stays an exact
// integer and callers compare it with 2 * area. It also checks on the way that every triangle is
// counterclockwise and not degenerate. An empty triangulation gives 0.
Int128 twice_area(const Triangulation& t) {
    Int128 sum = 0;
    for (const auto& tri : t.triangles) {
        const IntVector &a = t.vertices[tri[0]], &b = t.vertices[tri[1]], &c = t.vertices[tri[2]];
        const Int128 cross = cross_product_exact(b, c, a);
        EXPECT_GT(cross, 0);
        sum += cross;
    }
    return sum;
}

// Turns a boundary ring, stored as indices into the vertex list, back into points. A vertex the
// ring visits twice comes out twice.
std::vector<IntVector> ring_points(const Triangulation& t, const std::vector<std::uint64_t>& ring) {
    std::vector<IntVector> out;
    for (auto i : ring) out.push_back(t.vertices[i]);
    return out;
}

}  // namespace

TEST(TriangulatePolygon, SquareWithHole) {
    ConfigGuard guard;
    Polygon p(square(0, 0, 3000, 3000), {square(1000, 1000, 2000, 2000, true)});
    Triangulation t;
    triangulate_polygon(t, p);
    EXPECT_DOUBLE_EQ(t.scale, 1e-5);
    // A polygon with n vertices and h holes splits into n + 2h - 2 triangles: 8 + 2 - 2 = 8.
    ASSERT_EQ(t.triangles.size(), 8u);
    EXPECT_TRUE(twice_area(t) == 2 * (Int128(9000000) - 1000000));
    ASSERT_EQ(t.boundaries.size(), 2u);
    // The sign of the area tells the rings apart, positive for the outer one and negative for the
    // hole, so the test doesn't depend on their order.
    int outer = 0, inner = 0;
    for (const auto& b : t.boundaries) {
        ASSERT_EQ(b.size(), 4u);
        (ring_area_exact(ring_points(t, b)) > 0 ? outer : inner)++;
    }
    EXPECT_EQ(outer, 1);
    EXPECT_EQ(inner, 1);
}

TEST(TriangulatePolygon, TouchingVerticesAndDegenerateInput) {
    ConfigGuard guard;
    // A hole touching the outer ring at (0, 0)... one boundary ring listing it twice.
    Polygon touching(square(0, 0, 4000, 4000), {{{0, 0}, {1000, 2000}, {2000, 1000}}});
    // The same object is reused for all the calls below, so each call has to replace the previous
    // result; leftovers would break the empty checks.
    Triangulation t;
    triangulate_polygon(t, touching);
    ASSERT_FALSE(t.triangles.empty());
    ASSERT_EQ(t.boundaries.size(), 1u);
    // Four outer corners plus three hole corners, with (0, 0) counted once for each ring.
    EXPECT_EQ(t.boundaries[0].size(), 7u);
    EXPECT_TRUE(twice_area(t) == 2 * (Int128(16000000) - 1500000));

    // Two squares sharing a corner as one ring: two rings sharing the vertex.
    Polygon bowtie({{0, 0}, {1000, 0}, {1000, 1000}, {2000, 1000}, {2000, 2000}, {1000, 2000}, {1000, 1000}, {0, 1000}}, {});
    triangulate_polygon(t, bowtie);
    ASSERT_FALSE(t.triangles.empty());
    EXPECT_EQ(t.boundaries.size(), 2u);

    // The last point repeats the first, which leaves two distinct points and no area.
    Polygon two_points({{0, 0}, {1000, 0}, {0, 0}}, {});
    triangulate_polygon(t, two_points);
    EXPECT_TRUE(t.triangles.empty());
    EXPECT_TRUE(t.vertices.empty());

    // Crossing edges fail quietly.
    Polygon crossing({{0, 0}, {1000, 1000}, {1000, 0}, {0, 1000}}, {});
    // The diagonals meet at (500, 500), which is not a vertex. The call takes no error handler, so
    // the empty triangle list is the sign of failure.
    triangulate_polygon(t, crossing);
    EXPECT_TRUE(t.triangles.empty());
}

TEST(NestingTreeTriangulations, OnePerOutlineInPreOrder) {
    ConfigGuard guard;
    std::vector<Polygon> input{Polygon(square(0, 0, 10000, 10000), {square(1000, 1000, 9000, 9000, true)}),
                               Polygon(square(3000, 3000, 4000, 4000), {}),
                               Polygon(square(20000, 0, 21000, 1000), {})};
    NestingNode root;
    polygon_nesting_tree(root, input);
    auto meshes = nesting_tree_triangulations(root);
    ASSERT_EQ(meshes->size(), 3u);
    // Frame, then the island inside its hole, then the square to the right.
    EXPECT_TRUE(twice_area((*meshes)[0]) == 2 * (Int128(100000000) - 64000000));
    // The island has a mesh of its own, while the hole around it only reduces the area of the
    // frame's mesh.
    EXPECT_TRUE(twice_area((*meshes)[1]) == 2 * Int128(1000000));
    EXPECT_EQ((*meshes)[2].vertices.front().x, 20000);
}

TEST(TriangulateRings, Errors) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<RealVector> sq{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    // Each entry of ends is the index just past a ring's last vertex, and the first ring is the
    // exterior: {4, 7} means vertices 0-3, then 4-6. Ends that step backwards, as in {4, 3, 7},
    // are reported as a ring that is too short. A last vertex equal to the first counts as a
    // consecutive duplicate, and a hole exactly as large as the exterior is refused too.
    struct Case {
        std::vector<RealVector> vertices;
        std::vector<std::uint64_t> ends;
        const char* message;
    } cases[] = {
        {sq, {}, "Ring ends must terminate at the vertex count."},
        {sq, {3}, "Ring ends must terminate at the vertex count."},
        {{{0, 0}, {nan, 0}, {1, 1}}, {3}, "Triangulation vertices must be finite."},
        {sq, {2, 4}, "Each triangulation ring must contain at least 3 vertices."},
        {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.2, 0.2}, {0.5, 0.2}, {0.5, 0.5}}, {4, 3, 7},
         "Each triangulation ring must contain at least 3 vertices."},
        {{{0, 0}, {1, 0}, {1, 1}, {0, 0}}, {4}, "Triangulation rings cannot contain consecutive duplicate vertices."},
        {{{0, 0}, {1, 0}, {2, 0}}, {3}, "Triangulation rings must have nonzero area."},
        {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}, {0, 1}, {1, 1}, {1, 0}}, {4, 8},
         "Hole area must be smaller than the exterior area."},
        {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {5, 5}, {5.5, 5}, {5.5, 5.5}}, {4, 7},
         "Hole rings must be disjoint and contained by the exterior ring."},
    };
    for (const auto& c : cases) {
        ErrorHandler error;
        // Starts with a stale point, so the empty check below proves that a failed call clears the
        // output.
        std::vector<RealVector> out{{1, 2}};
        triangulate_rings(c.vertices, c.ends, out, error);
        EXPECT_EQ(error.level, 2) << c.message;
        EXPECT_EQ(error.message, c.message);
        EXPECT_TRUE(out.empty());
    }
    // Crossing edges: the library's own text after the prefix.
    ErrorHandler error;
    std::vector<RealVector> out;
    // The hole spans x = 3 to 5 and so crosses the exterior's right edge at x = 4. Its area, 2
    // against 16, passes the size check.
    triangulate_rings({{0, 0}, {4, 0}, {4, 4}, {0, 4}, {3, 1}, {5, 1}, {5, 2}, {3, 2}}, {4, 8}, out, error);
    EXPECT_EQ(error.message.rfind("Unable to triangulate polygon: ", 0), 0u) << error.message;
}

TEST(TriangulateRings, AreaAndExtremeScales) {
    // Squared coordinates still fit a double at these scales (about 1e240 and 1e-240), but
    // products of three would overflow or underflow.
    for (double scale : {1.0, 1e120, 1e-120}) {
        std::vector<RealVector> v{{0, 0}, {3, 0}, {3, 3}, {0, 3}, {1, 1}, {1, 2}, {2, 2}, {2, 1}};
        for (auto& p : v) p = {p.x * scale, p.y * scale};
        ErrorHandler error;
        std::vector<RealVector> out;
        triangulate_rings(v, {4, 8}, out, error);
        ASSERT_TRUE(error.ok()) << error.message;
        // The output is a flat list with three points per triangle: 8 triangles give 24 points.
        ASSERT_EQ(out.size(), 24u);
        long double area = 0;
        for (std::size_t i = 0; i < out.size(); i += 3) {
            const RealVector &a = out[i], &b = out[i + 1], &c = out[i + 2];
            long double cross = (static_cast<long double>(b.x) - a.x) * (c.y - a.y) -
                                (static_cast<long double>(b.y) - a.y) * (c.x - a.x);
            EXPECT_GT(cross, 0);
            area += cross / 2;
        }
        // Dividing by the squared scale brings every case back to 9 - 1 = 8, so one tolerance
        // serves all three.
        EXPECT_NEAR(static_cast<double>(area / (static_cast<long double>(scale) * scale)), 8.0, 1e-9);
    }
    // A hole touching the exterior at a vertex is merged, not refused.
    ErrorHandler error;
    std::vector<RealVector> out;
    triangulate_rings({{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}, {1, 2}, {2, 1}}, {4, 7}, out, error);
    EXPECT_TRUE(error.ok()) << error.message;
    EXPECT_FALSE(out.empty());
}

TEST(TriangulatePolygon, HoleVertexOnOuterEdge) {
    ConfigGuard guard;
    // The hole's corner (2000, 0) lies inside the outer ring's bottom edge: the edge is split
    // there rather than refused as a crossing.
    Polygon p(square(0, 0, 4000, 4000), {{{2000, 0}, {1000, 1000}, {3000, 1000}}});
    Triangulation t;
    triangulate_polygon(t, p);
    ASSERT_FALSE(t.triangles.empty());
    // The hole has base 2000 and height 1000, so its area is 1000000.
    EXPECT_TRUE(twice_area(t) == 2 * (Int128(16000000) - 1000000));
}
