// Polygon nesting trees: containment at alternating depths, ordering, signatures.
#include <gtest/gtest.h>

#include "config_guard.h"

#include "core/geometry/nesting_tree.h"
#include "core/geometry/ring.h"
#include "core/geometry/touching_rings.h"

using namespace zolt;

namespace {

std::vector<IntVector> square(long x0, long y0, long x1, long y1, bool clockwise = false) {
    std::vector<IntVector> r{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    if (clockwise) std::reverse(r.begin(), r.end());
    return r;
}

std::size_t count(const NestingNode& n) { return std::distance(n.children.begin(), n.children.end()); }

}  // namespace

TEST(NestingTree, SquareHoleIslandNestsThreeDeep) {
    ConfigGuard guard;
    // Inserted island first, so the frame adopts it; and frame first, so the island descends.
    for (bool island_first : {false, true}) {
        std::vector<Polygon> input;
        Polygon frame(square(0, 0, 1000, 1000), {square(100, 100, 900, 900, true)});
        Polygon island(square(300, 300, 600, 600), {});
        if (island_first) {
            input.push_back(island);
            input.push_back(frame);
        } else {
            input.push_back(frame);
            input.push_back(island);
        }
        NestingNode root;
        polygon_nesting_tree(root, input);
        ASSERT_EQ(count(root), 1u) << island_first;
        const NestingNode& outline = root.children.front();
        EXPECT_EQ(outline.ring, frame.vertices);
        ASSERT_EQ(count(outline), 1u);
        const NestingNode& hole = outline.children.front();
        ASSERT_EQ(count(hole), 1u);
        EXPECT_EQ(hole.children.front().ring, island.vertices);
        EXPECT_EQ(root.signature, (std::vector<std::int32_t>{0, 2, 3, 4}));
    }
}

TEST(NestingTree, SignaturesAndSkippedRings) {
    ConfigGuard guard;
    struct Case {
        const char* name;
        std::vector<Polygon> input;
        std::vector<std::int32_t> signature;
    } cases[] = {
        {"L shape", {Polygon({{0, 0}, {200, 0}, {200, 100}, {100, 100}, {100, 200}, {0, 200}}, {})}, {0, -2}},
        {"clockwise outline", {Polygon(square(0, 0, 100, 100, true), {})}, {0}},
        {"empty", {}, {0}},
        // A zero-area hole is dropped; the convex outline stays.
        {"degenerate hole", {Polygon(square(0, 0, 1000, 1000), {{{100, 100}, {200, 100}, {300, 100}}})}, {0, 2}},
        {"two holes", {Polygon(square(0, 0, 1000, 1000), {square(100, 100, 200, 200, true), square(500, 500, 600, 600, true)})}, {0, 2, 3, 3}},
    };
    for (const auto& c : cases) {
        NestingNode root;
        polygon_nesting_tree(root, c.input);
        EXPECT_EQ(root.signature, c.signature) << c.name;
    }
}

TEST(NestingTree, ChildrenOrderedByCentroid) {
    ConfigGuard guard;
    std::vector<Polygon> input{Polygon(square(500, 0, 600, 100), {}), Polygon(square(0, 500, 100, 600), {}),
                               Polygon(square(0, 0, 100, 100), {})};
    NestingNode root;
    polygon_nesting_tree(root, input);
    std::vector<IntVector> firsts;
    for (const auto& n : root.children) firsts.push_back(n.ring.front());
    EXPECT_EQ(firsts, (std::vector<IntVector>{{0, 0}, {0, 500}, {500, 0}}));
}

TEST(NestingTree, RingConvexity) {
    EXPECT_FALSE(ring_is_convex({{0, 0}, {1, 1}}));
    EXPECT_TRUE(ring_is_convex(square(0, 0, 10, 10)));
    EXPECT_TRUE(ring_is_convex(square(0, 0, 10, 10, true)));
    // Collinear and repeated points do not count as turns.
    EXPECT_TRUE(ring_is_convex({{0, 0}, {5, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 10}}));
    EXPECT_FALSE(ring_is_convex({{0, 0}, {10, 0}, {5, 2}, {10, 10}, {0, 10}}));
    // Coordinates whose differences need more than 64 bits.
    const long big = 4000000000000000000L;
    EXPECT_TRUE(ring_is_convex({{-big, -big}, {big, -big}, {big, big}, {-big, big}}));
}

TEST(NestingTree, DeepNesting) {
    ConfigGuard guard;
    // Concentric frames, each a polygon with one hole, 2000 levels deep, innermost first
    // so that each insertion adopts the previous frame.
    const int levels = 2000;
    std::vector<Polygon> input;
    for (int i = levels - 1; i >= 0; i--) {
        const long o = 400L * i, w = 400L * (levels - i);
        input.emplace_back(square(o, o, o + 2 * w, o + 2 * w),
                           std::vector<std::vector<IntVector>>{square(o + 100, o + 100, o + 2 * w - 100, o + 2 * w - 100, true)});
    }
    NestingNode root;
    polygon_nesting_tree(root, input);
    ASSERT_EQ(root.signature.size(), 1u + 2u * levels);
    EXPECT_EQ(root.signature.back(), 2 * levels + 1);
}

// A clipping library may read rings that touch at a vertex out as one ring through it twice.
// The rings come apart by the turn of each loop, whatever the orientation the library gives its
// outer rings, and each hole goes to the outer ring that holds it.
TEST(SeparateTouchingRings, LoopsBecomeOuterRingsAndHoles) {
    struct Case {
        const char* name;
        std::vector<IntVector> outer;
        std::vector<std::vector<IntVector>> holes;
        // Per resulting polygon: its outer ring's area and its holes' areas (negative).
        std::vector<std::pair<Int128, std::vector<Int128>>> expected;
    };
    // Two 2 x 2 holes meeting at (4, 4), walked as one clockwise ring.
    const std::vector<IntVector> figure_eight{{2, 2}, {2, 4}, {4, 4}, {4, 6}, {6, 6}, {6, 4}, {4, 4}, {4, 2}};
    // An outer ring that runs in at its corner (0, 0) round a triangle and out again.
    const std::vector<IntVector> pinched_outer{{0, 0}, {1, 2}, {2, 1}, {0, 0}, {10, 0}, {10, 10}, {0, 10}};
    // Two squares meeting at (2, 2), walked as one ring.
    const std::vector<IntVector> two_squares{{0, 0}, {2, 0}, {2, 2}, {4, 2}, {4, 4}, {2, 4}, {2, 2}, {0, 2}};
    auto reversed = [](std::vector<IntVector> r) {
        std::reverse(r.begin(), r.end());
        return r;
    };
    const std::vector<Case> cases{
        {"nothing touches", square(0, 0, 10, 10), {square(2, 2, 4, 4, true)}, {{100, {-4}}}},
        {"two holes at a corner", square(0, 0, 10, 10), {figure_eight}, {{100, {-4, -4}}}},
        {"hole at the outer corner", pinched_outer, {}, {{100, {-1}}}},
        // The same with the library's outer rings clockwise: the loops' turns are read
        // against the outer ring's.
        {"clockwise library", reversed(pinched_outer), {}, {{100, {-1}}}},
        {"two outer rings", two_squares, {}, {{4, {}}, {4, {}}}},
        // Each hole goes to the square that holds it; the loop closed first (the upper square)
        // comes first.
        {"holes of two outer rings",
         {{0, 0}, {20, 0}, {20, 20}, {40, 20}, {40, 40}, {20, 40}, {20, 20}, {0, 20}},
         {square(2, 2, 4, 4, true), square(30, 30, 34, 34, true)},
         {{400, {-16}}, {400, {-4}}}},
        // A spike out and back again has no area: it goes.
        {"spike", {{0, 0}, {10, 0}, {10, 10}, {12, 12}, {10, 10}, {0, 10}}, {}, {{100, {}}}},
        // An island inside a hole, touching it at (4, 4), where the hole's ring dents in: a
        // polygon of its own, first.
        {"island in a hole", square(0, 0, 10, 10), {{{2, 2}, {2, 8}, {8, 8}, {8, 2}, {4, 4}, {6, 4}, {6, 6}, {4, 6}, {4, 4}}},
         {{4, {}}, {100, {-30}}}},
    };
    for (const Case& c : cases) {
        const std::vector<RingSet> out = separate_touching_rings(c.outer, c.holes);
        ASSERT_EQ(out.size(), c.expected.size()) << c.name;
        for (std::size_t k = 0; k < out.size(); k++) {
            EXPECT_TRUE(ring_area_exact(out[k].outer) == c.expected[k].first) << c.name << " #" << k;
            ASSERT_EQ(out[k].holes.size(), c.expected[k].second.size()) << c.name << " #" << k;
            for (std::size_t h = 0; h < out[k].holes.size(); h++)
                EXPECT_TRUE(ring_area_exact(out[k].holes[h]) == c.expected[k].second[h]) << c.name << " #" << k;
        }
    }
}

TEST(SeparateTouchingRings, ThreeLoopsThroughOnePointAndRingStart) {
    // Three triangles meeting at the origin, the ring starting inside the second one's loop.
    const std::vector<IntVector> ring{{4, 1}, {4, 4}, {0, 0}, {-4, 1}, {-4, 4}, {0, 0}, {1, -4}, {4, -4}, {0, 0}, {1, 4}};
    const auto loops = split_at_touching_points(ring);
    ASSERT_EQ(loops.size(), 3u);
    Int128 sum = 0;
    for (const auto& loop : loops) {
        EXPECT_EQ(std::count(loop.begin(), loop.end(), IntVector{0, 0}), 1);
        sum += ring_area_exact(loop);
    }
    EXPECT_TRUE(sum == ring_area_exact(ring));
}

// Rings that meet along a stretch of line or round a part of the polygon: opposite stretches
// cancel, and the boundary closes on itself at every corner, so parts of zero width go and a
// hole touching its ring twice cuts the polygon apart. Per polygon, in any order: the outer
// ring's area and its holes' areas.
TEST(SeparateTouchingRings, StretchesCancelAndPartsComeApart) {
    using Expected = std::vector<std::pair<Int128, std::vector<Int128>>>;
    struct Case {
        const char* name;
        std::vector<IntVector> outer;
        std::vector<std::vector<IntVector>> holes;
        Expected expected;
    };
    // Two 2 x 2 squares joined by a stretch of their bottom edges run there and back.
    const std::vector<IntVector> bridge{{9, 3}, {7, 3}, {7, 1}, {3, 1}, {3, 3}, {1, 3}, {1, 1}, {9, 1}};
    // Six unit squares round a 1 x 2 hole that meets the ring at its four corners.
    const std::vector<IntVector> six{{2, 1}, {3, 1}, {3, 3}, {2, 3}, {2, 4}, {1, 4}, {1, 3}, {0, 3}, {0, 1}, {1, 1}, {1, 0}, {2, 0}};
    auto reversed = [](std::vector<IntVector> r) {
        std::reverse(r.begin(), r.end());
        return r;
    };
    const std::vector<Case> cases{
        {"bridge", bridge, {}, {{4, {}}, {4, {}}}},
        {"clockwise library", reversed(bridge), {}, {{4, {}}, {4, {}}}},
        {"hole meeting its ring at four corners", six, {{{1, 1}, {1, 3}, {2, 3}, {2, 1}}}, {{2, {}}, {2, {}}, {1, {}}, {1, {}}}},
        // A hole lying along its ring's edge opens the ring: one C-shaped outer ring.
        {"hole along an edge", square(0, 0, 10, 10), {square(0, 2, 4, 4, true)}, {{92, {}}}},
        // Holes sharing an edge are one hole.
        {"holes along one edge", square(0, 0, 10, 10), {square(2, 2, 4, 4, true), square(4, 2, 6, 4, true)}, {{100, {-8}}}},
        // One touch keeps the polygon whole: the hole stays a hole.
        {"hole at one corner", square(0, 0, 10, 10), {{{0, 0}, {1, 2}, {2, 1}}}, {{100, {-1}}}},
        // A hole meeting its ring at one corner and again partway along an edge, where the
        // ring has a point of its own: two parts.
        {"hole meeting its ring twice", {{0, 0}, {4, 0}, {4, 2}, {4, 4}, {0, 4}}, {{{0, 0}, {2, 3}, {4, 2}}}, {{8, {}}, {4, {}}}},
        // A slit of no width running into the ring and back.
        {"slit", {{0, 0}, {10, 0}, {10, 10}, {6, 10}, {6, 4}, {6, 10}, {0, 10}}, {}, {{100, {}}}},
        // A stretch of the ring run three times over: once is left.
        {"stretch run three times", {{0, 0}, {4, 0}, {4, 2}, {6, 2}, {2, 2}, {6, 2}, {6, 4}, {0, 4}}, {}, {{20, {}}}},
    };
    for (const Case& c : cases) {
        const std::vector<RingSet> out = separate_touching_rings(c.outer, c.holes);
        Expected got;
        for (const RingSet& set : out) {
            std::vector<Int128> holes;
            for (const auto& h : set.holes) holes.push_back(ring_area_exact(h));
            std::sort(holes.begin(), holes.end());
            got.emplace_back(ring_area_exact(set.outer), holes);
            // Each ring passes every point once.
            for (const auto* ring : [&] {
                     std::vector<const std::vector<IntVector>*> all{&set.outer};
                     for (const auto& h : set.holes) all.push_back(&h);
                     return all;
                 }()) {
                std::vector<IntVector> sorted = *ring;
                std::sort(sorted.begin(), sorted.end(), [](const IntVector& a, const IntVector& b) {
                    return a.x != b.x ? a.x < b.x : a.y < b.y;
                });
                EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << c.name;
            }
        }
        Expected want = c.expected;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_TRUE(got == want) << c.name << ": " << out.size() << " polygons";
    }
}

// The clipping library's union may run a ring's edge past a point where the ring touches it.
TEST(SeparateTouchingRings, RingsTouchingInsideAnEdge) {
    // Three triangles on one base, the base walked as one edge past the corners they meet at.
    const std::vector<IntVector> row{{9, 2}, {8, 0}, {7, 2}, {6, 0}, {5, 2}, {4, 0}, {10, 0}};
    const std::vector<RingSet> apart = separate_rings_touching_edges(row, {});
    ASSERT_EQ(apart.size(), 3u);
    for (const RingSet& set : apart) {
        EXPECT_EQ(set.outer.size(), 3u);
        EXPECT_TRUE(ring_area_exact(set.outer) == 2);
    }
    // A hole touching its ring inside an edge at one point stays a hole, and the edge gets no
    // point of its own.
    const std::vector<IntVector> frame = square(0, 0, 10, 10);
    const std::vector<IntVector> hole{{5, 0}, {4, 2}, {6, 2}};
    const std::vector<RingSet> kept = separate_rings_touching_edges(frame, {hole});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].outer, frame);
    ASSERT_EQ(kept[0].holes.size(), 1u);
}

// Edges that cross after rounding: the crossing, rounded to the grid, becomes a point of both,
// and the polygons they join come back as one group; rings that meet nothing stay as they are.
TEST(RoundSnappedCrossings, CrossingsBecomeGridPointsOfBothEdges) {
    ConfigGuard guard;
    // A ring through itself: its two long edges cross at (500, 515), rounded to (500, 500).
    std::vector<IntVector> bow{{0, 0}, {1000, 0}, {0, 1030}, {1000, 1030}};
    // Two triangles crossing each other, and a square apart from both.
    std::vector<IntVector> left{{0, 2000}, {1000, 2000}, {0, 3000}};
    std::vector<IntVector> right{{800, 2100}, {1800, 2100}, {800, 3100}};
    std::vector<IntVector> apart = square(5000, 5000, 6000, 6000);
    const std::vector<IntVector> apart_before = apart;
    const auto groups = round_snapped_crossings({&bow, &left, &right, &apart}, {0, 1, 2, 3}, 100);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], (std::vector<std::size_t>{0}));
    EXPECT_EQ(groups[1], (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(bow, (std::vector<IntVector>{{0, 0}, {1000, 0}, {500, 500}, {0, 1030}, {1000, 1030}, {500, 500}}));
    // The hypotenuse of the left triangle, x + y = 3000, crosses the right one's edges y = 2100
    // at x = 900 and x = 800 at y = 2200.
    EXPECT_EQ(left, (std::vector<IntVector>{{0, 2000}, {1000, 2000}, {900, 2100}, {800, 2200}, {0, 3000}}));
    EXPECT_EQ(right, (std::vector<IntVector>{{800, 2100}, {900, 2100}, {1800, 2100}, {800, 3100}, {800, 2200}}));
    EXPECT_EQ(apart, apart_before);
}

TEST(RoundSnappedCrossings, RingTouchingItselfInsideAnEdgeAndRingsApart) {
    ConfigGuard guard;
    // The point (500, 0) lies inside the ring's own bottom edge: it becomes a point of that edge.
    std::vector<IntVector> ring{{0, 0}, {1000, 0}, {1000, 1000}, {600, 1000}, {500, 0}, {400, 1000}, {0, 1000}};
    const auto groups = round_snapped_crossings({&ring}, {0}, 100);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(ring.size(), 8u);
    EXPECT_EQ(ring[1], (IntVector{500, 0}));
    // A hole touching its outer ring inside an edge at one point is a valid region: untouched.
    std::vector<IntVector> frame{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}};
    std::vector<IntVector> hole{{500, 0}, {400, 200}, {600, 200}};
    const auto none = round_snapped_crossings({&frame, &hole}, {0, 0}, 100);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(frame.size(), 4u);
}
