// The walk of a query: culls occurrences against the window, sizes every child placement on
// screen and decides, occurrence by occurrence, between resident instances, inline geometry,
// atlas records, density pixels, proxy boxes and a descent. Depth first with its own stack, in
// the order of placements and of instances (rows outer), so the budget goes to what is met first.
#include <algorithm>
#include <cmath>

#include "viewport/viewport_density.h"
#include "viewport/viewport_query_walk.h"
#include "viewport/viewport_repetition.h"

namespace zolt {

namespace {

// This is 2^53 - 1, the top of the range where a double still holds each integer exactly. A block
// with more instances than this gets no atlas record and falls back to a proxy box.
constexpr double two_53_minus_1 = 9007199254740991.0;

ViewportRealBox shift_box(const ViewportRealBox& b, double x, double y) {
    return {{b.min.x + x, b.min.y + y}, {b.max.x + x, b.max.y + y}};
}

// Visible fraction of `box` inside `window` along one axis.
double visible_fraction(const ViewportRealBox& box, const ViewportRealBox& window, int axis) {
    const double lo = box.min[axis], hi = box.max[axis];
    // A box without extent, or with NaN limits, counts as fully visible, which also keeps the
    // division below from dividing by zero. Otherwise the overlap is clamped at zero: a box 0..10
    // in a window 5..20 gives (10 - 5) / 10 = 0.5.
    if (!(hi - lo > 0)) return 1.0;
    return std::max(0.0, std::min(window.max[axis], hi) - std::max(window.min[axis], lo)) / (hi - lo);
}

// Infinities are refused before the comparison because floor(inf) == inf would otherwise pass as
// whole.
bool whole(double v) { return std::isfinite(v) && std::floor(v) == v; }

bool axis_integral_lattice(const ViewportPlacementRecord& p) { return axis_integral_lattice_of(p); }

}  // namespace

// True when columns move along x alone, rows along y alone, and the displacement and both steps
// are whole numbers in stored units, 100000 of which make one unit of cell coordinates. Column and
// row ranges can then be computed independently of each other.
bool axis_integral_lattice_of(const ViewportPlacementRecord& p) {
    return p.column_step[1] == 0 && p.row_step[0] == 0 && whole(p.displacement[0]) && whole(p.displacement[1]) &&
           whole(p.column_step[0]) && whole(p.row_step[1]);
}

namespace {

// skip means no instance can meet the window, range means the column and row intervals were filled
// in, and degenerate means the two steps are too close to parallel to solve for indices, so the
// caller tests instances one by one.
enum class RangeResult { skip, range, degenerate };

// One interval of a lattice index from the two axes' limits; false when it is empty.
bool index_interval(double t0x, double t1x, double t0y, double t1y, double sx, double sy, std::uint32_t count,
                    std::int64_t& first, std::int64_t& last) {
    // The interval starts unbounded and each axis narrows it to the indices i with t0 <= i * step
    // <= t1. With limits 25..55 and step 10 it becomes 2.5..5.5, so indices 3 to 5 remain.
    double lo = -INFINITY, hi = INFINITY;
    auto restrict_axis = [&](double t0, double t1, double step) {
        if (step != 0) {
            // A negative step swaps the two quotients, hence the min and max.
            const double a = t0 / step, b = t1 / step;
            lo = std::max(lo, std::min(a, b));
            hi = std::min(hi, std::max(a, b));
            return true;
        }
        // With no step along this axis the index has no effect on it, so the axis admits either
        // the whole lattice or nothing.
        return t0 <= 0 && 0 <= t1;
    };
    if (!restrict_axis(t0x, t1x, sx) || !restrict_axis(t0y, t1y, sy)) return false;
    if (count == 0) return false;
    // Clamping to 0..count - 1 also replaces the infinities left when neither axis restricted the
    // index, so the casts below get finite values.
    lo = std::max(lo, 0.0);
    hi = std::min(hi, static_cast<double>(count) - 1);
    if (!(lo <= hi)) return false;
    // The slack of 1e-9 keeps an instance that just touches the window from being lost to
    // rounding: a lower limit of 3.0000000005 still gives index 3, where a bare ceil would give 4.
    const double f = std::max(0.0, std::ceil(lo - 1e-9));
    const double l = std::min(static_cast<double>(count) - 1, std::floor(hi + 1e-9));
    if (!(f <= l)) return false;
    first = static_cast<std::int64_t>(f);
    last = static_cast<std::int64_t>(l);
    return true;
}

// Finds which columns and rows can meet the local window `lw`, given `b0`, the box of an instance
// placed at the origin. Both intervals are inclusive and are meaningful only when the result is
// range.
RangeResult visible_index_range(const ViewportPlacementRecord& p, const ViewportRealBox& lw,
                                const ViewportRealBox& b0, ViewportIndexRange& cols, ViewportIndexRange& rows) {
    const double cx = p.column_step[0] / 100000.0, cy = p.column_step[1] / 100000.0;
    const double rx = p.row_step[0] / 100000.0, ry = p.row_step[1] / 100000.0;
    const double ox = p.displacement[0] / 100000.0, oy = p.displacement[1] / 100000.0;
    if (axis_integral_lattice(p)) {
        cols = repetition_index_range(p.columns, lw.min.x, lw.max.x, ox, b0.min.x, b0.max.x, cx);
        rows = repetition_index_range(p.rows, lw.min.y, lw.max.y, oy, b0.min.y, b0.max.y, ry);
        return cols.empty() || rows.empty() ? RangeResult::skip : RangeResult::range;
    }
    // An instance meets the window when its origin lies between window.min - b0.max and window.max
    // - b0.min; taking off the displacement leaves limits for the lattice offset alone. For a
    // window 100..200 and a box 0..10 the offset must lie in 90..200, so a step of 20 gives
    // indices 5 to 10.
    const double t0x = lw.min.x - b0.max.x - ox, t1x = lw.max.x - b0.min.x - ox;
    const double t0y = lw.min.y - b0.max.y - oy, t1y = lw.max.y - b0.min.y - oy;
    // With a single row the row step has no effect, so a slanted column step needs no matrix
    // inversion: both axes limit the same column index.
    if (p.rows == 1) {
        if (!index_interval(t0x, t1x, t0y, t1y, cx, cy, p.columns, cols.first, cols.last)) return RangeResult::skip;
        rows = {0, 0};
        return RangeResult::range;
    }
    if (p.columns == 1) {
        if (!index_interval(t0x, t1x, t0y, t1y, rx, ry, p.rows, rows.first, rows.last)) return RangeResult::skip;
        cols = {0, 0};
        return RangeResult::range;
    }
    const double det = cx * ry - rx * cy;
    const double v = std::max({1.0, std::fabs(cx), std::fabs(cy), std::fabs(rx), std::fabs(ry)});
    // The determinant is compared with machine epsilon scaled by the square of the largest step,
    // and `v` is at least 1. The negated comparison also sends a NaN determinant to degenerate.
    if (!(2.220446049250313e-16 * v * v < std::fabs(det))) return RangeResult::degenerate;
    double amin = INFINITY, amax = -INFINITY, bmin = INFINITY, bmax = -INFINITY;
    // Each corner of the offset limits is turned into fractional column and row indices by
    // inverting the step matrix. The extremes of the four results bound a slanted region by a
    // rectangle of indices, so the range may include instances outside the window but should not
    // drop visible ones.
    for (const double x : {t0x, t1x})
        for (const double y : {t0y, t1y}) {
            const double a = (x * ry - y * rx) / det, b = (y * cx - x * cy) / det;
            amin = std::min(amin, a), amax = std::max(amax, a);
            bmin = std::min(bmin, b), bmax = std::max(bmax, b);
        }
    auto clamp_range = [](double lo, double hi, std::uint32_t count, ViewportIndexRange& out) {
        const double f = std::max(0.0, std::ceil(lo - 1e-9));
        const double l = std::min(static_cast<double>(count) - 1, std::floor(hi + 1e-9));
        if (!(f <= l)) return false;
        out = {static_cast<std::int64_t>(f), static_cast<std::int64_t>(l)};
        return true;
    };
    if (!clamp_range(amin, amax, p.columns, cols) || !clamp_range(bmin, bmax, p.rows, rows)) return RangeResult::skip;
    return RangeResult::range;
}

// One child placement of a cell with what does not depend on the occurrence.
struct Child {
    ViewportPlacementRecord placement;
    std::uint64_t child_node = 0;
    ViewportCellSummary summary;
    std::array<double, 4> linear{};
    // The child's content under the placement's linear part, around an instance origin.
    ViewportRealBox b0{};
    // For a lattice on the axes: a box, a little wider than all its instances, that a local
    // window must meet for any instance to be in view.
    ViewportRealBox reach{};
    // `reach` holds a usable box only while this is true; otherwise the placement goes straight to
    // the index range computation.
    bool cullable = false;
};


// The child list of one cell, kept for the length of the walk. `built` tells a cell without usable
// children from one that has not been read yet.
struct Plan {
    bool built = false;
    std::vector<Child> children;
};

// One occurrence of a cell whose children are being walked. The fields from `mode` on describe the
// placement in progress, so the walk can go down into an instance and later resume at the one
// after it.
struct Frame {
    std::uint64_t cell = 0;
    // Off every reference path, without a depth limit: children come from the cell's plan.
    bool plain = false;
    std::uint64_t path_node = 0;
    ViewportTransform m{};
    std::uint64_t depth = 0;
    ViewportRealBox world_box{};
    ViewportRealBox local_window{};
    // Index into the cell's plan for a plain frame, otherwise an offset from the start of the
    // cell's placement range. It moves on before the placement is handled, so a placement is not
    // met twice after a descent.
    std::uint64_t next = 0;

    // 0 placements, 1 instances of a list or skewed lattice, 2 instances of a block.
    int mode = 0;
    // Copied rather than referenced, because `scanned_` is shared by all frames and a deeper one
    // overwrites it.
    ViewportPlacementRecord placement;
    std::uint64_t child_node = 0;
    ViewportCellSummary child;
    std::array<double, 4> linear{};
    ViewportRealBox b0{};
    std::uint64_t count = 0;
    std::uint64_t cursor = 0;
    // Union of the instances refused for lack of budget, in the coordinates of the frame's cell.
    // It has meaning only once `overflowed` is set.
    ViewportRealBox overflow{};
    bool overflowed = false;
    // Inclusive bounds of the visible block and the next instance to enter. The defaults describe
    // an empty block.
    std::int64_t c0 = 0, c1 = -1, r0 = 0, r1 = -1, column = 0, row = 0;
    // In the frame's cell: the bounds of the whole placement in mode 1, the union of the block's
    // corner instances in mode 2. It stands in for instances that are not visited one by one.
    ViewportRealBox block_box{};
};

class Walk {
public:
    explicit Walk(ViewportQueryState& state) : state_(state), scene_(*state.scene) {}

    // Each turn advances only the top frame, so a child that was just pushed is finished before
    // its parent resumes. The frame is fetched anew every time because entering a child can
    // reallocate the stack.
    void run(std::uint64_t cell, std::uint64_t path_node, const ViewportTransform& m, std::uint64_t depth) {
        enter(cell, path_node, m, depth);
        while (!stack_.empty()) {
            if (state_.stopped || !scene_.is_valid()) return;
            Frame& f = stack_.back();
            if (f.mode == 1) {
                step_instances(f);
            } else if (f.mode == 2) {
                step_block(f);
            } else if (!next_placement(f)) {
                stack_.pop_back();
            }
        }
    }

private:
    ViewportQueryState& state_;
    const ViewportScene& scene_;
    std::vector<Frame> stack_;
    std::vector<Plan> plans_;
    Child scanned_;  // the child of a filtered frame, read afresh for every occurrence

    std::uint64_t cell_count() const { return scene_.cells.size(); }

    // C1 to C3: culls, shows the own geometry and pushes a frame when the children follow.
    void enter(std::uint64_t cell, std::uint64_t path_node, const ViewportTransform& m, std::uint64_t depth) {
        if (state_.stopped || !scene_.is_valid() || cell >= cell_count()) return;
        const ViewportCellSummary s = cell_summary(state_, cell, path_node, depth);
        if (!s.valid) return;
        const ViewportRealBox w = transform_box(s.content_bounds, m);
        if (!boxes_meet(w, state_.window)) return;
        const ViewportCellRecord& record = scene_.cells[cell];
        if (s.own_layer >= 0) {
            // When the cell is gathered directly, nothing more is done for it, and its children
            // are not walked either.
            if (gather_direct_top_cell(state_, cell, m, w)) return;
            if (record.geometry_slot >= 0) {
                // Counts this occurrence before the budget is looked at. If the whole subtree then
                // turns into a proxy, only the rest is added: a subtree of 10 occurrences counts 1
                // here and 9 below.
                state_.count_occurrences(1);
                const auto slot = static_cast<std::uint64_t>(record.geometry_slot);
                if (state_.budget_in_use() < state_.max_instances) {
                    if (slot < state_.slot_instances.size()) state_.slot_instances[slot].push_back(m);
                    // Without budget one box replaces the cell and everything under it, hence the
                    // return. A partly hidden subtree gets a box for its own geometry at most, and
                    // its children are still walked so that hiding applies to each of them.
                    ++state_.instances_emitted;
                } else if (!s.partially_hidden) {
                    if (s.occurrence_count > 0) state_.count_occurrences(s.occurrence_count - 1);
                    add_proxy(state_, cell, s.subtree_layer, 1, w);
                    return;
                } else if (s.own_bounds_valid) {
                    add_proxy(state_, cell, s.own_layer, 0, transform_box(s.own_bounds, m));
                }
            } else if (record.geometry_range.count > 0) {
                const ViewportRealBox lw = inverse_transform_box(m, state_.window);
                // The exhausted flag is tested on both sides of the call: before it, to skip
                // gathering that cannot succeed, and after it, because the call itself may use up
                // the budget. Either way the cell's own geometry is represented by its box.
                if (state_.inline_budget_exhausted || !gather_inline_geometry(scene_, cell, lw, state_, m, w) ||
                    state_.inline_budget_exhausted)
                    add_proxy(state_, cell, s.own_layer, 0, s.own_bounds_valid ? transform_box(s.own_bounds, m) : w);
                if (!scene_.is_valid()) return;
            }
        }
        // A limit of 0 means no limit. Children would sit at depth + 1, so a limit of 1 shows the
        // cell at depth 0 and ends there.
        if (state_.max_depth != 0 && depth + 1 >= state_.max_depth) return;
        // A plan is read without a path node and at depth 0, so it may stand for this occurrence
        // only if neither visibility along the path nor a depth limit could change the children.
        const bool plain = state_.max_depth == 0 && !state_.visibility->affected(cell, path_node);
        if (plain && plan_of(cell).empty()) return;
        // This can move the frames, so any reference a caller holds into the stack is invalid once
        // enter has returned.
        stack_.emplace_back();
        Frame& f = stack_.back();
        f.cell = cell;
        f.plain = plain;
        f.path_node = path_node;
        f.m = m;
        f.depth = depth;
        f.world_box = w;
        f.local_window = inverse_transform_box(m, state_.window);
    }

    // C4 up to the detail class: 1 with `out` filled, 0 when the placement is passed over, -1
    // when the walk of the cell ends.
    int read_child(std::uint64_t path_node, std::uint64_t depth, std::uint64_t index, Child& out) {
        const ViewportPlacementRecord p = scene_.placement_record(index);
        // An unreadable record or a child outside the cell table ends the whole list, unlike the
        // zero results below, which pass over this one placement.
        if (!scene_.is_valid() || p.child_cell >= cell_count()) return -1;
        std::uint64_t child_node = viewport_no_path_node;
        if (!state_.visibility->descend(path_node, index, child_node)) return 0;
        const ViewportCellSummary cs = cell_summary(state_, p.child_cell, child_node, depth + 1);
        if (!cs.valid) return 0;
        if (p.instance_count() == 0 || cs.occurrence_count == 0) return 0;
        const ViewportAffine lin = state_.linear_part(index, p);
        out.placement = p;
        out.child_node = child_node;
        out.summary = cs;
        out.linear = linear_of(lin);
        // The box leaves out the displacement; callers shift it by an instance origin, which
        // already includes that.
        out.b0 = transform_box(cs.content_bounds, lin);
        return 1;
    }

    // The children of a cell that no filter or depth limit touches are the same at every
    // occurrence.
    const std::vector<Child>& plan_of(std::uint64_t cell) {
        // Sized once for all cells and not resized afterwards, so the references returned here
        // hold while plans of other cells are built.
        if (plans_.empty()) plans_.assign(cell_count(), {});
        Plan& plan = plans_[cell];
        if (plan.built) return plan.children;
        // Set before reading, so a list cut short by a bad record is kept as it is and not tried
        // again at the next occurrence.
        plan.built = true;
        const ViewportRecordRange range = scene_.cells[cell].placement_range;
        for (std::uint64_t index = range.first; index < range.end(); ++index) {
            Child child;
            const int got = read_child(viewport_no_path_node, 0, index, child);
            if (got < 0) break;
            if (got > 0) {
                child.cullable = lattice_reach(child.placement, child.b0, child.reach);
                plan.children.push_back(child);
            }
        }
        return plan.children;
    }

    // C4: the next placement of the frame's cell; false when the cell is done.
    bool next_placement(Frame& f) {
        const ViewportCellRecord& record = scene_.cells[f.cell];
        Child& scanned = scanned_;
        while (true) {
            if (state_.stopped) return false;
            const Child* child = nullptr;
            if (f.plain) {
                const std::vector<Child>& plan = plan_of(f.cell);
                if (!scene_.is_valid() || f.next >= plan.size()) return false;
                child = &plan[f.next++];
                // No instance of the lattice is in view: the range below would come out empty.
                if (child->cullable && !boxes_meet(child->reach, f.local_window)) continue;
            } else {
                if (f.next >= record.placement_range.count) return false;
                const int got = read_child(f.path_node, f.depth, record.placement_range.first + f.next++, scanned);
                if (got < 0) return false;
                if (got == 0) continue;
                child = &scanned;
            }
            const ViewportPlacementRecord& p = child->placement;
            const ViewportCellSummary& cs = child->summary;
            int detail = 0;
            if (state_.min_cell_pixels > 0 && state_.pixels_per_unit_x > 0 && state_.pixels_per_unit_y > 0) {
                // One child at the origin is enough to measure, since moving it does not change
                // its size on screen and all instances of a placement share the same linear part.
                const ViewportRealBox wb = transform_box(cs.content_bounds, compose_affine(f.m, child->linear, 0, 0));
                detail = detail_class(wb, cs, p.child_cell);
            }
            f.placement = p;
            f.child_node = child->child_node;
            f.child = cs;
            f.linear = child->linear;
            f.b0 = child->b0;
            f.count = p.instance_count();
            // Stays true when the range is empty, so the loop simply goes on to the next
            // placement.
            bool handled = true;
            if (p.repetition_kind == 1) {
                handled = per_instance(f, detail);
            } else {
                ViewportIndexRange cols, rows;
                const RangeResult r = visible_index_range(p, f.local_window, f.b0, cols, rows);
                if (r == RangeResult::degenerate) {
                    handled = per_instance(f, detail);
                } else if (r == RangeResult::range) {
                    handled = block(f, detail, cols, rows);
                }
            }
            if (!handled) return false;
            // A descent has begun (the frame stays, with its instance cursor).
            if (f.mode != 0) return true;
        }
    }

    // Returns 0 for full detail and 1 to 3 for ever smaller children. Both sides must be below the
    // threshold, so a long thin cell keeps full detail. With a threshold of 4 pixels, 3 x 1 gives
    // 1, 1.5 x 1 gives 2 and 0.3 x 0.2 gives 3.
    int detail_class(const ViewportRealBox& wb, const ViewportCellSummary& cs, std::uint64_t child) const {
        const double p = state_.min_cell_pixels;
        const double w = state_.pixels_per_unit_x * (wb.max.x - wb.min.x);
        const double h = state_.pixels_per_unit_y * (wb.max.y - wb.min.y);
        int detail = 0;
        if (p > 0 && state_.pixels_per_unit_x > 0 && state_.pixels_per_unit_y > 0 && w < p && h < p) {
            if (w < std::min(p, 0.4) && h < std::min(p, 0.4))
                detail = 3;
            else if (w < std::min(p, 1.6) && h < std::min(p, 1.6))
                detail = 2;
            else
                detail = 1;
        }
        // The reduced forms stand for a child with its whole subtree, so they are ruled out when
        // layers are hidden, when part of the subtree is hidden, or when a depth limit could cut
        // off the child's own placements.
        if (state_.layers_hidden || cs.partially_hidden ||
            (state_.max_depth != 0 && scene_.cells[child].placement_range.count > 0))
            detail = 0;
        return detail;
    }

    // False also when there is no atlas plan or the plan does not cover the cell, which sends
    // small children to plain proxy boxes.
    bool proxy_allowed(std::uint64_t child) const {
        return state_.atlas_plan && child < state_.atlas_plan->cells.size() &&
               state_.atlas_plan->cells[child].proxy_allowed;
    }

    std::uint32_t slot_of(std::uint64_t child) const {
        const std::int64_t slot = scene_.cells[child].geometry_slot;
        return slot >= 0 ? static_cast<std::uint32_t>(slot) : viewport_no_slot;
    }

    // Whether every further instance of the frame's placement would only widen the merged
    // overflow proxy: a leaf without a slot whose own geometry can no longer go inline, while the
    // proxy list is full and unfiltered. Such instances then cost one box for all of them
    // instead of one visit each.
    bool only_widens_overflow(const Frame& f) const {
        // These conditions mirror the path in enter that ends in a kind 0 proxy for inline
        // geometry. If that path changes, this test and own_proxy_box have to change with it, or
        // the shortcut will draw something else than the visits would.
        if (state_.filtered || state_.overflow_proxy < 0 || !state_.inline_budget_exhausted) return false;
        const ViewportCellSummary& cs = f.child;
        if (cs.partially_hidden || cs.own_layer < 0) return false;
        const ViewportCellRecord& record = scene_.cells[f.placement.child_cell];
        return record.geometry_slot < 0 && record.placement_range.count == 0 && record.geometry_range.count > 0 &&
               f.placement.child_cell != scene_.top_cell;
    }

    // The box, in the frame's cell, that one instance's kind 0 proxy covers around its origin.
    ViewportRealBox own_proxy_box(const Frame& f) const {
        const ViewportCellSummary& cs = f.child;
        return transform_box(cs.own_bounds_valid ? cs.own_bounds : cs.content_bounds,
                             ViewportAffine{f.linear[0], f.linear[1], f.linear[2], f.linear[3], 0, 0});
    }

    // Widens the overflow proxy by the instances [c_lo, c_hi] x [r_lo, r_hi] of the frame's
    // lattice; false when a corner's origin cannot be computed.
    bool widen_by_instances(const Frame& f, const ViewportRealBox& own, std::int64_t c_lo, std::int64_t c_hi,
                            std::int64_t r_lo, std::int64_t r_hi) {
        // On a lattice the corner instances bound all those between them, so four origins replace
        // a visit to each. When the range is a single column or row, corners repeat, which leaves
        // the union unchanged.
        ViewportRealBox u{};
        bool first = true;
        for (const std::int64_t c : {c_lo, c_hi})
            for (const std::int64_t r : {r_lo, r_hi}) {
                ViewportRealPoint o{0, 0};
                if (!instance_origin_um(scene_, f.placement, static_cast<std::uint32_t>(c),
                                        static_cast<std::uint32_t>(r), o))
                    return false;
                const ViewportRealBox b = shift_box(own, o[0], o[1]);
                u = first ? b : box_union(u, b);
                first = false;
            }
        add_proxy(state_, f.placement.child_cell, f.child.own_layer, 0, transform_box(u, f.m));
        return true;
    }

    // The origin of instance `k` in enumeration order (rows outer for a lattice).
    bool origin_of(const ViewportPlacementRecord& p, std::uint64_t k, std::array<double, 2>& o) const {
        // For a lattice `k` is row * columns + column: with 4 columns, k = 6 is column 2 of row 1.
        ViewportIntPoint origin{0, 0};
        bool ok;
        if (p.repetition_kind == 1) {
            ok = scene_.instance_origin(p, 0, 0, k, origin);
        } else {
            // Guards the remainder and the division below against a lattice without columns.
            if (p.columns == 0) return false;
            ok = scene_.instance_origin(p, static_cast<std::uint32_t>(k % p.columns),
                                        static_cast<std::uint32_t>(k / p.columns), 0, origin);
        }
        if (!ok) return false;
        o = {origin[0] / 100000.0, origin[1] / 100000.0};
        return true;
    }

    // Sends the instances of a list or of a skewed lattice as one kind 1 proxy of the box `f_box`.
    void whole_placement_proxy(Frame& f, std::uint64_t total) {
        // A lattice can be bounded from its steps, but a list would need all its points read, so
        // it takes the world box of the enclosing cell, which is coarser but costs nothing.
        const ViewportRealBox box = f.placement.repetition_kind == 0
                                        ? repetition_world_bounds(scene_, f.placement, f.m, f.child.content_bounds)
                                        : f.world_box;
        if (!boxes_meet(box, state_.window)) return;
        state_.count_occurrences(total);
        add_proxy(state_, f.placement.child_cell, f.child.subtree_layer, 1, box);
    }

    // C6; false when the walk of this cell ends.
    bool per_instance(Frame& f, int detail) {
        const ViewportPlacementRecord& p = f.placement;
        const std::uint64_t child = p.child_cell;
        const std::uint64_t n = f.count;
        const std::uint64_t total = ViewportQueryState::saturating_mul(n, f.child.occurrence_count);
        if (detail == 3 || ((detail == 1 || detail == 2) && !proxy_allowed(child))) {
            // Up to 4096 instances are culled and sized one by one for density pixels; a larger
            // placement becomes a single proxy.
            if (detail == 3 && n <= 4096) {
                std::vector<ViewportRealBox> boxes;
                for (std::uint64_t k = 0; k < n; ++k) {
                    std::array<double, 2> o;
                    if (!origin_of(p, k, o)) break;
                    if (!boxes_meet(shift_box(f.b0, o[0], o[1]), f.local_window)) continue;
                    // Built from the content bounds through the combined transform instead of from
                    // `b0`, since boxing an already boxed shape again under a rotation could widen
                    // it.
                    boxes.push_back(transform_box(f.child.content_bounds, compose_affine(f.m, f.linear, o[0], o[1])));
                }
                if (!scene_.is_valid()) return false;
                if (boxes.empty()) return true;
                state_.count_occurrences(total);
                // If the boxes cannot be splatted, one proxy over their union takes their place,
                // so the visible instances still leave a mark.
                if (!splat_density_boxes(state_, child, boxes)) {
                    ViewportRealBox u = boxes.front();
                    for (const ViewportRealBox& b : boxes) u = box_union(u, b);
                    add_proxy(state_, child, f.child.subtree_layer, 1, u);
                }
                return true;
            }
            whole_placement_proxy(f, total);
            return true;
        }
        if (detail == 1 || detail == 2) {
            // The placement goes to the atlas as a whole or not at all, judged by its full
            // instance count before culling. With 4000 in use and a limit of 4096, 97 instances no
            // longer fit. Testing `used < limit` first keeps the unsigned subtraction from
            // wrapping.
            const std::uint64_t limit = std::min<std::uint64_t>(state_.max_instances, 4096);
            const std::uint64_t used = state_.budget_in_use();
            if (!(used < limit && limit - used >= n)) {
                whole_placement_proxy(f, total);
                return true;
            }
            std::vector<ViewportTransform> transforms;
            for (std::uint64_t k = 0; k < n; ++k) {
                std::array<double, 2> o;
                if (!origin_of(p, k, o)) break;
                if (!boxes_meet(shift_box(f.b0, o[0], o[1]), f.local_window)) continue;
                transforms.push_back(compose_affine(f.m, f.linear, o[0], o[1]));
            }
            // The transforms were collected first so that no atlas record has been added yet if
            // the scene turned invalid on the way.
            if (!scene_.is_valid()) return false;
            if (transforms.empty()) return true;
            const std::uint32_t slot = slot_of(child);
            for (const ViewportTransform& t : transforms) {
                ViewportAtlasInstance a;
                a.cell = static_cast<std::uint32_t>(child);
                a.detail_class = static_cast<std::uint32_t>(detail);
                a.geometry_slot = slot;
                a.slot_detail = detail == 1 && slot != viewport_no_slot ? 1 : 0;
                a.transform = t;
                state_.atlas_instances.push_back(a);
            }
            state_.count_occurrences(total);
            return true;
        }
        // Bounding an explicit list reads every point of it.
        if (p.repetition_kind == 1) {
            // The addition saturates, so a huge list cannot wrap the counter back under the
            // budget.
            state_.instance_visits = ViewportQueryState::saturating_add(state_.instance_visits, n);
            if (state_.instance_visits > viewport_instance_visit_budget) {
                state_.visits_exhausted = true;
                whole_placement_proxy(f, total);
                return true;
            }
        }
        const ViewportRealBox ub = repetition_local_bounds(scene_, p, f.b0);
        if (!scene_.is_valid()) return false;
        if (!boxes_meet(ub, f.local_window)) return true;
        // Over a million instances are not enumerated when the budget cannot hold them all:
        // 2000000 single instances with room for 500000 become one box. A partly hidden child is
        // still enumerated.
        if (!f.child.partially_hidden && n > 1000000 && state_.remaining_budget() < total) {
            state_.count_occurrences(total);
            add_proxy(state_, child, f.child.subtree_layer, 1, transform_box(ub, f.m));
            return true;
        }
        // The old overflow box need not be cleared, because the first refused instance replaces it
        // while `overflowed` is false.
        f.mode = 1;
        f.cursor = 0;
        f.overflowed = false;
        f.block_box = ub;
        return true;
    }

    void overflow_into(Frame& f, const ViewportRealBox& box) {
        state_.count_occurrences(f.child.occurrence_count);
        f.overflow = f.overflowed ? box_union(f.overflow, box) : box;
        f.overflowed = true;
    }

    void finish_instances(Frame& f) {
        // Cleared before the validity test, so the frame leaves instance mode on either way out.
        f.mode = 0;
        if (!scene_.is_valid()) return;
        // All refused instances of the placement share this one proxy, added after the last of
        // them is known.
        if (f.overflowed)
            add_proxy(state_, f.placement.child_cell, f.child.subtree_layer, 1, transform_box(f.overflow, f.m));
    }

    // One step of C6's full-detail enumeration: up to the next descent.
    void step_instances(Frame& f) {
        const ViewportPlacementRecord& p = f.placement;
        // Tested again at every step, because an instance entered earlier may have been the one
        // that used up the inline budget. Moving the cursor to the end leads on to
        // finish_instances, which still emits the instances refused before.
        if (f.cursor < f.count && only_widens_overflow(f)) {
            // The box of all instances stands for the ones not yet met.
            add_proxy(state_, p.child_cell, f.child.own_layer, 0, transform_box(f.block_box, f.m));
            f.cursor = f.count;
        }
        while (f.cursor < f.count) {
            if (!state_.visit_instance()) {
                // What was not looked at goes into the overflow box as a whole.
                overflow_into(f, f.block_box);
                break;
            }
            std::array<double, 2> o;
            // The cursor advances before the descent, so the next step resumes at the following
            // instance. A failed origin ends this placement only, and what has overflowed so far
            // is still drawn.
            if (!origin_of(p, f.cursor++, o)) {
                f.cursor = f.count;
                break;
            }
            const ViewportRealBox box = shift_box(f.b0, o[0], o[1]);
            if (!boxes_meet(box, f.local_window)) continue;
            bool descend = true;
            if (!f.child.partially_hidden) {
                const std::uint64_t used = state_.budget_in_use();
                if (used >= state_.max_instances) {
                    descend = false;
                } else if (state_.max_instances - used < f.child.occurrence_count) {
                    // The child is entered if the remaining budget covers the share of its
                    // occurrences expected in view. With 100 left and 1000 occurrences, a quarter
                    // visible on both axes means 62.5 and descends, while half on both means 250
                    // and overflows.
                    const long double r = static_cast<long double>(state_.max_instances - used);
                    const long double fx = visible_fraction(box, f.local_window, 0);
                    const long double fy = visible_fraction(box, f.local_window, 1);
                    descend = r >= fx * fy * static_cast<long double>(f.child.occurrence_count);
                }
            }
            if (!descend) {
                overflow_into(f, box);
                continue;
            }
            const ViewportTransform t = compose_affine(f.m, f.linear, o[0], o[1]);
            // Copied out of the frame first, since enter may push a frame and leave `f` and `p`
            // dangling. Returning right after it lets the child finish before the next instance.
            const std::uint64_t child = p.child_cell, node = f.child_node, depth = f.depth + 1;
            enter(child, node, t, depth);  // may move `f`
            return;
        }
        finish_instances(f);
    }

    void append_block(Frame& f, int detail, const ViewportIndexRange& cols, const ViewportIndexRange& rows,
                      bool& ok) {
        const ViewportPlacementRecord& p = f.placement;
        ViewportRealPoint origin{0, 0};
        // The record starts at the first visible column and row, not at the lattice's own origin,
        // so its transform places that corner instance.
        if (!instance_origin_um(scene_, p, static_cast<std::uint32_t>(cols.first), static_cast<std::uint32_t>(rows.first),
                                origin)) {
            ok = false;
            return;
        }
        const std::uint64_t child = p.child_cell;
        ViewportAtlasBlock b;
        b.cell = static_cast<std::uint32_t>(child);
        b.detail_class = static_cast<std::uint32_t>(detail);
        b.geometry_slot = slot_of(child);
        b.slot_detail = detail == 1 && b.geometry_slot != viewport_no_slot ? 1 : 0;
        // The bounds are inclusive, so columns 5 to 10 make 6.
        b.columns = static_cast<std::uint32_t>(cols.last - cols.first + 1);
        b.rows = static_cast<std::uint32_t>(rows.last - rows.first + 1);
        b.transform = compose_affine(f.m, f.linear, origin[0], origin[1]);
        const double cx = p.column_step[0] / 100000.0, cy = p.column_step[1] / 100000.0;
        const double rx = p.row_step[0] / 100000.0, ry = p.row_step[1] / 100000.0;
        const ViewportTransform& m = f.m;
        // The steps are vectors in the frame's cell, so they take the linear part of its transform
        // without the translation; the child's own linear part belongs to the shape of an
        // instance, not to the spacing.
        b.column_step = {m[0] * cx + m[1] * cy, m[2] * cx + m[3] * cy};
        b.row_step = {m[0] * rx + m[1] * ry, m[2] * rx + m[3] * ry};
        state_.atlas_blocks.push_back(b);
    }

    // C7; false when the walk of this cell ends.
    bool block(Frame& f, int detail, const ViewportIndexRange& cols, const ViewportIndexRange& rows) {
        const ViewportPlacementRecord& p = f.placement;
        const std::uint64_t child = p.child_cell;
        const std::uint64_t nb = ViewportQueryState::saturating_mul(static_cast<std::uint64_t>(cols.last - cols.first + 1),
                                                                    static_cast<std::uint64_t>(rows.last - rows.first + 1));
        const std::uint64_t total = ViewportQueryState::saturating_mul(nb, f.child.occurrence_count);
        if (nb == 0 || f.child.occurrence_count == 0) return true;
        // Read before any occurrences are counted below, so the decision rests on the budget as it
        // stood on arrival.
        const std::uint64_t remaining = state_.remaining_budget();
        ViewportRealBox u{};
        bool first = true;
        for (const std::int64_t c : {cols.first, cols.last})
            for (const std::int64_t r : {rows.first, rows.last}) {
                ViewportRealPoint o{0, 0};
                if (!instance_origin_um(scene_, p, static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(r), o)) {
                    u = {};
                    // Leaves both loops at once. The box has been reset to no extent, so
                    // visible_fraction reports 1 and the full total is required of the budget
                    // further down.
                    goto corners_done;
                }
                const ViewportRealBox b = shift_box(f.b0, o[0], o[1]);
                u = first ? b : box_union(u, b);
                first = false;
            }
    corners_done:
        if (!scene_.is_valid()) return false;
        // Allows at most 65536 block records in the list, the one about to be added included.
        const bool blocks_room = static_cast<double>(nb) <= two_53_minus_1 && state_.atlas_blocks.size() <= 65535 &&
                                 proxy_allowed(child);
        auto block_proxy = [&] {
            add_proxy(state_, child, f.child.subtree_layer, 1,
                      block_world_bounds(scene_, p, f.m, static_cast<std::uint32_t>(cols.first),
                                         static_cast<std::uint32_t>(cols.last), f.child.content_bounds,
                                         static_cast<std::uint32_t>(rows.first), static_cast<std::uint32_t>(rows.last)));
        };
        if (detail == 3) {
            state_.count_occurrences(total);
            // Density splatting of a whole lattice is tried only when columns and rows run along
            // the axes. The occurrences are already counted, so the fallback to a proxy does not
            // count them again.
            if (p.column_step[1] == 0 && p.row_step[0] == 0 &&
                splat_density_lattice(state_, child, p, placement_linear_part(p), f.m, f.child,
                                      static_cast<std::uint32_t>(cols.first), static_cast<std::uint32_t>(cols.last),
                                      static_cast<std::uint32_t>(rows.first), static_cast<std::uint32_t>(rows.last)))
                return true;
            block_proxy();
            return true;
        }
        if (detail == 1 || detail == 2) {
            state_.count_occurrences(total);
            if (blocks_room) {
                bool ok = true;
                append_block(f, detail, cols, rows, ok);
                return ok;
            }
            block_proxy();
            return true;
        }
        const long double fx = visible_fraction(u, f.local_window, 0);
        const long double fy = visible_fraction(u, f.local_window, 1);
        // A block is walked when the budget holds all of it or at least its visible share: 50
        // instances of 20 occurrences make 1000, and with half in view on both axes 250 left are
        // enough. A partly hidden child is walked regardless, as a box would cover its hidden
        // parts too.
        if (f.child.partially_hidden || remaining >= total ||
            (remaining > 0 && static_cast<long double>(remaining) >= fx * fy * static_cast<long double>(total))) {
            f.mode = 2;
            f.c0 = cols.first, f.c1 = cols.last, f.r0 = rows.first, f.r1 = rows.last;
            f.column = cols.first, f.row = rows.first;
            f.block_box = u;
            return true;
        }
        state_.count_occurrences(total);
        // Over budget, an axis lattice may still go out as a class 2 atlas block although its
        // cells are large enough for full detail. Hidden layers and a depth limit rule that out,
        // as in detail_class; partly hidden children have already been sent to the walk above.
        if (state_.min_cell_pixels > 0 && !state_.layers_hidden && state_.max_depth == 0 && axis_integral_lattice(p) &&
            blocks_room) {
            bool ok = true;
            append_block(f, 2, cols, rows, ok);
            return ok;
        }
        add_proxy(state_, child, f.child.subtree_layer, 1, transform_box(u, f.m));
        return true;
    }

    // One step of C7's descent into every instance of a block.
    void step_block(Frame& f) {
        if (f.row > f.r1) {
            f.mode = 0;
            return;
        }
        if (only_widens_overflow(f)) {
            // The rest of the block in row order: what is left of this row, then the rows below.
            f.mode = 0;
            const ViewportRealBox own = own_proxy_box(f);
            // From column 3 of row 2 in a block of columns 0 to 9 and rows 0 to 5, the first call
            // covers columns 3 to 9 of row 2 and the second covers rows 3 to 5 in full. At the
            // start of a row one call covers everything left, and on the last row the second call
            // is not needed.
            const bool ok = (f.column == f.c0 || widen_by_instances(f, own, f.column, f.c1, f.row, f.row)) &&
                            (f.column == f.c0 ? widen_by_instances(f, own, f.c0, f.c1, f.row, f.r1)
                                              : f.row == f.r1 || widen_by_instances(f, own, f.c0, f.c1, f.row + 1, f.r1));
            if (!ok) stack_.pop_back();  // an origin failed: the walk of this cell ends
            return;
        }
        if (!state_.visit_instance()) {
            // The rest of the block is drawn as its box.
            f.mode = 0;
            add_proxy(state_, f.placement.child_cell, f.child.subtree_layer, 1, transform_box(f.block_box, f.m));
            return;
        }
        const std::int64_t c = f.column, r = f.row;
        // The position advances before the descent because `f` may have moved by the time enter
        // returns.
        if (++f.column > f.c1) {
            f.column = f.c0;
            ++f.row;
        }
        ViewportRealPoint o{0, 0};
        if (!instance_origin_um(scene_, f.placement, static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(r), o)) {
            // A failed origin here drops the frame along with its later placements, whereas in
            // step_instances it ends just the one placement.
            stack_.pop_back();  // the walk of this cell ends
            return;
        }
        const ViewportTransform t = compose_affine(f.m, f.linear, o[0], o[1]);
        const std::uint64_t child = f.placement.child_cell, node = f.child_node, depth = f.depth + 1;
        // Instances are not tested against the window here; the index range may include some that
        // are out of view, and enter culls them by their world box.
        enter(child, node, t, depth);
    }
};

}  // namespace

// The box of every instance of an axis lattice around `b0`, widened by far more than the
// rounding of the index range computation.
bool lattice_reach(const ViewportPlacementRecord& p, const ViewportRealBox& b0, ViewportRealBox& out) {
    // Zero counts are refused first, because the unsigned subtraction below would wrap. On false
    // the caller simply goes without the early test.
    if (p.repetition_kind != 0 || !axis_integral_lattice_of(p) || p.columns == 0 || p.rows == 0) return false;
    const double cx = p.column_step[0] / 100000.0, ry = p.row_step[1] / 100000.0;
    const double ox = p.displacement[0] / 100000.0, oy = p.displacement[1] / 100000.0;
    // The distance from the first instance to the last, negative for a negative step: 5 columns of
    // -10 give -40. The min and max with zero below therefore extend the box to the correct side.
    const double sx = (p.columns - 1) * cx, sy = (p.rows - 1) * ry;
    const ViewportRealBox r{{ox + std::min(0.0, sx) + b0.min.x, oy + std::min(0.0, sy) + b0.min.y},
                            {ox + std::max(0.0, sx) + b0.max.x, oy + std::max(0.0, sy) + b0.max.y}};
    // The margin has to follow the largest magnitude involved, since rounding errors grow with the
    // coordinates. A scale of 1000 gives a margin of about 0.001.
    double scale = std::fabs(cx) + std::fabs(ry);
    for (const double v : box_coordinates(r)) scale = std::max(scale, std::fabs(v));
    for (const double v : box_coordinates(b0)) scale = std::max(scale, std::fabs(v));
    // std::max passes over a NaN in its second argument, so the scale alone would not reveal one;
    // the ordered comparison of the box limits does.
    if (!std::isfinite(scale) || !(r.min.x <= r.max.x && r.min.y <= r.max.y)) return false;
    const double margin = 1e-6 * scale + 1e-9;
    out = {{r.min.x - margin, r.min.y - margin}, {r.max.x + margin, r.max.y + margin}};
    return true;
}

void viewport_query_traverse(ViewportQueryState& state, std::uint64_t cell, std::uint64_t path_node,
                             const ViewportTransform& m, std::uint64_t depth) {
    // Each call gets a new Walk, so the child plans are shared within one traversal and dropped
    // after it, and cannot go stale when visibility settings differ in the next.
    Walk(state).run(cell, path_node, m, depth);
}

}  // namespace zolt
