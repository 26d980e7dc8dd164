/*
 * Draws one tile of a cell hierarchy into layer planes and returns it as a packet of bytes.
 * viewport_raster checks the arguments, fills the visibility, view and context, lets RasterWalk
 * run, and hands the context to the packet writer. The walk is depth first over an explicit stack:
 * a cell first draws its own geometry, then steps through its placements, and for each placement
 * through the instances that viewport_array_ranges leaves. Instances smaller than a pixel can
 * become single dots, and a whole lattice of them can be stamped at once. The steps share the
 * context, whose counters, storage charge and flags can stop the walk early.
 */
#include "viewport/viewport_raster.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "viewport/viewport_raster_context.h"
#include "viewport/viewport_raster_packet.h"
#include "viewport/viewport_raster_scan.h"
#include "viewport/viewport_raster_summary.h"

namespace zolt {

namespace {

using Extended = long double;  // at least a 64-bit significand on the supported platforms
// Relative rounding allowances. 2^-47 is 64 times the 2^-53 rounding of a double, so on
// coordinates that sum to 1e9 database units it adds about 7e-6 of a unit.
const Extended two_m47 = std::ldexp(Extended{1}, -47);
const Extended two_m46 = std::ldexp(Extended{1}, -46);

// Converting a floating value beyond the integer's range is undefined, so the value is first held
// to 4e18, which is below 2^63 (about 9.2e18). Callers then cut the result to the real index
// range.
std::int64_t clamp_index(Extended v) {
    constexpr Extended big = 4.0e18L;
    return static_cast<std::int64_t>(std::clamp(v, -big, big));
}

}  // namespace

// The array instances whose box can touch the window (conservative: each enumerated instance is
// tested again). Window and child box are in micrometres in the parent cell.
ViewportArrayRanges viewport_array_ranges(const ViewportPlacementRecord& p, const ViewportRealBox& window,
                                          const ViewportRealBox& box, ViewportIndexRange& columns,
                                          ViewportIndexRange& rows) {
    // An instance at offset d = i u + j v from the displacement touches the window when lo <= d <=
    // hi on both axes, so the work below is solving that for i and j. All of it is in database
    // units.
    const Extended C = p.columns, R = p.rows;
    const Extended o[2] = {p.displacement[0], p.displacement[1]};
    const Extended u[2] = {p.column_step[0], p.column_step[1]};
    const Extended v[2] = {p.row_step[0], p.row_step[1]};
    Extended tol[2], lo[2], hi[2];
    for (int k = 0; k < 2; ++k) {
        const Extended w0 = Extended{window.min[k]} * 100000, w1 = Extended{window.max[k]} * 100000;
        const Extended b0 = Extended{box.min[k]} * 100000, b1 = Extended{box.max[k]} * 100000;
        // The tolerance grows with the largest magnitudes that enter the subtraction below, plus
        // half a database unit. It widens the bounds outward, so rounding can only add instances,
        // which the per-instance test then drops.
        tol[k] = (std::fabs(u[k]) * (C - 1) + std::fabs(o[k]) + std::fabs(v[k]) * (R - 1) + std::fabs(w0) +
                  std::fabs(w1) + std::fabs(b0) + std::fabs(b1) + 1) *
                     two_m47 +
                 0.5L;
        // The child's far edge must reach the window's near edge, hence the crossed terms: the low
        // bound uses the box maximum and the high bound the box minimum.
        lo[k] = w0 - b1 - o[k] - tol[k];
        hi[k] = w1 - b0 - o[k] + tol[k];
        // Infinite or reversed bounds cannot be solved for indices; the caller then enumerates the
        // whole array or refuses it by size.
        if (!std::isfinite(lo[k]) || !std::isfinite(hi[k]) || lo[k] > hi[k]) return ViewportArrayRanges::fallback;
    }
    // One row or one column: a line of instances d = i s.
    auto line = [&](const Extended* s, Extended n, ViewportIndexRange& out) {
        // Each axis narrows the index interval. With s = (1000, 0), n = 10, lo[0] = 2500 and hi[0]
        // = 4200 the quotients are 2.5 and 4.2; the slack rounds up to 1, the pad is 3, and the
        // result is columns 0 to 7.
        Extended low = 0, high = n - 1;
        for (int k = 0; k < 2; ++k) {
            // A zero step leaves every instance at the same place on this axis, so either zero
            // lies within the bounds and the axis sets no limit, or no instance can meet the
            // window. It also keeps the division below away from zero.
            if (s[k] == 0) {
                if (lo[k] > 0 || hi[k] < 0) return ViewportArrayRanges::empty;
                continue;
            }
            // A negative step swaps the order of the two quotients, which is why the min and max
            // are taken afterwards.
            const Extended a = lo[k] / s[k], b = hi[k] / s[k];
            low = std::max(low, std::min(a, b));
            high = std::min(high, std::max(a, b));
        }
        Extended slack = 0;
        // A single instance needs no slack, and its step may be zero. With more instances and a
        // step of zero on both axes the division gives infinity, which leads to the fallback.
        if (n > 1) {
            const Extended m = std::max(std::fabs(s[0]), std::fabs(s[1]));
            slack = std::max(tol[0], tol[1]) / m + n * two_m47;
            if (!std::isfinite(slack) || slack > 4094) return ViewportArrayRanges::fallback;
        }
        const Extended pad = std::ceil(slack) + 2;
        const Extended first = std::ceil(low) - pad, last = std::floor(high) + pad;
        // Tested before clamping, because clamping would turn a range wholly outside the array
        // into one that seems to hold its first or last index.
        if (last < 0 || first > n - 1) return ViewportArrayRanges::empty;
        out.first = std::max<std::int64_t>(0, clamp_index(first));
        out.last = std::min<std::int64_t>(static_cast<std::int64_t>(n) - 1, clamp_index(last));
        return out.empty() ? ViewportArrayRanges::empty : ViewportArrayRanges::ranges;
    };
    if (p.rows == 1) {
        // The single row is fixed at index 0, leaving a one-dimensional problem. This also avoids
        // the determinant, which is zero when the unused row step is zero.
        rows = {0, 0};
        return line(u, C, columns);
    }
    if (p.columns == 1) {
        columns = {0, 0};
        return line(v, R, rows);
    }
    // The steps form a 2 by 2 matrix, and inverting it turns an offset into a column and a row.
    const Extended det = u[0] * v[1] - u[1] * v[0];
    const Extended t = std::max(tol[0], tol[1]);
    const Extended m = std::max({std::fabs(u[0]), std::fabs(u[1]), std::fabs(v[0]), std::fabs(v[1]), Extended{1}});
    const Extended ad = std::fabs(det);
    // The second term is how far an error of t in x and y can move the index. For u = (1000, 0), v
    // = (0, 2000) and t = 0.5 it is 0.5 * 2000 / 2000000 = 0.0005 of a column. Parallel steps give
    // a zero determinant and an infinite slack, and nearly parallel ones a large slack, so both
    // end in the fallback.
    const Extended slack_i = m * m / ad * C * two_m46 + t * (std::fabs(v[0]) + std::fabs(v[1])) / ad;
    const Extended slack_j = m * m / ad * R * two_m46 + t * (std::fabs(u[0]) + std::fabs(u[1])) / ad;
    if (!std::isfinite(slack_i) || !std::isfinite(slack_j) || slack_i > 4094 || slack_j > 4094)
        return ViewportArrayRanges::fallback;
    Extended i_min = 0, i_max = 0, j_min = 0, j_max = 0;
    bool first = true;
    // The index is linear in the offset, so its extremes over the rectangle lie at the corners.
    // For u = (1000, 0), v = (500, 1000), x in 0..2000 and y in 0..1000, the corners give i from
    // -0.5 to 2 and j from 0 to 1.
    for (const Extended x : {lo[0], hi[0]}) {
        for (const Extended y : {lo[1], hi[1]}) {
            const Extended i = (v[1] * x - v[0] * y) / det, j = (u[0] * y - u[1] * x) / det;
            if (first) {
                i_min = i_max = i;
                j_min = j_max = j;
                first = false;
            } else {
                i_min = std::min(i_min, i);
                i_max = std::max(i_max, i);
                j_min = std::min(j_min, j);
                j_max = std::max(j_max, j);
            }
        }
    }
    if (!std::isfinite(i_min) || !std::isfinite(i_max) || !std::isfinite(j_min) || !std::isfinite(j_max))
        return ViewportArrayRanges::fallback;
    // Rounded up and widened by two whole indices. As the slack is at most 4094 here, the pad is
    // at most 4096 on each side.
    const Extended ni = std::ceil(slack_i) + 2, nj = std::ceil(slack_j) + 2;
    const Extended c0 = std::ceil(i_min) - ni, c1 = std::floor(i_max) + ni;
    const Extended r0 = std::ceil(j_min) - nj, r1 = std::floor(j_max) + nj;
    if (c1 < 0 || c0 > C - 1 || r1 < 0 || r0 > R - 1) return ViewportArrayRanges::empty;
    columns = {std::max<std::int64_t>(0, clamp_index(c0)),
               std::min<std::int64_t>(static_cast<std::int64_t>(p.columns) - 1, clamp_index(c1))};
    rows = {std::max<std::int64_t>(0, clamp_index(r0)),
            std::min<std::int64_t>(static_cast<std::int64_t>(p.rows) - 1, clamp_index(r1))};
    return columns.empty() || rows.empty() ? ViewportArrayRanges::empty : ViewportArrayRanges::ranges;
}

namespace {

// viewport_array_ranges writes the same factor as a literal, so the two must stay equal or the
// ranges and the instance origins would be in different units.
constexpr double dbu_per_um = 100000.0;

// Ordered here allows a zero width or height, so a box that is a line or a point passes. A NaN
// fails the finiteness tests.
bool finite_ordered(const ViewportRealBox& b) {
    return std::isfinite(b.min.x) && std::isfinite(b.min.y) && std::isfinite(b.max.x) && std::isfinite(b.max.y) &&
           b.min.x <= b.max.x && b.min.y <= b.max.y;
}

// Closed comparison: boxes that share only an edge or a corner meet, so nothing lying exactly on
// the window border is dropped.
bool boxes_meet(const ViewportRealBox& a, const ViewportRealBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

// The window is mapped back through this transform, so a zero determinant, which has no inverse,
// is refused along with infinities and NaN.
bool usable_transform(const ViewportAffine& t) {
    for (const double v : t)
        if (!std::isfinite(v)) return false;
    const double det = t[0] * t[3] - t[1] * t[2];
    return std::isfinite(det) && det != 0;
}

// Written as a subtraction after the count test so that first + count cannot wrap. With 10
// records, first 8 and count 3 fail because 8 > 7.
bool range_inside(const ViewportRecordRange& range, std::uint64_t count) {
    return range.count <= count && range.first <= count - range.count;
}

// Steps a stack of items, each of which is in one of three states: not yet expanded, between
// placements, or inside a placement. Its step methods return true to go on, including when
// something is skipped, and false to end the walk.
class RasterWalk {
public:
    RasterWalk(ViewportRasterContext& context, std::uint64_t max_depth)
        : c_(context), scene_(context.scene), max_depth_(max_depth) {}

    // False only when the scene failed validation; budgets and bad data end the walk with a flag.
    bool run() {
        if (!reserve_raster_items(c_, 1)) return true;
        ViewportRasterItem root;
        root.cell = scene_.top_cell;
        root.path_node = 0;
        c_.stack.push_back(root);
        // One step per turn, so the stop test runs between steps. A parent has already moved its
        // cursor on when it pushes a child, so once the child is popped the parent resumes at the
        // next instance.
        while (!c_.stack.empty() && !c_.stopped()) {
            ViewportRasterItem& item = c_.stack.back();
            bool ok;
            if (!item.expanded)
                ok = first_visit(item);
            else if (!item.placement_active)
                ok = next_placement(item);
            else
                ok = next_instance();
            if (!ok) break;
        }
        // A walk ended by a budget or by flagged data still returns true here as long as the scene
        // itself is valid.
        return scene_.is_valid();
    }

private:
    void pop() { c_.stack.pop_back(); }

    bool first_visit(ViewportRasterItem& item) {
        const std::uint64_t cell_count = scene_.cells.size();
        if (item.cell >= cell_count) return c_.fail(raster_flag_storage);
        const ViewportCellRecord& cell = scene_.cells[item.cell];
        // The depth limit does not apply to the top cell, and 0 means no limit. Hidden cells and
        // cells without valid bounds are dropped together with everything below them.
        if (c_.visibility.cell_hidden(item.cell) ||
            (max_depth_ != 0 && item.depth >= max_depth_ && item.cell != scene_.top_cell) || !cell.bounds_valid) {
            // The item reference is dead after the pop, so the step must return without touching
            // it again.
            pop();
            return true;
        }
        // Keeps the window in the cell's own coordinates, so that all later tests for this cell
        // and its placements compare untransformed boxes.
        if (!usable_transform(item.transform) ||
            !inverse_transform_box_checked(item.transform, c_.view.stroke_window, item.window))
            return c_.fail(raster_flag_storage);
        if (!boxes_meet(item.window, dbu_box_to_um(cell.bounds))) {
            pop();
            return true;
        }
        if (!scene_.is_valid()) return false;
        if (cell.geometry_range.count != 0 && !draw_own_geometry(item, cell)) return false;
        const ViewportRecordRange range = cell.placement_range;
        if (!range_inside(range, scene_.placement_count())) return c_.fail(raster_flag_storage);
        // Set only after the cell's own geometry is done; from now on the walk sends this item to
        // next_placement.
        item.expanded = true;
        item.placement_cursor = range.first;
        item.placement_end = range.end();
        // Children that would lie at the depth limit are not enumerated at all. With a limit of 2,
        // an item at depth 1 draws its own geometry and then finds its cursor already at the end.
        if (max_depth_ != 0 && item.depth + 1 >= max_depth_) item.placement_cursor = item.placement_end;
        return true;
    }

    bool draw_own_geometry(const ViewportRasterItem& item, const ViewportCellRecord& cell) {
        const ViewportRecordRange range = cell.geometry_range;
        if (!range_inside(range, scene_.geometry_count())) return c_.fail(raster_flag_storage);
        const ViewportCellGrid grid = scene_.cell_grid(item.cell);
        if (!scene_.is_valid()) return false;
        // Without bins the cell's records are visited one by one, each counted before it is read
        // so that the budget also bounds this loop.
        if (grid.bin_range.count == 0) {
            for (std::uint64_t g = range.first; g < range.end(); ++g) {
                if (!c_.count_geometry_visit()) return false;
                const ViewportGeometryRecord record = scene_.geometry_record(g);
                if (!scene_.is_valid()) return false;
                if (!raster_scan_convert(c_, g, record, item.transform, item.window)) return false;
            }
            return true;
        }
        // With this check each r * columns + col below stays inside the cell's bin range. The
        // product is formed in 64 bits because two 32-bit counts can overflow 32.
        if (grid.columns == 0 || grid.rows == 0 ||
            static_cast<std::uint64_t>(grid.columns) * grid.rows > grid.bin_range.count)
            return c_.fail(raster_flag_storage);
        // One bit per geometry record of the cell, shared by all the bins drawn below. 130 records
        // need 3 words, or 24 bytes.
        const std::uint64_t words = (range.count + 63) / 64;
        // The memory is charged before it is allocated, and each path after this must release the
        // same amount.
        if (words > raster_storage_limit / 8 || !c_.charge(8 * words)) return c_.fail(raster_flag_storage);
        std::vector<std::uint64_t> seen;
        try {
            seen.assign(static_cast<std::size_t>(words), 0);
        } catch (const std::bad_alloc&) {
            // Caught here so that running out of memory for the bit set ends the walk with a flag;
            // an allocation failure elsewhere in the walk reaches viewport_raster and becomes an
            // error.
            c_.release(8 * words);
            return c_.fail(raster_flag_storage);
        }
        const ViewportRealBox b = dbu_box_to_um(cell.bounds);
        auto bins = [&](double lo, double hi, double b0, double b1, std::uint32_t n, std::uint32_t& first,
                        std::uint32_t& last) {
            // One bin, or bounds with no extent, maps everything to bin 0 and avoids dividing by
            // zero.
            if (n < 2 || !(b1 > b0)) {
                first = last = 0;
                return;
            }
            // Edges outside the bounds go to the first or last bin. Within bounds 0 to 100 and 4
            // bins, an edge at 60 gives 4 * 0.6 = 2.4 and so bin 2. The min guards against n * t
            // rounding up to n when t is just below 1.
            auto one = [&](double edge) -> std::uint32_t {
                const double t = (edge - b0) / (b1 - b0);
                if (t <= 0) return 0;
                if (t >= 1) return n - 1;
                return std::min(static_cast<std::uint32_t>(std::floor(n * t)), n - 1);
            };
            first = one(lo);
            last = one(hi);
        };
        std::uint32_t c0, c1, r0, r1;
        bins(item.window.min.x, item.window.max.x, b.min.x, b.max.x, grid.columns, c0, c1);
        bins(item.window.min.y, item.window.max.y, b.min.y, b.max.y, grid.rows, r0, r1);
        // The list outside the bins has no position in the grid, so it is drawn whichever bins the
        // window covers.
        bool ok = raster_draw_bin(c_, cell, item.transform, item.window, seen, grid.unbinned_head);
        // The counters are 64 bits wide, so the <= test ends even for the largest 32-bit bin index
        // and the bin offset does not overflow.
        for (std::uint64_t r = r0; ok && r <= r1; ++r) {
            for (std::uint64_t col = c0; ok && col <= c1; ++col) {
                if (!scene_.is_valid()) {
                    ok = false;
                    break;
                }
                const std::int64_t head = scene_.grid_item(grid.bin_range.first + r * grid.columns + col);
                ok = scene_.is_valid() && raster_draw_bin(c_, cell, item.transform, item.window, seen, head);
            }
        }
        // Swapping with an empty vector frees the memory, which clear() would not, so the release
        // that follows matches what is really held.
        std::vector<std::uint64_t>().swap(seen);
        c_.release(8 * words);
        return ok;
    }

    bool next_placement(ViewportRasterItem& item) {
        // Both the cell's geometry and its placements are finished, so the item leaves the stack
        // and its parent continues.
        if (item.placement_cursor >= item.placement_end) {
            pop();
            return true;
        }
        if (!c_.count_instance_visit()) return false;
        // The cursor moves on before anything can return, so each return of true below without
        // placement_active set means that this placement is skipped and the next one follows.
        const std::uint64_t index = item.placement_cursor++;
        item.placement = scene_.placement_record(index);
        if (!scene_.is_valid()) return false;
        const ViewportPlacementRecord& p = item.placement;
        if (p.child_cell >= scene_.cells.size()) return c_.fail(raster_flag_storage);
        // Also sets child_path_node, which the subtree summaries and the child's stack item use
        // later.
        if (!c_.visibility.descend(item.path_node, index, item.child_path_node)) return true;
        const ViewportCellRecord& child = scene_.cells[p.child_cell];
        if (!child.bounds_valid || p.instance_count() == 0) return true;
        if (!raster_placement_matrix(p, item.matrix)) return c_.fail(raster_flag_storage);
        item.child_bounds = dbu_box_to_um(child.bounds);
        // The translation is left at zero, so the box of any instance is this one plus the
        // instance's origin, with no new transform for each.
        item.child_box =
            transform_box(item.child_bounds, {item.matrix[0], item.matrix[1], item.matrix[2], item.matrix[3], 0, 0});
        if (!finite_ordered(item.child_box)) return c_.fail(raster_flag_storage);
        item.explicit_cursor = 0;
        // Kind 0 is a lattice of columns and rows, kind 1 an explicit list of points; any other
        // value is treated as bad data. The points get no range beforehand and are each tested
        // against the window.
        if (p.repetition_kind == 0) {
            switch (viewport_array_ranges(p, item.window, item.child_box, item.columns, item.rows)) {
                case ViewportArrayRanges::empty:
                    return true;
                case ViewportArrayRanges::fallback:
                    // Without a usable range every instance must be visited, which is accepted for
                    // up to 4096 of them, for example 64 by 64. Larger arrays end the walk with
                    // the storage flag.
                    if (static_cast<std::uint64_t>(p.columns) * p.rows > 4096) return c_.fail(raster_flag_storage);
                    item.columns = {0, static_cast<std::int64_t>(p.columns) - 1};
                    item.rows = {0, static_cast<std::int64_t>(p.rows) - 1};
                    break;
                case ViewportArrayRanges::ranges:
                    break;
            }
            item.column_cursor = item.columns.first;
            item.row_cursor = item.rows.first;
            // The cursors must be set before this call, because it may move them past instances it
            // has already accounted for.
            const int stamped = stamp_sub_pixel_lattice(item);
            if (stamped < 0) return false;
            if (stamped > 0) return true;
        } else if (p.repetition_kind != 1) {
            return c_.fail(raster_flag_storage);
        }
        // Hands the item to next_instance until that method clears the flag.
        item.placement_active = true;
        return true;
    }

    // One lattice instance as the per-instance step sees it: whether its box meets the window
    // along the lattice axis `axis` of the cell, and the subsample of its dot along `world_axis`
    // (-1 off the tile). False when anything would make that step fail or draw the instance
    // large (with a margin far above the rounding by which instances of one lattice can differ
    // in size).
    struct LatticeIndex {
        bool meets = false;
        std::int64_t sub = -1;
    };
    bool lattice_index(const ViewportRasterItem& item, int axis, int world_axis, double offset_x, double offset_y,
                       LatticeIndex& out) {
        const double offset = axis == 0 ? offset_x : offset_y;
        const double lo = item.child_box.min[axis] + offset, hi = item.child_box.max[axis] + offset;
        if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo <= hi)) return false;
        out.meets = lo <= item.window.max[axis] && item.window.min[axis] <= hi;
        if (!out.meets) return true;
        const ViewportAffine t = compose_affine(item.transform, item.matrix, offset_x, offset_y);
        if (!usable_transform(t)) return false;
        const ViewportRealBox world = transform_box(item.child_bounds, t);
        if (!finite_ordered(world)) return false;
        const ViewportRasterView& v = c_.view;
        const double scale = world_axis == 0 ? v.sx : v.sy;
        const double reach =
            std::max({std::fabs(world.min.x), std::fabs(world.min.y), std::fabs(world.max.x), std::fabs(world.max.y)});
        // Rounding grows with the distance from the origin, so the margin scales with the largest
        // coordinate, measured in pixels. Close to the one-pixel limit the lattice is left to the
        // walk, which decides each instance by itself.
        const double margin = 64 * 2.220446049250313e-16 * reach / scale + 1e-12;
        for (int k = 0; k < 2; ++k) {
            const double size = (world.max[k] - world.min[k]) / (k == 0 ? v.sx : v.sy);
            if (!(size >= 0) || !(size < 1 - margin)) return false;
        }
        const double centre = (world.min[world_axis] + world.max[world_axis]) / 2;
        return world_axis == 0 ? raster_dot_axis(centre, v.x0, v.sx, v.pixel_x, v.content_width, out.sub)
                               : raster_dot_axis(centre, v.y0, v.sy, v.pixel_y, v.content_height, out.sub);
    }

    // A lattice along the cell's axes whose instances in range are all smaller than a pixel
    // draws the same dots as its instances one by one, and when the occurrence is turned by a
    // multiple of 90 degrees one coordinate of a dot follows the column and the other the row.
    // Each step of the arithmetic rises or falls with an instance's offset, so when a column's
    // dot lands on the same subsample at the first and the last row it does so at every row
    // between (and likewise for rows). The dots are then plotted as the product of the columns'
    // and the rows' subsamples, and the counters take what the instances would have charged one
    // by one: a visit each, and the memo probes of each summary after the first. 1 when the
    // placement is done, 0 when it is to be walked instance by instance (from the cursors, which
    // this may have moved), -1 when the walk ends.
    int stamp_sub_pixel_lattice(ViewportRasterItem& item) {
        const ViewportPlacementRecord& p = item.placement;
        const ViewportAffine& m = item.transform;
        // With these step components at zero, an instance's x depends only on its column and its y
        // only on its row, which the product of subsamples needs. Hidden layers or filters make
        // the walk consult the summary first, in a different order of charges.
        if (c_.any_layer_hidden || c_.visibility.filtered || p.column_step[1] != 0 || p.row_step[0] != 0) return 0;
        const std::uint64_t columns = static_cast<std::uint64_t>(item.columns.last - item.columns.first + 1);
        const std::uint64_t rows = static_cast<std::uint64_t>(item.rows.last - item.rows.first + 1);
        // Small lattices cost little either way.
        if (columns * rows < 256) return 0;
        // The world axis that the columns move (the cell's x goes to world x through m[0], to y
        // through m[2]).
        const int column_world_axis = std::fabs(m[0]) >= std::fabs(m[2]) ? 0 : 1;
        // The first and last corners of the range give the extreme offsets on both axes. A failure
        // here returns 0, so the one-by-one walk meets it and reports it.
        ViewportIntPoint low{0, 0}, high{0, 0};
        if (!scene_.instance_origin(p, static_cast<std::uint32_t>(item.columns.first),
                                    static_cast<std::uint32_t>(item.rows.first), 0, low) ||
            !scene_.instance_origin(p, static_cast<std::uint32_t>(item.columns.last),
                                    static_cast<std::uint32_t>(item.rows.last), 0, high))
            return 0;
        const double ends[2][2] = {
            {static_cast<double>(low[0]) / dbu_per_um, static_cast<double>(high[0]) / dbu_per_um},
            {static_cast<double>(low[1]) / dbu_per_um, static_cast<double>(high[1]) / dbu_per_um}};
        // Subsamples of the dots by world axis; the first column and row that meet the window
        // and how many do.
        std::vector<std::int64_t> subs[2];
        std::int64_t first_meeting[2] = {-1, -1};
        std::uint64_t meeting[2] = {0, 0};
        // Each column is tried at the first and last row, then each row at the first and last
        // column, so the cost is about twice columns plus rows instead of their product.
        for (int axis = 0; axis < 2; ++axis) {
            const int world_axis = axis == 0 ? column_world_axis : 1 - column_world_axis;
            const ViewportIndexRange range = axis == 0 ? item.columns : item.rows;
            for (std::int64_t k = range.first; k <= range.last; ++k) {
                ViewportIntPoint origin{0, 0};
                const auto c = static_cast<std::uint32_t>(axis == 0 ? k : item.columns.first);
                const auto r = static_cast<std::uint32_t>(axis == 0 ? item.rows.first : k);
                if (!scene_.instance_origin(p, c, r, 0, origin)) return 0;
                const double own = static_cast<double>(origin[axis]) / dbu_per_um;
                LatticeIndex at[2];
                for (int e = 0; e < 2; ++e) {
                    const double other = ends[1 - axis][e];
                    if (!lattice_index(item, axis, world_axis, axis == 0 ? own : other, axis == 0 ? other : own, at[e]))
                        return 0;
                }
                // A turn that is not a multiple of 90 degrees moves the dot along both world axes;
                // as soon as this shifts a subsample between the two ends, they disagree and the
                // product would be wrong.
                if (at[0].meets != at[1].meets || at[0].sub != at[1].sub) return 0;
                if (!at[0].meets) continue;
                if (first_meeting[axis] < 0) first_meeting[axis] = k;
                ++meeting[axis];
                // The subsamples are filed by world axis but the meeting counts by cell axis;
                // after a 90 degree turn the two differ. A dot off the tile still counts as
                // meeting, because the walk would charge for it.
                if (at[0].sub >= 0) subs[world_axis].push_back(at[0].sub);
            }
            // Several columns can fall on one subsample; plotting it once gives the same picture
            // with fewer writes.
            std::sort(subs[world_axis].begin(), subs[world_axis].end());
            subs[world_axis].erase(std::unique(subs[world_axis].begin(), subs[world_axis].end()),
                                   subs[world_axis].end());
        }
        const std::uint64_t total = columns * rows;
        if (meeting[0] == 0 || meeting[1] == 0) return c_.count_instance_visits(total) ? 1 : 0;
        const bool filled = c_.mode == raster_mode_filled;
        // The number of subsample pairs, doubled in filled mode. If it exceeds the writes that are
        // left, the lattice is walked one by one so that the limit is reached at the same instance
        // as usual.
        const std::uint64_t bits = static_cast<std::uint64_t>(subs[0].size()) * subs[1].size() * (filled ? 2 : 1);
        if (bits > raster_bit_write_limit - c_.bit_writes) return 0;
        // Up to the first instance that meets the window, rows outer, the walk only visits.
        const std::uint64_t before =
            static_cast<std::uint64_t>(first_meeting[1] - item.rows.first) * columns +
            static_cast<std::uint64_t>(first_meeting[0] - item.columns.first);
        // With 300 columns, a first meeting row 2 after the start and a first meeting column 5
        // after it, 2 * 300 + 5 = 605 instances come before, and 606 visits are charged.
        if (!c_.count_instance_visits(before + 1)) return 0;
        const std::uint64_t budget = max_depth_ != 0 ? max_depth_ - item.depth - 1 : 0;
        std::int64_t highest = -1;
        bool filtered = false;
        if (!raster_subtree_summary(c_, p.child_cell, item.child_path_node, budget, highest, filtered)) return -1;
        // Parts of the subtree are hidden, or its summary was not kept: the instances go one by
        // one from the first that meets the window, whose visit is already counted.
        std::uint64_t probes = 0;
        if (filtered || !raster_memo_hit_probes(c_, p.child_cell, item.child_path_node, budget, probes)) {
            // next_instance will count this instance again when it starts from the moved cursors,
            // so its visit is taken back from both counters.
            c_.instance_visits -= 1;
            c_.work -= 1;
            item.column_cursor = first_meeting[0];
            item.row_cursor = first_meeting[1];
            return 0;
        }
        std::int64_t slot = -1;
        if (highest >= 0) {
            slot = raster_layer_plane(c_, static_cast<std::uint64_t>(highest));
            if (slot < 0) return -1;
        }
        // For 60000 instances, 605 before the first meeting, 100 by 50 meeting and 3 probes, this
        // is 59394 visits plus 4999 * 3 = 14997 probes, 74391 in all.
        const std::uint64_t rest = total - before - 1 + (meeting[0] * meeting[1] - 1) * probes;
        if (!c_.count_instance_visits(rest)) {
            // The visits run out inside the lattice: go on one by one after the first meeting
            // instance, drawing its dot first as the walk would have.
            const std::uint64_t next = before + 1;
            // Turns the running number back into cursors, columns running fastest as in
            // next_instance. With 300 columns, number 606 is the 7th column of the 3rd row in
            // range.
            item.column_cursor = item.columns.first + static_cast<std::int64_t>(next % columns);
            item.row_cursor = item.rows.first + static_cast<std::int64_t>(next / columns);
            if (slot < 0) return 0;
            return dot_of_instance(item, first_meeting[0], first_meeting[1], static_cast<std::size_t>(slot)) ? 0 : -1;
        }
        // A subtree with nothing to draw, or dots that all lie off the tile, still counts as done,
        // because its visits have been charged.
        if (slot < 0 || subs[0].empty() || subs[1].empty()) return 1;
        return raster_plot_subsamples(c_, static_cast<std::size_t>(slot), filled, true, subs[0], subs[1]) ? 1 : -1;
    }

    // The dot of one small lattice instance, computed as the per-instance step does.
    bool dot_of_instance(const ViewportRasterItem& item, std::int64_t column, std::int64_t row, std::size_t slot) {
        ViewportIntPoint origin{0, 0};
        // A failed lookup has two causes: an invalid scene ends the walk without a flag, since
        // viewport_raster reports it, while bad data in a valid scene sets the storage flag.
        if (!scene_.instance_origin(item.placement, static_cast<std::uint32_t>(column), static_cast<std::uint32_t>(row),
                                    0, origin))
            return scene_.is_valid() ? c_.fail(raster_flag_storage) : false;
        const double ox = static_cast<double>(origin[0]) / dbu_per_um, oy = static_cast<double>(origin[1]) / dbu_per_um;
        const ViewportRealBox world = transform_box(item.child_bounds, compose_affine(item.transform, item.matrix, ox, oy));
        return raster_world_to_pixel(c_, slot, c_.mode == raster_mode_filled, true, (world.min.x + world.max.x) / 2,
                                     (world.min.y + world.max.y) / 2);
    }

    bool next_instance() {
        ViewportRasterItem& item = c_.stack.back();
        const ViewportPlacementRecord& p = item.placement;
        ViewportIntPoint origin{0, 0};
        bool found;
        if (p.repetition_kind == 1) {
            if (item.explicit_cursor >= p.point_range.count) {
                // Returning true with the flag cleared sends the item back to next_placement for
                // the following placement.
                item.placement_active = false;
                return true;
            }
            if (!c_.count_instance_visit()) return false;
            found = scene_.instance_origin(p, 0, 0, item.explicit_cursor++, origin);
        } else {
            if (item.row_cursor > item.rows.last) {
                item.placement_active = false;
                return true;
            }
            // The cursors advance before the instance is handled, so a child pushed below does not
            // make the parent repeat it on return.
            const std::int64_t column = item.column_cursor, row = item.row_cursor;
            if (++item.column_cursor > item.columns.last) {
                item.column_cursor = item.columns.first;
                ++item.row_cursor;
            }
            if (!c_.count_instance_visit()) return false;
            found = scene_.instance_origin(p, static_cast<std::uint32_t>(column), static_cast<std::uint32_t>(row), 0,
                                           origin);
        }
        if (!found) return scene_.is_valid() ? c_.fail(raster_flag_storage) : false;
        if (!scene_.is_valid()) return false;
        const double ox = static_cast<double>(origin[0]) / dbu_per_um, oy = static_cast<double>(origin[1]) / dbu_per_um;
        const ViewportRealBox box{{item.child_box.min.x + ox, item.child_box.min.y + oy},
                                  {item.child_box.max.x + ox, item.child_box.max.y + oy}};
        if (!finite_ordered(box)) return c_.fail(raster_flag_storage);
        if (!boxes_meet(box, item.window)) return true;

        // Levels left for the child: a limit of 3 at depth 1 leaves 1. The value is 0 only when
        // there is no limit, because first_visit gives no placements to an item whose children
        // would reach the limit.
        const std::uint64_t budget = max_depth_ != 0 ? max_depth_ - item.depth - 1 : 0;
        bool summarised = false;
        std::int64_t highest = -1;
        bool filtered = false;
        // With something hidden, the summary comes first, so an instance whose subtree shows
        // nothing is dropped whatever its size. Otherwise the summary is fetched only for
        // instances below a pixel.
        if (c_.any_layer_hidden || c_.visibility.filtered) {
            if (!raster_subtree_summary(c_, p.child_cell, item.child_path_node, budget, highest, filtered))
                return false;
            summarised = true;
            if (highest < 0) return true;
        }
        const ViewportAffine t = compose_affine(item.transform, item.matrix, ox, oy);
        if (!usable_transform(t)) return c_.fail(raster_flag_storage);
        const ViewportRealBox world = transform_box(item.child_bounds, t);
        if (!finite_ordered(world)) return c_.fail(raster_flag_storage);
        // Size in pixels, as sx and sy are the world lengths of one pixel: 0.3 wide at sx = 0.5 is
        // 0.6 of a pixel. The negated tests below also catch NaN.
        const double w = (world.max.x - world.min.x) / c_.view.sx, h = (world.max.y - world.min.y) / c_.view.sy;
        if (!(w >= 0) || !(h >= 0)) return c_.fail(raster_flag_storage);
        if (w < 1 && h < 1) {
            if (!summarised) {
                if (!raster_subtree_summary(c_, p.child_cell, item.child_path_node, budget, highest, filtered))
                    return false;
                if (highest < 0) return true;
            }
            // One dot in the highest layer stands for the whole subtree. If parts of it are
            // filtered, the walk goes down into the child instead, small as it is.
            if (!filtered) {
                const std::int64_t slot = raster_layer_plane(c_, static_cast<std::uint64_t>(highest));
                if (slot < 0) return false;
                return raster_world_to_pixel(c_, static_cast<std::size_t>(slot), c_.mode == raster_mode_filled, true,
                                             (world.min.x + world.max.x) / 2, (world.min.y + world.max.y) / 2);
            }
        }
        ViewportRasterItem child;
        child.cell = p.child_cell;
        child.path_node = item.child_path_node;
        child.transform = t;
        child.depth = item.depth + 1;
        // item and p refer into the stack, which may move when it grows, so the child is filled in
        // completely first and neither is used afterwards.
        if (!reserve_raster_items(c_, c_.stack.size() + 1)) return false;
        // Entering a child costs a second visit on top of the one charged for looking at the
        // instance.
        if (!c_.count_instance_visit()) return false;
        c_.stack.push_back(std::move(child));
        return true;
    }

    ViewportRasterContext& c_;
    const ViewportScene& scene_;
    std::uint64_t max_depth_;
};

// Runs before any raster storage is set up and reports only the first failing check.
bool argument_checks(double x0, double y0, double x1, double y1, std::uint64_t content_width,
                     std::uint64_t content_height, std::uint64_t viewport_width, std::uint64_t viewport_height,
                     std::uint64_t pixel_x, std::uint64_t pixel_y, double dpr, std::uint32_t mode,
                     std::uint64_t max_depth, std::size_t hidden_count, ErrorHandler& status) {
    // The negated comparison also rejects equal bounds, so the view has a positive extent on both
    // axes.
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1) || !(x0 < x1) ||
        !(y0 < y1)) {
        status.error("Viewport raster bounds must be finite and ordered.");
        return false;
    }
    // The values are unsigned, so pixel_x > viewport_width must be tested before the subtraction,
    // which would otherwise wrap to a huge number. In a viewport 1920 wide, a 512 wide tile may
    // start at 1408 at most.
    if (content_width < 1 || content_width > 512 || content_height < 1 || content_height > 512 || viewport_width < 1 ||
        viewport_width > 16384 || viewport_height < 1 || viewport_height > 16384 || pixel_x > viewport_width ||
        pixel_y > viewport_height || viewport_width - pixel_x < content_width ||
        viewport_height - pixel_y < content_height) {
        status.error("Viewport raster dimensions are outside the supported range.");
        return false;
    }
    if (!std::isfinite(dpr) || !(dpr > 0) || dpr > 2) {
        status.error("Viewport raster DPR must be finite and in (0, 2].");
        return false;
    }
    if (mode > 2) {
        status.error("Viewport raster display mode is invalid.");
        return false;
    }
    if (max_depth > 2147483647) {
        status.error("Viewport raster depth exceeds the supported range.");
        return false;
    }
    if (hidden_count > 1024) {
        status.error("Viewport raster hidden layer count exceeds the supported range.");
        return false;
    }
    return true;
}

}  // namespace

// Returns an empty vector for each failure found before the packet is written, with the reason in
// status.
std::vector<std::uint8_t> viewport_raster(const ViewportScene& scene, std::uint64_t generation,
                                          std::uint64_t content_width, std::uint64_t content_height,
                                          std::uint64_t viewport_width, double x0, double y0, double x1, double y1,
                                          double effective_dpr, std::uint64_t viewport_height, std::uint64_t pixel_x,
                                          std::uint64_t pixel_y, std::uint32_t mode, std::uint64_t max_depth,
                                          const std::vector<std::array<std::uint32_t, 2>>& hidden_layers,
                                          const ViewportVisibilityFilters& filters, ErrorHandler& status) {
    if (!scene.require_valid(status)) return {};
    if (!argument_checks(x0, y0, x1, y1, content_width, content_height, viewport_width, viewport_height, pixel_x,
                         pixel_y, effective_dpr, mode, max_depth, hidden_layers.size(), status))
        return {};
    try {
        ViewportVisibility visibility;
        ViewportRasterContext context(scene, visibility);
        context.mode = mode;
        if (!resolve_visibility(scene, filters, visibility, status)) return {};
        // The view must be complete before the walk, which maps its window into each cell and
        // divides by its pixel size. A non-null result is the error text.
        if (const char* message = make_raster_view(context.view, x0, y0, x1, y1, content_width, content_height,
                                                   viewport_width, viewport_height, pixel_x, pixel_y, effective_dpr)) {
            status.error(message);
            return {};
        }
        prepare_raster_context(context, hidden_layers);
        RasterWalk walk(context, max_depth);
        // The result is not needed, because the validity check that follows finds the same failure
        // and also writes it to status. A walk stopped by a budget goes on to the packet with what
        // it has drawn.
        walk.run();
        if (!scene.require_valid(status)) return {};
        return write_raster_packet(context, generation, status);
    } catch (const std::bad_alloc&) {
        set_error_status(status, "Unable to allocate viewport raster storage.");
    } catch (const std::length_error&) {
        set_error_status(status, "Viewport raster allocation exceeds the native container limit.");
    }
    return {};
}

}  // namespace zolt
