// Exact ear clipping of simple rings, and the rings it hands back to the triangulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "config_guard.h"

#include "core/geometry/ear_clipping.h"
#include "core/geometry/ring.h"

using namespace zolt;

namespace {

// Takes the ring by value, so the caller's copy keeps its order. Reversing swaps clockwise and
// counter-clockwise and leaves the outline as it was.
std::vector<IntVector> reversed(std::vector<IntVector> ring) {
    std::reverse(ring.begin(), ring.end());
    return ring;
}

// Signed sum of a fan of triangles from the first point: positive for a counter-clockwise ring,
// negative for a clockwise one, zero below three points. It stays doubled so that no halving can
// lose an odd unit; (0,0), (10,0), (0,10) gives 100.
Int128 twice_area(const std::vector<IntVector>& ring) {
    Int128 twice = 0;
    for (std::size_t k = 2; k < ring.size(); ++k) twice += cross_product_exact(ring[k - 1], ring[k], ring[0]);
    return twice;
}

// A star-shaped ring: points at increasing angles and random radii, so that about half of
// them are reflex.
std::vector<IntVector> random_star(std::mt19937_64& random, std::size_t n, long radius, long cx, long cy) {
    // The lower bound of 0.2 holds every point away from the centre, so the order by angle makes a
    // ring that winds once around it.
    std::uniform_real_distribution<double> r(0.2, 1.0);
    std::vector<IntVector> ring;
    for (std::size_t k = 0; k < n; ++k) {
        const double a = 2 * M_PI * static_cast<double>(k) / static_cast<double>(n);
        const double l = r(random) * static_cast<double>(radius);
        ring.push_back({cx + std::lround(l * std::cos(a)), cy + std::lround(l * std::sin(a))});
    }
    // At a small radius neighbouring points can round to the same coordinates, and a repeated
    // consecutive point makes the mesher refuse a ring. std::unique does not compare the last
    // point with the first, so a closing repeat can remain.
    ring.erase(std::unique(ring.begin(), ring.end()), ring.end());
    return ring;
}

// Checks that the mesh tiles the ring's region: positive triangles whose areas add up to the
// ring's area exactly, each boundary edge used once in the boundary's direction and every
// other edge by exactly two triangles in opposite directions.
void expect_tiles_ring(const Triangulation& t, const std::vector<IntVector>& ring, const std::string& name) {
    // Adds the case's name to each failure reported from this helper, whose own assertions do not
    // mention it.
    SCOPED_TRACE(name);
    ASSERT_EQ(t.vertices, ring);
    // A simple ring of n points always splits into n - 2 triangles when no point is added or
    // dropped: the six points of the L shape give four. The fatal checks here come first because
    // the code below indexes by these sizes.
    ASSERT_EQ(t.triangles.size(), ring.size() - 2);
    ASSERT_EQ(t.boundaries.size(), 1u);
    const auto& boundary = t.boundaries[0];
    ASSERT_EQ(boundary.size(), ring.size());
    std::vector<IntVector> loop;
    // The boundary holds indices into the ring, not points. Its area must be positive even when
    // the ring was given clockwise, so the mesher has to turn such a ring round.
    for (auto i : boundary) loop.push_back(ring[i]);
    EXPECT_GT(twice_area(loop), 0);
    Int128 sum = 0;
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> half_edges;
    for (const auto& tri : t.triangles) {
        const Int128 cross = cross_product_exact(ring[tri[1]], ring[tri[2]], ring[tri[0]]);
        EXPECT_GT(cross, 0);
        sum += cross;
        // The key is a directed edge, from one corner to the next. Two counter-clockwise triangles
        // that share a side run along it in opposite directions, so each direction should be
        // counted once.
        for (int k = 0; k < 3; ++k) half_edges[{tri[k], tri[(k + 1) % 3]}]++;
    }
    const Int128 area = twice_area(ring);
    EXPECT_TRUE(sum == (area < 0 ? -area : area));
    for (std::size_t k = 0; k < boundary.size(); ++k) {
        const std::pair<std::uint64_t, std::uint64_t> e{boundary[k], boundary[(k + 1) % boundary.size()]};
        // The subscript adds a zero entry for a missing edge, so that edge fails this check
        // instead of going unnoticed. The next check uses count, which adds nothing.
        EXPECT_EQ(half_edges[e], 1);
        EXPECT_EQ(half_edges.count({e.second, e.first}), 0u);
        // With the boundary edges gone, only inner ones are left for the loop below. A square has
        // two triangles and six directed edges; four are erased here, and the two left are the
        // diagonal in both directions.
        half_edges.erase(e);
    }
    for (const auto& [edge, uses] : half_edges) {
        EXPECT_EQ(uses, 1);
        EXPECT_EQ(half_edges.count({edge.second, edge.first}), 1u);
    }
}

}  // namespace

TEST(EarClipping, SimpleRingsTileTheirRegionInBothOrientations) {
    ConfigGuard guard;
    // Points in the middle of a straight side must be kept: the ring of eight points with one on
    // each side needs six triangles, none of them flat. The widest case runs from -2^49 to 2^49, a
    // span of 2^50.
    const std::vector<std::pair<std::string, std::vector<IntVector>>> cases = {
        {"triangle", {{0, 0}, {10, 0}, {0, 10}}},
        {"square", {{0, 0}, {100, 0}, {100, 100}, {0, 100}}},
        {"L shape", {{0, 0}, {30, 0}, {30, 10}, {10, 10}, {10, 30}, {0, 30}}},
        {"comb", {{0, 0}, {50, 0}, {50, 20}, {40, 20}, {40, 5}, {30, 5}, {30, 20}, {20, 20}, {20, 5}, {10, 5}, {10, 20}, {0, 20}}},
        {"straight points on every side", {{0, 0}, {5, 0}, {10, 0}, {10, 5}, {10, 10}, {5, 10}, {0, 10}, {0, 5}}},
        {"triangle with midpoints", {{0, 0}, {2, 0}, {4, 0}, {3, 2}, {2, 4}, {1, 2}}},
        {"reflex point on a would-be diagonal", {{0, 0}, {10, 0}, {10, 10}, {5, 5}, {0, 10}}},
        {"spiral", {{0, 0}, {60, 0}, {60, 60}, {10, 60}, {10, 20}, {40, 20}, {40, 40}, {30, 40}, {30, 30}, {20, 30},
                    {20, 50}, {50, 50}, {50, 10}, {0, 10}}},
        {"far from the origin", {{4000000000000, -3000000000000}, {4000000000900, -3000000000000},
                                 {4000000000450, -2999999999000}}},
        {"wide span", {{-(1L << 49), 0}, {1L << 49, 0}, {1L << 49, 7}, {0, 3}, {-(1L << 49), 7}}},
    };
    for (const auto& [name, ring] : cases) {
        for (const auto& r : {ring, reversed(ring)}) {
            Triangulation t;
            ASSERT_EQ(mesh_simple_ring(t, r), SimpleRingMesh::meshed) << name;
            EXPECT_DOUBLE_EQ(t.scale, 1e-5);
            expect_tiles_ring(t, r, name);
        }
    }
}

TEST(EarClipping, RandomStarsTileTheirRegion) {
    ConfigGuard guard;
    std::mt19937_64 random(7);
    int meshed = 0;
    for (int round = 0; round < 200; ++round) {
        // Between 3 and 302 points, with a radius from 1 to 5000000 units.
        const std::size_t n = 3 + static_cast<std::size_t>(random() % 300);
        std::vector<IntVector> ring = random_star(random, n, 1 + static_cast<long>(random() % 5000000), 0, 0);
        // Odd rounds are turned clockwise, so both orientations get random shapes.
        if (round % 2) ring = reversed(ring);
        Triangulation t;
        const SimpleRingMesh result = mesh_simple_ring(t, ring);
        // Rounding can make a thin star touch itself; those are not for the clipper.
        if (result != SimpleRingMesh::meshed) {
            EXPECT_TRUE(t.triangles.empty());
            continue;
        }
        expect_tiles_ring(t, ring, "star " + std::to_string(round));
        ++meshed;
    }
    // Refused rings are skipped above, so without this bound the test would also pass if the
    // mesher turned every ring down.
    EXPECT_GT(meshed, 150);
}

TEST(EarClipping, NonSimpleRingsAreLeftToTheTriangulator) {
    ConfigGuard guard;
    // Two results are told apart: edges that pass through each other, and rings that touch,
    // overlap, repeat a point, have no area or reach too far. In the figure eight the sides
    // through (20,-10) cut the base at (30,0) and (10,0), away from any vertex.
    const std::vector<std::tuple<std::string, std::vector<IntVector>, SimpleRingMesh>> cases = {
        {"bow tie", {{0, 0}, {10, 10}, {10, 0}, {0, 10}}, SimpleRingMesh::crossing},
        {"figure eight with a far crossing", {{0, 0}, {40, 0}, {40, 10}, {20, -10}, {0, 10}}, SimpleRingMesh::crossing},
        {"two squares sharing a point", {{0, 0}, {10, 0}, {10, 10}, {20, 10}, {20, 20}, {10, 20}, {10, 10}, {0, 10}},
         SimpleRingMesh::unsupported},
        {"point on another edge", {{0, 0}, {20, 0}, {20, 10}, {10, 0}, {0, 10}}, SimpleRingMesh::unsupported},
        {"spike back along an edge", {{0, 0}, {10, 0}, {10, 10}, {10, 5}, {0, 10}}, SimpleRingMesh::unsupported},
        {"collinear overlap of two sides", {{0, 0}, {30, 0}, {30, 10}, {20, 0}, {10, 0}, {0, 10}},
         SimpleRingMesh::unsupported},
        {"no area", {{0, 0}, {10, 0}, {20, 0}}, SimpleRingMesh::unsupported},
        {"two points", {{0, 0}, {10, 0}}, SimpleRingMesh::unsupported},
        {"repeated consecutive point", {{0, 0}, {10, 0}, {10, 0}, {0, 10}}, SimpleRingMesh::unsupported},
        {"beyond 2^50", {{0, 0}, {(1L << 50) + 1, 0}, {0, 10}}, SimpleRingMesh::unsupported},
    };
    for (const auto& [name, ring, expected] : cases) {
        for (const auto& r : {ring, reversed(ring)}) {
            Triangulation t;
            EXPECT_EQ(mesh_simple_ring(t, r), expected) << name;
            // A refusal must leave nothing half built in the triangulation, neither triangles nor
            // a boundary.
            EXPECT_TRUE(t.triangles.empty()) << name;
            EXPECT_TRUE(t.boundaries.empty()) << name;
        }
    }
}
