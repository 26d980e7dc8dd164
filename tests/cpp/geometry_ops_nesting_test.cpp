// Polygon nesting trees: containment at alternating depths, ordering, signatures.
#include <gtest/gtest.h>

#include "config_guard.h"

#include "core/geometry/nesting_tree.h"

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
