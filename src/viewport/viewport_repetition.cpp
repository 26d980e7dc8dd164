/*
 * Turns placements into instance origins in whole database units and into boxes in micrometres, at
 * 100000 units to the micrometre. The box helpers all obtain their origins from
 * ViewportScene::instance_origin, so its range checks and rounding apply to them too. Arrays are
 * bounded by their four corner instances, whereas explicit lists are walked point by point, at a
 * cost that grows with their length.
 */
#include "viewport/viewport_repetition.h"

#include <cmath>
#include <limits>

namespace zolt {

namespace {

// This is 2^63, which a double holds exactly; 2^63 - 1 would round up to it. Hence the test below
// accepts -2^63 but rejects +2^63, and the cast stays in range.
constexpr double two_63 = 9223372036854775808.0;

// A lattice coordinate rounded half away from zero, or false when it is not a signed 64-bit
// value (NaN and infinities included).
bool round_lattice_coordinate(double v, std::int64_t& out) {
    if (!std::isfinite(v)) return false;
    const double r = std::round(v);
    if (r < -two_63 || r >= two_63) return false;
    out = static_cast<std::int64_t>(r);
    return true;
}

ViewportAffine instance_transform(const ViewportAffine& parent, const ViewportAffine& linear,
                                  const ViewportIntPoint& origin) {
    // The offset goes through the parent as well, so a rotated parent also turns the origin. An
    // origin of 250000 units enters as 2.5 micrometres.
    return compose_affine(parent, {linear[0], linear[1], linear[2], linear[3]},
                          static_cast<double>(origin[0]) / 100000.0, static_cast<double>(origin[1]) / 100000.0);
}

void unite(ViewportBoxAccumulator& acc, const ViewportRealBox& box) {
    extend_box_by_point(acc, box.min.x, box.min.y);
    extend_box_by_point(acc, box.max.x, box.max.y);
}

// The child box stands between the column pair and the row pair in the parameter list, which is
// easy to mix up in a call. The output is written only when the four corners exist.
bool block_corners(const ViewportScene& scene, const ViewportPlacementRecord& placement, const ViewportAffine& parent,
                   std::uint32_t first_column, std::uint32_t last_column, const ViewportRealBox& child_box,
                   std::uint32_t first_row, std::uint32_t last_row, ViewportRealBox& out) {
    const ViewportAffine linear = placement_linear_part(placement);
    ViewportBoxAccumulator acc;
    // When first and last are equal the same corner is added again, which leaves the box
    // unchanged.
    for (const std::uint32_t column : {first_column, last_column}) {
        for (const std::uint32_t row : {first_row, last_row}) {
            ViewportIntPoint origin;
            if (!scene.instance_origin(placement, column, row, 0, origin)) return false;
            unite(acc, transform_box(child_box, instance_transform(parent, linear, origin)));
        }
    }
    out = acc.box;
    return true;
}

}  // namespace

bool ViewportScene::instance_origin(const ViewportPlacementRecord& placement, std::uint32_t column,
                                    std::uint32_t row, std::uint64_t point_index, ViewportIntPoint& out) const {
    // Lists use the point index and ignore column and row; arrays do the opposite.
    if (placement.repetition_kind == 1) {
        const ViewportRecordRange range = placement.point_range;
        std::uint64_t index;
        // A list past the displacement table fails in memory too, where marking changes nothing.
        if (point_index >= range.count || __builtin_add_overflow(range.first, point_index, &index) ||
            index >= repetition_point_count()) {
            mark_invalid();
            return false;
        }
        const ViewportIntPoint d = repetition_point(index);
        if (!is_valid()) return false;
        // The sum of two signed 64-bit values fits easily in 128 bits, so the range test sees the
        // true result and not a wrapped one.
        const __int128 x = static_cast<__int128>(placement.origin[0]) + d[0];
        const __int128 y = static_cast<__int128>(placement.origin[1]) + d[1];
        constexpr __int128 lo = std::numeric_limits<std::int64_t>::min();
        constexpr __int128 hi = std::numeric_limits<std::int64_t>::max();
        if (x < lo || x > hi || y < lo || y > hi) {
            mark_invalid();
            return false;
        }
        out = {static_cast<std::int64_t>(x), static_cast<std::int64_t>(y)};
        return true;
    }
    // An array with zero columns or rows ends here for whatever index is asked, as does an unknown
    // repetition kind.
    if (placement.repetition_kind != 0 || column >= placement.columns || row >= placement.rows) {
        mark_invalid();
        return false;
    }
    const double a = column, b = row;
    for (int axis = 0; axis < 2; ++axis) {
        // The grouping of the sum is part of the result, since another order can change the last
        // bit and tip a tie. Column 3 with step 250.5 and displacement 100 gives 851.5, which
        // rounds to 852.
        const double v = (a * placement.column_step[axis] + placement.displacement[axis]) + b * placement.row_step[axis];
        // If the second axis fails, the first is already written, so the output means nothing
        // after a false return.
        if (!round_lattice_coordinate(v, out[axis])) {
            mark_invalid();
            return false;
        }
    }
    return true;
}

bool instance_origin_um(const ViewportScene& scene, const ViewportPlacementRecord& placement, std::uint32_t column,
                        std::uint32_t row, ViewportRealPoint& out) {
    ViewportIntPoint origin;
    if (!scene.instance_origin(placement, column, row, 0, origin)) return false;
    out = {static_cast<double>(origin[0]) / 100000.0, static_cast<double>(origin[1]) / 100000.0};
    return true;
}

ViewportRealBox block_world_bounds(const ViewportScene& scene, const ViewportPlacementRecord& placement,
                                   const ViewportAffine& parent, std::uint32_t first_column, std::uint32_t last_column,
                                   const ViewportRealBox& child_box, std::uint32_t first_row, std::uint32_t last_row) {
    ViewportRealBox box;
    // The zero box marks a failure but looks the same as a real box of no size at the world
    // origin.
    if (!block_corners(scene, placement, parent, first_column, last_column, child_box, first_row, last_row, box))
        return {};
    return box;
}

ViewportRealBox repetition_local_bounds(const ViewportScene& scene, const ViewportPlacementRecord& placement,
                                        const ViewportRealBox& box) {
    ViewportBoxAccumulator acc;
    // The box already carries the placement's rotation and scale, so an instance is a plain shift
    // of it.
    auto add = [&](const ViewportIntPoint& origin) {
        const double dx = static_cast<double>(origin[0]) / 100000.0;
        const double dy = static_cast<double>(origin[1]) / 100000.0;
        unite(acc, {{box.min.x + dx, box.min.y + dy}, {box.max.x + dx, box.max.y + dy}});
    };
    if (placement.repetition_kind == 0) {
        // Must come before the subtraction: the counts are unsigned, and 0 - 1 would ask for
        // column 4294967295.
        if (placement.columns == 0 || placement.rows == 0) return {};
        for (const std::uint32_t column : {0u, placement.columns - 1}) {
            for (const std::uint32_t row : {0u, placement.rows - 1}) {
                ViewportIntPoint origin;
                if (!scene.instance_origin(placement, column, row, 0, origin)) return {};
                add(origin);
            }
        }
        return acc.box;
    }
    if (placement.repetition_kind != 1) return {};
    for (std::uint64_t i = 0; i < placement.point_range.count; ++i) {
        ViewportIntPoint origin;
        if (!scene.instance_origin(placement, 0, 0, i, origin)) break;
        add(origin);
    }
    return acc.box;
}

ViewportRealBox repetition_world_bounds(const ViewportScene& scene, const ViewportPlacementRecord& placement,
                                        const ViewportAffine& parent, const ViewportRealBox& child_box) {
    if (placement.repetition_kind == 0) {
        if (placement.columns == 0 || placement.rows == 0) return {};
        ViewportRealBox box;
        if (!block_corners(scene, placement, parent, 0, placement.columns - 1, child_box, 0, placement.rows - 1, box))
            return {};
        // Half a unit is 0.5 / 100000 = 5e-6 micrometres. The absolute row sum bounds how far that
        // error on both axes can move one world coordinate: an unrotated parent of scale 2 widens
        // x by 1e-5 on either side.
        const double wx = (std::fabs(parent[0]) + std::fabs(parent[1])) * 5e-6;
        const double wy = (std::fabs(parent[2]) + std::fabs(parent[3])) * 5e-6;
        box.min.x -= wx;
        box.max.x += wx;
        box.min.y -= wy;
        box.max.y += wy;
        return box;
    }
    if (placement.repetition_kind != 1) return {};
    const ViewportAffine linear = placement_linear_part(placement);
    ViewportBoxAccumulator acc;
    // No widening is needed for a list, because its origins are integer sums without rounding.
    for (std::uint64_t i = 0; i < placement.point_range.count; ++i) {
        ViewportIntPoint origin;
        if (!scene.instance_origin(placement, 0, 0, i, origin)) break;
        unite(acc, transform_box(child_box, instance_transform(parent, linear, origin)));
    }
    return acc.box;
}

}  // namespace zolt
