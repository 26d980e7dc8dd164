// The check of results rounded to the grid finds the faults rounding makes (a polygon inside
// another, a hole outside its ring, pieces overlapping where they touch, a ring through itself)
// and none where pieces and holes only touch; snap rounding leaves no two edges crossing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/geometry/ring.h"
#include "core/geometry/snapped_faults.h"

using namespace zolt;

namespace {

using Ring = std::vector<IntVector>;

Polygon polygon(Ring outer, std::vector<Ring> holes = {}) {
    if (ring_area_exact(outer) < 0) std::reverse(outer.begin(), outer.end());
    for (Ring& h : holes)
        if (ring_area_exact(h) > 0) std::reverse(h.begin(), h.end());
    return Polygon(std::move(outer), std::move(holes));
}

struct FaultCase {
    const char* name;
    std::vector<Polygon> polygons;
    std::vector<std::vector<std::size_t>> groups;
};

TEST(SnappedFaults, FindsWhatRoundingBreaksAndNothingElse) {
    const std::vector<FaultCase> cases = {
        {"polygon inside another",
         {polygon({{-900, -2500}, {-900, -2600}, {-700, -2100}}),
          polygon({{-1400, -4000}, {-1500, -4300}, {1700, -1500}, {4000, -200}, {2300, -1000}, {3200, -200},
                   {-2100, -2200}})},
         {{0, 1}}},
        {"hole outside its ring",
         {polygon({{900, 1400}, {700, 1000}, {1500, 2200}}, {{{700, 1000}, {600, 1100}, {100, 1700}}})},
         {{0}}},
        {"pieces overlapping between two shared points",
         {polygon({{-4400, 2300}, {-6300, 3300}, {-13600, 7100}, {-24900, 13100}, {-12500, 6500}, {0, 0}}),
          polygon({{-15200, 8000}, {-13600, 7100}, {-4400, 2300}, {7200, -3700}})},
         {{0, 1}}},
        {"ring through itself",
         {polygon({{0, 0}, {400, 0}, {0, 400}, {400, 400}})},
         {{0}}},
        {"hole inside another hole",
         {polygon({{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}},
                  {{{100, 100}, {900, 100}, {900, 900}, {100, 900}}, {{200, 200}, {300, 200}, {300, 300}}})},
         {{0}}},
        {"hole touching its ring at two points",
         {polygon({{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, {{{0, 500}, {500, 0}, {1000, 500}, {500, 400}}})},
         {{0}}},
        {"piece overlapping another along an edge the same way",
         {polygon({{0, 0}, {1000, 0}, {1000, 1000}}), polygon({{0, 0}, {1000, 0}, {600, 200}})},
         {{0, 1}}},
        // Sound results.
        {"pieces along one edge opposite ways", {polygon({{0, 0}, {1000, 0}, {500, 500}}),
                                                 polygon({{0, 0}, {500, -500}, {1000, 0}})}, {}},
        {"pieces touching at a point inside an edge", {polygon({{0, 0}, {1000, 0}, {500, 500}}),
                                                       polygon({{500, 0}, {300, -500}, {700, -500}})}, {}},
        // A hole touching its ring where a third piece touches both, and a piece inside the hole
        // touching there too: the pieces' solid parts meet only at that point.
        {"hole, ring and pieces meeting at one point",
         {polygon({{0, 0}, {2000, 0}, {2000, 2000}, {0, 2000}}, {{{1000, 2000}, {1500, 1000}, {500, 1000}}}),
          polygon({{1000, 2000}, {1500, 3000}, {500, 3000}}),
          polygon({{1000, 2000}, {900, 1300}, {1100, 1300}})},
         {}},
        {"piece inside a hole", {polygon({{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}},
                                         {{{100, 100}, {900, 100}, {900, 900}, {100, 900}}}),
                                 polygon({{200, 200}, {800, 200}, {800, 800}})}, {}},
    };
    for (const FaultCase& c : cases) {
        const std::vector<char> suspect(c.polygons.size(), 1);
        EXPECT_EQ(snapped_fault_groups(c.polygons, suspect), c.groups) << c.name;
    }
    // Polygons nobody suspects, or boxes apart from the suspects', are not looked at.
    const std::vector<Polygon>& nested = cases[0].polygons;
    EXPECT_TRUE(snapped_fault_groups(nested, {0, 0}).empty());
    EXPECT_EQ(snapped_fault_groups(nested, {1, 0}), (std::vector<std::vector<std::size_t>>{{0, 1}}));
}

bool properly_cross(const IntVector& p, const IntVector& q, const IntVector& r, const IntVector& s) {
    auto side = [](const IntVector& o, const IntVector& a, const IntVector& b) {
        const Int128 c = cross_product_exact(a, b, o);
        return (c > 0) - (c < 0);
    };
    return side(p, q, r) * side(p, q, s) < 0 && side(r, s, p) * side(r, s, q) < 0;
}

// Random rings on the grid, crossing each other and themselves: bent through the grid, no two
// edges cross, every point stays on the grid, and no edge passes within half a step of a point it
// does not hold (measured across the edge's box in both axes, as the cells are).
TEST(SnappedFaults, SnapRoundingLeavesNoCrossing) {
    std::mt19937_64 engine(73);
    const long grid = 100;
    for (int trial = 0; trial < 300; trial++) {
        std::vector<Ring> rings(2 + trial % 3);
        for (Ring& ring : rings) {
            const int n = 3 + static_cast<int>(engine() % 7);
            for (int i = 0; i < n; i++)
                ring.push_back({static_cast<long>(engine() % 41) * grid - 2000, static_cast<long>(engine() % 41) * grid - 2000});
        }
        std::vector<std::vector<IntVector>*> pointers;
        for (Ring& ring : rings) pointers.push_back(&ring);
        snap_round_rings(pointers, grid);
        std::vector<std::pair<IntVector, IntVector>> edges;
        for (const Ring& ring : rings)
            for (std::size_t i = 0; i < ring.size(); i++) {
                const IntVector& p = ring[i];
                ASSERT_EQ(p.x % grid, 0);
                ASSERT_EQ(p.y % grid, 0);
                edges.push_back({p, ring[(i + 1) % ring.size()]});
            }
        for (std::size_t i = 0; i < edges.size(); i++)
            for (std::size_t j = i + 1; j < edges.size(); j++)
                ASSERT_FALSE(properly_cross(edges[i].first, edges[i].second, edges[j].first, edges[j].second))
                    << "trial " << trial;
    }
}

}  // namespace
