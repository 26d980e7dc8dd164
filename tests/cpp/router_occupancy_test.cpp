// The router's raster rule and its sparse occupancy grid: blocks, claims, history and
// proximity counters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "core/geometry/polygon.h"
#include "routing/grid_raster.h"
#include "routing/occupancy.h"

namespace zolt {
namespace {

Polygon box_polygon(long x0, long y0, long x1, long y1) { return Polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, {}); }

std::set<std::pair<int, int>> set_cells(const std::vector<bool>& bits, const GridBox& box) {
    std::set<std::pair<int, int>> cells;
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            cells.insert({static_cast<int>(box.min.x + i % grid_box_columns(box)), static_cast<int>(box.min.y + i / grid_box_columns(box))});
    return cells;
}

TEST(RouterRaster, CellRule) {
    // Polygons live on the configured grid (100 units), so the router grid here is coarser.
    const long grid = 10000;
    ErrorHandler error;
    GridBox box{{-2, -1}, {2, 1}};
    std::vector<bool> bits = rasterize_polygons({box_polygon(-14000, -4000, 14000, 4000)}, box, grid, error);
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(set_cells(bits, box), (std::set<std::pair<int, int>>{{-1, 0}, {0, 0}, {1, 0}}));

    // A notch inside a row strip does not split the row span.
    Polygon notched({{0, -4000}, {40000, -4000}, {40000, 4000}, {25000, 4000}, {25000, 0}, {15000, 0}, {15000, 4000}, {0, 4000}}, {});
    box = {{0, 0}, {4, 0}};
    bits = rasterize_polygons({notched}, box, grid, error);
    EXPECT_EQ(set_cells(bits, box), (std::set<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));

    // A thin diagonal band keeps a staircase: each row spans the band's extreme points in its
    // strip, and the column pass trims what its column does not reach.
    Polygon band({{-2000, 0}, {0, -2000}, {42000, 40000}, {40000, 42000}}, {});
    box = {{0, 0}, {4, 4}};
    bits = rasterize_polygons({band}, box, grid, error);
    std::set<std::pair<int, int>> staircase;
    for (int x = 0; x <= 4; ++x)
        for (int y = 0; y <= 4; ++y)
            if (std::abs(x - y) <= 1) staircase.insert({x, y});
    EXPECT_EQ(set_cells(bits, box), staircase);

    EXPECT_EQ(rasterize_polygons({}, box, grid, error), std::vector<bool>(25, false));
    EXPECT_TRUE(rasterize_polygons({band}, GridBox{{1, 0}, {0, 0}}, grid, error).empty());
    EXPECT_TRUE(error.ok());
}

TEST(RouterRaster, RefusesHugeRastersAndGrids) {
    ErrorHandler error;
    EXPECT_TRUE(rasterize_polygons({box_polygon(0, 0, 1, 1)}, GridBox{{0, 0}, {1 << 20, 1 << 20}}, 100, error).empty());
    EXPECT_TRUE(error.failed());
    EXPECT_NE(error.message.find("exceeds the limit"), std::string::npos);
    // A single column of many rows is cheap in cells but not in strips.
    ErrorHandler strips;
    EXPECT_TRUE(rasterize_polygons({box_polygon(0, 0, 1, 1)}, GridBox{{0, 0}, {0, 1 << 20}}, 100, strips).empty());
    EXPECT_TRUE(strips.failed());

    GridBox out;
    for (long grid : {1L, 0L, -5L}) {
        ErrorHandler e;
        EXPECT_FALSE(world_box_to_grid(IntBox{{0, 0}, {10, 10}}, grid, out, e));
        EXPECT_EQ(e.message, "Routing grid step must be larger than one database unit.");
    }
    ErrorHandler e;
    EXPECT_FALSE(world_box_to_grid(IntBox{{0, 0}, {1L << 40, 10}}, 100, out, e));
    EXPECT_EQ(e.message, "Routing region exceeds the range of grid cell indices.");
}

TEST(RouterOccupancy, BoxesCreateTilesAndCount) {
    OccupancyGrid grid;
    EXPECT_EQ(grid.block_box_cells({{0, 0}, {63, 63}}), 4096);
    EXPECT_EQ(grid.tile_count(), 1u);
    OccupancyGrid four;
    EXPECT_EQ(four.block_box_cells({{-1, -1}, {0, 0}}), 4);
    EXPECT_EQ(four.tile_count(), 4u);
    GridBox bounds = four.occupied_cell_bounds();
    EXPECT_EQ(bounds, (GridBox{{-64, -64}, {63, 63}}));
    EXPECT_EQ(four.block_box_cells({{5, 0}, {4, 3}}), 0);
    EXPECT_FALSE(four.is_occupied({4, 0}));

    OccupancyGrid empty;
    bounds = empty.occupied_cell_bounds();
    EXPECT_EQ(bounds, (GridBox{{INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN}}));
    empty.block_box_cells({{-1, 70}, {-1, 70}});
    bounds = empty.occupied_cell_bounds();
    EXPECT_EQ(bounds, (GridBox{{-64, 64}, {-1, 127}}));
}

TEST(RouterOccupancy, BlockCountsAndProximity) {
    OccupancyGrid grid;
    grid.set_proximity_spans(2, 0);
    GridBox cell{{10, 10}, {10, 10}};
    grid.block_box_cells(cell);
    grid.block_box_cells(cell);
    EXPECT_EQ(grid.block_count({10, 10}), 2);
    for (GridPoint q : {GridPoint{10, 8}, GridPoint{10, 9}, GridPoint{10, 11}, GridPoint{10, 12}})
        EXPECT_EQ(grid.proximity_count(q, 0), 1u) << q.x << "," << q.y;
    for (GridPoint q : {GridPoint{8, 12}, GridPoint{9, 11}, GridPoint{11, 9}, GridPoint{12, 8}})
        EXPECT_EQ(grid.proximity_count(q, 1), 1u) << q.x << "," << q.y;
    EXPECT_EQ(grid.proximity_count({10, 10}, 0), 0u);
    EXPECT_EQ(grid.proximity_count({11, 10}, 0), 0u);
    EXPECT_EQ(grid.proximity_count({12, 10}, 2), 1u);

    grid.unblock_box_cells(cell);
    EXPECT_TRUE(grid.is_occupied({10, 10}));
    EXPECT_EQ(grid.proximity_count({10, 9}, 0), 1u);
    grid.unblock_box_cells(cell);
    EXPECT_FALSE(grid.is_occupied({10, 10}));
    EXPECT_EQ(grid.proximity_count({10, 9}, 0), 0u);
    EXPECT_EQ(grid.tile_count(), 0u);

    // Clearing frees a multiply blocked cell at once but keeps a claimed one occupied.
    grid.block_box_cells(cell);
    grid.block_box_cells(cell);
    grid.block_box_cells(cell);
    grid.block_box_cells({{20, 20}, {20, 20}});
    grid.add_claim({20, 20}, 4, 7);
    grid.clear_box_cells({{10, 10}, {20, 20}});
    EXPECT_FALSE(grid.is_occupied({10, 10}));
    EXPECT_TRUE(grid.is_occupied({20, 20}));
    EXPECT_EQ(grid.block_count({20, 20}), 0);

    // Turning the counters off drops tiles that held nothing else.
    OccupancyGrid spans;
    spans.set_proximity_spans(2, 1);
    spans.block_box_cells({{0, 0}, {0, 0}});
    EXPECT_EQ(spans.axis_proximity_count({0, 1}, 0), 1u);
    EXPECT_EQ(spans.tile_count(), 4u);
    spans.set_proximity_spans(0, 0);
    EXPECT_EQ(spans.tile_count(), 1u);
    EXPECT_EQ(spans.proximity_count({0, 1}, 0), 0u);
    spans.set_proximity_spans(1, 0);
    EXPECT_EQ(spans.proximity_count({0, 1}, 0), 1u);
}

TEST(RouterOccupancy, SaturationAndHistory) {
    OccupancyGrid grid;
    GridBox cell{{3, 4}, {3, 4}};
    for (int i = 0; i < 65540; ++i) grid.block_box_cells(cell);
    EXPECT_EQ(grid.block_count({3, 4}), 65535);
    OccupancyGrid history;
    history.add_history({1, 1}, 90, 0);
    EXPECT_EQ(history.tile_count(), 0u);
    history.add_history({1, 1}, 90, 60000);
    history.add_history({1, 1}, 90, 60000);
    EXPECT_EQ(history.history_count({1, 1}, 90), 65535);
    EXPECT_EQ(history.history_count({1, 1}, 270), 0);
    EXPECT_EQ(history.find_tile({0, 0})->history_entries, 1u);
}

TEST(RouterOccupancy, SharedClaims) {
    OccupancyGrid grid;
    GridPoint p{-3, 5};
    grid.add_claim(p, 2, 1);
    grid.add_claim(p, 2, 1);
    grid.add_claim(p, 2, 9);
    EXPECT_EQ(grid.claim_owners(p, 2), (std::vector<std::uint64_t>{1, 9}));
    const OccupancyTile* tile = grid.find_tile(split_cell(p).tile);
    EXPECT_EQ(tile->occupied_cells, 1u);

    // Another owner's release changes nothing.
    grid.release_claim(p, 2, 5);
    grid.release_claim(p, 3, 1);
    EXPECT_EQ(grid.claim_owners(p, 2), (std::vector<std::uint64_t>{1, 9}));
    grid.release_claim(p, 2, 9);
    EXPECT_EQ(grid.claim_owners(p, 2), (std::vector<std::uint64_t>{1}));
    std::size_t slot = static_cast<std::size_t>(split_cell(p).local) * 5 + 2;
    EXPECT_EQ(tile->claim_count[slot], 2u);
    EXPECT_EQ(tile->claim_shared[slot], 0);
    EXPECT_TRUE(tile->shared_claims.empty());
    grid.release_claim(p, 2, 1);
    EXPECT_TRUE(grid.is_occupied(p));
    grid.release_claim(p, 2, 1);
    EXPECT_FALSE(grid.is_occupied(p));
    EXPECT_EQ(grid.tile_count(), 0u);

    // Cell claims mirror the kind-4 claims of lists.
    std::vector<GridPoint> cells{{0, 0}, {1, 0}, {0, 0}};
    EXPECT_EQ(grid.claim_cells(cells, 4), 3);
    EXPECT_EQ(grid.cell_claim_count({0, 0}, 4, 4), 2u);
    EXPECT_EQ(grid.release_cells({{0, 0}, {1, 0}}, 4), 2);
    EXPECT_EQ(grid.cell_claim_count({0, 0}, 4, 4), 1u);
    EXPECT_EQ(grid.cell_claims().size(), 1u);
    EXPECT_TRUE(grid.is_occupied({0, 0}));
    EXPECT_FALSE(grid.is_occupied({1, 0}));
}

TEST(RouterOccupancy, ObstaclesOverlap) {
    OccupancyGrid grid;
    ErrorHandler error;
    grid.add_obstacle(box_polygon(0, 0, 30000, 10000), 10000, error);
    grid.add_obstacle(box_polygon(20000, 0, 50000, 10000), 10000, error);
    ASSERT_TRUE(error.ok());
    EXPECT_EQ(grid.block_count({1, 0}), 1);
    EXPECT_EQ(grid.block_count({2, 1}), 2);
    EXPECT_EQ(grid.block_count({5, 1}), 1);
    EXPECT_EQ(grid.block_count({6, 0}), 0);
    // An obstacle arriving while an error is held blocks nothing.
    ErrorHandler held;
    held.error("earlier");
    grid.add_obstacle(box_polygon(100000, 100000, 120000, 120000), 10000, held);
    EXPECT_FALSE(grid.is_occupied({11, 11}));
    EXPECT_EQ(held.message, "earlier");
}

}  // namespace
}  // namespace zolt
