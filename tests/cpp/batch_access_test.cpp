// Access points of net ends: spreading crowded ports of one instance side, the common access
// line beyond the instance, corridors, and the message for ports that would need too large a
// sideways shift.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/hierarchy/component.h"
#include "core/hierarchy/reference.h"
#include "core/ports/port.h"
#include "routing/batch_router.h"

namespace zolt {
namespace {

std::shared_ptr<Component> two_port(IntVector a, double da, IntVector b, double db) {
    auto c = std::make_shared<Component>();
    auto spec = std::make_shared<PortSpec>();
    c->ports["P0"] = std::make_shared<Port>(a, da, spec);
    c->ports["P1"] = std::make_shared<Port>(b, db, spec);
    return c;
}

// Ports "E0", "E1", ... facing +x at x = 1000 and the given heights; "W" facing -x at (-1000, 0).
std::shared_ptr<Component> bank(const std::vector<long>& ys) {
    auto c = std::make_shared<Component>();
    auto spec = std::make_shared<PortSpec>();
    for (std::size_t i = 0; i < ys.size(); ++i)
        c->ports["E" + std::to_string(i)] = std::make_shared<Port>(IntVector{1000, ys[i]}, 180, spec);
    c->ports["W"] = std::make_shared<Port>(IntVector{-1000, 0}, 0, spec);
    return c;
}

struct BankProblem {
    ErrorHandler error;
    std::unique_ptr<OpticalRouter> router;
    std::unique_ptr<BatchRouter> batch;
    std::shared_ptr<Reference> left;
    std::shared_ptr<Reference> right;

    // Nets from each "E" port of the left bank to a port of a far right bank.
    // `far` gives the heights of the right bank's ports before its half turn (by default
    // 100000 apart).
    BankProblem(const std::vector<long>& ys, std::int64_t collision_offset, std::vector<long> far = {}) {
        router = std::make_unique<OpticalRouter>(two_port({-1500, 0}, 0, {0, 1500}, 270), nullptr, nullptr,
                                                 SBendFactory(), 3, 1.0, 2.0, 3.0, 4.0, 0.0, 0.0, 100, 1000,
                                                 std::vector<Layer>{}, collision_offset, 0, false, error);
        batch = std::make_unique<BatchRouter>(router.get(), -1, 0, 0.0, SectionFactory(), nullptr);
        left = std::make_shared<Reference>(bank(ys));
        if (far.empty())
            for (std::size_t i = 0; i < ys.size(); ++i) far.push_back(static_cast<long>(i) * 100000);
        right = std::make_shared<Reference>(bank(far));
        right->origin = {1000000, 0};
        right->rotation = 180;
        for (std::size_t i = 0; i < ys.size(); ++i) {
            const std::string name = "E" + std::to_string(i);
            batch->add_net({left, name, 0}, {right, name, 0}, error);
        }
    }
};

TEST(BatchAccess, CrowdedPortsSpreadOntoCommonLine) {
    struct Case {
        std::vector<long> ys;
        std::int64_t offset;
        std::vector<long> expected;
    };
    // Pitch is one more than the collision offset in cells: 3 cells for 200, 1 for 0.
    const Case cases[] = {
        {{0, 100}, 200, {0, 300}},
        {{0, 100, 200}, 200, {-200, 100, 400}},
        {{0, 100, 200, 300, 400}, 200, {-600, -300, 0, 300, 600}},
        {{0, 0, 0}, 0, {-100, 0, 100}},
        {{0, 500, 1000}, 200, {0, 500, 1000}},
    };
    for (const Case& c : cases) {
        BankProblem s(c.ys, c.offset);
        ASSERT_TRUE(s.error.ok()) << s.error.message;
        ASSERT_TRUE(s.batch->avoid_port_congestion(s.error)) << s.error.message;
        std::vector<long> got;
        std::vector<long> xs;
        for (const BatchRouterNet& net : s.batch->nets) {
            got.push_back(net.source_access->center.y);
            xs.push_back(net.source_access->center.x);
            EXPECT_TRUE(net.failure_message.empty()) << net.failure_message;
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected);
        // One access line on the grid, at or beyond the instance side.
        for (long x : xs) {
            EXPECT_EQ(x, xs.front());
            EXPECT_GE(x, 1000);
            EXPECT_EQ(x % 100, 0);
        }
        EXPECT_TRUE(s.batch->access_prepared);
        EXPECT_EQ(s.batch->net_index.size(), s.batch->nets.size());
    }
}

TEST(BatchAccess, UnshiftedRowStaysAtInstanceEdgeAndCorridorsGrowToMiddle) {
    BankProblem s({0, 1000, 2000, 3000, 4000}, 0);
    ASSERT_TRUE(s.batch->avoid_port_congestion(s.error)) << s.error.message;
    const std::int64_t b = std::max(s.router->bend_extent(), std::int64_t{100});
    const std::int64_t c = std::max(s.router->crossing_extent(), std::int64_t{100});
    const std::int64_t steps[] = {0, 1, 2, 1, 0};
    for (std::size_t i = 0; i < 5; ++i) {
        const BatchRouterNet& net = s.batch->nets[i];
        EXPECT_EQ(net.source_access->center, (IntVector{1000, static_cast<long>(i) * 1000}));
        const std::int64_t stub = steps[i] * c + b + 100;
        const Box64 expected = {1000 + 100 + 1, static_cast<long>(i) * 1000, 1000 + stub - 1,
                                static_cast<long>(i) * 1000};
        EXPECT_EQ(net.corridor_boxes[0], expected) << i;
        EXPECT_EQ(net.prepared_corridor_boxes[0], expected);
        EXPECT_GT(net.corridor_cell_counts[0], 0);
        EXPECT_EQ(net.prepared_corridor_cell_counts[0], net.corridor_cell_counts[0]);
        // The target end faces -x after the rotation: its corridor runs toward smaller x.
        EXPECT_LT(net.corridor_boxes[1][0], net.target_access->center.x);
    }
}

TEST(BatchAccess, TooLargeShiftMarksTheNetAndRepeatedCallsAreIdle) {
    // Pitch 36 cells = 3600 > 2 * 1500: the second port cannot be shifted that far.
    BankProblem s({0, 0}, 3500);
    ASSERT_TRUE(s.batch->avoid_port_congestion(s.error)) << s.error.message;
    int marked = 0;
    for (const BatchRouterNet& net : s.batch->nets) {
        if (net.failure_message.empty()) continue;
        ++marked;
        EXPECT_EQ(net.failure_message.rfind("Port congestion avoidance for port E", 0), 0u) << net.failure_message;
        EXPECT_NE(net.failure_message.find(" at (0.01, 0) requires an offset larger than 2 * radius"),
                  std::string::npos)
            << net.failure_message;
    }
    EXPECT_EQ(marked, 1);
    const IntVector before = s.batch->nets[0].source_access->center;
    ASSERT_TRUE(s.batch->avoid_port_congestion(s.error));
    EXPECT_EQ(s.batch->nets[0].source_access->center, before);
}

std::vector<std::uint64_t> keys(const BatchRouter& batch) {
    std::vector<std::uint64_t> k;
    for (const BatchRouterNet& net : batch.nets) k.push_back(net.key);
    return k;
}

TEST(BatchNetOrder, GroupArrivalsNearestDepartureCentreFirstAndRestoreAddOrder) {
    // All targets on one side of one instance; after the half turn they arrive at heights
    // 40000, 0 and 20000 while the sources leave around height 1000.
    BankProblem s({0, 1000, 2000}, 0, {-40000, 0, -20000});
    ASSERT_TRUE(s.error.ok()) << s.error.message;
    s.batch->prepare(true);
    EXPECT_EQ(keys(*s.batch), (std::vector<std::uint64_t>{1, 2, 0}));
    EXPECT_TRUE(s.batch->access_prepared);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s.batch->net_index.at(s.batch->nets[i].key), i);

    s.batch->prepare(false);
    EXPECT_EQ(keys(*s.batch), (std::vector<std::uint64_t>{0, 1, 2}));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s.batch->net_index.at(i), i);
}

TEST(BatchNetOrder, GroupWithShortestConnectionGoesFirstAsAWhole) {
    // Nets 0 and 2 end on the far bank (one group), net 1 on a near instance of its own; the
    // far group holds net 2 whose connection is not short, so the near group goes first.
    BankProblem s({0, 1000}, 0, {0, -1000});
    auto near = std::make_shared<Reference>(bank({0}));
    near->origin = {20000, 5000};
    near->rotation = 180;
    ErrorHandler error;
    s.batch->add_net({s.left, "W", 0}, {near, "E0", 0}, error);
    ASSERT_TRUE(error.ok()) << error.message;
    s.batch->prepare(true);
    const std::vector<std::uint64_t> k = keys(*s.batch);
    ASSERT_EQ(k.size(), 3u);
    EXPECT_EQ(k[0], 2u);
    EXPECT_EQ(std::vector<std::uint64_t>(k.begin() + 1, k.end()), (std::vector<std::uint64_t>{0, 1}));
}

TEST(BatchAccess, ReservationsBlockCorridorsAndSkipFailedNets) {
    BankProblem s({0, 0}, 3500);  // the second net gets a congestion message
    ASSERT_TRUE(s.batch->avoid_port_congestion(s.error)) << s.error.message;
    auto& nets = s.batch->nets;
    const std::size_t good = nets[0].failure_message.empty() ? 0 : 1;
    const std::size_t bad = 1 - good;
    ASSERT_FALSE(nets[bad].failure_message.empty());
    auto corridor_cell = [&](std::size_t i) {
        const GridBox& b = nets[i].corridor_grid_boxes[0];
        return GridPoint{b.min.x, b.min.y};
    };
    ASSERT_GT(nets[good].corridor_cell_counts[0], 0);
    OccupancyGrid& occupancy = s.router->occupancy;
    std::vector<std::uint8_t> flags(2, 0);
    reserve_all_net_access(*s.router, nets, flags);
    EXPECT_EQ(flags[good], 1);
    EXPECT_EQ(flags[bad], 0);
    EXPECT_TRUE(occupancy.is_occupied(corridor_cell(good)));
    EXPECT_FALSE(occupancy.is_occupied(corridor_cell(bad)));
    // Reserving again changes nothing; releasing by an unknown key is skipped.
    reserve_net_access_by_keys(*s.router, nets, {nets[good].key}, s.batch->net_index, flags);
    release_net_access_by_keys(*s.router, nets, {99}, s.batch->net_index, flags);
    EXPECT_EQ(flags[good], 1);
    release_net_access_by_keys(*s.router, nets, {nets[good].key}, s.batch->net_index, flags);
    EXPECT_EQ(flags[good], 0);
    EXPECT_FALSE(occupancy.is_occupied(corridor_cell(good)));
    release_all_net_access(*s.router, nets, flags);  // nothing reserved: no underflow
    EXPECT_FALSE(occupancy.is_occupied(corridor_cell(good)));
}

TEST(BatchAccess, ProgressReportsClampRemaining) {
    std::vector<BatchRouterProgress> seen;
    BatchRouter batch(nullptr, -1, 0, 0.0, SectionFactory(),
                      [&](const BatchRouterProgress& p) { seen.push_back(p); });
    batch.report_progress(1, 3, 10, false);
    batch.report_progress(2, 12, 10, true);
    batch.report_progress(1, -2147483647 - 1, 2147483647, false);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].remaining, 7);
    EXPECT_FALSE(seen[0].final);
    EXPECT_EQ(seen[1].remaining, 0);
    EXPECT_TRUE(seen[1].final);
    EXPECT_EQ(seen[1].round, 2);
    EXPECT_EQ(seen[2].remaining, 2147483647);
    BatchRouter silent(nullptr, -1, 0, 0.0, SectionFactory(), nullptr);
    silent.report_progress(1, 0, 1, true);  // no callback: nothing happens
}

}  // namespace
}  // namespace zolt
