// Inline geometry: the own triangles and outline edges of cells the viewer does not hold,
// transformed to world micrometres relative to the window origin, within the per-query limits.
#include <algorithm>
#include <unordered_set>

#include "viewport/viewport_direct_field.h"
#include "viewport/viewport_query_walk.h"

namespace zolt {

namespace {

// The vertex limit and the byte limit bind for different input. Meshes of one edge cost 2 vertices
// and 80 bytes, so the byte limit stops them after 419430 meshes (838860 vertices), while one
// large mesh reaches the vertex limit first.
constexpr std::uint64_t inline_vertex_limit = 1000000;
constexpr std::uint64_t inline_byte_limit = 33554432;

struct MeshCost {
    std::uint64_t vertices;
    std::uint64_t bytes;
};

// Three vertices a triangle and two an edge, then 20 bytes a vertex and 40 a mesh: 2 triangles and
// 4 edges give 14 vertices and 320 bytes. The sums saturate, because a huge count that wrapped
// round to a small cost would pass the limits.
MeshCost mesh_cost(const ViewportGeometryRecord& g) {
    const std::uint64_t v = ViewportQueryState::saturating_add(ViewportQueryState::saturating_mul(3, g.triangle_range.count),
                                                               ViewportQueryState::saturating_mul(2, g.edge_range.count));
    return {v, ViewportQueryState::saturating_add(ViewportQueryState::saturating_mul(20, v), 40)};
}

// `lw` is the window in the cell's own micrometres. Boxes that only touch count as meeting, so
// geometry on the window's edge is kept.
bool meets_window(const ViewportGeometryRecord& g, const ViewportRealBox& lw) {
    const ViewportRealBox b = dbu_box_to_um(g.bounds);
    return b.max.x >= lw.min.x && lw.max.x >= b.min.x && b.max.y >= lw.min.y && lw.max.y >= b.min.y;
}

// Calls `visit(record index, record)` for each visible candidate of the cell, each once; stops
// with false when a read fails, a layer lies outside the mask or `visit` returns false.
template <typename Visit>
bool visit_candidates(const ViewportScene& scene, std::uint64_t cell, const ViewportRealBox& lw,
                      const ViewportLayerMask& mask, Visit&& visit) {
    const ViewportCellRecord& record = scene.cells[cell];
    const ViewportCellGrid grid = scene.cell_grid(cell);
    if (!scene.is_valid()) return false;
    auto consider = [&](std::uint64_t index) {
        const ViewportGeometryRecord g = scene.geometry_record(index);
        if (!scene.is_valid()) return false;
        if (g.layer >= mask.size()) return false;
        if (layer_hidden(mask, g.layer) || !meets_window(g, lw)) return true;
        return visit(index, g);
    };
    // Without bins the cell's records are scanned in order. Their indices are distinct, so this
    // path needs no `seen` set.
    if (grid.bin_range.count == 0) {
        for (std::uint64_t i = record.geometry_range.first; i < record.geometry_range.end(); ++i)
            if (!consider(i)) return false;
        return true;
    }
    const ViewportRealBox cb = dbu_box_to_um(record.bounds);
    // One bin, or a cell box with no extent along this axis, maps every value to bin 0, which
    // keeps an empty interval out of the fraction computation.
    auto bin = [](std::uint32_t n, double v, double lo, double hi) -> std::uint32_t {
        if (n < 2 || !(lo < hi)) return 0;
        return bin_index_with_fraction(n, v, lo, hi).bin;
    };
    const std::uint32_t cx0 = bin(grid.columns, lw.min.x, cb.min.x, cb.max.x),
                        cx1 = bin(grid.columns, lw.max.x, cb.min.x, cb.max.x);
    const std::uint32_t cy0 = bin(grid.rows, lw.min.y, cb.min.y, cb.max.y),
                        cy1 = bin(grid.rows, lw.max.y, cb.min.y, cb.max.y);
    // One record may be linked from several bins. Without this set it would be drawn, counted and
    // charged once per bin.
    std::unordered_set<std::uint64_t> seen;
    const std::uint64_t node_limit = grid.node_range.count + 1;
    auto walk_list = [&](std::int64_t head) {
        // A list longer than the cell's nodes has a loop.
        for (std::uint64_t steps = 0; head >= 0; ++steps) {
            // A list without a loop ends within the node count. With 10 nodes the limit is 11, so
            // the walk gives up at step 12 and marks the scene invalid, which the validity tests
            // of the callers then see.
            if (steps > node_limit) {
                scene.mark_invalid();
                return false;
            }
            const ViewportGridNode node = scene.grid_bin(static_cast<std::uint64_t>(head));
            if (!scene.is_valid() || node.geometry < 0) return false;
            if (seen.insert(static_cast<std::uint64_t>(node.geometry)).second &&
                !consider(static_cast<std::uint64_t>(node.geometry)))
                return false;
            head = node.next;
        }
        return true;
    };
    // Records outside the bins are reached through this list alone, so it is walked whatever bins
    // the window covers. A negative head is an empty list.
    if (!walk_list(grid.unbinned_head)) return false;
    for (std::uint32_t r = cy0; r <= cy1; ++r)
        for (std::uint32_t c = cx0; c <= cx1; ++c) {
            // Bins are stored row by row and the value read is the head of a node list: with 4
            // columns, row 2 and column 1 is entry 9 of the range. The row is widened first so
            // that the product is taken in 64 bits.
            const std::int64_t head = scene.grid_item(grid.bin_range.first + std::uint64_t{r} * grid.columns + c);
            if (!scene.is_valid()) return false;
            if (!walk_list(head)) return false;
        }
    return true;
}

}  // namespace

// Appends one record's mesh to the fill and line lists and extends or opens a run for it. False
// means either a failed read or no room left; `inline_budget_exhausted` tells the second case
// apart.
bool emit_inline_mesh(ViewportQueryState& state, const ViewportGeometryRecord& record, const ViewportTransform& m,
                      const ViewportRealBox& world_box) {
    const ViewportScene& scene = *state.scene;
    const MeshCost cost = mesh_cost(record);
    // The used amounts grow only after this test has passed, so they stay within the limits and
    // the subtractions cannot wrap. Adding the cost to the used amount could, since a cost may be
    // saturated.
    if (cost.vertices > inline_vertex_limit - state.inline_vertices_used ||
        cost.bytes > inline_byte_limit - state.inline_bytes_used) {
        state.inline_budget_exhausted = true;
        return false;
    }
    auto& runs = state.inline_runs;
    // A run is extended only by the mesh that directly follows it with the same layer, cell and
    // world box. Records on layers 1, 1, 2 of one occurrence make two runs; on layers 1, 2, 1 they
    // make three.
    const bool continues = !runs.empty() && runs.back().layer == record.layer && runs.back().cell == record.cell &&
                           runs.back().bounds == world_box;
    if (!continues) runs.push_back({record.layer, static_cast<std::uint32_t>(record.cell), world_box, 0, 0});
    ViewportInlineRun& run = runs.back();
    const std::uint64_t t = record.triangle_range.count, e = record.edge_range.count;
    // The vertex limit tested above caps `t` at 333333, so the products cannot wrap here.
    if (run.fill_vertex_count + 3 * t > 0xffffffffull || run.line_vertex_count + 2 * e > 0xffffffffull) {
        state.inline_budget_exhausted = true;
        return false;
    }
    auto put = [&](std::vector<float>& out, std::uint64_t vertex) {
        const ViewportRealPoint p = scene.mesh_vertex(vertex);
        const double x = p[0] / 100000.0, y = p[1] / 100000.0;
        // The origin is taken off in double, before narrowing. Near 100000 micrometres a float
        // moves in steps of about 0.008, so narrowing first would lose fine detail far from the
        // world origin.
        out.push_back(static_cast<float>(m[0] * x + m[1] * y + m[4] - state.origin[0]));
        out.push_back(static_cast<float>(m[2] * x + m[3] * y + m[5] - state.origin[1]));
    };
    for (std::uint64_t i = 0; i < t; ++i) {
        const ViewportTriangle tri = scene.triangle(record.triangle_range.first + i);
        if (!scene.is_valid()) return false;
        for (const std::uint64_t v : tri) put(state.inline_fill_vertices, v);
        if (!scene.is_valid()) return false;
    }
    for (std::uint64_t i = 0; i < e; ++i) {
        const ViewportEdge edge = scene.edge(record.edge_range.first + i);
        if (!scene.is_valid()) return false;
        for (const std::uint64_t v : edge) put(state.inline_line_vertices, v);
        if (!scene.is_valid()) return false;
    }
    // Runs count vertices while the lists hold two floats for each: 10 triangles add 30 here and
    // 60 floats to the fill list.
    run.fill_vertex_count += static_cast<std::uint32_t>(3 * t);
    run.line_vertex_count += static_cast<std::uint32_t>(2 * e);
    state.inline_vertices_used += cost.vertices;
    state.inline_bytes_used += cost.bytes;
    return true;
}

// Draws what meets the window straight away, so records emitted before the limit was hit stay in
// the lists when this returns false. A cell without geometry is a success.
bool gather_inline_geometry(const ViewportScene& scene, std::uint64_t cell, const ViewportRealBox& local_window,
                            ViewportQueryState& state, const ViewportTransform& m, const ViewportRealBox& world_box) {
    if (!scene.is_valid() || cell >= scene.cells.size()) return false;
    if (scene.cells[cell].geometry_range.count == 0) return true;
    return visit_candidates(scene, cell, local_window, state.layer_mask,
                            [&](std::uint64_t, const ViewportGeometryRecord& g) {
                                // Counted before the mesh is tried, so a record that finds no room
                                // is still in the total.
                                state.count_occurrences(1);
                                return emit_inline_mesh(state, g, m, world_box);
                            });
}

// Handles a top cell without placements, all or nothing: the first pass adds up costs and writes
// no mesh, and the second emits once everything is known to fit. True means that the cell is dealt
// with, either written inline or left to `direct_path_used`; false comes back when the conditions
// do not hold or a later read fails.
bool gather_direct_top_cell(ViewportQueryState& state, std::uint64_t cell, const ViewportTransform& m,
                            const ViewportRealBox& world_box) {
    const ViewportScene& scene = *state.scene;
    if (!state.direct_field || state.direct_field->top_cell != cell || cell != scene.top_cell ||
        state.min_cell_pixels <= 0 || !(state.viewport_size[0] > 0) || !(state.viewport_size[1] > 0))
        return false;
    if (!scene.is_valid() || cell >= scene.cells.size()) {
        state.direct_path_used = true;
        return true;
    }
    if (scene.cells[cell].placement_range.count > 0) return false;
    if (scene.cells[cell].geometry_range.count == 0) return true;
    const ViewportRealBox lw = inverse_transform_box(m, state.window);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
    // Running copies of the used amounts. The state's own counters must stay as they are until
    // `emit_inline_mesh` charges the same costs in the second pass.
    std::uint64_t vertices = state.inline_vertices_used, bytes = state.inline_bytes_used;
    bool too_much = false;
    const bool read = visit_candidates(scene, cell, lw, state.layer_mask,
                                       [&](std::uint64_t index, const ViewportGeometryRecord& g) {
                                           state.count_occurrences(1);
                                           const MeshCost cost = mesh_cost(g);
                                           if (cost.vertices > inline_vertex_limit - vertices ||
                                               cost.bytes > inline_byte_limit - bytes) {
                                               too_much = true;
                                               return false;
                                           }
                                           vertices += cost.vertices;
                                           bytes += cost.bytes;
                                           kept.emplace_back(g.layer, index);
                                           return true;
                                       });
    if (!read || too_much) {
        state.direct_path_used = true;
        return true;
    }
    // Sorting by layer, then record index, gathers a layer into one run and makes the order
    // independent of the bins: (2,7), (1,9), (1,3) become (1,3), (1,9), (2,7).
    std::sort(kept.begin(), kept.end());
    // Runs are one per layer here; each must still fit its 32-bit counts.
    std::uint64_t run_fill = 0, run_line = 0, all_fill = 0, all_line = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const ViewportGeometryRecord g = scene.geometry_record(kept[i].second);
        if (!scene.is_valid()) return false;
        if (i == 0 || kept[i].first != kept[i - 1].first) run_fill = run_line = 0;
        run_fill += 3 * g.triangle_range.count;
        run_line += 2 * g.edge_range.count;
        all_fill += 3 * g.triangle_range.count;
        all_line += 2 * g.edge_range.count;
        if (run_fill > 0xffffffffull || run_line > 0xffffffffull) {
            state.direct_path_used = true;
            return true;
        }
    }
    // Everything fits the inline limits (a million vertices): take the room once rather than
    // grow the lists step by step.
    state.inline_fill_vertices.reserve(state.inline_fill_vertices.size() + 2 * all_fill);
    state.inline_line_vertices.reserve(state.inline_line_vertices.size() + 2 * all_line);
    for (const auto& pair : kept) {
        const ViewportGeometryRecord g = scene.geometry_record(pair.second);
        if (!scene.is_valid() || !emit_inline_mesh(state, g, m, world_box)) return false;
    }
    return true;
}

}  // namespace zolt
