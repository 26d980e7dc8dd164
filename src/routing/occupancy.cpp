/*
 * Records which grid cells are taken, by counted blocks and by claims of owners, in tiles that are
 * created on first write and dropped once empty. When a cell turns from free to occupied or back,
 * update_proximity adds or removes its share in the counters of the cells around it, so a
 * proximity query is a plain lookup. The methods must therefore report just the first taking and
 * the last release of a cell. Removing shares can erase tiles, so a tile pointer must not be used
 * afterwards. Claims made through claim_cells are also counted in a second map outside the tiles.
 */
#include "routing/occupancy.h"

#include <algorithm>
#include <climits>

namespace zolt {

namespace {

std::int64_t box_cell_count(const GridBox& box) {
    // Each side in 32 bits, as the batch router counts them.
    std::int32_t w = static_cast<std::int32_t>(static_cast<std::int64_t>(box.max.x) - box.min.x + 1);
    std::int32_t h = static_cast<std::int32_t>(static_cast<std::int64_t>(box.max.y) - box.min.y + 1);
    // A side of 2^31 cells or more turns negative or zero in 32 bits, so such a box counts as 0
    // cells.
    if (w <= 0 || h <= 0) return 0;
    return static_cast<std::int64_t>(w) * h;
}

// Tile range of a cell range, floor division.
std::int32_t tile_of(std::int32_t v) { return split_cell({v, 0}).tile.x; }

// Lines across the travel directions of each orientation class.
const GridPoint proximity_lines[4] = {{0, 1}, {1, -1}, {1, 0}, {1, 1}};

}  // namespace

// A slot with one owner keeps owner and count inline; a second owner moves both into a list in
// shared_claims and sets claim_shared. In either form claim_count holds the total over all owners
// of the slot.
void OccupancyTile::add_claim(std::int32_t cell, std::int32_t kind, std::uint64_t owner) {
    // Slots of a cell lie side by side, one per kind, so kind must stay below claim_kinds_count or
    // it would reach into the next cell's slots.
    std::size_t s = static_cast<std::size_t>(cell) * claim_kinds_count + kind;
    if (claim_count[s] == 0) {
        claim_owner[s] = owner;
        claim_count[s] = 1;
    } else if (!claim_shared[s]) {
        if (claim_owner[s] == owner) {
            ++claim_count[s];
        } else {
            // The inline count is copied before the total grows: owner 7 with 2 claims joined by
            // owner 9 gives the list 7:2, 9:1 and a total of 3. From here on claim_owner is not
            // read until the slot is back to one owner.
            shared_claims[s] = {{claim_owner[s], claim_count[s]}, {owner, 1}};
            claim_shared[s] = 1;
            ++claim_count[s];
        }
    } else {
        auto& owners = shared_claims[s];
        auto it = std::find_if(owners.begin(), owners.end(), [&](const auto& e) { return e.first == owner; });
        if (it != owners.end())
            ++it->second;
        else
            owners.emplace_back(owner, 1);
        ++claim_count[s];
    }
    // The bit says that the cell has at least one claim of this kind; release_box reads the mask
    // to see whether a cell is still claimed.
    claim_kinds[cell] |= static_cast<std::uint8_t>(1u << kind);
}

// Takes back one claim of the owner. It returns false and changes nothing when the owner holds
// none in this slot, which lets release_claim skip its bookkeeping.
bool OccupancyTile::remove_claim(std::int32_t cell, std::int32_t kind, std::uint64_t owner) {
    std::size_t s = static_cast<std::size_t>(cell) * claim_kinds_count + kind;
    if (claim_count[s] == 0) return false;
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << kind);
    if (!claim_shared[s]) {
        if (claim_owner[s] != owner) return false;
        if (claim_count[s] == 1) {
            claim_count[s] = 0;
            claim_owner[s] = 0;
            claim_kinds[cell] &= static_cast<std::uint8_t>(~bit);
        } else {
            --claim_count[s];
        }
        return true;
    }
    auto list = shared_claims.find(s);
    if (list == shared_claims.end()) return false;
    auto& owners = list->second;
    auto it = std::find_if(owners.begin(), owners.end(), [&](const auto& e) { return e.first == owner; });
    if (it == owners.end()) return false;
    --claim_count[s];
    if (it->second == 1)
        owners.erase(it);
    else
        --it->second;
    if (claim_count[s] == 0) {
        shared_claims.erase(list);
        claim_shared[s] = 0;
        claim_owner[s] = 0;
        claim_kinds[cell] &= static_cast<std::uint8_t>(~bit);
    } else if (owners.size() == 1) {
        // One owner is left, so the slot returns to the inline form. Owner and count are copied
        // out before the erase because owners refers into the erased entry.
        claim_owner[s] = owners.front().first;
        claim_count[s] = owners.front().second;
        shared_claims.erase(list);
        claim_shared[s] = 0;
    }
    return true;
}

// Creates the tile when it is absent, so reads and releases use the find methods instead. Tiles
// sit behind pointers, and a returned reference outlives the adding of other tiles.
OccupancyTile& OccupancyGrid::tile(TileKey key) {
    auto& slot = tiles_[key];
    if (!slot) slot = std::make_unique<OccupancyTile>();
    return *slot;
}

OccupancyTile* OccupancyGrid::find_tile_mut(TileKey key) {
    auto it = tiles_.find(key);
    return it == tiles_.end() ? nullptr : it->second.get();
}

const OccupancyTile* OccupancyGrid::find_tile(TileKey key) const {
    auto it = tiles_.find(key);
    return it == tiles_.end() ? nullptr : it->second.get();
}

void OccupancyGrid::erase_tile_if_empty(TileKey key) {
    auto it = tiles_.find(key);
    if (it != tiles_.end() && it->second->is_empty()) tiles_.erase(it);
}

void OccupancyGrid::purge_empty_tiles() {
    // Keys are collected first, as erasing inside the loop would invalidate its iterator.
    std::vector<TileKey> empty;
    for (const auto& [key, t] : tiles_)
        if (t->is_empty()) empty.push_back(key);
    for (const TileKey& key : empty) tiles_.erase(key);
}

// Adds one block to each cell of the box whose bit is set; an empty bits vector stands for the
// whole box. Blocks are counted, so overlapping obstacles stack and each needs its own unblock.
// The box is visited tile by tile, which needs one tile lookup per tile rather than per cell.
void OccupancyGrid::block_cells(const GridBox& box, const std::vector<bool>& bits) {
    if (grid_box_empty(box)) return;
    const std::int64_t columns = grid_box_columns(box);
    std::vector<GridPoint> newly;
    for (std::int32_t ty = tile_of(box.min.y); ty <= tile_of(box.max.y); ++ty)
        for (std::int32_t tx = tile_of(box.min.x); tx <= tile_of(box.max.x); ++tx) {
            std::int64_t x0 = std::max<std::int64_t>(box.min.x, std::int64_t(tx) * tile_size);
            std::int64_t x1 = std::min<std::int64_t>(box.max.x, std::int64_t(tx) * tile_size + tile_size - 1);
            std::int64_t y0 = std::max<std::int64_t>(box.min.y, std::int64_t(ty) * tile_size);
            std::int64_t y1 = std::min<std::int64_t>(box.max.y, std::int64_t(ty) * tile_size + tile_size - 1);
            OccupancyTile* t = nullptr;
            for (std::int64_t y = y0; y <= y1; ++y)
                for (std::int64_t x = x0; x <= x1; ++x) {
                    if (!bits.empty()) {
                        // Bits are indexed over the whole box, not the part within this tile. A
                        // cell beyond the end of bits counts as unset.
                        std::size_t bit = static_cast<std::size_t>((y - box.min.y) * columns + (x - box.min.x));
                        if (bit >= bits.size() || !bits[bit]) continue;
                    }
                    // The tile is fetched at the first cell to block, so a tile without set bits
                    // is not created.
                    if (!t) t = &tile({tx, ty});
                    // Offsets are measured from the tile's own corner and so are never negative:
                    // in tile column -1, cell x = -1 has offset tile_size - 1.
                    std::int32_t cell = static_cast<std::int32_t>((y - std::int64_t(ty) * tile_size) * tile_size +
                                                                  (x - std::int64_t(tx) * tile_size));
                    // Only a cell that was free joins newly. One that already has a claim or block
                    // has its share in the proximity counters, and adding it twice would leave a
                    // remainder after its release.
                    if (!t->is_occupied(cell)) {
                        t->block_counts[cell] = 1;
                        ++t->occupied_cells;
                        newly.push_back({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
                    } else if (t->block_counts[cell] != 65535) {
                        ++t->block_counts[cell];
                    }
                }
        }
    for (const GridPoint& p : newly) update_proximity(p, +1);
}

// The return value is the size of the box, whether or not its cells were blocked before.
std::int64_t OccupancyGrid::block_box_cells(const GridBox& box) {
    block_cells(box, {});
    return box_cell_count(box);
}

// Shared by unblocking, which takes one block from each cell, and clearing, which takes them all:
// a count of 3 becomes 2 or 0. Cells without blocks and absent tiles are passed over, and claims
// are left alone.
std::int64_t OccupancyGrid::release_box(const GridBox& box, BoxOperation operation) {
    std::vector<GridPoint> freed;
    if (!grid_box_empty(box)) {
        for (std::int32_t ty = tile_of(box.min.y); ty <= tile_of(box.max.y); ++ty)
            for (std::int32_t tx = tile_of(box.min.x); tx <= tile_of(box.max.x); ++tx) {
                OccupancyTile* t = find_tile_mut({tx, ty});
                if (!t) continue;
                std::int64_t x0 = std::max<std::int64_t>(box.min.x, std::int64_t(tx) * tile_size);
                std::int64_t x1 = std::min<std::int64_t>(box.max.x, std::int64_t(tx) * tile_size + tile_size - 1);
                std::int64_t y0 = std::max<std::int64_t>(box.min.y, std::int64_t(ty) * tile_size);
                std::int64_t y1 = std::min<std::int64_t>(box.max.y, std::int64_t(ty) * tile_size + tile_size - 1);
                for (std::int64_t y = y0; y <= y1; ++y)
                    for (std::int64_t x = x0; x <= x1; ++x) {
                        std::int32_t cell = static_cast<std::int32_t>(
                            (y - std::int64_t(ty) * tile_size) * tile_size + (x - std::int64_t(tx) * tile_size));
                        std::uint16_t& count = t->block_counts[cell];
                        if (count == 0) continue;
                        bool last = count == 1 || operation == BoxOperation::clear;
                        count = operation == BoxOperation::clear ? 0 : static_cast<std::uint16_t>(count - 1);
                        // A cell that loses its last block but still has a claim stays occupied,
                        // so neither the tile's count nor the proximity counters change.
                        if (last && t->claim_kinds[cell] == 0) {
                            if (t->occupied_cells > 0) --t->occupied_cells;
                            freed.push_back({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
                        }
                    }
            }
    }
    // This waits until the loops are done because update_proximity may erase a tile that has
    // become empty, and t could be that tile.
    for (const GridPoint& p : freed) update_proximity(p, -1);
    // Freed cells may leave a tile empty without any proximity counter in it having changed, for
    // example with both spans at 0.
    purge_empty_tiles();
    return box_cell_count(box);
}

std::int64_t OccupancyGrid::unblock_box_cells(const GridBox& box) { return release_box(box, BoxOperation::unblock); }
std::int64_t OccupancyGrid::clear_box_cells(const GridBox& box) { return release_box(box, BoxOperation::clear); }

// Takes the polygon from world units to a cell box, then to bits, then to blocks. An error at any
// of these steps returns before a cell is blocked.
void OccupancyGrid::add_obstacle(const Polygon& polygon, std::int64_t grid_size, ErrorHandler& error) {
    IntBox bounds = polygon.bounds(error);
    if (error.failed()) return;
    GridBox box;
    if (!world_box_to_grid(bounds, grid_size, box, error)) return;
    std::vector<bool> bits = rasterize_polygons({polygon}, box, grid_size, error);
    if (error.failed()) return;
    block_cells(box, bits);
}

void OccupancyGrid::add_claim(GridPoint p, std::int32_t kind, std::uint64_t owner) {
    CellAddress a = split_cell(p);
    OccupancyTile& t = tile(a.tile);
    // This must be read before the claim is added, since afterwards the cell is occupied in any
    // case.
    bool was_occupied = t.is_occupied(a.local);
    t.add_claim(a.local, kind, owner);
    if (!was_occupied) {
        ++t.occupied_cells;
        update_proximity(p, +1);
    }
}

void OccupancyGrid::release_claim(GridPoint p, std::int32_t kind, std::uint64_t owner) {
    CellAddress a = split_cell(p);
    OccupancyTile* t = find_tile_mut(a.tile);
    if (!t) return;
    if (!t->remove_claim(a.local, kind, owner)) return;
    // The cell stays occupied while another claim or a block remains; only the last release
    // changes the counters.
    if (!t->is_occupied(a.local)) {
        if (t->occupied_cells > 0) --t->occupied_cells;
        update_proximity(p, -1);
        // The tile is looked up again by key, as update_proximity may already have erased it and
        // left t dangling.
        erase_tile_if_empty(a.tile);
    }
}

// Enters each point both in the tile slots and in cell_claims_. A point listed twice is claimed
// twice, so release_cells needs the same list and owner to undo it. A claim made directly through
// add_claim shows in claim_count but not in cell_claim_count.
std::int64_t OccupancyGrid::claim_cells(const std::vector<GridPoint>& points, std::uint64_t owner) {
    for (const GridPoint& p : points) {
        add_claim(p, no_orientation, owner);
        update_cell_claims(p, no_orientation, owner, true);
    }
    return static_cast<std::int64_t>(points.size());
}

// Points the owner has not claimed are skipped without notice but still count in the return value.
std::int64_t OccupancyGrid::release_cells(const std::vector<GridPoint>& points, std::uint64_t owner) {
    for (const GridPoint& p : points) {
        release_claim(p, no_orientation, owner);
        update_cell_claims(p, no_orientation, owner, false);
    }
    return static_cast<std::int64_t>(points.size());
}

void OccupancyGrid::update_cell_claims(GridPoint p, std::int32_t kind, std::uint64_t owner, bool add) {
    if (add) {
        ++cell_claims_[p][{owner, kind}];
        return;
    }
    auto point = cell_claims_.find(p);
    if (point == cell_claims_.end()) return;
    auto entry = point->second.find({owner, kind});
    if (entry == point->second.end()) return;
    // No entry is kept at zero: a count of 2 drops to 1, while a count of 1 removes the entry and,
    // with the last entry, the point itself.
    if (entry->second >= 2) {
        --entry->second;
        return;
    }
    point->second.erase(entry);
    if (point->second.empty()) cell_claims_.erase(point);
}

std::uint64_t OccupancyGrid::cell_claim_count(GridPoint p, std::uint64_t owner, std::int32_t kind) const {
    auto point = cell_claims_.find(p);
    if (point == cell_claims_.end()) return 0;
    auto entry = point->second.find({owner, kind});
    return entry == point->second.end() ? 0 : entry->second;
}

void OccupancyGrid::add_history(GridPoint p, std::int32_t angle, std::uint16_t count) {
    // Returning here keeps a zero count from creating a tile.
    if (count == 0) return;
    CellAddress a = split_cell(p);
    OccupancyTile& t = tile(a.tile);
    // Each cell has eight entries, one per 45 degrees: for local cell 10, a normalized angle of 90
    // gives entry 82.
    std::uint16_t& entry = t.history_counts[a.local * 8 + normalize_angle(angle) / 45];
    if (entry == 0) ++t.history_entries;
    // The sum is formed in 32 bits and capped, so 65000 plus 1000 gives 65535 rather than a small
    // wrapped value.
    entry = static_cast<std::uint16_t>(std::min<std::uint32_t>(65535u, std::uint32_t(entry) + count));
}

std::uint16_t OccupancyGrid::history_count(GridPoint p, std::int32_t angle) const {
    CellAddress a = split_cell(p);
    const OccupancyTile* t = find_tile(a.tile);
    return t ? t->history_counts[a.local * 8 + normalize_angle(angle) / 45] : 0;
}

// Changes one counter by one; only the sign of delta matters. The counter arrays are allocated on
// the first increase, and proximity_entries counts the counters above zero in both arrays
// together.
void OccupancyGrid::adjust_counter(GridPoint p, std::int32_t cls, bool axis, int delta) {
    CellAddress a = split_cell(p);
    std::size_t index = static_cast<std::size_t>(a.local) * 4 + cls;
    if (delta > 0) {
        OccupancyTile& t = tile(a.tile);
        std::vector<std::uint32_t>& counts = axis ? t.axis_proximity_counts : t.proximity_counts;
        if (counts.empty()) counts.assign(static_cast<std::size_t>(tile_cells) * 4, 0);
        if (counts[index] == 0) ++t.proximity_entries;
        ++counts[index];
        return;
    }
    OccupancyTile* t = find_tile_mut(a.tile);
    if (!t) return;
    std::vector<std::uint32_t>& counts = axis ? t->axis_proximity_counts : t->proximity_counts;
    // A counter at zero stays there, as it is unsigned and would wrap to a huge value.
    if (counts.empty() || counts[index] == 0) return;
    if (--counts[index] == 0 && t->proximity_entries > 0) --t->proximity_entries;
    erase_tile_if_empty(a.tile);
}

// Adds or removes the share of occupied cell p in the cells up to the span away on both sides of
// each line, leaving out p itself. With a span of 2, p = (5,5) reaches (5,3), (5,4), (5,6) and
// (5,7) for class 0. A counter thus tells how many occupied cells lie within the span on that
// line. One call touches up to 8 * span + 4 * axis span counters.
void OccupancyGrid::update_proximity(GridPoint p, int delta) {
    // Cells near the edge of the 32-bit range have neighbours beyond it; those are skipped.
    auto shifted = [&](GridPoint line, std::int32_t i, GridPoint& out) {
        std::int64_t x = static_cast<std::int64_t>(p.x) - std::int64_t(i) * line.x;
        std::int64_t y = static_cast<std::int64_t>(p.y) - std::int64_t(i) * line.y;
        if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) return false;
        out = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
        return true;
    };
    GridPoint q;
    if (proximity_span_ > 0)
        for (std::int32_t c = 0; c < 4; ++c)
            for (std::int32_t i = -proximity_span_; i <= proximity_span_; ++i)
                if (i != 0 && shifted(proximity_lines[c], i, q)) adjust_counter(q, c, false, delta);
    // The second set of counters has its own span and covers just the classes with axis-parallel
    // lines, 0 and 2.
    if (axis_proximity_span_ > 0)
        for (std::int32_t c : {0, 2})
            for (std::int32_t i = -axis_proximity_span_; i <= axis_proximity_span_; ++i)
                if (i != 0 && shifted(proximity_lines[c], i, q)) adjust_counter(q, c, true, delta);
}

// Rebuilds all proximity counters for new spans; negative spans count as 0, which turns the
// counter set off. It walks through every cell of every tile, so it is costly on a filled grid.
void OccupancyGrid::set_proximity_spans(std::int32_t span, std::int32_t axis_span) {
    span = std::max(span, 0);
    axis_span = std::max(axis_span, 0);
    if (span == proximity_span_ && axis_span == axis_proximity_span_) return;
    std::vector<GridPoint> occupied;
    for (auto& [key, t] : tiles_) {
        // Counters are dropped as a whole, since removing shares cell by cell would have to run
        // with the old spans.
        t->proximity_counts.clear();
        t->axis_proximity_counts.clear();
        t->proximity_entries = 0;
        for (std::int32_t cell = 0; cell < tile_cells; ++cell)
            if (t->is_occupied(cell)) occupied.push_back(tile_cell(key, cell));
    }
    proximity_span_ = span;
    axis_proximity_span_ = axis_span;
    // Shares are added only after the loop over the tiles, because this can create tiles and so
    // change the map being walked.
    for (const GridPoint& p : occupied) update_proximity(p, +1);
    purge_empty_tiles();
}

std::uint32_t OccupancyGrid::proximity_count(GridPoint p, std::int32_t cls) const {
    CellAddress a = split_cell(p);
    const OccupancyTile* t = find_tile(a.tile);
    // An absent tile, counters not yet allocated and a class outside 0 to 3 all read as 0, without
    // creating anything.
    if (!t || t->proximity_counts.empty() || cls < 0 || cls > 3) return 0;
    return t->proximity_counts[static_cast<std::size_t>(a.local) * 4 + cls];
}

std::uint32_t OccupancyGrid::axis_proximity_count(GridPoint p, std::int32_t cls) const {
    CellAddress a = split_cell(p);
    const OccupancyTile* t = find_tile(a.tile);
    // Classes 1 and 3 pass this test but read as 0, as update_proximity does not raise them in
    // this array.
    if (!t || t->axis_proximity_counts.empty() || cls < 0 || cls > 3) return 0;
    return t->axis_proximity_counts[static_cast<std::size_t>(a.local) * 4 + cls];
}

bool OccupancyGrid::is_occupied(GridPoint p) const {
    CellAddress a = split_cell(p);
    const OccupancyTile* t = find_tile(a.tile);
    return t && t->is_occupied(a.local);
}

std::uint16_t OccupancyGrid::block_count(GridPoint p) const {
    CellAddress a = split_cell(p);
    const OccupancyTile* t = find_tile(a.tile);
    return t ? t->block_counts[a.local] : 0;
}

// Lists each owner once, however many claims it holds. A shared slot gives the order in which its
// list was filled.
std::vector<std::uint64_t> OccupancyGrid::claim_owners(GridPoint p, std::int32_t kind) const {
    CellAddress a = split_cell(p);
    const OccupancyTile* t = find_tile(a.tile);
    std::vector<std::uint64_t> owners;
    if (!t) return owners;
    std::size_t s = static_cast<std::size_t>(a.local) * claim_kinds_count + kind;
    if (t->claim_count[s] == 0) return owners;
    if (!t->claim_shared[s]) return {t->claim_owner[s]};
    auto list = t->shared_claims.find(s);
    if (list != t->shared_claims.end())
        for (const auto& e : list->second) owners.push_back(e.first);
    return owners;
}

std::uint64_t OccupancyGrid::claim_count(GridPoint p, std::uint64_t owner, std::int32_t kind) const {
    CellAddress a = split_cell(p);
    const OccupancyTile* t = find_tile(a.tile);
    if (!t) return 0;
    std::size_t s = static_cast<std::size_t>(a.local) * claim_kinds_count + kind;
    if (t->claim_count[s] == 0) return 0;
    // The inline count belongs to one owner; in a shared slot it is the total, so the owner's own
    // number comes from the list.
    if (!t->claim_shared[s]) return t->claim_owner[s] == owner ? t->claim_count[s] : 0;
    auto list = t->shared_claims.find(s);
    if (list == t->shared_claims.end()) return 0;
    for (const auto& e : list->second)
        if (e.first == owner) return e.second;
    return 0;
}

// The bounds are rounded out to whole tiles, so they can be wider than the occupied cells. With
// nothing occupied the inverted start box is returned, which grid_box_empty reports as empty.
GridBox OccupancyGrid::occupied_cell_bounds() const {
    GridBox box{{INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN}};
    for (const auto& [key, t] : tiles_) {
        // Tiles kept only for history or proximity counters do not widen the box.
        if (t->occupied_cells == 0) continue;
        const GridBox tile{{key.x * tile_size, key.y * tile_size},
                           {key.x * tile_size + tile_size - 1, key.y * tile_size + tile_size - 1}};
        box = box_union(box, tile);
    }
    return box;
}

}  // namespace zolt
