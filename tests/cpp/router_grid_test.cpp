// Direction helpers, packed states, grid conversions and tile addressing of the grid router.
#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include "routing/routing_grid.h"

namespace zolt {
namespace {

TEST(RouterGrid, AngleHelpers) {
    const struct {
        std::int64_t in;
        std::int32_t out;
    } normalize[] = {{-90, 270}, {405, 45}, {30, 0}, {720, 0}, {315, 315}, {-45, 315}};
    for (const auto& c : normalize) EXPECT_EQ(normalize_angle(c.in), c.out) << c.in;

    const struct {
        double in;
        std::int32_t out;
        bool exact;
    } snaps[] = {{-90, 270, true}, {22.5, 45, false}, {-22.5, 315, false}, {359.9, 0, false},
                 {360, 0, true},   {135, 135, true},  {NAN, 0, false}};
    for (const auto& c : snaps) {
        bool exact = !c.exact;
        EXPECT_EQ(snap_angle_to_45(c.in, exact), c.out) << c.in;
        EXPECT_EQ(exact, c.exact) << c.in;
    }
    EXPECT_TRUE(is_axis_angle(270) && !is_axis_angle(45) && is_diagonal_angle(315) && !is_diagonal_angle(360));
}

TEST(RouterGrid, StepsClassesAndMoves) {
    for (std::int32_t a = 0; a < 360; a += 45) {
        GridPoint step = direction_step(a);
        EXPECT_TRUE(moves_along(a, step)) << a;
        EXPECT_TRUE(moves_along(a, {step.x * 3, step.y * 3})) << a;
        EXPECT_FALSE(moves_along(a, {-step.x, -step.y})) << a;
        EXPECT_EQ(orientation_class(a), orientation_class((a + 180) % 360));
        // Every symmetry carries the canonical travel direction +x onto a (or, for diagonal
        // stamps anchored at their other port, onto its reverse).
        for (bool left : {false, true}) {
            bool diagonal = false;
            GridSymmetry g = stamp_symmetry(a, left, diagonal);
            EXPECT_EQ(diagonal, is_diagonal_angle(a));
            if (!diagonal) {
                GridPoint forward = g.apply({1, 0});
                EXPECT_EQ(forward, step) << a;
                // The turn of the canonical stamp is to the left; mirrored when left is false.
                GridPoint side = g.apply({0, 1});
                GridPoint local = to_local_frame(a, side);
                EXPECT_EQ(local.y, left ? 1 : -1) << a;
            }
        }
    }
    EXPECT_EQ(direction_step(30), (GridPoint{0, 0}));
    EXPECT_FALSE(moves_along(45, {2, 3}));
    EXPECT_FALSE(moves_along(0, {0, 0}));
    EXPECT_EQ(orientation_class(90), 2);
    EXPECT_EQ(orientation_class(135), 3);
    EXPECT_EQ(to_local_frame(90, {3, 4}), (GridPoint{4, -3}));
    EXPECT_EQ(to_local_frame(45, {3, 4}), (GridPoint{0, 0}));
}

TEST(RouterGrid, StateKeysRoundTripAndRefuseOutOfRange) {
    RoutingStateKey key = 7;
    ASSERT_TRUE(pack_state({536870911, -536870912}, 315, key));
    RoutingState s = unpack_state(key);
    EXPECT_EQ(s.cell, (GridPoint{536870911, -536870912}));
    EXPECT_EQ(s.angle, 315);
    RoutingStateKey untouched = 99;
    EXPECT_FALSE(pack_state({536870912, 0}, 0, untouched));
    EXPECT_FALSE(pack_state({0, -536870913}, 0, untouched));
    EXPECT_FALSE(pack_state({0, 0}, -45, untouched));
    EXPECT_FALSE(pack_state({0, 0}, 360, untouched));
    EXPECT_EQ(untouched, 99u);
    // Distinct states give distinct keys.
    std::unordered_set<RoutingStateKey> keys;
    for (int x = -2; x <= 2; ++x)
        for (int y = -2; y <= 2; ++y)
            for (int a = 0; a < 360; a += 45) {
                ASSERT_TRUE(pack_state({x, y}, a, key));
                keys.insert(key);
            }
    EXPECT_EQ(keys.size(), 5u * 5u * 8u);
}

TEST(RouterGrid, GridConversions) {
    const struct {
        std::int64_t v;
        std::int32_t cell;
    } cases[] = {{49, 0}, {50, 1}, {-50, 0}, {-51, -1}, {250, 3}, {-150, -1}};
    for (const auto& c : cases) EXPECT_EQ(to_grid(c.v, 100), c.cell) << c.v;
    EXPECT_EQ(to_world(-3, 100), -300);
    EXPECT_TRUE(grid_index_in_range(214748364700, 100));
    EXPECT_FALSE(grid_index_in_range(214748364800, 100));
    EXPECT_FALSE(grid_index_in_range(0, 0));
    EXPECT_EQ(to_grid(std::int64_t(1) << 62, 1), INT32_MAX);

    EXPECT_EQ(unpack_grid_point(pack_grid_point({-5, 7})), (GridPoint{-5, 7}));
    EXPECT_EQ(unpack_grid_point(add_packed_points(pack_grid_point({-5, 7}), pack_grid_point({6, -9}))),
              (GridPoint{1, -2}));
    // Keys order as unsigned words: negative x sorts after every non-negative x.
    EXPECT_LT(footprint_key(0, 0), footprint_key(-1, 5));
    EXPECT_LT(footprint_key(3, -1), footprint_key(4, 0));
    EXPECT_EQ(footprint_key(1, -1), 0x1ffffffffull);
}

TEST(RouterGrid, TilesAndDistances) {
    CellAddress a = split_cell({-1, 70});
    EXPECT_EQ(a.tile, (TileKey{-1, 1}));
    EXPECT_EQ(a.local, 6 * 64 + 63);
    a = split_cell({-64, -65});
    EXPECT_EQ(a.tile, (TileKey{-1, -2}));
    EXPECT_EQ(a.local, 63 * 64 + 0);
    EXPECT_EQ(claim_slot_index(3, 4), 19);
    EXPECT_EQ(class_slot_index(3, 2), 14);
    TileKeyHash hash;
    EXPECT_NE(hash({0, 1}), hash({1, 0}));

    EXPECT_DOUBLE_EQ(grid_distance({0, 0}, {3, 4}, false, false), 7.0);
    EXPECT_DOUBLE_EQ(grid_distance({0, 0}, {3, 4}, true, false), 4 + 3 * 0.41421356237309515);
    EXPECT_DOUBLE_EQ(grid_distance({0, 0}, {3, 4}, true, true), 5.0);

    EXPECT_TRUE(interval_within(0, 10)(0, 10));
    EXPECT_FALSE(interval_within(0, 10)(-1, 5));
    EXPECT_TRUE(span_within(0, 10)(4, 6));
    EXPECT_FALSE(span_within(0, 10)(5, 6));
    EXPECT_TRUE(value_within(-1, 1)(1));
    EXPECT_FALSE(point_within(0, 5, 0, 5)(6, 0));
}

}  // namespace
}  // namespace zolt
