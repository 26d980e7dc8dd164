// Cell summaries of the query and the expansion of overlays (labels, ports, connections) into
// the transforms at which the viewer draws them. Both walk the hierarchy with their own stacks.
#include <algorithm>
#include <cmath>

#include "viewport/viewport_density.h"
#include "viewport/viewport_query_walk.h"
#include "viewport/viewport_repetition.h"

namespace zolt {

namespace {

// Depth counts from 0 and a limit of 0 means none. With a limit of 2 the root at depth 0 may
// descend, but its children at depth 1 may not.
bool descent_allowed(std::uint64_t max_depth, std::uint64_t depth) {
    return max_depth == 0 || depth + 1 < max_depth;
}

// The bounds of a cell's own geometry over all its layers.
bool own_geometry_bounds(const ViewportScene& scene, std::uint64_t cell, ViewportRealBox& box) {
    // The precomputed box saves reading the records. False leaves `box` untouched, so callers must
    // look at the result before using it.
    if (cell < scene.cell_geometry_box.size() && cell < scene.cell_geometry_box_valid.size()) {
        if (!scene.cell_geometry_box_valid[cell]) return false;
        box = dbu_box_to_um(scene.cell_geometry_box[cell]);
        return true;
    }
    // Fallback for a scene without precomputed boxes: reads the cell's records one by one. A cell
    // without geometry returns false.
    const ViewportRecordRange range = scene.cells[cell].geometry_range;
    bool any = false;
    for (std::uint64_t g = range.first; g < range.end(); ++g) {
        const ViewportGeometryRecord record = scene.geometry_record(g);
        if (!scene.is_valid()) return false;
        const ViewportRealBox b = dbu_box_to_um(record.bounds);
        box = any ? box_union(box, b) : b;
        any = true;
    }
    return any;
}

// Returns a reference, so cells without a list share one static empty vector rather than a
// temporary.
const std::vector<std::uint64_t>& layer_list_of(const ViewportScene& scene, std::uint64_t cell) {
    static const std::vector<std::uint64_t> none;
    return cell < scene.cell_layer_lists.size() ? scene.cell_layer_lists[cell] : none;
}

// One occurrence whose subtree is being summed up. `next` is the offset of the placement to look
// at, counted from the start of the cell's placement range, and it lets the loop resume here after
// a child has been computed.
struct SummaryFrame {
    ViewportSummaryKey key;
    ViewportCellSummary summary;
    bool affected = false;
    std::uint64_t next = 0;
};

// Steps that need no child: fills the summary as far as it goes; true when the frame must
// still visit the children.
bool start_summary(ViewportQueryState& state, SummaryFrame& f) {
    const ViewportScene& scene = *state.scene;
    const ViewportVisibility& vis = *state.visibility;
    const std::uint64_t c = f.key.cell;
    ViewportCellSummary& s = f.summary;
    // An acyclic hierarchy is never deeper than its cell count.
    if (!scene.is_valid() || c >= scene.cells.size() || vis.cell_hidden(c) || f.key.depth > scene.cells.size()) {
        // The summary stays invalid and contributes neither box nor count. Under filters it is
        // also marked partly hidden, which the parent takes over.
        s.partially_hidden = state.filtered;
        return false;
    }
    const ViewportCellRecord& record = scene.cells[c];
    f.affected = vis.affected(c, f.key.path_node);
    const std::vector<std::uint64_t>& layers = layer_list_of(scene, c);
    // Something below this occurrence may be hidden, so the whole precomputed box stands in for
    // the content. Marking it partly hidden now also keeps `cell_summary` from merging child boxes
    // into it.
    if (f.affected) {
        s.partially_hidden = true;
        if (record.bounds_valid) {
            s.content_bounds = dbu_box_to_um(record.bounds);
            s.valid = true;
        }
    } else if (!state.layers_hidden && state.max_depth == 0) {
        // Nothing is hidden or cut off here, so the cell record already holds the answer for the
        // full subtree and no child is visited. `own_bounds` stays unset on this path.
        s.own_layer = layers.empty() ? -1 : static_cast<std::int64_t>(layers.front());
        s.content_bounds = dbu_box_to_um(record.bounds);
        s.valid = record.bounds_valid;
        s.occurrence_count = record.effective_instance_count;
        s.subtree_layer = subtree_layer(scene, c, state.layer_mask, state.subtree_layer_memo);
        return false;
    }
    // Looks for the first visible layer in the cell's list; it becomes the cell's layer and makes
    // the cell count as one occurrence. A cell without a visible layer keeps a count of 0 and
    // takes its subtree layer from a child.
    for (const std::uint64_t layer : layers) {
        if (layer >= state.layer_mask.size() || layer_hidden(state.layer_mask, layer)) continue;
        s.occurrence_count = 1;
        s.subtree_layer = static_cast<std::int64_t>(layer);
        s.own_layer = static_cast<std::int64_t>(layer);
        if (!state.layers_hidden) {
            s.own_bounds_valid = own_geometry_bounds(scene, c, s.own_bounds);
        } else {
            // The precomputed box covers all layers, so with hidden layers the box is built again
            // from the visible records alone.
            const ViewportRecordRange range = record.geometry_range;
            for (std::uint64_t g = range.first; g < range.end(); ++g) {
                const ViewportGeometryRecord geometry = scene.geometry_record(g);
                if (!scene.is_valid()) break;
                if (layer_hidden(state.layer_mask, geometry.layer) || geometry.layer >= state.layer_mask.size())
                    continue;
                const ViewportRealBox b = dbu_box_to_um(geometry.bounds);
                s.own_bounds = s.own_bounds_valid ? box_union(s.own_bounds, b) : b;
                s.own_bounds_valid = true;
            }
        }
        if (s.own_bounds_valid) {
            s.valid = true;
            // An affected occurrence keeps the whole-cell box set above; its own geometry alone
            // would be too small for it.
            if (!f.affected) s.content_bounds = s.own_bounds;
        }
        // One pass is enough, since the own bounds already take in all visible layers.
        break;
    }
    return descent_allowed(state.max_depth, f.key.depth);
}

// The summary when it is already known or needs no walk; false when it must be computed.
bool known_summary(ViewportQueryState& state, const ViewportSummaryKey& key, ViewportCellSummary& out) {
    const ViewportScene& scene = *state.scene;
    // The same conditions under which `start_summary` answers from the cell record, so its return
    // value can be ignored below: it never asks for children here. Such summaries do not depend on
    // path node or depth, hence one slot per cell.
    if (!state.layers_hidden && state.max_depth == 0 && key.cell < scene.cells.size() &&
        !state.visibility->cell_hidden(key.cell) && !state.visibility->affected(key.cell, key.path_node)) {
        if (state.plain_summaries.empty()) {
            state.plain_summaries.assign(scene.cells.size(), ViewportCellSummary{});
            state.plain_summary_known.assign(scene.cells.size(), 0);
        }
        if (!state.plain_summary_known[key.cell]) {
            SummaryFrame f;
            f.key = key;
            start_summary(state, f);
            state.plain_summaries[key.cell] = f.summary;
            // A summary made while the scene failed is not marked as known, so it is not taken for
            // a finished one later.
            state.plain_summary_known[key.cell] = scene.is_valid() ? 1 : 0;
        }
        out = state.plain_summaries[key.cell];
        return true;
    }
    const auto found = state.summary_memo.find(key);
    if (found == state.summary_memo.end()) return false;
    out = found->second;
    return true;
}

}  // namespace

// Computes a summary children first, with an explicit stack so that a deep hierarchy does not use
// up the call stack. A frame waits until its child's summary can be looked up, then adds it in.
// The depth is part of the key, so a loop in the hierarchy keeps producing new keys until
// `start_summary` refuses the depth.
ViewportCellSummary cell_summary(ViewportQueryState& state, std::uint64_t cell, std::uint64_t path_node,
                                 std::uint64_t depth) {
    auto& memo = state.summary_memo;
    const ViewportSummaryKey root{cell, path_node, depth};
    if (ViewportCellSummary known; known_summary(state, root, known)) return known;
    const ViewportScene& scene = *state.scene;
    const ViewportVisibility& vis = *state.visibility;
    const std::uint64_t cell_count = scene.cells.size();
    std::vector<SummaryFrame> stack;
    // Either opens a frame or, when no child is needed, files the summary at once. In both cases
    // the key can be looked up once the frames above the caller's are gone, which is what the loop
    // relies on.
    auto push = [&](const ViewportSummaryKey& key) {
        SummaryFrame f;
        f.key = key;
        if (start_summary(state, f)) {
            stack.push_back(f);
        } else {
            memo.emplace(key, f.summary);
        }
    };
    push(root);
    while (!stack.empty()) {
        SummaryFrame& f = stack.back();
        ViewportCellSummary& s = f.summary;
        const ViewportCellRecord& record = scene.cells[f.key.cell];
        bool done = f.next >= record.placement_range.count;
        if (!done) {
            const std::uint64_t index = record.placement_range.first + f.next;
            const ViewportPlacementRecord p = scene.placement_record(index);
            std::uint64_t child_node = viewport_no_path_node;
            if (!scene.is_valid() || p.child_cell >= cell_count) {
                // An unreadable placement or a child out of range ends the cell with what has been
                // gathered so far.
                done = true;
            } else if (p.instance_count() == 0) {
                ++f.next;
            } else if (!vis.descend(f.key.path_node, index, child_node)) {
                // The filters hide this placement: it adds nothing, but the cell must remember
                // that its content is incomplete.
                s.partially_hidden = true;
                ++f.next;
            } else {
                const ViewportSummaryKey key{p.child_cell, child_node, f.key.depth + 1};
                ViewportCellSummary cs;
                if (!known_summary(state, key, cs)) {
                    push(key);  // `f` may have moved: come back to this placement afterwards
                    continue;
                }
                ++f.next;
                // Taken over before the validity test, because a hidden child has no valid summary
                // and must still mark its parent.
                s.partially_hidden = s.partially_hidden || cs.partially_hidden;
                if (cs.valid) {
                    // A cell with visible geometry of its own that places a child of 5 occurrences
                    // 12 times counts 1 + 5 * 12 = 61. The arithmetic saturates, as nested arrays
                    // multiply quickly.
                    s.occurrence_count = ViewportQueryState::saturating_add(
                        s.occurrence_count, ViewportQueryState::saturating_mul(cs.occurrence_count, p.instance_count()));
                    if (s.subtree_layer < 0) s.subtree_layer = cs.subtree_layer;
                    // Once something is hidden, the box is settled at the end of the frame, so
                    // merging further child boxes would be wasted. Counts and layers are still
                    // gathered.
                    if (!s.partially_hidden) {
                        // The linear part holds no translation; the placement's position and its
                        // repetition come in with `repetition_local_bounds`.
                        const ViewportRealBox b = transform_box(cs.content_bounds, state.linear_part(index, p));
                        const ViewportRealBox u = repetition_local_bounds(scene, p, b);
                        if (!scene.is_valid()) {
                            done = true;
                        } else {
                            s.content_bounds = s.valid ? box_union(s.content_bounds, u) : u;
                            s.valid = true;
                        }
                    }
                }
            }
        }
        if (!done) continue;
        // The children merged so far may be only some of them, so the partial box is dropped for
        // the precomputed one, or for the cell's own geometry when there is none. Affected frames
        // already took the precomputed box at the start.
        if (s.partially_hidden && !f.affected) {
            // Precomputed bounds stand for a subtree of which something is hidden.
            if (record.bounds_valid) {
                s.content_bounds = dbu_box_to_um(record.bounds);
                s.valid = true;
            } else if (s.own_bounds_valid) {
                s.content_bounds = s.own_bounds;
            }
        }
        // Stored before the pop, since `f` and `s` refer to the stack's last entry.
        memo.emplace(f.key, s);
        stack.pop_back();
    }
    ViewportCellSummary result;
    known_summary(state, root, result);
    return result;
}

// Prepares the overlay walk for one query. The overlay state borrows the query, its layer mask and
// the shared index by pointer, so the query must outlive it, stay in place and already have its
// index. The per-cell boxes start out unmeasured and are filled on demand by `measure_overlays`.
void make_overlay_state(ViewportOverlayState& overlay, ViewportQueryState& query) {
    overlay.scene = query.scene;
    overlay.visibility = query.visibility;
    overlay.query = &query;
    overlay.window = query.window;
    overlay.max_instances = query.max_instances;
    overlay.max_depth = query.max_depth;
    overlay.pixels_per_unit_x = query.pixels_per_unit_x;
    overlay.pixels_per_unit_y = query.pixels_per_unit_y;
    overlay.min_cell_pixels = query.min_cell_pixels;
    overlay.layer_mask = &query.layer_mask;
    const std::size_t n = query.scene->cells.size();
    overlay.overlay_instances.assign(n, {});
    overlay.overlay_bounds.assign(n, ViewportRealBox{});
    overlay.has_overlays.assign(n, 0);
    overlay.overlays_measured.assign(n, 0);
    const ViewportQueryIndex& index = *query.index;
    overlay.subtree_carries = &index.subtree_carries;
    overlay.bounds_hold_overlays = index.bounds_hold_overlays;
}

// Marks the cells with a label or port anywhere below them. True allows `known_overlay` to cull
// with the cells' precomputed bounds; false, as for a scene with any connection, makes it use
// measured overlay boxes instead.
bool overlay_subtree_carries(const ViewportScene& scene, std::vector<std::uint8_t>& carries) {
    const std::size_t n = scene.cells.size();
    carries.clear();
    if (!scene.connections.empty()) return false;
    // Post-order over the placements with one state per cell (0 new, 1 open, 2 done).
    carries.assign(n, 0);
    std::vector<std::uint8_t> state(n, 0);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stack;
    // Starting from every cell in turn also reaches those that are not below the top cell.
    // Finished cells are skipped, so a cell's placements are gone through once.
    for (std::uint64_t root = 0; root < n; ++root) {
        if (state[root] != 0) continue;
        stack.emplace_back(root, 0);
        state[root] = 1;
        while (!stack.empty()) {
            // Copied rather than referenced, because opening a child may move the stack's entries.
            const std::uint64_t c = stack.back().first;
            const std::uint64_t next = stack.back().second;
            const ViewportCellRecord& record = scene.cells[c];
            // The cell's own labels and ports are looked at on the first visit alone, when `next`
            // is still 0.
            if (next == 0 && (record.label_range.count > 0 || record.port_range.count > 0)) carries[c] = 1;
            if (next >= record.placement_range.count) {
                state[c] = 2;
                stack.pop_back();
                // A finished cell hands its flag to the parent beneath it on the stack: if A
                // places B and B has a label, B is marked first and A when B is popped.
                if (!stack.empty()) carries[stack.back().first] |= carries[c];
                continue;
            }
            ++stack.back().second;
            const ViewportPlacementRecord p = scene.placement_record(record.placement_range.first + next);
            // An unreadable scene or a loop: keep the exact boxes.
            if (!scene.is_valid()) return false;
            if (p.child_cell >= n || p.instance_count() == 0) continue;
            if (state[p.child_cell] == 0) {
                state[p.child_cell] = 1;
                stack.emplace_back(p.child_cell, 0);
            } else if (state[p.child_cell] == 2) {
                // A child finished earlier is not walked again; its final flag is merged directly.
                carries[c] |= carries[p.child_cell];
            } else {
                // The child is still open, so it lies on the current path and the hierarchy has a
                // loop.
                return false;
            }
        }
    }
    return true;
}

namespace {

// Finds the box of a cell's own overlays in its own micrometres, without its children, once per
// query. Labels on hidden layers are left out, so the result depends on the query's layer mask.
void measure_overlays(ViewportOverlayState& state, std::uint64_t c) {
    if (state.overlays_measured[c]) return;
    const ViewportScene& scene = *state.scene;
    const ViewportCellRecord& record = scene.cells[c];
    ViewportBoxAccumulator acc;
    for (std::uint64_t i = record.label_range.first; i < record.label_range.end() && i < scene.labels.size(); ++i) {
        const ViewportLabelRecord& label = scene.labels[i];
        if (layer_hidden(*state.layer_mask, label.layer)) continue;
        // A label counts with its origin alone; the extent of its text is not part of the box.
        extend_box_by_point(acc, label.origin[0] / 100000.0, label.origin[1] / 100000.0);
    }
    for (std::uint64_t i = record.port_range.first; i < record.port_range.end() && i < scene.ports.size(); ++i) {
        const ViewportPortRecord& port = scene.ports[i];
        const double x = port.center[0] / 100000.0, y = port.center[1] / 100000.0;
        extend_box_by_point(acc, x, y);
        if (port.kind == 0 && port.width != 0) {
            // A port of kind 0 with a width takes up a square around its centre: a width of 200000
            // is 2 micrometres, so at (5, 5) the box grows to 4..6 both ways. The absolute value
            // lets a negative width work the same.
            const double h = std::fabs(static_cast<double>(port.width)) / 2 / 100000.0;
            extend_box_by_point(acc, x - h, y - h);
            extend_box_by_point(acc, x + h, y + h);
        }
    }
    for (std::uint64_t i = record.connection_range.first;
         i < record.connection_range.end() && i < scene.connections.size(); ++i) {
        const ViewportConnectionRecord& connection = scene.connections[i];
        const double ax = connection.centers[0][0] / 100000.0, ay = connection.centers[0][1] / 100000.0;
        const double bx = connection.centers[1][0] / 100000.0, by = connection.centers[1][1] / 100000.0;
        extend_box_by_point(acc, ax, ay);
        extend_box_by_point(acc, bx, by);
        if (ax != bx || ay != by) {
            // The box also takes in a point behind each end, a sixth of the distance back against
            // its normal. For centres (0, 0) and (6, 0) and a first normal of (1, 0), that adds
            // (-1, 0). With coinciding centres the reach would be 0, so nothing is added.
            const double reach = std::hypot(bx - ax, by - ay) / 6;
            extend_box_by_point(acc, ax - reach * connection.normals[0][0], ay - reach * connection.normals[0][1]);
            extend_box_by_point(acc, bx - reach * connection.normals[1][0], by - reach * connection.normals[1][1]);
        }
    }
    // The box means something only when `has_overlays` is set; a cell without overlays is still
    // marked as measured so that it is not gone through again.
    state.overlay_bounds[c] = acc.box;
    state.has_overlays[c] = acc.any ? 1 : 0;
    state.overlays_measured[c] = 1;
}

}  // namespace

namespace {

// Without a depth limit, an occurrence off every reference path and above no hidden cell has
// the overlay box of its cell alone.
bool plain_overlay(const ViewportOverlayState& state, const ViewportSummaryKey& key) {
    // The layer mask needs no test here, since it is the same for all occurrences within one
    // query.
    return state.max_depth == 0 && key.cell < state.scene->cells.size() &&
           !state.visibility->affected(key.cell, key.path_node);
}

// Looks for an answer that needs no walk: first the precomputed bounds, then the slot of the cell,
// then the keyed memo. False means that `overlay_summary` has to compute it.
bool known_overlay(ViewportOverlayState& state, const ViewportSummaryKey& key, ViewportOverlaySummary& out) {
    if (state.bounds_hold_overlays && plain_overlay(state, key)) {
        // A box that holds the subtree's overlays is enough to cull with: what is listed is
        // decided by each cell's own overlay box.
        const ViewportCellRecord& record = state.scene->cells[key.cell];
        // This errs on the large side: a subtree whose labels all lie on hidden layers still
        // counts as valid, and its box covers the geometry too. It can cost extra steps but does
        // not list an overlay by itself.
        out.valid = record.bounds_valid && (*state.subtree_carries)[key.cell] != 0;
        out.bounds = out.valid ? dbu_box_to_um(record.bounds) : ViewportRealBox{};
        return true;
    }
    if (plain_overlay(state, key) && key.cell < state.plain_known.size() && state.plain_known[key.cell]) {
        out = state.plain_summaries[key.cell];
        return true;
    }
    const auto found = state.overlay_summary_memo.find(key);
    if (found == state.overlay_summary_memo.end()) return false;
    out = found->second;
    return true;
}

void store_overlay(ViewportOverlayState& state, const ViewportSummaryKey& key, const ViewportOverlaySummary& s) {
    if (plain_overlay(state, key)) {
        // The per-cell slots are made on the first store, which is why `known_overlay` compares
        // the cell with their size before reading.
        if (state.plain_known.empty()) {
            state.plain_summaries.assign(state.scene->cells.size(), ViewportOverlaySummary{});
            state.plain_known.assign(state.scene->cells.size(), 0);
        }
        state.plain_summaries[key.cell] = s;
        // When the scene has failed the slot stays unknown, and the lookup at the end of
        // `overlay_summary` then leaves its result empty.
        state.plain_known[key.cell] = state.scene->is_valid() ? 1 : 0;
        return;
    }
    state.overlay_summary_memo.emplace(key, s);
}

}  // namespace

// Finds the box of all overlays at or below one occurrence, children first on an explicit stack as
// in `cell_summary`. The box is in the cell's own coordinates, and an invalid summary means that
// there is nothing to show below.
ViewportOverlaySummary overlay_summary(ViewportOverlayState& state, std::uint64_t cell, std::uint64_t path_node,
                                       std::uint64_t depth) {
    const ViewportSummaryKey root{cell, path_node, depth};
    if (ViewportOverlaySummary known; known_overlay(state, root, known)) return known;
    const ViewportScene& scene = *state.scene;
    const ViewportVisibility& vis = *state.visibility;
    const std::uint64_t cell_count = scene.cells.size();
    struct Frame {
        ViewportSummaryKey key;
        ViewportOverlaySummary summary;
        std::uint64_t next = 0;
    };
    std::vector<Frame> stack;
    auto push = [&](const ViewportSummaryKey& key) {
        Frame f;
        f.key = key;
        const std::uint64_t c = key.cell;
        // Such a cell is stored with an empty summary, so the parent finds an answer and moves on.
        // The depth test is what ends a walk through a loop.
        if (!scene.is_valid() || c >= cell_count || vis.cell_hidden(c) || key.depth > cell_count) {
            store_overlay(state, key, f.summary);
            return;
        }
        // Measured before the depth test, so a cell at the depth limit still contributes its own
        // overlays, though not those of its children.
        measure_overlays(state, c);
        if (state.has_overlays[c]) {
            f.summary.bounds = state.overlay_bounds[c];
            f.summary.valid = true;
        }
        if (!descent_allowed(state.max_depth, key.depth)) {
            store_overlay(state, key, f.summary);
            return;
        }
        stack.push_back(f);
    };
    push(root);
    while (!stack.empty()) {
        Frame& f = stack.back();
        const ViewportCellRecord& record = scene.cells[f.key.cell];
        bool done = f.next >= record.placement_range.count;
        if (!done) {
            const std::uint64_t index = record.placement_range.first + f.next;
            const ViewportPlacementRecord p = scene.placement_record(index);
            std::uint64_t child_node = viewport_no_path_node;
            if (!scene.is_valid() || p.child_cell >= cell_count) {
                done = true;
            } else if (p.instance_count() == 0 || !vis.descend(f.key.path_node, index, child_node)) {
                ++f.next;
            } else {
                const ViewportSummaryKey key{p.child_cell, child_node, f.key.depth + 1};
                ViewportOverlaySummary cs;
                if (!known_overlay(state, key, cs)) {
                    // `next` is left alone so that the same placement is looked up again once the
                    // child is stored. The push may move the stack, so `f` must not be used after
                    // it.
                    push(key);
                    continue;
                }
                ++f.next;
                if (cs.valid) {
                    // The placement's linear part comes from the query's cache, which both summary
                    // walks share.
                    const ViewportRealBox b = transform_box(cs.bounds, state.query->linear_part(index, p));
                    const ViewportRealBox u = repetition_local_bounds(scene, p, b);
                    if (!scene.is_valid()) {
                        done = true;
                    } else {
                        f.summary.bounds = f.summary.valid ? box_union(f.summary.bounds, u) : u;
                        f.summary.valid = true;
                    }
                }
            }
        }
        if (!done) continue;
        // Reached also when a read failed midway; the summary then holds what was merged up to
        // that point.
        store_overlay(state, f.key, f.summary);
        stack.pop_back();
    }
    ViewportOverlaySummary result;
    known_overlay(state, root, result);
    return result;
}

namespace {

// One entered occurrence and how far its walk has come: `next` runs over its placements and, while
// `active`, column and row or `point` run over the instances of one of them. Keeping this in the
// frame lets the walk go down into an instance and carry on afterwards.
struct OverlayFrame {
    std::uint64_t cell = 0;
    std::uint64_t path_node = 0;
    ViewportTransform m{};
    std::uint64_t depth = 0;
    ViewportRealBox local_window{};
    std::uint64_t next = 0;
    // The placement whose instances are being visited, when `active`.
    bool active = false;
    bool axis_ranges = false;
    // A copy, because the child it comes from may be `scanned`, which a deeper frame overwrites.
    ViewportPlacementRecord placement;
    std::uint64_t child_node = 0;
    std::array<double, 4> linear{};
    ViewportRealBox child_box{};
    ViewportIndexRange columns, rows;
    std::int64_t column = 0, row = 0;
    // Running index into an explicit list or a skewed lattice; unused when index ranges are known.
    std::uint64_t point = 0;
    // Off every reference path without a depth limit: the children come from the cell's plan.
    bool plain = false;
};

// The finite test is needed because an infinity equals its own floor.
bool whole_dbu(double v) { return std::isfinite(v) && std::floor(v) == v; }

// What one placement contributes under the parent's path node: 1 with `out` filled, 0 when it
// carries no overlay, -1 when the walk of the cell ends (scene invalid, child out of range,
// the visit budget spent).
int overlay_child(ViewportOverlayState& state, std::uint64_t path_node, std::uint64_t depth, std::uint64_t index,
                  OverlayChild& out) {
    const ViewportScene& scene = *state.scene;
    const ViewportPlacementRecord p = scene.placement_record(index);
    if (!scene.is_valid() || p.child_cell >= scene.cells.size()) return -1;
    std::uint64_t child_node = viewport_no_path_node;
    if (!state.visibility->descend(path_node, index, child_node)) return 0;
    // Asked first, since a child without overlays is then dropped before its cell summary and
    // repetition bounds are worked out.
    const ViewportOverlaySummary cs = overlay_summary(state, p.child_cell, child_node, depth + 1);
    if (!cs.valid || p.instance_count() == 0) return 0;
    // Held by value: `cell_summary` below uses the same cache, where placements 5 and 4101 share a
    // slot, and could replace a referenced entry.
    const ViewportAffine lin = state.query->linear_part(index, p);
    const ViewportCellSummary q = cell_summary(*state.query, p.child_cell, child_node, depth + 1);
    out.placement = p;
    out.child_node = child_node;
    out.linear = linear_of(lin);
    out.content = q.content_bounds;
    // The size rule may drop a child only when its box is exact, that is, nothing is hidden in it,
    // its bounds are known and it has a visible layer.
    out.small_rule = !q.partially_hidden && scene.cells[p.child_cell].bounds_valid && q.subtree_layer >= 0;
    out.child_box = transform_box(cs.bounds, lin);
    // True for a lattice whose columns step along x alone and rows along y alone, in whole
    // database units. The instances in view can then be found as index ranges instead of being
    // tested one by one.
    out.axis = p.repetition_kind == 0 && p.column_step[1] == 0 && p.row_step[0] == 0 &&
               whole_dbu(p.displacement[0]) && whole_dbu(p.displacement[1]) && whole_dbu(p.column_step[0]) &&
               whole_dbu(p.row_step[1]);
    if (!out.axis) {
        // Bounding an explicit list reads every point of it.
        if (p.repetition_kind == 1) {
            // The points are charged before they are read, so a very long list ends the walk
            // rather than being scanned past the budget.
            state.instance_visits = ViewportQueryState::saturating_add(state.instance_visits, p.instance_count());
            if (state.instance_visits > viewport_instance_visit_budget) {
                state.truncated = true;
                return -1;
            }
        }
        // Filled for the other placements only; an axis-aligned lattice is culled by its index
        // ranges, so `all_instances` must not be read there.
        out.all_instances = repetition_local_bounds(scene, p, out.child_box);
        if (!scene.is_valid()) return -1;
    }
    return 1;
}

// The children of a cell that no filter touches are the same at every occurrence.
std::vector<OverlayChild>& overlay_plan(ViewportOverlayState& state, std::uint64_t cell) {
    // Sized once for all cells and not resized afterwards, so references to a plan stay good while
    // other plans are built.
    if (state.plans.empty()) state.plans.assign(state.scene->cells.size(), {});
    OverlayPlan& plan = state.plans[cell];
    if (plan.built) return plan.children;
    // Set before the scan, so a plan cut short by a failure is not built again and keeps the
    // children found until then.
    plan.built = true;
    const ViewportRecordRange range = state.scene->cells[cell].placement_range;
    for (std::uint64_t index = range.first; index < range.end(); ++index) {
        OverlayChild child;
        // Path node and depth are placeholders here. That holds only for occurrences that no
        // filter affects in a query without a depth limit, which are the ones the plan is used
        // for.
        const int got = overlay_child(state, viewport_no_path_node, 0, index, child);
        if (got < 0) break;
        if (got > 0) {
            // `reach` is meaningful only when `cullable` is set, so the walk tests that flag
            // first.
            child.cullable = child.axis && lattice_reach(child.placement, child.child_box, child.reach);
            plan.children.push_back(child);
        }
    }
    return plan.children;
}

// Small children carry no overlays on screen: the verdict depends on the parent's linear part
// alone (a box's size does not depend on the translation).
bool too_small(const ViewportOverlayState& state, const OverlayChild& child, const ViewportTransform& m) {
    // The rule is off without a minimum size or a known pixel scale, and for children whose box is
    // not exact.
    if (!child.small_rule || !(state.min_cell_pixels > 0) || !(state.pixels_per_unit_x > 0) ||
        !(state.pixels_per_unit_y > 0))
        return false;
    const ViewportTransform c0 = compose_affine({m[0], m[1], m[2], m[3], 0, 0}, child.linear, 0, 0);
    const ViewportRealBox v = transform_box(child.content, c0);
    // Both sides must fall short. With a minimum of 4 pixels a child of 3 by 2 is dropped, while a
    // thin one of 100 by 1 is kept.
    return state.min_cell_pixels > (v.max.x - v.min.x) * state.pixels_per_unit_x &&
           state.min_cell_pixels > (v.max.y - v.min.y) * state.pixels_per_unit_y;
}

// Lists the plan's children that are large enough under this parent, as indices into the plan. The
// last linear part is remembered, so the instances of one array, which differ in translation
// alone, reuse the list without measuring again.
const std::vector<std::uint32_t>& shown_children(ViewportOverlayState& state, std::uint64_t cell,
                                                 const ViewportTransform& m) {
    overlay_plan(state, cell);
    OverlayPlan& plan = state.plans[cell];
    const std::array<double, 4> parent{m[0], m[1], m[2], m[3]};
    if (parent != plan.shown_for) {
        plan.shown.clear();
        for (std::size_t i = 0; i < plan.children.size(); ++i)
            if (!too_small(state, plan.children[i], m)) plan.shown.push_back(static_cast<std::uint32_t>(i));
        plan.shown_for = parent;
    }
    return plan.shown;
}

}  // namespace

// Walks the occurrences below one cell depth first and appends to `overlay_instances` the
// transform of each one whose own overlays meet the window. It ends early with `truncated` set
// when the overlay limit or the visit budget runs out; what was listed until then stays.
void expand_overlays(ViewportOverlayState& state, std::uint64_t cell, std::uint64_t path_node,
                     const ViewportTransform& m, std::uint64_t depth) {
    const ViewportScene& scene = *state.scene;
    const ViewportVisibility& vis = *state.visibility;
    const std::uint64_t cell_count = scene.cells.size();
    std::vector<OverlayFrame> stack;
    // The entry of one occurrence: lists its own overlays; true when its children follow.
    auto enter = [&](std::uint64_t c, std::uint64_t n, const ViewportTransform& t, std::uint64_t d) {
        if (state.truncated || !scene.is_valid() || c >= cell_count) return;
        const ViewportOverlaySummary s = overlay_summary(state, c, n, d);
        // Drops the whole subtree when the box of all its overlays misses the window.
        if (!s.valid || !boxes_meet(transform_box(s.bounds, t), state.window)) return;
        if (state.max_depth != 0 && d >= state.max_depth && c != scene.top_cell) return;
        // Needed here because the summary may have come from the precomputed bounds without the
        // cell having been measured.
        measure_overlays(state, c);
        // A second test with the cell's own box: the subtree may reach into the window while the
        // cell's own overlays lie outside it.
        if (state.has_overlays[c] && boxes_meet(transform_box(state.overlay_bounds[c], t), state.window)) {
            // This limit counts listed occurrences, not single labels or ports. With a limit of 0
            // the first occurrence in view already truncates the walk.
            if (state.overlay_instance_count >= state.max_instances) {
                state.truncated = true;
                return;
            }
            state.overlay_instances[c].push_back(t);
            ++state.overlay_instance_count;
        }
        if (!descent_allowed(state.max_depth, d)) return;
        const bool plain = state.max_depth == 0 && !vis.affected(c, n);
        // A cell none of whose children shows overlays here needs no frame.
        if (plain && shown_children(state, c, t).empty()) return;
        stack.emplace_back();
        OverlayFrame& f = stack.back();
        f.cell = c;
        f.path_node = n;
        f.m = t;
        f.depth = d;
        // Bringing the window into the cell's coordinates once spares transforming each child box
        // to the world. For a rotated cell the box is wider than the window, and `enter` makes the
        // final test in world coordinates.
        f.local_window = inverse_transform_box(t, state.window);
        f.plain = plain;
    };
    enter(cell, path_node, m, depth);
    OverlayChild scanned;  // the child of a filtered frame, read afresh for every occurrence
    while (!stack.empty()) {
        if (state.truncated || !scene.is_valid()) return;
        OverlayFrame& f = stack.back();
        if (f.active) {
            if (state.instance_visits >= viewport_instance_visit_budget) {
                state.truncated = true;
                return;
            }
            // Charged for each return to an active placement. The loop over lists and skewed
            // lattices also charges each origin it looks at, so finding the next instance at the
            // third origin costs 4 visits in all.
            ++state.instance_visits;
            // The next instance of the current placement.
            const ViewportPlacementRecord& p = f.placement;
            std::array<double, 2> o{0, 0};
            bool have = false;
            if (f.axis_ranges) {
                if (f.row <= f.rows.last) {
                    // Displacement plus index times step, in micrometres: a displacement of 200000
                    // and a step of 50000 put column 3 at 2 + 3 * 0.5 = 3.5.
                    o = {p.displacement[0] / 100000.0 + f.column * (p.column_step[0] / 100000.0),
                         p.displacement[1] / 100000.0 + f.row * (p.row_step[1] / 100000.0)};
                    have = true;
                    // Columns run fastest. The position moves on before the child is entered, so
                    // the walk resumes at the next instance; once the last row is passed `have`
                    // stays false and the placement ends.
                    if (++f.column > f.columns.last) {
                        f.column = f.columns.first;
                        ++f.row;
                    }
                }
            } else {
                const std::uint64_t n = p.instance_count();
                while (f.point < n) {
                    if (state.instance_visits >= viewport_instance_visit_budget) {
                        state.truncated = true;
                        return;
                    }
                    ++state.instance_visits;
                    const std::uint64_t k = f.point++;
                    ViewportIntPoint origin{0, 0};
                    // A list is addressed by `k` itself, a lattice by column and row: with 4
                    // columns, `k` = 6 is column 2 of row 1.
                    const bool ok = p.repetition_kind == 1
                                        ? scene.instance_origin(p, 0, 0, k, origin)
                                        : scene.instance_origin(p, static_cast<std::uint32_t>(k % p.columns),
                                                                static_cast<std::uint32_t>(k / p.columns), 0, origin);
                    if (!ok) {
                        // An origin that cannot be had ends this placement, and the frame goes on
                        // to the next one.
                        f.point = n;
                        break;
                    }
                    const std::array<double, 2> oo{origin[0] / 100000.0, origin[1] / 100000.0};
                    const ViewportRealBox shifted{{f.child_box.min.x + oo[0], f.child_box.min.y + oo[1]},
                                                  {f.child_box.max.x + oo[0], f.child_box.max.y + oo[1]}};
                    // Instances out of view are passed over within this loop, so a skewed lattice
                    // does not go through `enter` for each of them.
                    if (boxes_meet(shifted, f.local_window)) {
                        o = oo;
                        have = true;
                        break;
                    }
                }
            }
            if (!have) {
                f.active = false;
                continue;
            }
            const ViewportTransform t = compose_affine(f.m, f.linear, o[0], o[1]);
            // Copied out of the frame because `enter` may grow the stack, after which `p` and `f`
            // would refer to freed memory.
            const std::uint64_t child = p.child_cell, child_node = f.child_node, d = f.depth + 1;
            enter(child, child_node, t, d);  // may move `f`
            continue;
        }
        OverlayChild* child = nullptr;
        if (f.plain) {
            OverlayPlan& plan = state.plans[f.cell];
            // `next` counts in `shown`, which is rebuilt when the cell is entered with another
            // linear part. In an acyclic hierarchy that cannot happen while this frame is open,
            // since a cell does not lie below itself.
            if (f.next >= plan.shown.size()) {
                stack.pop_back();
                continue;
            }
            child = &plan.children[plan.shown[f.next++]];
            // No instance of the lattice is in view: its index ranges would come out empty.
            if (child->cullable && !boxes_meet(child->reach, f.local_window)) continue;
        } else {
            const ViewportCellRecord& record = scene.cells[f.cell];
            if (f.next >= record.placement_range.count) {
                stack.pop_back();
                continue;
            }
            const std::uint64_t index = record.placement_range.first + f.next++;
            const int got = overlay_child(state, f.path_node, f.depth, index, scanned);
            // The rest of this cell's placements is given up, but its parents carry on unless the
            // scene has failed or the walk is truncated.
            if (got < 0) {
                stack.pop_back();
                continue;
            }
            if (got == 0) continue;
            child = &scanned;
        }
        if (state.truncated) return;
        const ViewportPlacementRecord& p = child->placement;
        // Children from a plan have already been through this test in `shown_children`.
        if (!f.plain && too_small(state, *child, f.m)) continue;
        const ViewportRealBox& b = child->child_box;
        f.placement = p;
        f.child_node = child->child_node;
        f.linear = child->linear;
        f.child_box = b;
        f.point = 0;
        if (child->axis) {
            // Works out which columns and rows can meet the window, so the cost follows the
            // instances in view rather than the size of the array.
            f.columns =
                repetition_index_range(p.columns, f.local_window.min.x, f.local_window.max.x,
                                       p.displacement[0] / 100000.0, b.min.x, b.max.x, p.column_step[0] / 100000.0);
            f.rows = repetition_index_range(p.rows, f.local_window.min.y, f.local_window.max.y,
                                            p.displacement[1] / 100000.0, b.min.y, b.max.y, p.row_step[1] / 100000.0);
            // No instance is in view. The frame stays inactive and the next round takes the
            // following placement.
            if (f.columns.empty() || f.rows.empty()) continue;
            f.axis_ranges = true;
            f.column = f.columns.first;
            f.row = f.rows.first;
            f.active = true;
        } else {
            // One test of the box around all instances spares going through a list or skewed
            // lattice that lies wholly outside the window.
            if (!boxes_meet(child->all_instances, f.local_window)) continue;
            f.axis_ranges = false;
            f.active = true;
        }
    }
}

}  // namespace zolt
