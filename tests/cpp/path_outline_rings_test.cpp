// Rings of path outlines: simplicity, and the union of a ring that crosses itself (with pieces
// beside it) read out as one simple ring. The expected rings are the regions of positive
// winding of Shapely's noding of each ring, on the default grid of 100 units.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "config_guard.h"
#include "core/paths/outline_rings.h"

using namespace zolt;

namespace {

using R = std::vector<IntVector>;

// The ring started at its least point (by x, then y), so that rings compare whatever their
// first point.
R from_least(R ring) {
    std::rotate(ring.begin(), std::min_element(ring.begin(), ring.end(), [](const IntVector& a, const IntVector& b) {
                    return a.x < b.x || (a.x == b.x && a.y < b.y);
                }),
                ring.end());
    return ring;
}

}  // namespace

TEST(PathOutlineRings, SimpleRingsNeitherCrossNorTouchNorDoubleBack) {
    struct Case {
        R ring;
        bool simple;
    } cases[] = {
        {{{0, 0}, {200, 0}, {200, 200}, {0, 200}}, true},
        {{{0, 0}, {100, 0}, {200, 0}, {200, 200}, {0, 200}}, true},               // a point in line
        {{{0, 0}, {200, 200}, {200, 0}, {0, 200}}, false},                        // a bow tie
        {{{0, 0}, {200, 0}, {100, 100}, {200, 200}, {0, 200}, {100, 100}}, false},  // through a point twice
        {{{0, 0}, {300, 0}, {100, 0}, {100, 100}}, false},                        // running back along itself
        // An edge running along another.
        {{{0, 0}, {400, 0}, {400, 400}, {0, 400}, {0, 200}, {200, 200}, {200, 300}, {0, 300}}, false},
        {{{0, 0}, {100, 0}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ring_is_simple(c.ring), c.simple) << c.ring.size();
    // A long thin ring swept along its length: both sides, many points.
    R long_ring;
    for (long x = 0; x <= 100000; x += 100) long_ring.push_back({x, 0});
    for (long x = 100000; x >= 0; x -= 100) long_ring.push_back({x, 100 + (x / 100) % 2 * 100});
    EXPECT_TRUE(ring_is_simple(long_ring));
    long_ring.push_back({50000, -100});  // the closing edge now crosses the bottom side
    bool decided = false;
    EXPECT_FALSE(ring_is_simple(long_ring, &decided));
    EXPECT_TRUE(decided);
    // A zigzag whose edges all span the ring's width: the sweep would look at every pair, and
    // it gives up undecided instead.
    R zigzag;
    for (long k = 0; k < 4000; ++k) zigzag.push_back({k % 2 ? 1000000 : 0, 100 * k});
    EXPECT_FALSE(ring_is_simple(zigzag, &decided));
    EXPECT_FALSE(decided);
}

TEST(PathOutlineRings, TheGridProofOfSimplicityHoldsOnlyForSimpleRings) {
    // A long thin ring of both sides (many points), and then ways of spoiling it: the closing
    // edge crossing a side, a point touching the other side, an edge running back along the one
    // before it, a second loop below the first passing again through the first point.
    R long_ring;
    for (long x = 0; x <= 100000; x += 100) long_ring.push_back({x, 0});
    for (long x = 100000; x >= 0; x -= 100) long_ring.push_back({x, 100 + (x / 100) % 2 * 100});
    EXPECT_TRUE(ring_proven_simple(long_ring));
    R crossing = long_ring, touching = long_ring, back = long_ring, along = long_ring;
    crossing.push_back({50000, -100});
    touching[1500] = {50000, 0};
    back.insert(back.begin() + 10, IntVector{900, 0});
    for (long x = 0; x <= 100000; x += 100) along.push_back({x, -100});
    along.push_back({0, -50});
    along.push_back({-100, -50});
    along.push_back({-100, 0});
    along[along.size() - 1] = {0, 0};
    for (const R* ring : {&crossing, &touching, &back, &along}) {
        EXPECT_FALSE(ring_proven_simple(*ring)) << ring->size();
        EXPECT_FALSE(ring_is_simple(*ring));
    }
    // Rings of few points are left to the sweep.
    EXPECT_FALSE(ring_proven_simple({{0, 0}, {200, 0}, {200, 200}, {0, 200}}));
    // Random rings around a centre, simple where their angles increase, and the same with a few
    // points swapped (mostly crossing): a proof is never given where the sweep finds a meeting.
    std::uint64_t state = 12345;
    auto next = [&](long range) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<long>((state >> 33) % static_cast<std::uint64_t>(range));
    };
    int proven = 0;
    for (int trial = 0; trial < 200; ++trial) {
        const long count = 65 + next(400);
        R ring;
        for (long k = 0; k < count; ++k) {
            const double angle = 2 * M_PI * (static_cast<double>(k) + 0.5) / static_cast<double>(count);
            const double radius = 1000 + static_cast<double>(next(100000));
            ring.push_back({static_cast<long>(radius * std::cos(angle)), static_cast<long>(radius * std::sin(angle))});
        }
        for (long swaps = trial % 3; swaps-- > 0;)
            std::swap(ring[static_cast<std::size_t>(next(count))], ring[static_cast<std::size_t>(next(count))]);
        const bool simple = ring_is_simple(ring);
        if (ring_proven_simple(ring)) {
            ++proven;
            EXPECT_TRUE(simple) << trial;
        }
    }
    EXPECT_GT(proven, 20);
}

TEST(PathOutlineRings, ARingCrossingItselfUnitesIntoWhatItWindsAround) {
    ConfigGuard guard;
    struct Case {
        R ring, expected;
    } cases[] = {
        // An inner loop winding twice round a square inside the ring: one ring round both.
        {{{0, 0}, {400, 0}, {400, 400}, {100, 400}, {100, 100}, {300, 100}, {300, 300}, {0, 300}},
         {{0, 0}, {400, 0}, {400, 400}, {100, 400}, {100, 300}, {0, 300}}},
        // A figure of eight: the lobe wound the other way is left out.
        {{{0, 0}, {200, 200}, {200, 0}, {0, 200}, {-100, 100}}, {{-100, 100}, {0, 0}, {100, 100}, {0, 200}}},
        // The same, drawn clockwise: the larger lobe still counts.
        {{{-100, 100}, {0, 200}, {200, 0}, {200, 200}, {0, 0}}, {{-100, 100}, {0, 0}, {100, 100}, {0, 200}}},
        // Crossings on the grid, and a lobe below the bottom edge wound the same way.
        {{{0, 0}, {5000, 0}, {5000, 2000}, {1000, 2000}, {4000, -1000}, {4000, 3000}, {0, 3000}},
         {{0, 0}, {3000, 0}, {4000, -1000}, {4000, 0}, {5000, 0}, {5000, 2000}, {4000, 2000}, {4000, 3000}, {0, 3000}}},
        // Crossings off the grid: (4333.3, 0) and (4111.1, 2000) round to (4300, 0) and (4100, 2000).
        {{{0, 0}, {5000, 0}, {5000, 2000}, {1000, 2000}, {4500, -1500}, {4000, 3000}, {0, 3000}},
         {{0, 0}, {3000, 0}, {4500, -1500}, {4300, 0}, {5000, 0}, {5000, 2000}, {4100, 2000}, {4000, 3000}, {0, 3000}}},
    };
    for (const Case& c : cases) {
        R out;
        ASSERT_EQ(unite_ring(c.ring, out), RingUnion::simple) << c.ring.size();
        EXPECT_EQ(from_least(out), from_least(c.expected));
        R general;
        ASSERT_EQ(unite_rings({c.ring}, general), RingUnion::simple);
        EXPECT_EQ(from_least(general), from_least(c.expected));
    }
    // Touching itself at a point is left to the general road, which sees two parts meeting there.
    const R pinched{{0, 0}, {200, 0}, {100, 100}, {200, 200}, {0, 200}, {100, 100}};
    R out;
    EXPECT_EQ(unite_ring(pinched, out), RingUnion::undecided);
    EXPECT_EQ(unite_rings({pinched}, out), RingUnion::not_simple);
}

TEST(PathOutlineRings, RingsUniteIntoOneRingOrAreRefusedWithAHole) {
    ConfigGuard guard;
    R out;
    ASSERT_EQ(unite_rings({{{0, 0}, {200, 0}, {200, 200}, {0, 200}}, {{100, 100}, {300, 100}, {300, 300}, {100, 300}}},
                          out),
              RingUnion::simple);
    EXPECT_EQ(from_least(out), from_least({{0, 0}, {200, 0}, {200, 100}, {300, 100}, {300, 300}, {100, 300},
                                           {100, 200}, {0, 200}}));
    // A C closed by a bar across its mouth encloses a hole: no ring without holes draws it.
    const R c_shape{{0, 0}, {300, 0}, {300, 100}, {100, 100}, {100, 200}, {300, 200}, {300, 300}, {0, 300}};
    const R bar{{250, 0}, {400, 0}, {400, 300}, {250, 300}};
    EXPECT_EQ(unite_rings({c_shape, bar}, out), RingUnion::not_simple);
    // Two parts apart.
    const R left{{0, 0}, {100, 0}, {100, 100}, {0, 100}}, right{{300, 0}, {400, 0}, {400, 100}, {300, 100}};
    EXPECT_EQ(unite_rings({left, right}, out), RingUnion::not_simple);
}
