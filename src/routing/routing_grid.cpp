/*
 * Integer arithmetic of the routing grid: headings in steps of 45 degrees, packed search states,
 * conversion of layout coordinates to cells, and distances. Headings are expected as multiples of
 * 45 from 0 to 315, which normalize_angle and snap_angle_to_45 produce. The functions keep no
 * state between calls.
 */
#include "routing/routing_grid.h"

#include <cmath>
#include <climits>
#include <cstdlib>

namespace zolt {

// A diagonal step advances one cell on both axes; an unlisted angle gives no movement.
GridPoint direction_step(std::int32_t angle) {
    switch (angle) {
        case 0: return {1, 0};
        case 45: return {1, 1};
        case 90: return {0, 1};
        case 135: return {-1, 1};
        case 180: return {-1, 0};
        case 225: return {-1, -1};
        case 270: return {0, -1};
        case 315: return {1, -1};
        default: return {0, 0};
    }
}

// Opposite headings share a class. The last class takes 135 and 315, but also any unlisted angle.
std::int32_t orientation_class(std::int32_t angle) {
    switch (angle) {
        case 0:
        case 180: return 0;
        case 45:
        case 225: return 1;
        case 90:
        case 270: return 2;
        default: return 3;
    }
}

// Wraps without rounding: -45 becomes 315 and 405 becomes 45, while 50 is no multiple and becomes
// 0.
std::int32_t normalize_angle(std::int64_t a) {
    std::int64_t r = a % 360;
    if (r < 0) r += 360;
    return r % 45 == 0 ? static_cast<std::int32_t>(r) : 0;
}

std::int32_t snap_angle_to_45(double x, bool& exact) {
    double n = std::round(x / 45.0);
    std::int32_t result = 0;
    // The bound keeps the cast to a 64-bit integer defined. NaN and infinity keep the result 0 and
    // come out as not exact.
    if (std::isfinite(n) && std::fabs(n) < 1e15) result = normalize_angle(static_cast<std::int64_t>(n * 45.0));
    double r = std::fmod(x, 360.0);
    if (r < 0) r += 360.0;
    exact = std::fabs(r - result) <= 1e-16;
    return result;
}

bool is_axis_angle(std::int32_t a) { return a == 0 || a == 90 || a == 180 || a == 270; }
bool is_diagonal_angle(std::int32_t a) { return a == 45 || a == 135 || a == 225 || a == 315; }

// The strict signs make a zero displacement fail for every heading.
bool moves_along(std::int32_t a, GridPoint d) {
    switch (a) {
        case 0: return d.y == 0 && d.x > 0;
        case 45: return d.x > 0 && d.x == d.y;
        case 90: return d.x == 0 && d.y > 0;
        case 135: return d.y > 0 && d.x == -d.y;
        case 180: return d.y == 0 && d.x < 0;
        case 225: return d.x < 0 && d.x == d.y;
        case 270: return d.x == 0 && d.y < 0;
        case 315: return d.x > 0 && d.y == -d.x;
        default: return false;
    }
}

// Rotates by -a so that the heading becomes +x and its left side +y: for 90, (0, 1) becomes (1,
// 0). Diagonal headings have no such integer rotation and give zero.
GridPoint to_local_frame(std::int32_t a, GridPoint v) {
    switch (a) {
        case 0: return {v.x, v.y};
        case 90: return {v.y, -v.x};
        case 180: return {-v.x, -v.y};
        case 270: return {-v.y, v.x};
        default: return {0, 0};
    }
}

GridSymmetry stamp_symmetry(std::int32_t a, bool left, bool& diagonal) {
    // Coefficients of (xx, xy, yx, yy).
    static const GridSymmetry identity{1, 0, 0, 1}, rot90{0, -1, 1, 0}, rot180{-1, 0, 0, -1}, rot270{0, 1, -1, 0},
        mirror_x{1, 0, 0, -1}, swap{0, 1, 1, 0}, mirror_y{-1, 0, 0, 1}, anti_swap{0, -1, -1, 0};
    // A diagonal entry uses the 45 degree bend backwards, from its far port. Reversed, the bend
    // runs in at 225 and out at 180; for 45 and left, anti_swap maps these to 45 and 90.
    diagonal = is_diagonal_angle(a);
    switch (a) {
        case 0: return left ? identity : mirror_x;
        case 45: return left ? anti_swap : rot180;
        case 90: return left ? rot90 : swap;
        case 135: return left ? mirror_x : rot270;
        case 180: return left ? rot180 : mirror_y;
        case 225: return left ? swap : identity;
        case 270: return left ? rot270 : anti_swap;
        case 315: return left ? mirror_y : rot90;
        default: return identity;
    }
}

bool pack_state(GridPoint p, std::int32_t angle, RoutingStateKey& key) {
    if (!packable(p.x) || !packable(p.y)) return false;
    std::int32_t index = angle / 45;
    if (index < 0 || index > 7) return false;
    // The heading index takes the low 4 bits, y the 30 bits above and x the rest. The offset makes
    // the coordinates non-negative, as a negative y would spill into x.
    key = (static_cast<std::uint64_t>(p.x + state_coordinate_offset) << 34) |
          (static_cast<std::uint64_t>(p.y + state_coordinate_offset) << 4) | static_cast<std::uint64_t>(index);
    return true;
}

RoutingState unpack_state(RoutingStateKey key) {
    RoutingState s;
    s.cell.x = static_cast<std::int32_t>(static_cast<std::int64_t>(key >> 34) - state_coordinate_offset);
    s.cell.y = static_cast<std::int32_t>(static_cast<std::int64_t>((key >> 4) & 0x3fffffff) - state_coordinate_offset);
    s.angle = normalize_angle(static_cast<std::int64_t>(key & 15) * 45);
    return s;
}

std::int32_t to_grid(std::int64_t v, std::int64_t s) {
    std::int64_t h = s / 2;
    // Adding half a cell rounds to the nearest one: with s = 10, 14 gives 1, 15 gives 2 and -6
    // gives -1. Summing as doubles avoids integer overflow.
    double cell = std::floor((static_cast<double>(v) + static_cast<double>(h)) / static_cast<double>(s));
    // Out-of-range values are refused before they get here; clamping keeps the cast defined.
    if (!(cell >= -2147483648.0)) return INT32_MIN;
    if (cell > 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(cell);
}

// Must use the same rounding as to_grid, or the two would disagree at the limits.
bool grid_index_in_range(std::int64_t v, std::int64_t s) {
    if (s <= 0) return false;
    double cell = std::floor((static_cast<double>(v) + static_cast<double>(s / 2)) / static_cast<double>(s));
    return cell >= -2147483648.0 && cell <= 2147483647.0;
}

std::size_t TileKeyHash::operator()(const TileKey& k) const {
    std::uint64_t x = static_cast<std::uint64_t>(static_cast<std::int64_t>(k.x));
    std::uint64_t y = static_cast<std::uint64_t>(static_cast<std::int64_t>(k.y));
    // The shifts treat x and y differently, so swapped coordinates do not collide systematically.
    return static_cast<std::size_t>(x ^ ((x << 6) + y + 0x517cc1b727220a95ull + (x >> 2)));
}

// The euclidean flag wins over diagonal. For offsets 3 and 4 the results are 5, about 5.24 with
// diagonal steps, and 7 along the axes.
double grid_distance(GridPoint p, GridPoint q, bool diagonal, bool euclidean) {
    double dx = std::fabs(static_cast<double>(p.x) - static_cast<double>(q.x));
    double dy = std::fabs(static_cast<double>(p.y) - static_cast<double>(q.y));
    if (euclidean) return std::hypot(dx, dy);
    if (diagonal) return std::max(dx, dy) + 0.41421356237309515 * std::min(dx, dy);
    return dx + dy;
}

}  // namespace zolt
