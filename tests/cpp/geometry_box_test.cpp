#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/geometry/box_groups.h"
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

namespace {

// Every pair compared: the groups touching_box_groups must give.
std::vector<std::vector<std::size_t>> groups_by_pairs(const std::vector<std::array<long, 4>>& boxes) {
    const std::size_t n = boxes.size();
    std::vector<std::size_t> group(n);
    for (std::size_t i = 0; i < n; i++) group[i] = i;
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < n; i++)
            for (std::size_t j = 0; j < n; j++) {
                const auto& a = boxes[i];
                const auto& b = boxes[j];
                if (a[0] <= b[2] && b[0] <= a[2] && a[1] <= b[3] && b[1] <= a[3] && group[j] < group[i]) {
                    group[i] = group[j];
                    changed = true;
                }
            }
    }
    std::vector<std::vector<std::size_t>> out;
    std::vector<std::size_t> slot(n, n);
    for (std::size_t i = 0; i < n; i++) {
        if (slot[group[i]] == n) {
            slot[group[i]] = out.size();
            out.emplace_back();
        }
        out[slot[group[i]]].push_back(i);
    }
    return out;
}

}  // namespace

// Boxes in cells: lattices whose neighbours touch edge to edge or just miss, random scatters,
// boxes spanning many cells, crowds in one cell and zero-size boxes give the groups that
// comparing every pair gives, in the same order.
TEST(TouchingBoxGroups, CellsGiveTheGroupsOfEveryPair) {
    unsigned state = 5;
    auto next = [&state](long range) {
        state = state * 1664525u + 1013904223u;
        return static_cast<long>((state >> 8) % static_cast<unsigned>(range));
    };
    for (int trial = 0; trial < 40; trial++) {
        std::vector<std::array<long, 4>> boxes;
        const int kind = trial % 5;
        const int n = 60 + static_cast<int>(next(300));
        for (int i = 0; i < n; i++) {
            long x, y, w, h;
            if (kind == 0) {  // lattice, gaps of -1, 0 or 1
                x = (i % 20) * 100;
                y = (i / 20) * 100;
                w = h = 99 + next(3);
            } else if (kind == 1) {  // crowd
                x = next(50);
                y = next(50);
                w = next(30);
                h = next(30);
            } else {
                x = next(5000);
                y = next(5000);
                w = next(200);
                h = next(200);
                if (kind == 2 && next(40) == 0) w = 4000;  // spanning many cells
                if (kind == 3) w = h = 0;                 // points
            }
            boxes.push_back({x, y, x + w, y + h});
        }
        const auto groups = zolt::touching_box_groups<long>(boxes.size(), [&](std::size_t i) { return boxes[i]; });
        EXPECT_EQ(groups, groups_by_pairs(boxes)) << trial;
    }
}
