/*
 * Finds the shape under a point by a depth-first walk over the cell hierarchy, with an explicit
 * stack instead of recursion. Each frame holds the point in its own cell's coordinates, and a
 * child is entered only if its bounds hold the point. Placements are tried from last to first and
 * a cell's own shapes after all its children, highest index first; the first hit ends the walk.
 * One step counter covers instances, grid nodes, shapes and triangles, and passing its limit
 * counts as a miss. The scene can become invalid during a read, so its state is tested after reads
 * and before their values are used.
 */
#include "viewport/viewport_pick.h"

#include <algorithm>
#include <cmath>

#include "viewport/viewport_geometry.h"
#include "viewport/viewport_raster.h"

namespace zolt {

namespace {

constexpr double dbu_per_um = 100000.0;
constexpr double singular = 2.220446049250313e-16;  // 2^-52

bool range_inside(const ViewportRecordRange& range, std::uint64_t count) {
    // Subtracts instead of adding first and count, which could wrap: first 2^64 - 1 with count 2
    // would add up to 1 and pass.
    return range.count <= count && range.first <= count - range.count;
}

// NaN is unequal to itself and so doesn't count as whole.
bool whole(double v) { return v == std::nearbyint(v); }

int sign(double v) { return (v > 0) - (v < 0); }

// Both windings; points on an edge or a vertex are inside. Each edge is evaluated from its
// lexicographically smaller end, so two triangles sharing an edge agree on it.
bool point_in_triangle(const ViewportRealPoint& a, const ViewportRealPoint& b, const ViewportRealPoint& c, double x,
                       double y) {
    auto edge_sign = [&](const ViewportRealPoint& u, const ViewportRealPoint& v) {
        if (u[0] < v[0] || (u[0] == v[0] && u[1] <= v[1]))
            return sign((v[0] - u[0]) * (y - u[1]) - (v[1] - u[1]) * (x - u[0]));
        // The same product as for the opposite direction, negated. For (0,0) to (2,0) and a point
        // at y = 1 the product is 2 and the sign 1; from (2,0) to (0,0) the sign is -1.
        return -sign((u[0] - v[0]) * (y - v[1]) - (u[1] - v[1]) * (x - v[0]));
    };
    const int s0 = edge_sign(a, b), s1 = edge_sign(b, c), s2 = edge_sign(c, a);
    if (s0 == 0 && s1 == 0 && s2 == 0) {
        // A triangle collapsed onto a line or a point holds only the points of that line.
        return x >= std::min({a[0], b[0], c[0]}) && x <= std::max({a[0], b[0], c[0]}) &&
               y >= std::min({a[1], b[1], c[1]}) && y <= std::max({a[1], b[1], c[1]});
    }
    // Inside means that no two signs oppose each other; a zero fits either winding.
    return (s0 >= 0 && s1 >= 0 && s2 >= 0) || (s0 <= 0 && s1 <= 0 && s2 <= 0);
}

// Decides how next_instance finds an origin: by list position, by arithmetic on the column and
// row, or by asking the scene for a column and row.
enum class InstanceKind { explicit_list, lattice, general };

// One cell occurrence on the walk's stack.
struct PickFrame {
    std::uint64_t cell = 0;
    std::uint64_t depth = 0;
    std::uint64_t path_node = 0;
    ViewportAffine transform{1, 0, 0, 1, 0, 0};
    // The picked point in this cell's own coordinates, in micrometers.
    double lx = 0, ly = 0;
    // Placements are taken from the last down: the next one is `cursor` - 1, down to `first`.
    std::uint64_t cursor = 0, first = 0;
    // True while instances of the current placement remain to be tried; the fields below belong to
    // that placement.
    bool active = false;
    ViewportPlacementRecord placement;
    std::uint64_t placement_index = 0;
    std::array<double, 4> linear{1, 0, 0, 1};
    // The child's bounds under the linear part only. The instance origin is added when the box is
    // tested, so one box serves the whole array.
    ViewportRealBox box{};
    std::uint64_t child_node = 0;
    InstanceKind kind = InstanceKind::explicit_list;
    std::int64_t next = 0;  // explicit list: the next position, counting down
    // Rows and columns both count down, the column fastest.
    std::int64_t row = 0, column = 0, row_low = 0, column_low = 0, column_high = -1;
    // Step and displacement in micrometers, set for the lattice kind only.
    double sx = 0, sy = 0, ax = 0, ay = 0;
};

// Good for one run: the stack, paths and step count are not reset. The scene, filters, mask and
// result are held by reference and must outlive the walk.
class PickWalk {
public:
    PickWalk(const ViewportScene& scene, const ViewportVisibility& visibility, const ViewportLayerMask& mask,
             std::uint64_t max_depth, double x, double y, ViewportPickResult& result)
        : scene_(scene), visibility_(visibility), mask_(mask), max_depth_(max_depth), x_(x), y_(y), result_(result) {}

    bool run() {
        if (!enter(scene_.top_cell, {1, 0, 0, 1, 0, 0}, 0, 0)) return false;
        while (!stack_.empty()) {
            // Checked on each pass, so a failed read or an exhausted budget inside a helper ends
            // the walk here at the latest.
            if (!scene_.is_valid() || steps_ > viewport_pick_step_limit) return false;
            // Valid only until the stack grows or shrinks; each pass fetches it anew.
            PickFrame& f = stack_.back();
            if (f.active) {
                next_instance(f);
            } else if (f.cursor > f.first) {
                if (!start_placement(f)) leave();
            } else if (own_geometry(stack_.back())) {
                return true;
            } else {
                leave();
            }
        }
        return false;
    }

private:
    // An occurrence that cannot hold the point pushes nothing.
    bool enter(std::uint64_t cell, const ViewportAffine& t, std::uint64_t depth, std::uint64_t node) {
        if (!scene_.is_valid() || cell >= scene_.cells.size() || visibility_.cell_hidden(cell)) return false;
        const ViewportCellRecord& record = scene_.cells[cell];
        if (!record.bounds_valid) return false;
        const double det = t[0] * t[3] - t[1] * t[2];
        // Written as a negated comparison so that a NaN determinant is rejected too, before the
        // division below.
        if (!(std::fabs(det) > singular)) return false;
        const double dx = x_ - t[4], dy = y_ - t[5];
        // Inverts the transform by its determinant. A quarter turn {0, -1, 1, 0} with offset (10,
        // 5) and a pick at (8, 9) gives dx = -2, dy = 4, det = 1 and the local point (4, 2).
        const double lx = (t[3] * dx - t[1] * dy) / det, ly = (t[0] * dy - t[2] * dx) / det;
        const ViewportRealBox b = dbu_box_to_um(record.bounds);
        if (!(lx >= b.min.x && lx <= b.max.x && ly >= b.min.y && ly <= b.max.y)) return false;
        PickFrame f;
        f.cell = cell;
        f.depth = depth;
        f.path_node = node;
        f.transform = t;
        f.lx = lx;
        f.ly = ly;
        const ViewportRecordRange range = record.placement_range;
        // A depth beyond the cell count can only come from a placement loop in damaged data.
        const bool deeper = (max_depth_ == 0 || depth + 1 < max_depth_) && depth < scene_.cells.size() &&
                            range_inside(range, scene_.placement_count());
        // Without deeper levels the cursor equals first, and run() goes straight to the cell's own
        // shapes. A max_depth of 1 stays in the top cell, 2 adds its direct children and 0 sets no
        // limit.
        f.first = range.first;
        f.cursor = deeper ? range.end() : range.first;
        stack_.push_back(std::move(f));
        return true;
    }

    // Pops an occurrence without a hit, and the path entries that led to it.
    void leave() {
        stack_.pop_back();
        // The top cell was entered without a path entry, so there is nothing to pop once the stack
        // is empty.
        if (!stack_.empty()) {
            placement_path_.pop_back();
            repetition_path_.pop_back();
        }
    }

    // False when the occurrence yields nothing at all (its own geometry included).
    bool start_placement(PickFrame& f) {
        // The cursor moves before any test, so a placement that is skipped is not met again.
        const std::uint64_t index = --f.cursor;
        const ViewportPlacementRecord p = scene_.placement_record(index);
        if (!scene_.is_valid() || p.child_cell >= scene_.cells.size()) return false;
        // Returning true with the frame still inactive skips just this placement; run() then takes
        // the next one.
        if (!visibility_.descend(f.path_node, index, f.child_node)) return true;
        const ViewportCellRecord& child = scene_.cells[p.child_cell];
        if (!child.bounds_valid) return true;
        const ViewportAffine l = placement_linear_part(p);
        f.linear = {l[0], l[1], l[2], l[3]};
        f.box = transform_box(dbu_box_to_um(child.bounds), l);
        f.placement = p;
        f.placement_index = index;
        if (p.repetition_kind == 1) {
            if (p.point_range.count == 0) return true;
            f.kind = InstanceKind::explicit_list;
            // The position must be signed, since it counts down past 0 to -1 to mark the end; the
            // clamp keeps a huge count from turning negative.
            f.next = static_cast<std::int64_t>(std::min<std::uint64_t>(p.point_range.count - 1, INT64_MAX));
            f.active = true;
            return true;
        }
        // Widened before multiplying: 65536 by 65536 would be 0 in 32 bits and pass for an empty
        // array.
        if (p.repetition_kind != 0 || static_cast<std::uint64_t>(p.columns) * p.rows == 0) return true;
        ViewportIndexRange columns, rows;
        if (p.column_step[1] == 0 && p.row_step[0] == 0 && whole(p.displacement[0]) && whole(p.displacement[1]) &&
            whole(p.column_step[0]) && whole(p.row_step[1])) {
            // Axis-aligned lattice in whole database units: the instances under the point come
            // straight from two index ranges.
            f.kind = InstanceKind::lattice;
            f.sx = p.column_step[0] / dbu_per_um;
            f.sy = p.row_step[1] / dbu_per_um;
            f.ax = p.displacement[0] / dbu_per_um;
            f.ay = p.displacement[1] / dbu_per_um;
            // The point is passed as an interval of no width. With step 5, displacement 1 and a
            // box from 0 to 2, an lx of 12 falls in column 2, whose box spans 11 to 13.
            columns = repetition_index_range(p.columns, f.lx, f.lx, f.ax, f.box.min.x, f.box.max.x, f.sx);
            rows = repetition_index_range(p.rows, f.ly, f.ly, f.ay, f.box.min.y, f.box.max.y, f.sy);
            // With a zero step all indices land on the same spot, so index 0 stands for them and
            // the same child isn't walked repeatedly.
            if (!columns.empty() && f.sx == 0) columns = {0, 0};
            if (!rows.empty() && f.sy == 0) rows = {0, 0};
            if (rows.empty() || rows.last < 0) return true;
        } else {
            f.kind = InstanceKind::general;
            const ViewportRealBox point{{f.lx, f.ly}, {f.lx, f.ly}};
            switch (viewport_array_ranges(p, point, f.box, columns, rows)) {
                case ViewportArrayRanges::empty:
                    return true;
                case ViewportArrayRanges::fallback:
                    // No usable ranges: go through the whole array and let the box test in
                    // next_instance drop the misses.
                    columns = {0, static_cast<std::int64_t>(p.columns) - 1};
                    rows = {0, static_cast<std::int64_t>(p.rows) - 1};
                    break;
                case ViewportArrayRanges::ranges:
                    break;
            }
        }
        // Starts at the far corner, so the instance with the highest index is tried first, in line
        // with the placement order.
        f.row = rows.last;
        f.row_low = std::max<std::int64_t>(rows.first, 0);
        f.column_high = columns.last;
        f.column_low = std::max<std::int64_t>(columns.first, 0);
        f.column = f.column_high;
        f.active = true;
        return true;
    }

    void next_instance(PickFrame& f) {
        // Counted even when the call only changes row or finds the end, so a huge array can't run
        // past the budget unnoticed.
        ++steps_;
        const ViewportPlacementRecord& p = f.placement;
        double ox = 0, oy = 0;
        std::uint64_t repetition = 0;
        bool test_box = true;
        if (f.kind == InstanceKind::explicit_list) {
            if (f.next < 0) {
                f.active = false;
                return;
            }
            const std::uint64_t i = static_cast<std::uint64_t>(f.next--);
            ViewportIntPoint o;
            if (!scene_.instance_origin(p, 0, 0, i, o)) {
                f.active = false;
                return;
            }
            ox = static_cast<double>(o[0]) / dbu_per_um;
            oy = static_cast<double>(o[1]) / dbu_per_um;
            repetition = i;
        } else {
            if (f.row < f.row_low) {
                f.active = false;
                return;
            }
            if (f.column < f.column_low) {
                // Moving to the next row takes a call of its own, so the row bound is tested again
                // before a column is used.
                --f.row;
                f.column = f.column_high;
                return;
            }
            const std::int64_t q = f.column--, r = f.row;
            // Row-major number of the instance: row 2, column 3 in an array of 10 columns is 23.
            repetition = static_cast<std::uint64_t>(r) * p.columns + static_cast<std::uint64_t>(q);
            if (f.kind == InstanceKind::lattice) {
                ox = static_cast<double>(q) * f.sx + f.ax;
                oy = static_cast<double>(r) * f.sy + f.ay;
                // The index ranges have already selected the instances whose box holds the point.
                test_box = false;
            } else {
                ViewportIntPoint o;
                if (!scene_.instance_origin(p, static_cast<std::uint32_t>(q), static_cast<std::uint32_t>(r), 0, o)) {
                    f.active = false;
                    return;
                }
                ox = static_cast<double>(o[0]) / dbu_per_um;
                oy = static_cast<double>(o[1]) / dbu_per_um;
            }
        }
        // Compares in the parent cell's coordinates, so misses are dropped before a transform is
        // composed.
        if (test_box && !(f.box.min.x + ox <= f.lx && f.lx <= f.box.max.x + ox && f.box.min.y + oy <= f.ly &&
                          f.ly <= f.box.max.y + oy))
            return;
        const ViewportAffine t = compose_affine(f.transform, f.linear, ox, oy);
        const std::uint64_t child = p.child_cell, depth = f.depth + 1, node = f.child_node;
        // The path entries go on before enter() and come off again if it pushes no frame; leave()
        // removes them otherwise. This keeps each path one entry shorter than the stack.
        placement_path_.push_back(f.placement_index);
        repetition_path_.push_back(repetition);
        // `f` may move with the stack from here on.
        if (!enter(child, t, depth, node)) {
            placement_path_.pop_back();
            repetition_path_.pop_back();
        }
    }

    void take_list(std::int64_t head, const ViewportRecordRange& range, std::vector<std::uint64_t>& out) {
        std::int64_t node = head;
        // A negative node ends the list. Counting each node also ends a list that loops back on
        // itself.
        while (node >= 0 && steps_ <= viewport_pick_step_limit) {
            ++steps_;
            const ViewportGridNode item = scene_.grid_bin(static_cast<std::uint64_t>(node));
            if (!scene_.is_valid()) return;
            const std::int64_t g = item.geometry;
            // The lower bound is tested first, so the unsigned subtraction can't wrap. Range first
            // 100, count 5 accepts 100 to 104.
            if (g >= 0 && static_cast<std::uint64_t>(g) >= range.first &&
                static_cast<std::uint64_t>(g) - range.first < range.count)
                out.push_back(static_cast<std::uint64_t>(g));
            node = item.next;
        }
    }

    static std::uint32_t bin_of(double v, double lo, double hi, std::uint32_t n) {
        if (n <= 1 || lo >= hi) return 0;
        const double t = (v - lo) / (hi - lo);
        if (t <= 0) return 0;
        // The upper edge belongs to the last bin. From 0 to 10 in 4 bins, 6 gives 2.4 and so bin
        // 2, while 10 gives bin 3.
        if (t >= 1) return n - 1;
        return std::min(static_cast<std::uint32_t>(std::trunc(n * t)), n - 1);
    }

    bool own_geometry(const PickFrame& f) {
        const ViewportCellRecord& cell = scene_.cells[f.cell];
        const ViewportRecordRange range = cell.geometry_range;
        if (range.count == 0 || !range_inside(range, scene_.geometry_count())) return false;
        const ViewportCellGrid grid = scene_.cell_grid(f.cell);
        if (!scene_.is_valid()) return false;
        candidates_.clear();
        if (grid.bin_range.count == 0) {
            // Counts with g one above the shape, since an unsigned index could not go below a
            // range that starts at 0.
            for (std::uint64_t g = range.end(); g > range.first; --g) candidates_.push_back(g - 1);
        } else {
            const ViewportRealBox b = dbu_box_to_um(cell.bounds);
            const std::uint64_t column = bin_of(f.lx, b.min.x, b.max.x, grid.columns);
            const std::uint64_t row = bin_of(f.ly, b.min.y, b.max.y, grid.rows);
            // Shapes on the unbinned list are candidates wherever the point lies.
            take_list(grid.unbinned_head, range, candidates_);
            // Bins are stored row by row: with 8 columns, row 2, column 3 is item 19 of the range.
            const std::int64_t head = scene_.grid_item(grid.bin_range.first + row * grid.columns + column);
            if (!scene_.is_valid()) return false;
            take_list(head, range, candidates_);
            if (!scene_.is_valid()) return false;
            // Restores the highest-index-first order of the case without a grid, and puts
            // duplicates side by side for unique().
            std::sort(candidates_.begin(), candidates_.end(), std::greater<>());
            candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
        }
        for (const std::uint64_t g : candidates_) {
            if (++steps_ > viewport_pick_step_limit) return false;
            const ViewportGeometryRecord record = scene_.geometry_record(g);
            if (!scene_.is_valid() || record.layer >= scene_.layers.size()) return false;
            // A hidden shape doesn't block the pick; the search goes on to the shapes after it.
            if (layer_hidden(mask_, record.layer)) continue;
            const ViewportRealBox gb = dbu_box_to_um(record.bounds);
            // A cheap test on the bounds before any triangle is read.
            if (!(f.lx >= gb.min.x && f.lx <= gb.max.x && f.ly >= gb.min.y && f.ly <= gb.max.y)) continue;
            if (!hits_triangles(record, f.lx, f.ly)) {
                // A false result may be a miss or a failed read; only a miss goes on to the next
                // candidate.
                if (!scene_.is_valid()) return false;
                continue;
            }
            // The walk writes the result only here, so a miss leaves it as the caller passed it.
            result_.cell_id = f.cell;
            result_.geometry_id = g;
            result_.layer_id = record.layer;
            result_.depth = f.depth;
            result_.aabb = box_coordinates(transform_box(gb, f.transform));
            // One entry for each level below the top cell, outermost first; a hit in the top
            // cell's own shapes leaves both paths empty.
            result_.placement_path = placement_path_;
            result_.repetition_path = repetition_path_;
            return true;
        }
        return false;
    }

    bool hits_triangles(const ViewportGeometryRecord& record, double x, double y) {
        const ViewportRecordRange range = record.triangle_range;
        if (!range_inside(range, scene_.triangle_count())) return false;
        const std::uint64_t vertex_count = scene_.mesh_vertex_count();
        for (std::uint64_t k = range.first; k < range.end(); ++k) {
            if (++steps_ > viewport_pick_step_limit) return false;
            const ViewportTriangle tri = scene_.triangle(k);
            if (!scene_.is_valid()) return false;
            ViewportRealPoint v[3];
            for (int n = 0; n < 3; ++n) {
                // A vertex index out of range ends the search of this shape as a miss.
                if (tri[n] >= vertex_count) return false;
                const ViewportRealPoint q = scene_.mesh_vertex(tri[n]);
                if (!scene_.is_valid()) return false;
                v[n] = {q[0] / dbu_per_um, q[1] / dbu_per_um};
            }
            if (point_in_triangle(v[0], v[1], v[2], x, y)) return true;
        }
        return false;
    }

    const ViewportScene& scene_;
    const ViewportVisibility& visibility_;
    const ViewportLayerMask& mask_;
    std::uint64_t max_depth_;
    double x_, y_;
    ViewportPickResult& result_;
    std::vector<PickFrame> stack_;
    // Parallel lists: entry i tells which placement, and which instance of it, leads from stack
    // frame i to frame i + 1.
    std::vector<std::uint64_t> placement_path_, repetition_path_;
    // A member, so its memory is reused from cell to cell.
    std::vector<std::uint64_t> candidates_;
    std::uint64_t steps_ = 0;
};

}  // namespace

bool viewport_pick(const ViewportScene& scene, std::uint64_t max_depth,
                   const std::vector<std::array<std::uint32_t, 2>>& hidden_layers, ViewportPickResult& result,
                   const ViewportVisibilityFilters& filters, ErrorHandler& status, double x, double y) {
    if (!scene.require_valid(status)) return false;
    ViewportVisibility visibility;
    if (!resolve_visibility(scene, filters, visibility, status)) return false;
    const ViewportLayerMask mask = hidden_layer_mask(scene, hidden_layers);
    PickWalk walk(scene, visibility, mask, max_depth, x, y, result);
    const bool hit = walk.run();
    // Tested again because reads during the walk can invalidate the scene; the error then reaches
    // the status and no hit is returned.
    return scene.require_valid(status) && hit;
}

}  // namespace zolt
