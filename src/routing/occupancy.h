#pragma once
// The router's sparse occupancy grid: obstacles and reservations (block counts), claims of
// nets with an owner and an orientation kind, history of passes per direction and counters of
// occupied cells near each cell. The plane is cut into tiles of 64 x 64 cells that exist only
// where something is marked.
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/polygon.h"
#include "routing/grid_raster.h"
#include "routing/routing_grid.h"

namespace zolt {

constexpr std::int32_t tile_cells = tile_size * tile_size;
constexpr std::int32_t claim_kinds_count = 5;

struct OccupancyTile {
    std::uint8_t claim_kinds[tile_cells] = {};
    std::uint16_t block_counts[tile_cells] = {};
    std::uint16_t history_counts[tile_cells * 8] = {};
    std::vector<std::uint32_t> proximity_counts;
    std::vector<std::uint32_t> axis_proximity_counts;
    std::uint64_t claim_owner[tile_cells * claim_kinds_count] = {};
    std::uint64_t claim_count[tile_cells * claim_kinds_count] = {};
    std::uint8_t claim_shared[tile_cells * claim_kinds_count] = {};
    // Slots with two or more owners, owners in order of first claim.
    std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> shared_claims;
    std::uint64_t occupied_cells = 0;
    std::uint64_t history_entries = 0;
    std::uint64_t proximity_entries = 0;

    bool is_occupied(std::int32_t cell) const { return claim_kinds[cell] != 0 || block_counts[cell] != 0; }
    void add_claim(std::int32_t cell, std::int32_t kind, std::uint64_t owner);
    // False, changing nothing, when the owner holds no claim of that kind on the cell.
    bool remove_claim(std::int32_t cell, std::int32_t kind, std::uint64_t owner);
    bool is_empty() const { return occupied_cells == 0 && history_entries == 0 && proximity_entries == 0; }
};

struct GridPointLess {
    bool operator()(const GridPoint& a, const GridPoint& b) const { return a.x != b.x ? a.x < b.x : a.y < b.y; }
};

class OccupancyGrid {
public:
    using CellClaims = std::map<GridPoint, std::map<std::pair<std::uint64_t, std::int32_t>, std::uint64_t>, GridPointLess>;

    // Counts (x1 - x0 + 1) * (y1 - y0 + 1) cells, 0 for an empty box.
    std::int64_t block_box_cells(const GridBox& box);
    std::int64_t unblock_box_cells(const GridBox& box);
    std::int64_t clear_box_cells(const GridBox& box);
    // Blocks the cells of the box whose bits are set (bit (y - y0) * columns + (x - x0)).
    void block_cells(const GridBox& box, const std::vector<bool>& bits);
    // Blocks the cells of one polygon by the raster rule; nothing when the handler holds an error.
    void add_obstacle(const Polygon& polygon, std::int64_t grid_size, ErrorHandler& error);

    void add_claim(GridPoint p, std::int32_t kind, std::uint64_t owner);
    void release_claim(GridPoint p, std::int32_t kind, std::uint64_t owner);
    // Kind-4 claims on every point, mirrored in cell_claims; the list length.
    std::int64_t claim_cells(const std::vector<GridPoint>& points, std::uint64_t owner);
    std::int64_t release_cells(const std::vector<GridPoint>& points, std::uint64_t owner);
    void update_cell_claims(GridPoint p, std::int32_t kind, std::uint64_t owner, bool add);
    std::uint64_t cell_claim_count(GridPoint p, std::uint64_t owner, std::int32_t kind) const;

    // angle a multiple of 45 in 0..315; saturates at 65535.
    void add_history(GridPoint p, std::int32_t angle, std::uint16_t count);
    std::uint16_t history_count(GridPoint p, std::int32_t angle) const;

    void set_proximity_spans(std::int32_t span, std::int32_t axis_span);
    std::int32_t proximity_span() const { return proximity_span_; }
    std::int32_t axis_proximity_span() const { return axis_proximity_span_; }
    std::uint32_t proximity_count(GridPoint p, std::int32_t cls) const;
    std::uint32_t axis_proximity_count(GridPoint p, std::int32_t cls) const;

    bool is_occupied(GridPoint p) const;
    std::uint16_t block_count(GridPoint p) const;
    // Claims of one owner of one kind on the cell.
    std::uint64_t claim_count(GridPoint p, std::uint64_t owner, std::int32_t kind) const;
    // The owners holding claims of `kind` on the cell, in order of first claim.
    std::vector<std::uint64_t> claim_owners(GridPoint p, std::int32_t kind) const;
    // The box of every tile with an occupied cell; inverted (max < min) when there is none.
    GridBox occupied_cell_bounds() const;

    const OccupancyTile* find_tile(TileKey key) const;
    std::size_t tile_count() const { return tiles_.size(); }
    void erase_tile_if_empty(TileKey key);
    void purge_empty_tiles();

    const CellClaims& cell_claims() const { return cell_claims_; }

private:
    OccupancyTile& tile(TileKey key);
    OccupancyTile* find_tile_mut(TileKey key);
    void update_proximity(GridPoint p, int delta);
    void adjust_counter(GridPoint p, std::int32_t cls, bool axis, int delta);
    enum class BoxOperation { unblock, clear };
    std::int64_t release_box(const GridBox& box, BoxOperation operation);

    std::unordered_map<TileKey, std::unique_ptr<OccupancyTile>, TileKeyHash> tiles_;
    CellClaims cell_claims_;
    std::int32_t proximity_span_ = 0;
    std::int32_t axis_proximity_span_ = 0;
};

// Cell of a tile's in-tile index.
inline GridPoint tile_cell(TileKey key, std::int32_t index) {
    return {key.x * tile_size + index % tile_size, key.y * tile_size + index / tile_size};
}

}  // namespace zolt
