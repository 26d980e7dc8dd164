// The single-net grid search: endpoints, costs, obstacles, other nets' claims, limits and the
// route items built from the found path.
#include <gtest/gtest.h>

#include <cmath>

#include "core/geometry/polygon.h"
#include "core/hierarchy/component.h"
#include "core/ports/port.h"
#include "routing/optical_router.h"
#include "router_fixtures.h"

namespace zolt {
namespace {

constexpr std::int64_t grid = 10000;

using test::box_polygon;

// Bends and crossings of waveguides 4000 wide, so that their stamps cover their cells.
std::shared_ptr<Component> bend(long radius) { return test::l_bend(radius, 2000); }
std::shared_ptr<Component> crossing_component(long half) { return test::bar_crossing(half, 2000); }

std::unique_ptr<OpticalRouter> make_router(std::int64_t max_iterations = 100000, std::int64_t margin = -1) {
    ErrorHandler error;
    auto router = std::make_unique<OpticalRouter>(bend(3 * grid), nullptr, nullptr, nullptr, 0, 1.0, 10.0, 0.0, 0.0,
                                                  0.0, 0.0, grid, max_iterations, std::vector<Layer>{}, 0, margin,
                                                  false, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return router;
}

// An access port at a cell: `travel` is the direction in which the route leaves the source or
// arrives at the target.
Port source_port(int x, int y, double travel) {
    return Port(IntVector{x * grid, y * grid}, travel + 180.0, std::make_shared<PortSpec>());
}
Port target_port(int x, int y, double travel) {
    return Port(IntVector{x * grid, y * grid}, travel, std::make_shared<PortSpec>());
}

OpticalRouterResult route(OpticalRouter& router, const Port& s, const Port& t, bool block = true) {
    OpticalRouterResult result;
    router.find_route(result, s, t, s, t, nullptr, -1, block, nullptr);
    return result;
}

TEST(RouterSearch, StraightRouteAndItsItems) {
    auto router = make_router();
    OpticalRouterResult r = route(*router, source_port(0, 0, 0), target_port(10, 0, 0));
    ASSERT_TRUE(r.success) << r.failure_message;
    EXPECT_DOUBLE_EQ(r.total_cost, 10.0);
    ASSERT_EQ(r.path.size(), 11u);
    EXPECT_EQ(r.path.back().point, (GridPoint{10, 0}));
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_FALSE(r.items[0].reference->component);
    EXPECT_EQ(r.items[1].reference->origin, (IntVector{10 * grid, 0}));
    EXPECT_EQ(r.num_bends_90, 0);
    EXPECT_GE(r.iterations, 11);
    EXPECT_EQ(r.candidates[straight_move] + r.candidates[bend90_move],
              r.accepted[straight_move] + r.accepted[bend90_move] + r.dominated_candidates);
    EXPECT_EQ(router->claim_path_cells(r.path, true, 3), 10);
    EXPECT_EQ(router->occupancy.claim_owners({5, 0}, 0), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(router->claim_path_cells(r.path, false, 3), 10);
    EXPECT_EQ(router->occupancy.tile_count(), 0u);
}

TEST(RouterSearch, SamePointSucceedsAfterOnePop) {
    auto router = make_router();
    OpticalRouterResult r = route(*router, source_port(2, 2, 90), target_port(2, 2, 90));
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(r.graph_nodes, 1);
    EXPECT_DOUBLE_EQ(r.total_cost, 0.0);
    EXPECT_EQ(r.path.size(), 1u);
    EXPECT_EQ(r.items.size(), 2u);
}

TEST(RouterSearch, TurnPlacesTheBendOnTheCorner) {
    auto router = make_router();
    OpticalRouterResult r = route(*router, source_port(0, 0, 0), target_port(10, 10, 90));
    ASSERT_TRUE(r.success) << r.failure_message;
    EXPECT_EQ(r.num_bends_90, 1);
    // 7 + 7 straight steps and one bend.
    EXPECT_DOUBLE_EQ(r.total_cost, 14.0 + 10.0);
    ASSERT_EQ(r.items.size(), 3u);
    const auto& bend_ref = r.items[1].reference;
    EXPECT_EQ(r.items[1].kind, static_cast<std::uint8_t>(PathEventKind::bend90));
    EXPECT_EQ(bend_ref->origin, (IntVector{10 * grid, 0}));
    auto p0 = bend_ref->get_port("P0").front();
    auto p1 = bend_ref->get_port("P1").front();
    EXPECT_EQ(p0->center, (IntVector{7 * grid, 0}));
    EXPECT_EQ(p1->center, (IntVector{10 * grid, 3 * grid}));

    // A right turn is the mirrored bend.
    r = route(*router, source_port(0, 0, 0), target_port(10, -10, 270));
    ASSERT_TRUE(r.success);
    EXPECT_TRUE(r.items[1].reference->x_reflection);
    EXPECT_EQ(r.items[1].reference->get_port("P1").front()->center, (IntVector{10 * grid, -3 * grid}));
}

TEST(RouterSearch, PreparationFailures) {
    auto router = make_router();
    const struct {
        Port source, target;
        const char* message;
    } cases[] = {
        {source_port(0, 0, 30), target_port(5, 0, 0),
         "Source port input direction does not match any accepted routing orientation."},
        {source_port(0, 0, 45), target_port(5, 0, 0),
         "Source port input direction is diagonal, but diagonal routing is disabled."},
        {source_port(0, 0, 0), target_port(5, 0, 10),
         "Target port input direction does not match any accepted routing orientation."},
        {source_port(0, 0, 0), target_port(5, 0, 135),
         "Target port input direction is diagonal, but diagonal routing is disabled."},
        {source_port(0, 0, 0), target_port(600000000, 0, 0),
         "Routing search bounds exceed packed routing-state key range."},
    };
    for (const auto& c : cases) {
        OpticalRouterResult r = route(*router, c.source, c.target);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.failure_message, c.message);
        EXPECT_EQ(r.queue_pushes, 0);
    }
    auto stopped = make_router(0);
    OpticalRouterResult r = route(*stopped, source_port(0, 0, 0), target_port(5, 0, 0));
    EXPECT_EQ(r.failure_message, "No path found after 0 iterations.");
    EXPECT_EQ(r.queue_pushes, 1);
}

TEST(RouterSearch, DetoursAroundObstaclesAndNamesBlockedEnds) {
    auto router = make_router();
    ErrorHandler error;
    // A wall across the straight line from (0, 0) to (20, 0).
    router->add_obstacle(box_polygon(10 * grid - 2000, -8 * grid, 10 * grid + 2000, 8 * grid), error);
    ASSERT_TRUE(error.ok());
    ASSERT_TRUE(router->occupancy.is_occupied({10, 0}));
    OpticalRouterResult r = route(*router, source_port(0, 0, 0), target_port(20, 0, 0));
    ASSERT_TRUE(r.success) << r.failure_message;
    EXPECT_EQ(r.num_bends_90, 4);
    EXPECT_GT(r.total_cost, 20.0);
    for (std::size_t i = 1; i < r.path.size(); ++i) {
        std::int32_t kind;
        for (const GridCell& c : router->path_step_cells(r.path[i - 1], r.path[i], kind))
            EXPECT_FALSE(router->occupancy.is_occupied({c.x, c.y})) << c.x << "," << c.y;
    }

    // A target boxed in from behind.
    auto boxed = make_router(5000, 0);
    boxed->add_obstacle(box_polygon(28 * grid, -6 * grid, 34 * grid, 6 * grid), error);
    r = route(*boxed, source_port(0, 0, 0), target_port(30, 0, 0));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.failure_message.rfind("No path found after ", 0), 0u) << r.failure_message;
    EXPECT_NE(r.failure_message.find(" The target port near (3, 0) appears to be inside or too close to an obstacle."),
              std::string::npos)
        << r.failure_message;
}

TEST(RouterSearch, ClaimsOfOtherNetsBlockOrCost) {
    // Net 7 runs across the whole search box (the tiles it occupies, no margin).
    auto router = make_router(20000, 0);
    std::vector<GridPoint> cells;
    for (int y = -64; y <= 63; ++y) cells.push_back({5, y});
    for (const GridPoint& p : cells) router->occupancy.add_claim(p, 2, 7);
    OpticalRouterResult r = route(*router, source_port(0, 0, 0), target_port(10, 0, 0), true);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.blocking_nets, (std::vector<std::uint64_t>{7}));
    r = route(*router, source_port(0, 0, 0), target_port(10, 0, 0), false);
    ASSERT_TRUE(r.success) << r.failure_message;
    EXPECT_EQ(r.violating_nets, (std::vector<std::uint64_t>{7}));
    EXPECT_TRUE(r.blocking_nets.empty());
}

TEST(RouterSearch, CrossesAnotherNetWithinTheLimit) {
    ErrorHandler error;
    OpticalRouter router(bend(3 * grid), nullptr, crossing_component(3 * grid), nullptr, 0, 1.0, 10.0, 0.0, 2.0, 0.0,
                         0.0, grid, 20000, {}, 0, 0, false, error);
    ASSERT_TRUE(error.ok()) << error.message;
    for (int y = -64; y <= 63; ++y) router.occupancy.add_claim({10, y}, 2, 7);
    Port s = source_port(0, 0, 0), t = target_port(20, 0, 0);
    OpticalRouterResult r;
    router.find_route(r, s, t, s, t, nullptr, -1, true, nullptr);
    ASSERT_TRUE(r.success) << r.failure_message;
    EXPECT_EQ(r.num_crossings, 1);
    EXPECT_DOUBLE_EQ(r.total_cost, 14.0 + 2.0);
    ASSERT_EQ(r.items.size(), 3u);
    EXPECT_EQ(r.items[1].kind, static_cast<std::uint8_t>(PathEventKind::crossing));
    EXPECT_EQ(r.items[1].crossed_net, 7);
    EXPECT_EQ(r.items[1].reference->origin, (IntVector{10 * grid, 0}));

    router.find_route(r, s, t, s, t, nullptr, 0, true, nullptr);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.blocking_nets, (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(r.candidates[crossing_move], 0);
}

TEST(RouterSearch, SBendTowardsAnOffsetGoal) {
    int calls = 0;
    SBendFactory s_bends = [&](std::int64_t key) {
        ++calls;
        auto c = std::make_shared<Component>();
        auto spec = std::make_shared<PortSpec>();
        c->ports["A"] = std::make_shared<Port>(IntVector{0, 0}, 0, spec);
        c->ports["B"] = std::make_shared<Port>(IntVector{6 * grid, key}, 180, spec);
        return c;
    };
    ErrorHandler error;
    OpticalRouter router(bend(3 * grid), nullptr, nullptr, s_bends, 0, 1.0, 10.0, 0.0, 0.0, 0.0, 0.0, grid, 20000, {},
                         0, -1, true, error);
    ASSERT_TRUE(error.ok());
    Port s = source_port(0, 0, 0), t = target_port(12, -2, 0);
    OpticalRouterResult r;
    router.find_route(r, s, t, s, t, nullptr, -1, true, nullptr);
    ASSERT_TRUE(r.success) << r.failure_message;
    EXPECT_EQ(r.num_bends_90, 0);
    // Six straight steps and an S bend costing its span plus its offset.
    EXPECT_DOUBLE_EQ(r.total_cost, 6.0 + 8.0);
    ASSERT_EQ(r.items.size(), 3u);
    EXPECT_EQ(r.items[1].kind, static_cast<std::uint8_t>(PathEventKind::s_bend));
    // Going right, the S bend is mirrored; its far port lands on the step's end.
    EXPECT_TRUE(r.items[1].reference->x_reflection);
    auto far = r.items[1].reference->get_port("B").front();
    bool at_step_end = false;
    for (std::size_t i = 1; i < r.path.size(); ++i)
        if (r.path[i].point.y == -2 && r.path[i - 1].point.y == 0)
            at_step_end = far->center == IntVector{r.path[i].point.x * grid, -2 * grid};
    EXPECT_TRUE(at_step_end);
    EXPECT_GE(calls, 1);
}

}  // namespace
}  // namespace zolt
