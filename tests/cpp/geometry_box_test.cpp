#include <gtest/gtest.h>

#include "core/geometry/box.h"

namespace zolt {
namespace {

struct BoxPair {
    IntBox a, b;
    IntBox united;
    bool overlap;
};

// Both ends of a box are inclusive: boxes sharing only an edge or a corner overlap, a gap of
// one unit does not, and a degenerate (point) box behaves like any other.
const BoxPair box_pairs[] = {
    {{{0, 0}, {10, 10}}, {{5, 5}, {20, 20}}, {{0, 0}, {20, 20}}, true},
    {{{0, 0}, {10, 10}}, {{10, 0}, {20, 10}}, {{0, 0}, {20, 10}}, true},
    {{{0, 0}, {10, 10}}, {{10, 10}, {20, 20}}, {{0, 0}, {20, 20}}, true},
    {{{0, 0}, {10, 10}}, {{11, 0}, {20, 10}}, {{0, 0}, {20, 10}}, false},
    {{{0, 0}, {10, 10}}, {{0, 11}, {10, 20}}, {{0, 0}, {10, 20}}, false},
    {{{0, 0}, {10, 10}}, {{2, 3}, {4, 5}}, {{0, 0}, {10, 10}}, true},
    {{{-5, -5}, {-5, -5}}, {{-5, -5}, {-5, -5}}, {{-5, -5}, {-5, -5}}, true},
    {{{-20, 30}, {-10, 40}}, {{15, -40}, {25, -30}}, {{-20, -40}, {25, 40}}, false},
};

TEST(Box, UnionAndOverlapBothWays) {
    for (const BoxPair& c : box_pairs) {
        EXPECT_EQ(box_union(c.a, c.b), c.united);
        EXPECT_EQ(box_union(c.b, c.a), c.united);
        EXPECT_EQ(boxes_overlap(c.a, c.b), c.overlap);
        EXPECT_EQ(boxes_overlap(c.b, c.a), c.overlap);
    }
}

TEST(Box, ThreeDimensionalBoxesSeparateOnAnyAxis) {
    using Box3 = Box<long, 3>;
    const Box3 a{{{0, 0, 0}}, {{10, 10, 10}}};
    const Box3 apart_in_z{{{0, 0, 11}}, {{10, 10, 20}}};
    const Box3 touching_in_z{{{0, 0, 10}}, {{10, 10, 20}}};
    EXPECT_FALSE(boxes_overlap(a, apart_in_z));
    EXPECT_TRUE(boxes_overlap(a, touching_in_z));
    EXPECT_EQ(box_union(a, apart_in_z), (Box3{{{0, 0, 0}}, {{10, 10, 20}}}));
}

}  // namespace
}  // namespace zolt
