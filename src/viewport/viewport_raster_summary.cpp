/*
 * Folds two facts upward through the placements below a cell: the highest visible layer index and
 * whether a filter touched the subtree. The walk keeps its own stack in the context's frames: a
 * frame first reads its cell's own layers, then takes one placement per pass, and at the end is
 * stored in the memo and merged into the frame beneath it. Children already in the memo are merged
 * without a frame. A false return from a helper ends the walk at once and leaves the two answers
 * unwritten.
 */
#include "viewport/viewport_raster_summary.h"

#include <algorithm>
#include <cmath>

namespace zolt {

namespace {

// The layer record indices of a cell's own geometry; scenes without the per-cell lists have
// them read from the geometry records, each read counted as an instance visit.
bool own_layers(ViewportRasterContext& context, std::uint64_t cell, std::int64_t& highest) {
    const ViewportScene& scene = context.scene;
    const std::uint64_t layer_count = scene.layers.size();
    // Hidden layers are counted as visits but do not raise the maximum: with layers 2, 5 and 3 and
    // 5 hidden, the result is 3, and with all hidden it stays at the caller's -1.
    auto take = [&](std::uint64_t layer) {
        if (!context.count_instance_visit()) return false;
        if (layer >= layer_count) return context.fail(raster_flag_storage);
        if (!context.is_layer_hidden(layer)) highest = std::max(highest, static_cast<std::int64_t>(layer));
        return true;
    };
    if (cell < scene.cell_layer_lists.size()) {
        for (const std::uint64_t layer : scene.cell_layer_lists[cell])
            if (!take(layer)) return false;
        return true;
    }
    const ViewportRecordRange range = scene.cells[cell].geometry_range;
    // Compares by subtraction so that first + count cannot wrap. With 10 geometries, first 8 and
    // count 3 fail because 8 > 10 - 3.
    if (range.count > scene.geometry_count() || range.first > scene.geometry_count() - range.count)
        return context.fail(raster_flag_storage);
    for (std::uint64_t g = range.first; g < range.end(); ++g) {
        const std::uint64_t layer = scene.geometry_record(g).layer;
        // The read may be what fails a file-backed scene, so the layer is used only after this
        // check.
        if (!scene.is_valid()) return false;
        if (!take(layer)) return false;
    }
    return true;
}

// Maximum and logical or do not depend on order, and -1 with false changes nothing, so children
// can be merged as they finish.
void merge(ViewportRasterSummaryFrame& into, std::int64_t highest, bool filtered) {
    into.highest_layer = std::max(into.highest_layer, highest);
    into.filtered = into.filtered || filtered;
}

// Can move the frame vector, so a reference to a frame taken before the call must not be used
// after it.
bool push_frame(ViewportRasterContext& context, std::uint64_t cell, std::uint64_t path_node,
                std::uint64_t depth_budget) {
    if (!reserve_raster_frames(context, context.frames, context.frames.size() + 1)) return false;
    if (!context.count_instance_visit()) return false;
    ViewportRasterSummaryFrame frame;
    frame.cell = cell;
    frame.path_node = path_node;
    frame.depth_budget = depth_budget;
    context.frames.push_back(frame);
    return true;
}

}  // namespace

bool raster_placement_matrix(const ViewportPlacementRecord& placement, std::array<double, 4>& matrix) {
    const ViewportAffine l = placement_linear_part(placement);
    matrix = {l[0], l[1], l[2], l[3]};
    // The determinant needs its own finite test: entries of 1e200 are finite, but their products
    // overflow. The matrix is written even when the answer is false.
    const double det = l[0] * l[3] - l[1] * l[2];
    if (!std::isfinite(l[0]) || !std::isfinite(l[1]) || !std::isfinite(l[2]) || !std::isfinite(l[3]) ||
        !std::isfinite(det) || det == 0)
        return false;
    return placement.repetition_kind != 0 || is_regular_lattice(placement);
}

bool raster_subtree_summary(ViewportRasterContext& context, std::uint64_t cell, std::uint64_t path_node,
                            std::uint64_t depth_budget, std::int64_t& highest_layer, bool& filtered) {
    const ViewportScene& scene = context.scene;
    const ViewportVisibility& visibility = context.visibility;
    std::int64_t hit = -1;
    if (!raster_memo_find(context, cell, path_node, depth_budget, hit)) return false;
    if (hit >= 0) {
        highest_layer = context.memo[static_cast<std::size_t>(hit)].highest_layer;
        filtered = context.memo[static_cast<std::size_t>(hit)].filtered;
        return true;
    }
    std::vector<ViewportRasterSummaryFrame>& frames = context.frames;
    // The stack is shared through the context, so a second summary must not start while one is
    // being walked.
    frames.clear();
    if (!push_frame(context, cell, path_node, depth_budget)) return false;
    const std::uint64_t cell_count = scene.cells.size();

    // Pops the last frame into the one below, or into the answer when it was the root.
    auto finish = [&](std::int64_t highest, bool flag) {
        frames.pop_back();
        // True tells the loop that the root is done and the answers are written; false means a
        // parent frame is waiting.
        if (frames.empty()) {
            highest_layer = highest;
            filtered = flag;
            return true;
        }
        merge(frames.back(), highest, flag);
        return false;
    };

    while (!frames.empty()) {
        ViewportRasterSummaryFrame& f = frames.back();
        if (!f.initialised) {
            if (!raster_memo_find(context, f.cell, f.path_node, f.depth_budget, hit)) return false;
            if (hit >= 0) {
                const ViewportRasterMemoEntry e = context.memo[static_cast<std::size_t>(hit)];
                if (finish(e.highest_layer, e.filtered)) return true;
                continue;
            }
            if (f.cell >= cell_count) return context.fail(raster_flag_storage);
            f.highest_layer = -1;
            // An occurrence that still sits on a node of the path filter counts as touched, even
            // if nothing below it is cut.
            f.filtered = visibility.filtered && f.path_node != viewport_no_path_node;
            const bool hidden = visibility.cell_hidden(f.cell);
            const ViewportRecordRange range = scene.cells[f.cell].placement_range;
            if (range.count > scene.placement_count() || range.first > scene.placement_count() - range.count)
                return context.fail(raster_flag_storage);
            if (hidden) {
                f.filtered = visibility.filtered;
            } else {
                std::int64_t highest = -1;
                const std::uint64_t at = f.cell;
                if (!own_layers(context, at, highest)) return false;
                frames.back().highest_layer = highest;
            }
            ViewportRasterSummaryFrame& g = frames.back();
            g.placement_cursor = range.first;
            g.placement_end = range.end();
            // Budget 1 covers this level alone, so its placements are skipped. This also keeps
            // budget 1 away from the subtraction below, where it would become 0 and mean no limit.
            if (hidden || g.depth_budget == 1) g.placement_cursor = g.placement_end;
            g.initialised = true;
            continue;
        }
        if (f.placement_cursor >= f.placement_end) {
            ViewportRasterMemoEntry entry;
            entry.cell = f.cell;
            entry.path_node = f.path_node;
            entry.depth_budget = f.depth_budget;
            entry.highest_layer = f.highest_layer;
            entry.filtered = f.filtered;
            // Stored once every placement has been merged, so the memo holds finished subtrees.
            // The entry is a copy because finish pops the frame.
            if (!raster_memo_store(context, entry)) return false;
            if (finish(entry.highest_layer, entry.filtered)) return true;
            continue;
        }
        if (!context.count_instance_visit()) return false;
        // The cursor moves on before a child can be pushed, so the frame resumes at the next
        // placement and not at the same one.
        const std::uint64_t index = f.placement_cursor++;
        const ViewportPlacementRecord p = scene.placement_record(index);
        if (!scene.is_valid()) return false;
        if (p.child_cell >= cell_count) return context.fail(raster_flag_storage);
        if (p.instance_count() == 0 || !scene.cells[p.child_cell].bounds_valid) continue;
        std::uint64_t child_node = viewport_no_path_node;
        // A child cut off by the filter adds no layers, but it does make the parent's answer a
        // filtered one.
        if (!visibility.descend(f.path_node, index, child_node)) {
            f.filtered = true;
            continue;
        }
        std::array<double, 4> matrix;
        // Only the verdict matters here; one unusable matrix stops the raster, it does not just
        // drop the placement.
        if (!raster_placement_matrix(p, matrix)) return context.fail(raster_flag_storage);
        // A limit of 3 becomes 2 and then 1 on the way down, while 0 stays 0 and remains
        // unlimited.
        const std::uint64_t child_budget = f.depth_budget != 0 ? f.depth_budget - 1 : 0;
        if (!raster_memo_find(context, p.child_cell, child_node, child_budget, hit)) return false;
        if (hit >= 0) {
            const ViewportRasterMemoEntry& e = context.memo[static_cast<std::size_t>(hit)];
            merge(frames.back(), e.highest_layer, e.filtered);
            continue;
        }
        if (!push_frame(context, p.child_cell, child_node, child_budget)) return false;
    }
    return true;
}

}  // namespace zolt
