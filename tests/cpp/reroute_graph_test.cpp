// Choosing what a reroute round rips up: conflict edges, committed-net lists, components with
// their reroute order and stagger flag, the nets queued in front of a target port, and the
// corridor stretching of staggered components.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/geometry/polygon.h"
#include "core/hierarchy/component.h"
#include "core/ports/port.h"
#include "routing/reroute_graph.h"
#include "router_fixtures.h"

namespace zolt {
namespace {

constexpr std::int64_t grid = 1000;

using Keys = std::vector<std::uint64_t>;

using test::box_polygon;
std::shared_ptr<Component> bend(long radius) { return test::l_bend(radius, 200); }
std::shared_ptr<Component> crossing(long half) { return test::bar_crossing(half, 200); }

std::unique_ptr<OpticalRouter> make_router(bool with_crossing) {
    ErrorHandler error;
    auto router = std::make_unique<OpticalRouter>(bend(3 * grid), nullptr, with_crossing ? crossing(2 * grid) : nullptr,
                                                  SBendFactory(), 0, 1.0, 4.0, 0.0, 2.0, 0.0, 0.0, grid, 1000,
                                                  std::vector<Layer>{}, 0, -1, false, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return router;
}

// A net whose target access port sits at cell (x, y) with the route leaving it (towards the
// rest of the route) in direction `out`, and a target corridor given in cells.
BatchRouterNet net_at(std::uint64_t key, long x, long y, double out, std::array<long, 4> corridor) {
    auto spec = std::make_shared<PortSpec>();
    const Port port(IntVector{x * grid, y * grid}, out + 180.0, spec);
    BatchRouterNet net(key, ReferencePortKey{}, ReferencePortKey{}, port, port);
    for (int k = 0; k < 4; ++k) net.corridor_boxes[1][k] = corridor[k] * grid;
    net.prepared_corridor_boxes[1] = net.corridor_boxes[1];
    return net;
}

TEST(RerouteGraph, OneEdgePerOrderedPairWithTheSmallestKindAndIndex) {
    ConflictEdges edges;
    add_conflict_edge(edges, 1, 2, blocking_edge, 3);
    add_conflict_edge(edges, 1, 2, approach_edge, 5);
    add_conflict_edge(edges, 1, 2, approach_edge, 7);
    add_conflict_edge(edges, 1, 2, violating_edge, 0);
    add_conflict_edge(edges, 2, 1, violating_edge, 4);
    add_conflict_edge(edges, 3, 3, approach_edge, 0);
    ASSERT_EQ(edges.list.size(), 2u);
    EXPECT_EQ(edges.list[0].from, 1u);
    EXPECT_EQ(edges.list[0].to, 2u);
    EXPECT_EQ(edges.list[0].kind, approach_edge);
    EXPECT_EQ(edges.list[0].index, 5u);
    EXPECT_EQ(edges.list[1].from, 2u);
    EXPECT_EQ(edges.list[1].kind, violating_edge);
}

TEST(RerouteGraph, CommittedNetKeysDropUnknownUncommittedAndRepeated) {
    const NetIndex index = {{5, 0}, {7, 1}, {9, 2}, {11, 7}};
    const std::vector<std::uint8_t> committed = {1, 0, 1};
    EXPECT_EQ(committed_net_keys({9, 4, 5, 9, 7, 5, 11}, index, committed), (Keys{5, 9}));
    EXPECT_TRUE(committed_net_keys({}, index, committed).empty());
}

TEST(RerouteGraph, ReorderPutsFailedNetsFirstThenQueuesNearestFirst) {
    struct Case {
        const char* name;
        Keys component;
        std::vector<ConflictEdge> edges;
        KeySet failed;
        Keys order;  // current routing order
        Keys expected;
    };
    const Case cases[] = {
        {"approach chain", {3, 8, 10}, {{10, 3, approach_edge, 0}, {3, 8, approach_edge, 1}}, {10}, {3, 8, 10},
         {10, 3, 8}},
        {"failed by position, then what they block",
         {1, 2, 4},
         {{4, 1, blocking_edge, 0}, {2, 1, blocking_edge, 0}},
         {2, 4},
         {1, 2, 0, 4},
         {2, 4, 1}},
        // Two chains meet nets 5 and 6 in opposite order: a cycle, broken by readying both.
        {"cycle",
         {1, 2, 5, 6},
         {{1, 5, approach_edge, 0}, {5, 6, approach_edge, 1}, {2, 6, approach_edge, 0}, {6, 5, approach_edge, 1}},
         {1, 2},
         {5, 6, 1, 2},
         {1, 2, 5, 6}},
        // Nearer blockers (lower level) before earlier positions.
        {"levels before positions",
         {1, 3, 4},
         {{1, 4, approach_edge, 0}, {1, 3, blocking_edge, 0}},
         {1},
         {3, 4, 1},
         {1, 4, 3}},
    };
    for (const Case& c : cases) {
        KeyPositions positions;
        for (std::size_t p = 0; p < c.order.size(); ++p) positions[c.order[p]] = p;
        EXPECT_EQ(order_conflict_component(c.component, c.edges, c.failed, positions), c.expected) << c.name;
    }
    // Keys without a position go last, ties by key.
    const KeySet none;
    const std::unordered_map<std::uint64_t, std::uint64_t> levels;
    const KeyPositions positions = {{9, 0}};
    EXPECT_TRUE(conflict_order_less(9, 2, none, levels, positions));
    EXPECT_TRUE(conflict_order_less(2, 3, none, levels, positions));
    EXPECT_FALSE(conflict_order_less(3, 3, none, levels, positions));
}

TEST(RerouteGraph, ComponentsHoldFailedNetsAndOnlyPortQueuesStagger) {
    ConflictGraph graph;
    graph.failed = {10, 20, 30};
    add_conflict_edge(graph.edges, 10, 1, approach_edge, 0);
    add_conflict_edge(graph.edges, 1, 2, approach_edge, 1);
    add_conflict_edge(graph.edges, 20, 4, approach_edge, 0);
    add_conflict_edge(graph.edges, 20, 3, blocking_edge, 0);
    const Keys order = {1, 2, 3, 4, 10, 20, 30};
    const std::vector<ConflictComponent> components = find_conflict_components(order, graph);
    // Net 30 has no edge and is not rerouted.
    ASSERT_EQ(components.size(), 2u);
    EXPECT_EQ(components[0].keys, (Keys{1, 2, 10}));
    EXPECT_EQ(components[0].reroute_order, (Keys{10, 1, 2}));
    EXPECT_TRUE(components[0].stagger);
    EXPECT_EQ(components[1].keys, (Keys{3, 4, 20}));
    EXPECT_EQ(components[1].reroute_order, (Keys{20, 4, 3}));
    EXPECT_FALSE(components[1].stagger);
}

TEST(RerouteGraph, ApproachBlockersAreCommittedNetsInFrontOfThePort) {
    for (bool with_crossing : {false, true}) {
        auto router = make_router(with_crossing);
        // Target port at (10, 0), routes leave it towards +x; its corridor also reaches behind it.
        const BatchRouterNet net = net_at(1, 10, 0, 0, {8, 0, 15, 0});
        OccupancyGrid& o = router->occupancy;
        o.add_claim({12, 1}, 0, 5);
        o.add_claim({13, 1}, 0, 5);
        o.add_claim({14, 0}, 2, 5);
        o.add_claim({14, 0}, 0, 5);  // a second kind on one cell counts once
        o.add_claim({11, -1}, 0, 6);
        o.add_claim({12, 2}, 0, 7);  // beside the corridor: only in reach of the wider region
        o.add_claim({12, 0}, 0, 8);  // not committed
        o.add_claim({9, 0}, 0, 9);   // behind the port
        o.add_claim({13, 0}, 0, 1);  // the net itself
        const NetIndex index = {{5, 0}, {6, 1}, {7, 2}, {8, 3}, {9, 4}, {1, 5}};
        const std::vector<std::uint8_t> committed = {1, 1, 1, 0, 1, 1};
        const std::vector<ApproachBlocker> found = find_port_approach_blockers(net, *router, index, committed);
        // Widened by 1 cell without a crossing, by (2 + 5 - 1) / 2 = 3 cells with a 5-cell one.
        if (with_crossing) {
            ASSERT_EQ(router->crossing_extent(), 5 * grid);
        }
        ASSERT_EQ(found.size(), with_crossing ? 3u : 2u);
        EXPECT_EQ(found[0].net_key, 6u);
        EXPECT_EQ(found[0].forward, 1);
        EXPECT_EQ(found[0].lateral, 1);
        EXPECT_EQ(found[1].net_key, 5u);
        EXPECT_EQ(found[1].forward, 2);
        EXPECT_EQ(found[1].lateral, 1);
        EXPECT_EQ(found[1].hits, 3u);
        if (with_crossing) {
            EXPECT_EQ(found[2].net_key, 7u);
            EXPECT_EQ(found[2].lateral, 2);
        }
    }
}

TEST(RerouteGraph, ApproachRegionFollowsTheDirectionOutOfThePort) {
    auto router = make_router(false);
    // Leaving downwards from (0, 0): forward is -y, the region is widened in x.
    const BatchRouterNet net = net_at(1, 0, 0, 270, {0, -6, 0, -1});
    router->occupancy.add_claim({1, -4}, 0, 5);
    router->occupancy.add_claim({0, -5}, 0, 6);
    router->occupancy.add_claim({2, -2}, 0, 7);  // two columns off: outside
    const std::vector<ApproachBlocker> found =
        find_port_approach_blockers(net, *router, {{5, 0}, {6, 1}, {7, 2}}, {1, 1, 1});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].net_key, 5u);
    EXPECT_EQ(found[0].forward, 4);
    EXPECT_EQ(found[0].lateral, 1);
    EXPECT_EQ(found[1].net_key, 6u);
    EXPECT_EQ(found[1].forward, 5);
}

TEST(RerouteGraph, StaggerStretchesTargetCorridorsAwayFromThePort) {
    auto router = make_router(false);
    const std::int64_t s = router->bend_extent();
    ASSERT_GT(s, 0);
    struct Case {
        double out;
        std::array<long, 4> corridor;
        int side;  // which box entry moves
        int sign;
    };
    const Case cases[] = {{0, {1, 0, 4, 0}, 2, 1}, {90, {0, 1, 0, 4}, 3, 1}, {180, {-4, 0, -1, 0}, 0, -1},
                          {270, {0, -4, 0, -1}, 1, -1}};
    for (const Case& c : cases) {
        std::vector<BatchRouterNet> nets;
        for (std::uint64_t k = 0; k < 3; ++k) nets.push_back(net_at(k, 0, 0, c.out, c.corridor));
        for (BatchRouterNet& n : nets) {
            update_net_access_grid_boxes(n, *router);
            n.prepared_corridor_grid_boxes[1] = n.corridor_grid_boxes[1];
            n.prepared_corridor_cell_counts[1] = n.corridor_cell_counts[1];
        }
        ConflictComponent component;
        component.reroute_order = {2, 0, 1};
        stagger_conflict_component(component, nets, {{0, 0}, {1, 1}, {2, 2}}, *router);
        const std::int64_t stretch[] = {s, 0, 2 * s};  // by key
        for (std::size_t k = 0; k < 3; ++k) {
            Box64 expected = nets[k].prepared_corridor_boxes[1];
            expected[c.side] += c.sign * stretch[k];
            EXPECT_EQ(nets[k].corridor_boxes[1], expected) << c.out << " " << k;
            EXPECT_EQ(nets[k].corridor_cell_counts[1], 4 + stretch[k] / grid);
        }
        // Stretching starts from the prepared box; a distance of 0 leaves the box alone.
        extend_net_target_access(nets[2], s);
        Box64 once = nets[2].prepared_corridor_boxes[1];
        once[c.side] += c.sign * s;
        EXPECT_EQ(nets[2].corridor_boxes[1], once);
        extend_net_target_access(nets[2], 0);
        EXPECT_EQ(nets[2].corridor_boxes[1], once);
        reset_net_access_boxes(nets);
        for (const BatchRouterNet& n : nets) {
            EXPECT_EQ(n.corridor_boxes[1], n.prepared_corridor_boxes[1]);
            EXPECT_EQ(n.corridor_cell_counts[1], 4);
        }
    }
}

TEST(RerouteGraph, RenewedReservationsLeaveNoBlocksBehind) {
    auto router = make_router(false);
    const std::int64_t s = router->bend_extent();
    std::vector<BatchRouterNet> nets;
    for (std::uint64_t k = 0; k < 3; ++k) {
        nets.push_back(net_at(k, 0, static_cast<long>(k) * 10, 0, {1, static_cast<long>(k) * 10, 4, static_cast<long>(k) * 10}));
        BatchRouterNet& n = nets.back();
        update_net_access_grid_boxes(n, *router);
        for (int e = 0; e < 2; ++e) {
            n.prepared_corridor_grid_boxes[e] = n.corridor_grid_boxes[e];
            n.prepared_corridor_cell_counts[e] = n.corridor_cell_counts[e];
        }
    }
    const NetIndex index = {{0, 0}, {1, 1}, {2, 2}};
    std::vector<std::uint8_t> reserved(3, 0);
    // Net 2 was staggered in an earlier round, is still reserved and is not rerouted now.
    extend_net_target_access(nets[2], 3 * s);
    update_net_access_grid_boxes(nets[2], *router);
    reserve_all_net_access(*router, nets, reserved);
    const Box64 kept = nets[2].corridor_boxes[1];

    ConflictComponent component;
    component.keys = component.reroute_order = {0, 1};
    component.stagger = true;
    renew_reroute_access(*router, nets, index, {0, 1}, {component}, reserved);
    EXPECT_EQ(reserved, (std::vector<std::uint8_t>{1, 1, 1}));
    EXPECT_EQ(nets[2].corridor_boxes[1], kept);
    EXPECT_EQ(nets[0].corridor_boxes[1][2], nets[0].prepared_corridor_boxes[1][2] + s);
    EXPECT_EQ(nets[1].corridor_boxes[1], nets[1].prepared_corridor_boxes[1]);
    // The far end of net 0's stretched corridor is blocked once.
    EXPECT_EQ(router->occupancy.block_count({router->to_grid(nets[0].corridor_boxes[1][2]), 0}), 1);

    release_all_net_access(*router, nets, reserved);
    for (std::int32_t y = -2; y <= 22; ++y)
        for (std::int32_t x = -2; x <= 20; ++x) EXPECT_EQ(router->occupancy.block_count({x, y}), 0) << x << "," << y;
}

}  // namespace
}  // namespace zolt
