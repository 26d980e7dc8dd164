#pragma once
// The vocabulary of the grid router: the eight travel directions and their angle helpers, the
// grid symmetries that orient stamps, packed search states, conversions between database units
// and cell indices, the addressing of occupancy tiles and the search distance.
//
// Cell (i, j) is centred at (i * s, j * s) for a grid size s in database units. Directions are
// multiples of 45 degrees, counter-clockwise positive.
#include <cstdint>
#include <functional>

#include "core/geometry/vector.h"

namespace zolt {

struct GridPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const GridPoint& o) const { return x == o.x && y == o.y; }
    bool operator!=(const GridPoint& o) const { return !(*this == o); }
};

// x in the low half, y in the high half.
inline std::uint64_t pack_grid_point(GridPoint p) {
    return static_cast<std::uint32_t>(p.x) | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.y)) << 32);
}
inline GridPoint unpack_grid_point(std::uint64_t v) {
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(v)),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> 32))};
}
// Adds the halves separately, each wrapping around in 32 bits.
inline std::uint64_t add_packed_points(std::uint64_t a, std::uint64_t b) {
    std::uint32_t x = static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b);
    std::uint32_t y = static_cast<std::uint32_t>(a >> 32) + static_cast<std::uint32_t>(b >> 32);
    return x | (static_cast<std::uint64_t>(y) << 32);
}

using FootprintKey = std::uint64_t;
inline FootprintKey footprint_key(std::int32_t x, std::int32_t y) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) << 32) | static_cast<std::uint32_t>(y);
}

using RoutingStateKey = std::uint64_t;

struct RoutingState {
    GridPoint cell;
    std::int32_t angle = 0;
};

// ---------------------------------------------------------------------------------------------
// Directions

GridPoint direction_step(std::int32_t angle);
// 0 for 0/180, 1 for 45/225, 2 for 90/270, 3 otherwise; 4 stands for no orientation.
std::int32_t orientation_class(std::int32_t angle);
constexpr std::int32_t no_orientation = 4;

// a mod 360 in 0..359 when that is a direction angle, otherwise 0.
std::int32_t normalize_angle(std::int64_t a);
// The nearest multiple of 45 (halves away from zero), normalised; `exact` tells whether x was one.
std::int32_t snap_angle_to_45(double x, bool& exact);
bool is_axis_angle(std::int32_t a);
bool is_diagonal_angle(std::int32_t a);
// d is a positive multiple of the unit step of a.
bool moves_along(std::int32_t a, GridPoint d);
// v as (forward, left) for an axis angle; (0, 0) otherwise.
GridPoint to_local_frame(std::int32_t a, GridPoint v);

// One of the eight symmetries of the grid.
struct GridSymmetry {
    // (x, y) -> (xx * x + xy * y, yx * x + yy * y)
    std::int32_t xx = 1, xy = 0, yx = 0, yy = 1;
    GridPoint apply(GridPoint p) const { return {xx * p.x + xy * p.y, yx * p.x + yy * p.y}; }
    bool operator==(const GridSymmetry& o) const { return xx == o.xx && xy == o.xy && yx == o.yx && yy == o.yy; }
};

// The symmetry that maps a canonical stamp (entered in +x, turning counter-clockwise) onto
// travel direction a with turn sense `left`; `diagonal` is set for diagonal directions, whose
// stamps anchor at their other port.
GridSymmetry stamp_symmetry(std::int32_t a, bool left, bool& diagonal);

// ---------------------------------------------------------------------------------------------
// Packed states

constexpr std::int64_t state_coordinate_offset = std::int64_t(1) << 29;

inline bool packable(std::int32_t v) {
    return static_cast<std::uint32_t>(v + static_cast<std::int64_t>(536870912)) <= 1073741823u;
}
// False (key untouched) outside the packable range or for an angle index outside 0..7.
bool pack_state(GridPoint p, std::int32_t angle, RoutingStateKey& key);
RoutingState unpack_state(RoutingStateKey key);

// ---------------------------------------------------------------------------------------------
// Grid conversions

// Largest grid index that converts without overflow; the router refuses extents beyond it.
constexpr std::int64_t max_grid_index = 2147483647;

inline std::int64_t to_world(std::int64_t i, std::int64_t s) { return i * s; }
// floor((v + s / 2) / s) in double precision; half-way values go up. The caller keeps v within
// the range of 32-bit cells (see grid_index_in_range).
std::int32_t to_grid(std::int64_t v, std::int64_t s);
// Whether v converts to a cell index inside the 32-bit range.
bool grid_index_in_range(std::int64_t v, std::int64_t s);

// ---------------------------------------------------------------------------------------------
// Occupancy tiles

constexpr std::int32_t tile_size = 64;  // a power of two, see split_cell

struct TileKey {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const TileKey& o) const { return x == o.x && y == o.y; }
};

struct TileKeyHash {
    std::size_t operator()(const TileKey& k) const;
};

struct CellAddress {
    TileKey tile;
    std::int32_t local = 0;  // (y mod 64) * 64 + (x mod 64)
};

// Floor division by the tile size: the arithmetic shift rounds towards minus infinity.
inline CellAddress split_cell(GridPoint p) {
    CellAddress a;
    a.tile = {p.x >> 6, p.y >> 6};
    a.local = (p.y & (tile_size - 1)) * tile_size + (p.x & (tile_size - 1));
    return a;
}
inline std::int32_t claim_slot_index(std::int32_t local, std::int32_t kind) { return local * 5 + kind; }
inline std::int32_t class_slot_index(std::int32_t local, std::int32_t cls) { return local * 4 + cls; }

// ---------------------------------------------------------------------------------------------
// Search geometry

// Euclidean when asked, else octile with diagonal moves, else Manhattan.
double grid_distance(GridPoint p, GridPoint q, bool diagonal, bool euclidean);

// Acceptance tests handed to stamp building.
using IntervalTest = std::function<bool(std::int64_t, std::int64_t)>;
using ValueTest = std::function<bool(std::int64_t)>;
using PointTest = std::function<bool(std::int64_t, std::int64_t)>;
inline IntervalTest always_true() {
    return [](std::int64_t, std::int64_t) { return true; };
}
inline IntervalTest interval_within(std::int64_t lo, std::int64_t hi) {
    return [lo, hi](std::int64_t a, std::int64_t b) { return lo <= a && b <= hi; };
}
inline IntervalTest span_within(std::int64_t lo, std::int64_t hi) {
    return [lo, hi](std::int64_t start, std::int64_t length) { return lo <= start && start + length <= hi; };
}
inline ValueTest value_within(std::int64_t lo, std::int64_t hi) {
    return [lo, hi](std::int64_t v) { return lo <= v && v <= hi; };
}
inline PointTest point_within(std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1) {
    return [=](std::int64_t x, std::int64_t y) { return x0 <= x && x <= x1 && y0 <= y && y <= y1; };
}

}  // namespace zolt
