// The batch router's routing pass on small grids: nets routed over the shared occupancy,
// crossings, reroute rounds, the summary and progress reports, cancellation, and the same
// routes on every run.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/geometry/polygon.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/reference.h"
#include "core/ports/port.h"
#include "routing/batch_router.h"
#include "router_fixtures.h"

namespace zolt {
namespace {

constexpr std::int64_t grid = 1000;

using test::box_polygon;
std::shared_ptr<Component> bend(long radius) { return test::l_bend(radius, 200); }
std::shared_ptr<Component> crossing(long half) { return test::bar_crossing(half, 200); }

struct PortAt {
    std::string name;
    long x, y;        // in cells
    double travel;    // direction of travel out of the port
};

// A component holding only ports; a port's input direction points back into it.
std::shared_ptr<Reference> instance(const std::vector<PortAt>& ports) {
    auto c = std::make_shared<Component>();
    auto spec = std::make_shared<PortSpec>();
    for (const PortAt& p : ports)
        c->ports[p.name] = std::make_shared<Port>(IntVector{p.x * grid, p.y * grid}, p.travel + 180.0, spec);
    return std::make_shared<Reference>(c);
}

struct Problem {
    ErrorHandler error;
    std::unique_ptr<OpticalRouter> router;
    std::unique_ptr<BatchRouter> batch;
    std::vector<BatchRouterProgress> reports;
    std::vector<double> history_costs;  // the router's history cost at each report

    explicit Problem(std::int64_t crossing_limit = 0, std::int32_t rounds = 3, bool with_crossing = false,
                     std::int64_t max_iterations = 200000, std::int64_t margin = 2 * grid,
                     std::int64_t collision_offset = 0) {
        router = std::make_unique<OpticalRouter>(bend(3 * grid), nullptr, with_crossing ? crossing(2 * grid) : nullptr,
                                                 SBendFactory(), 0, 1.0, 4.0, 0.0, 2.0, 0.0, 0.0, grid, max_iterations,
                                                 std::vector<Layer>{}, collision_offset, margin, false, error);
        EXPECT_TRUE(error.ok()) << error.message;
        batch = std::make_unique<BatchRouter>(router.get(), crossing_limit, rounds, 1.0, SectionFactory(),
                                              [this](const BatchRouterProgress& p) {
                                                  reports.push_back(p);
                                                  history_costs.push_back(router->history_cost);
                                              });
    }
    void net(const std::shared_ptr<Reference>& a, const std::string& pa, const std::shared_ptr<Reference>& b,
             const std::string& pb) {
        batch->add_net({a, pa, 0}, {b, pb, 0}, error);
        EXPECT_TRUE(error.ok()) << error.message;
    }
    void obstacle(long x0, long y0, long x1, long y1) {
        router->add_obstacle(box_polygon(x0 * grid, y0 * grid, x1 * grid, y1 * grid), error);
        EXPECT_TRUE(error.ok()) << error.message;
    }
    // Block counts of the cells around the problem before routing.
    static constexpr std::int32_t lo = -40, hi = 100;
    std::vector<std::uint16_t> blocks_before;
    BatchRouteSummary run(bool reorder = false) {
        blocks_before.clear();
        for (std::int32_t y = lo; y <= hi; ++y)
            for (std::int32_t x = lo; x <= hi; ++x) blocks_before.push_back(router->occupancy.block_count({x, y}));
        batch->prepare(reorder);
        return batch->route_all();
    }
};

// Every committed route holds its path cells under its key, and the access reservations leave
// no block behind: after the pass no cell is blocked more than before it (exit corridors may
// have been cleared).
void expect_routes_claimed(Problem& p, const BatchRouteSummary& s) {
    for (const OpticalRouterResult& r : s.results) {
        if (!r.success) continue;
        for (std::size_t i = 1; i < r.path.size(); ++i) {
            std::int32_t kind;
            for (const GridCell& c : p.router->path_step_cells(r.path[i - 1], r.path[i], kind))
                EXPECT_GE(p.router->occupancy.claim_count({c.x, c.y}, r.net_key, kind), 1u)
                    << "net " << r.net_key << " at " << c.x << "," << c.y;
        }
    }
    ASSERT_FALSE(p.blocks_before.empty());
    std::size_t k = 0;
    for (std::int32_t y = Problem::lo; y <= Problem::hi; ++y)
        for (std::int32_t x = Problem::lo; x <= Problem::hi; ++x, ++k)
            ASSERT_LE(p.router->occupancy.block_count({x, y}), p.blocks_before[k]) << x << "," << y;
}

TEST(BatchRounds, ParallelNetsAllRouteWithSummaryAndProgress) {
    Problem p;
    auto left = instance({{"A", 0, 0, 0}, {"B", 0, 10, 0}, {"C", 0, 30, 0}});
    auto right = instance({{"A", 40, 0, 180}, {"B", 40, 18, 180}, {"C", 40, 30, 180}});
    for (const char* n : {"C", "A", "B"}) p.net(left, n, right, n);
    BatchRouteSummary s = p.run();
    ASSERT_EQ(s.results.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        const OpticalRouterResult& r = s.results[k];
        EXPECT_EQ(r.net_key, k);
        EXPECT_TRUE(r.success) << r.failure_message;
        ASSERT_TRUE(r.source_port && r.target_port);
        EXPECT_EQ(r.path.front().point.x, 0);
        EXPECT_EQ(r.path.back().point.x, 40);
    }
    EXPECT_EQ(s.total_nets, 3);
    EXPECT_EQ(s.successful_nets, 3);
    EXPECT_EQ(s.failed_nets, 0);
    EXPECT_EQ(s.total_crossings, 0);
    // Two nets run straight (40 cells); B (key 2) shifts by eight cells with two bends.
    EXPECT_DOUBLE_EQ(s.total_cost, s.results[0].total_cost + s.results[1].total_cost + s.results[2].total_cost);
    EXPECT_DOUBLE_EQ(s.results[0].total_cost, 40.0);
    EXPECT_EQ(s.results[2].num_bends_90, 2);
    EXPECT_GT(s.results[2].total_cost, 40.0);
    EXPECT_DOUBLE_EQ(s.worst_net_cost, s.results[2].total_cost);
    EXPECT_GE(s.route_all_time_us, s.initial_route_time_us);
    expect_routes_claimed(p, s);

    // Round 1 counts the nets up (searches report in between), then one final report.
    ASSERT_GE(p.reports.size(), 4u);
    std::int32_t done = 0;
    std::vector<std::int32_t> advanced;
    for (std::size_t k = 0; k + 1 < p.reports.size(); ++k) {
        const BatchRouterProgress& r = p.reports[k];
        EXPECT_EQ(r.round, 1);
        EXPECT_EQ(r.total, 3);
        EXPECT_EQ(r.remaining, 3 - r.done);
        EXPECT_FALSE(r.final);
        EXPECT_GE(r.done, done);
        if (r.done > done) advanced.push_back(r.done);
        done = r.done;
    }
    EXPECT_EQ(advanced, (std::vector<std::int32_t>{1, 2, 3}));
    const BatchRouterProgress& last = p.reports.back();
    EXPECT_TRUE(last.final);
    EXPECT_EQ(last.round, 1);
    EXPECT_EQ(last.done, 3);
    EXPECT_EQ(last.total, 3);
}

TEST(BatchRounds, NoNetsGiveOneFinalReport) {
    Problem p;
    BatchRouteSummary s = p.run();
    EXPECT_TRUE(s.results.empty());
    EXPECT_EQ(s.total_nets, 0);
    EXPECT_EQ(s.successful_nets + s.failed_nets + s.total_crossings, 0);
    EXPECT_EQ(s.worst_net_cost, 0.0);
    ASSERT_EQ(p.reports.size(), 1u);
    EXPECT_EQ(p.reports[0].round, 1);
    EXPECT_EQ(p.reports[0].done, 0);
    EXPECT_EQ(p.reports[0].total, 0);
    EXPECT_TRUE(p.reports[0].final);
}

// Net 0 runs straight from (0, 0) to (24, 0), the lid of a closed box below it; net 1 runs
// straight down from (12, 12) into a pocket at (12, -6) inside that box. Routed in that order
// without crossings net 1 is shut out; net 0 can go around the top of net 1's source instead.
void pocket(Problem& p) {
    auto a0 = instance({{"A", 0, 0, 0}});
    auto a1 = instance({{"A", 24, 0, 180}});
    auto b0 = instance({{"B", 12, 12, 270}});
    auto b1 = instance({{"B", 12, -6, 90}});
    // Box walls covering the columns of both ends of net 0 (all but the port cells, which the
    // router clears), and its floor.
    p.router->add_obstacle(box_polygon(-2 * grid, -13 * grid, 400, 3 * grid), p.error);
    p.router->add_obstacle(box_polygon(23600, -13 * grid, 26 * grid, 3 * grid), p.error);
    p.obstacle(-2, -13, 26, -12);
    // The pocket.
    p.obstacle(8, -10, 9, -1);
    p.obstacle(15, -10, 16, -1);
    p.obstacle(8, -11, 16, -10);
    p.net(a0, "A", a1, "A");
    p.net(b0, "B", b1, "B");
}
TEST(BatchRounds, RerouteRoundRoutesTheShutOutNetFirst) {
    struct Case {
        std::int32_t rounds;
        bool net1_routed;
        std::int32_t final_round;
    };
    for (const Case& c : {Case{0, false, 1}, Case{3, true, 2}}) {
        Problem p(0, c.rounds, false, 15000);
        pocket(p);
        BatchRouteSummary s = p.run();
        ASSERT_EQ(s.results.size(), 2u);
        const OpticalRouterResult& r0 = s.results[0];
        const OpticalRouterResult& r1 = s.results[1];
        EXPECT_TRUE(r0.success) << r0.failure_message;
        EXPECT_EQ(r1.success, c.net1_routed) << c.rounds;
        EXPECT_EQ(p.reports.back().round, c.final_round);
        EXPECT_TRUE(p.reports.back().final);
        if (c.net1_routed) {
            // Net 1 goes straight down; net 0 makes way around the top of its source.
            EXPECT_EQ(r1.path.size(), 19u);
            EXPECT_EQ(r1.num_bends_90, 0);
            EXPECT_GT(r0.num_bends_90, 0);
            EXPECT_EQ(s.failed_nets, 0);
            EXPECT_GT(s.reroute_time_us, 0);
            // Round 2 names its own total.
            bool round2 = false;
            for (const BatchRouterProgress& r : p.reports) round2 = round2 || (r.round == 2 && r.total == 2);
            EXPECT_TRUE(round2);
        } else {
            EXPECT_EQ(r1.failure_message, "No path found after 15000 iterations.");
            EXPECT_EQ(r1.blocking_nets, (std::vector<std::uint64_t>{0}));
            EXPECT_TRUE(r1.path.empty());
            ASSERT_TRUE(r1.source_port && r1.target_port);
            EXPECT_EQ(r1.target_port->center, (IntVector{12 * grid, -6 * grid}));
            EXPECT_EQ(s.failed_nets, 1);
            EXPECT_EQ(s.reroute_time_us, 0);
            EXPECT_DOUBLE_EQ(s.worst_net_cost, r0.total_cost);
            EXPECT_DOUBLE_EQ(s.total_cost, r0.total_cost);
        }
        expect_routes_claimed(p, s);
        // A failed net holds no cells once its reservation is gone.
        if (!r1.success) {
            EXPECT_EQ(p.router->occupancy.claim_count({12, 5}, 1, 2), 0u);
        }
    }
}

TEST(BatchRounds, CrossingGivesWayToADisplacedNetAtEqualCost) {
    // Net 1 could only cross net 0; rerouting net 0 across the crossing-free net 1 costs the same,
    // so the crossing moves to net 0.
    Problem p(-1, 3, true, 15000);
    pocket(p);
    BatchRouteSummary s = p.run();
    ASSERT_EQ(s.results.size(), 2u);
    const OpticalRouterResult& r0 = s.results[0];
    const OpticalRouterResult& r1 = s.results[1];
    ASSERT_TRUE(r0.success && r1.success);
    EXPECT_EQ(r0.num_crossings, 1);
    EXPECT_EQ(r1.num_crossings, 0);
    EXPECT_EQ(s.total_crossings, 1);
    ASSERT_EQ(r0.items.size(), 3u);
    EXPECT_EQ(r0.items[1].kind, static_cast<std::uint8_t>(PathEventKind::crossing));
    EXPECT_EQ(r0.items[1].crossed_net, 1);
    EXPECT_EQ(p.reports.back().round, 1);
    // The displaced route leaves one pass of history along it.
    EXPECT_EQ(p.router->occupancy.history_count({5, 0}, 0), 1);
    EXPECT_EQ(p.router->occupancy.history_count({5, 0}, 180), 0);
    EXPECT_EQ(p.router->occupancy.history_count({12, 5}, 270), 0);
    expect_routes_claimed(p, s);

    // Without crossings allowed no swap is tried and nothing is written into history.
    Problem q(0, 0, true, 15000);
    pocket(q);
    q.run();
    EXPECT_EQ(q.router->occupancy.history_count({5, 0}, 0), 0);
}

TEST(BatchRounds, HistoryCostOnlyForTheRunWhenUnset) {
    for (double entry : {0.0, 0.25}) {
        Problem p(0, 2, false, 15000);
        pocket(p);
        p.router->history_cost = entry;
        p.batch->reroute_history_cost = 3.0;
        p.run();
        // Every report but the final one, which comes after the cleanup.
        ASSERT_GE(p.history_costs.size(), 2u);
        for (std::size_t k = 0; k + 1 < p.history_costs.size(); ++k)
            EXPECT_EQ(p.history_costs[k], entry == 0.0 ? 3.0 : entry);
        EXPECT_EQ(p.history_costs.back(), entry);
        EXPECT_EQ(p.router->history_cost, entry);
    }
}

TEST(BatchRounds, UnroutablePairStopsAfterTheLastRound) {
    // Two nets that would have to cross in a walled channel, with no crossing allowed: each
    // round rips up the routed one for the failed one, and the run ends after the last round.
    for (std::int32_t rounds : {0, 1, 3}) {
        Problem p(0, rounds);
        auto left = instance({{"A", 0, 0, 0}, {"B", 0, 6, 0}});
        auto right = instance({{"A", 40, 0, 180}, {"B", 40, 6, 180}});
        p.obstacle(-10, -6, 50, -4);
        p.obstacle(-10, 10, 50, 12);
        p.net(left, "A", right, "B");
        p.net(left, "B", right, "A");
        BatchRouteSummary s = p.run();
        EXPECT_EQ(s.successful_nets, 1);
        EXPECT_EQ(s.failed_nets, 1);
        EXPECT_EQ(p.reports.back().round, rounds + 1);
        for (const BatchRouterProgress& r : p.reports) EXPECT_LE(r.round, rounds + 1);
        for (const OpticalRouterResult& r : s.results)
            if (!r.success) {
                EXPECT_EQ(r.failure_message.rfind("No path found after ", 0), 0u) << r.failure_message;
            }
        expect_routes_claimed(p, s);
    }
}

TEST(BatchRounds, RejectedNetKeepsItsMessageAndOthersRoute) {
    // Two ports on one spot, 6000 apart after spreading, more than twice the bend radius.
    Problem p(0, 2, false, 200000, -1, 6000);
    auto left = instance({{"A", 0, 0, 0}, {"B", 0, 0, 0}});
    auto right = instance({{"A", 30, 0, 180}, {"B", 30, 20, 180}});
    p.net(left, "A", right, "A");
    p.net(left, "B", right, "B");
    BatchRouteSummary s = p.run();
    ASSERT_EQ(s.results.size(), 2u);
    int rejected = 0;
    for (const OpticalRouterResult& r : s.results) {
        if (r.success) continue;
        ++rejected;
        EXPECT_EQ(r.failure_message.rfind("Port congestion avoidance for port ", 0), 0u) << r.failure_message;
        ASSERT_TRUE(r.source_port && r.target_port);
        EXPECT_EQ(r.iterations, 0);
        EXPECT_TRUE(r.path.empty());
    }
    EXPECT_EQ(rejected, 1);
    EXPECT_EQ(s.successful_nets, 1);
}

TEST(BatchRounds, KeysWithoutANetOnlyCount) {
    Problem p;
    auto left = instance({{"A", 0, 0, 0}});
    auto right = instance({{"A", 20, 0, 180}});
    p.net(left, "A", right, "A");
    p.batch->prepare(false);
    ASSERT_TRUE(p.batch->avoid_port_congestion(p.error));
    BatchRouteState state(1);
    p.batch->route_keys({}, state, true, 3);
    EXPECT_TRUE(p.reports.empty());
    p.batch->route_keys({7}, state, true, 3);
    ASSERT_EQ(p.reports.size(), 1u);
    EXPECT_EQ(p.reports[0].round, 3);
    EXPECT_EQ(p.reports[0].done, 1);
    EXPECT_EQ(p.reports[0].total, 1);
    EXPECT_EQ(p.reports[0].remaining, 0);
    EXPECT_EQ(state.has_result[0] + state.committed[0] + state.reserved[0], 0);
    EXPECT_EQ(p.router->occupancy.tile_count(), 0u);

    // The net itself: stored and committed, its cells claimed under its key.
    p.batch->route_keys({0}, state, true, 3);
    EXPECT_EQ(state.has_result[0], 1);
    EXPECT_EQ(state.committed[0], 1);
    ASSERT_TRUE(state.results[0].success);
    EXPECT_EQ(p.router->occupancy.claim_count({10, 0}, 0, 0), 1u);
}

TEST(BatchRounds, FailedNetLearnsItsConflictsAndStaysReserved) {
    Problem p(0, 0, false, 15000);
    pocket(p);
    p.batch->prepare(false);
    ASSERT_TRUE(p.batch->avoid_port_congestion(p.error));
    // What the routing pass clears before routing: the port cells of net 0 inside the walls.
    p.router->occupancy.clear_box_cells(GridBox{{0, 0}, {0, 0}});
    p.router->occupancy.clear_box_cells(GridBox{{24, 0}, {24, 0}});
    BatchRouteState state(2);
    reserve_all_net_access(*p.router, p.batch->nets, state.reserved);
    p.batch->route_keys({0}, state, false, 1);
    // A routed net gives up its reservation; its route holds the corridors.
    EXPECT_EQ(state.committed[0], 1);
    EXPECT_EQ(state.reserved[0], 0);
    for (bool collect : {false, true}) {
        OpticalRouterResult alternative;
        alternative.failure_message = "stale";
        const OpticalRouterResult r = p.batch->route_net(p.batch->nets[1], state.reserved[1], collect, &alternative, {});
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.net_key, 1u);
        EXPECT_EQ(state.reserved[1], 1);
        EXPECT_EQ(r.blocking_nets, (std::vector<std::uint64_t>{0}));
        // Only the non-strict search, run when conflicts are collected, runs through net 0.
        EXPECT_EQ(r.violating_nets, collect ? std::vector<std::uint64_t>{0} : std::vector<std::uint64_t>{});
        EXPECT_TRUE(alternative.failure_message.empty());
    }
    // Its corridors are blocked again for the nets searched after it.
    const GridBox& b = p.batch->nets[1].corridor_grid_boxes[1];
    EXPECT_GE(p.router->occupancy.block_count({b.min.x, b.min.y}), 1);
}

TEST(BatchRounds, CancelBetweenNetsStopsTheRun) {
    Problem p(0, 3);
    auto left = instance({{"A", 0, 0, 0}, {"B", 0, 10, 0}, {"C", 0, 20, 0}});
    auto right = instance({{"A", 40, 0, 180}, {"B", 40, 10, 180}, {"C", 40, 20, 180}});
    for (const char* n : {"A", "B", "C"}) p.net(left, n, right, n);
    int calls = 0;
    p.batch->cancel = [&] { return ++calls == 2; };
    BatchRouteSummary s = p.run();
    EXPECT_TRUE(s.cancelled);
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(s.results.size(), 3u);
    EXPECT_TRUE(s.results[0].success);
    for (int k : {1, 2}) {
        EXPECT_FALSE(s.results[k].success);
        EXPECT_EQ(s.results[k].failure_message, "Net was not routed.");
        EXPECT_EQ(s.results[k].net_key, static_cast<std::uint64_t>(k));
    }
    EXPECT_EQ(s.successful_nets, 1);
    EXPECT_EQ(s.failed_nets, 2);
    EXPECT_TRUE(p.reports.back().final);
    EXPECT_FALSE(p.router->stop_requested);
    expect_routes_claimed(p, s);
}

TEST(BatchRounds, CancelInsideASearchEndsItAndSkipsTheRounds) {
    Problem p(0, 3, false, 15000);
    pocket(p);
    int calls = 0;
    // Before net 0, before net 1, then from net 1's search at iterations 256 and 512.
    p.batch->cancel = [&] { return ++calls == 4; };
    BatchRouteSummary s = p.run();
    EXPECT_TRUE(s.cancelled);
    EXPECT_EQ(calls, 4);
    ASSERT_EQ(s.results.size(), 2u);
    EXPECT_TRUE(s.results[0].success);
    EXPECT_EQ(s.results[1].failure_message, "Routing was cancelled.");
    EXPECT_GE(s.results[1].iterations, 256);
    EXPECT_LE(s.results[1].iterations, 512);
    EXPECT_EQ(p.reports.back().round, 1);
    EXPECT_EQ(s.reroute_time_us, 0);
    EXPECT_FALSE(p.router->stop_requested);
    expect_routes_claimed(p, s);

    // The same router searches normally afterwards.
    const BatchRouterNet& net = p.batch->nets[1];
    OpticalRouterResult again;
    p.router->find_route(again, *net.source_access, *net.target_access, *net.source_port, *net.target_port, nullptr,
                         0, true, nullptr);
    EXPECT_EQ(again.failure_message, "No path found after 15000 iterations.");
}

// Six nets between two banks with their order scrambled and two obstacles.
BatchRouteSummary scrambled_run(std::int64_t crossing_limit, bool reorder, std::int32_t& final_round) {
    Problem p(crossing_limit, 3, true, 20000);
    auto left = instance({{"P0", 0, 0, 0}, {"P1", 0, 8, 0}, {"P2", 0, 16, 0},
                          {"P3", 0, 24, 0}, {"P4", 0, 32, 0}, {"P5", 0, 40, 0}});
    auto right = instance({{"P0", 50, 0, 180}, {"P1", 50, 8, 180}, {"P2", 50, 16, 180},
                           {"P3", 50, 24, 180}, {"P4", 50, 32, 180}, {"P5", 50, 40, 180}});
    p.obstacle(20, 10, 26, 14);
    p.obstacle(30, 26, 33, 36);
    const int to[] = {3, 0, 5, 1, 4, 2};
    for (int k = 0; k < 6; ++k) p.net(left, "P" + std::to_string(k), right, "P" + std::to_string(to[k]));
    BatchRouteSummary s = p.run(reorder);
    final_round = p.reports.back().round;
    expect_routes_claimed(p, s);
    return s;
}

TEST(BatchRounds, SameRoutesOnEveryRun) {
    const struct {
        std::int64_t limit;
        bool reorder;
    } cases[] = {{-1, false}, {-1, true}, {0, false}, {0, true}};
    for (const auto& c : cases) {
        const std::int64_t limit = c.limit;
        const bool reorder = c.reorder;
        std::int32_t ra = 0, rb = 0;
        const BatchRouteSummary a = scrambled_run(limit, reorder, ra);
        const BatchRouteSummary b = scrambled_run(limit, reorder, rb);
        EXPECT_EQ(ra, rb);
        // Without crossings and in the grouped order the run takes reroute rounds.
        if (limit == 0 && reorder) {
            EXPECT_GT(ra, 1);
        }
        EXPECT_GE(a.successful_nets, 4);
        if (limit != 0) {
            EXPECT_GT(a.total_crossings, 0);
        }
        EXPECT_EQ(a.successful_nets, b.successful_nets);
        EXPECT_EQ(a.total_crossings, b.total_crossings);
        EXPECT_EQ(a.total_cost, b.total_cost);
        ASSERT_EQ(a.results.size(), b.results.size());
        for (std::size_t k = 0; k < a.results.size(); ++k) {
            const OpticalRouterResult& x = a.results[k];
            const OpticalRouterResult& y = b.results[k];
            EXPECT_EQ(x.net_key, k);
            EXPECT_EQ(x.success, y.success);
            EXPECT_EQ(x.failure_message, y.failure_message);
            EXPECT_EQ(x.total_cost, y.total_cost);
            EXPECT_EQ(x.num_crossings, y.num_crossings);
            EXPECT_EQ(x.blocking_nets, y.blocking_nets);
            EXPECT_EQ(x.violating_nets, y.violating_nets);
            ASSERT_EQ(x.path.size(), y.path.size()) << k;
            for (std::size_t i = 0; i < x.path.size(); ++i) {
                EXPECT_EQ(x.path[i].point, y.path[i].point);
                EXPECT_EQ(x.path[i].angle, y.path[i].angle);
            }
        }
    }
}

}  // namespace
}  // namespace zolt
