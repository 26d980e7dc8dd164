// Rings whose edges lie on each other along a stretch: the stretches covered an even number of
// times go, and the viewport mesher meshes what is left as the even-odd region.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/geometry/polygon.h"
#include "viewport/viewport_doubled_edges.h"
#include "viewport/viewport_triangulation.h"

namespace {

using namespace zolt;

using Ring = std::vector<IntVector>;

long double twice_signed_area(const Ring& ring) {
    long double twice = 0;
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
        twice += static_cast<long double>(ring[j].x) * ring[i].y - static_cast<long double>(ring[i].x) * ring[j].y;
    return twice;
}

std::vector<std::vector<IntVector>> cancelled(const std::vector<Ring>& rings, bool& changed) {
    std::vector<const Ring*> pointers;
    for (const Ring& r : rings) pointers.push_back(&r);
    std::vector<std::vector<IntVector>> loops;
    changed = cancel_doubled_stretches(pointers, loops);
    return loops;
}

TEST(ViewportDoubledEdges, RingsWithoutOverlapsAreLeftAlone) {
    bool changed = true;
    // A square, a square with a collinear point, and two triangles meeting at a vertex.
    for (const Ring& ring : {Ring{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, Ring{{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}},
                             Ring{{0, 0}, {5, 5}, {10, 0}, {10, 10}, {5, 5}, {0, 10}}}) {
        const auto loops = cancelled({ring}, changed);
        EXPECT_FALSE(changed);
        EXPECT_TRUE(loops.empty());
    }
}

TEST(ViewportDoubledEdges, EvenCoverGoesOddCoverStays) {
    struct Case {
        std::string name;
        std::vector<Ring> rings;
        std::size_t loops;
        long double twice_area;  // of the loops together, signed
    };
    const std::vector<Case> cases = {
        {"slit", {{{0, 0}, {10, 0}, {10, 10}, {5, 10}, {5, 4}, {5, 10}, {0, 10}}}, 1, 200},
        {"spike", {{{0, 0}, {10, 0}, {10, 5}, {15, 5}, {10, 5}, {10, 10}, {0, 10}}}, 1, 200},
        // Forward twice over [8, 10] and back once over it: one cover of the three is left.
        {"back_tracking", {{{0, 0}, {10, 0}, {12, 0}, {8, 0}, {10, 0}, {10, 10}, {0, 10}}}, 1, 200},
        // The bridge goes and leaves the two squares, two loops that share no point.
        {"bridge",
         {{{0, 0}, {4, 0}, {4, 2}, {6, 2}, {6, 0}, {10, 0}, {10, 4}, {6, 4}, {6, 2}, {4, 2}, {4, 4}, {0, 4}}},
         2,
         64},
        // A hole on the outline, as a hole: the shared stretch goes from both rings.
        {"hole_on_outline", {{{0, 0}, {6, 0}, {6, 12}, {0, 12}}, {{6, 10}, {4, 10}, {4, 6}, {6, 6}}}, 1, 128},
        // A ring traced twice leaves nothing.
        {"traced_twice", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}, {10, 0}, {10, 10}, {0, 10}}}, 0, 0},
    };
    for (const Case& c : cases) {
        bool changed = false;
        const auto loops = cancelled(c.rings, changed);
        EXPECT_TRUE(changed) << c.name;
        EXPECT_EQ(loops.size(), c.loops) << c.name;
        long double twice = 0;
        for (const Ring& loop : loops) {
            EXPECT_GE(loop.size(), 3u) << c.name;
            twice += twice_signed_area(loop);
        }
        EXPECT_EQ(std::fabs(twice), c.twice_area) << c.name;
    }
}

long double mesh_area(const std::vector<ViewportRealPoint>& v, const std::vector<ViewportTriangle>& t) {
    long double total = 0;
    for (const auto& tri : t) {
        const auto &a = v[tri[0]], &b = v[tri[1]], &c = v[tri[2]];
        total += 0.5L * std::fabs((static_cast<long double>(b[0]) - a[0]) * (static_cast<long double>(c[1]) - a[1]) -
                                  (static_cast<long double>(c[0]) - a[0]) * (static_cast<long double>(b[1]) - a[1]));
    }
    return total;
}

TEST(ViewportDoubledEdges, MesherCoversTheEvenOddRegion) {
    struct Case {
        std::string name;
        Ring outer;
        std::vector<Ring> holes;
        long double area;
    };
    const long u = 100000;  // one micrometre
    const std::vector<Case> cases = {
        // The hole's side lies on the outline: the triangulator used to fill it.
        {"hole_on_outline",
         {{0, 0}, {6 * u, 0}, {6 * u, 12 * u}, {0, 12 * u}},
         {{{6 * u, 10 * u}, {4 * u, 10 * u}, {4 * u, 6 * u}, {6 * u, 6 * u}}},
         64.0L * u * u},
        // Two holes on the outline overlapping: where both lie the region is filled again.
        {"overlapping_holes_on_outline",
         {{0, 0}, {9 * u, 0}, {9 * u, 8 * u}, {0, 8 * u}},
         {{{4 * u, 4 * u}, {5 * u, 4 * u}, {5 * u, 8 * u}, {4 * u, 8 * u}},
          {{0, 5 * u}, {5 * u, 5 * u}, {5 * u, 8 * u}, {0, 8 * u}}},
         59.0L * u * u},
        // A notch through a slit from the outline, wound against the ring.
        {"notch_on_outline",
         {{0, 0}, {6 * u, 0}, {6 * u, 6 * u}, {4 * u, 6 * u}, {4 * u, 10 * u}, {6 * u, 10 * u}, {6 * u, 6 * u},
          {6 * u, 12 * u}, {0, 12 * u}},
         {},
         64.0L * u * u},
        // Back along y = 1 from x = 3 to 1 and forward to 2: the stretch from 1 to 2 goes, and
        // with it the point (1, 1) where the closing diagonal met the edge up x = 1.
        {"stretch_gone_at_a_touch",
         {{0, 0}, {u, 0}, {u, 2 * u}, {4 * u, 2 * u}, {4 * u, 3 * u}, {4 * u, u}, {3 * u, u}, {u, u}, {2 * u, u},
          {2 * u, 2 * u}, {5 * u, 2 * u}, {6 * u, 2 * u}, {6 * u, 5 * u}, {6 * u, 6 * u}},
         {},
         11.0L * u * u},
    };
    for (const Case& c : cases) {
        std::vector<ViewportRealPoint> v;
        std::vector<ViewportTriangle> t;
        std::vector<ViewportEdge> e;
        ErrorHandler error;
        ASSERT_TRUE(triangulate_viewport_polygon(Polygon(c.outer, c.holes), {v, t, e}, error)) << c.name;
        EXPECT_NEAR(static_cast<double>(mesh_area(v, t)), static_cast<double>(c.area), 1.0) << c.name;
        for (const auto& tri : t)
            for (std::uint64_t i : tri) EXPECT_LT(i, v.size()) << c.name;
    }
}

TEST(ViewportDoubledEdges, RingTracedTwiceStillMeshes) {
    // Every edge lies on another, and under even-odd nothing is left; the viewer keeps drawing
    // the square as it did rather than refuse the layout.
    const long u = 100000;
    const Ring square{{0, 0}, {10 * u, 0}, {10 * u, 10 * u}, {0, 10 * u}};
    Ring twice = square;
    twice.insert(twice.end(), square.begin(), square.end());
    std::vector<ViewportRealPoint> v;
    std::vector<ViewportTriangle> t;
    std::vector<ViewportEdge> e;
    ErrorHandler error;
    ASSERT_TRUE(triangulate_viewport_polygon(Polygon(twice, {}), {v, t, e}, error));
    EXPECT_NEAR(static_cast<double>(mesh_area(v, t)), 100.0 * u * u, 1.0);
}

}  // namespace
