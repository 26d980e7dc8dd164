#include "viewport/viewport_query.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "viewport/viewport_packet.h"
#include "viewport/viewport_query_walk.h"

namespace zolt {

namespace {

constexpr std::uint64_t u32_max = 0xffffffffull;

void put_f32(std::vector<std::uint8_t>& out, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put_le32(out, bits);
}
void put_f64(std::vector<std::uint8_t>& out, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    put_le64(out, bits);
}
void put_transform(std::vector<std::uint8_t>& out, const ViewportTransform& m, const std::array<double, 2>& o) {
    put_f32(out, static_cast<float>(m[0]));
    put_f32(out, static_cast<float>(m[2]));
    put_f32(out, static_cast<float>(m[1]));
    put_f32(out, static_cast<float>(m[3]));
    put_f32(out, static_cast<float>(m[4] - o[0]));
    put_f32(out, static_cast<float>(m[5] - o[1]));
}
bool fits_f32(double v) { return std::isfinite(static_cast<float>(v)); }
bool transform_fits_f32(const ViewportTransform& m, const std::array<double, 2>& o) {
    return fits_f32(m[0]) && fits_f32(m[1]) && fits_f32(m[2]) && fits_f32(m[3]) && fits_f32(m[4] - o[0]) &&
           fits_f32(m[5] - o[1]);
}

bool fail(ErrorHandler& status, const char* message) {
    status.error(message);
    return false;
}

bool write_inline_section(const ViewportQueryState& state, std::vector<std::uint8_t>& out, ErrorHandler& status) {
    const ViewportScene& scene = *state.scene;
    const std::uint64_t f = state.inline_fill_vertices.size() / 2, l = state.inline_line_vertices.size() / 2;
    const std::uint64_t r = state.inline_runs.size();
    if (f > u32_max || l > u32_max || r > u32_max)
        return fail(status, "Viewport inline geometry exceeds the packet limit.");
    for (const ViewportInlineRun& run : state.inline_runs) {
        if (run.layer >= scene.layers.size()) return fail(status, "Viewport inline layer exceeds the packet limit.");
        const auto& key = scene.layers[run.layer].layer;
        if (key[0] >= 0x80000000u || key[1] >= 0x80000000u)
            return fail(status, "Viewport inline layer exceeds the packet limit.");
    }
    out.clear();
    out.reserve(32 + 20 * (f + l) + 40 * r);
    put_le32(out, static_cast<std::uint32_t>(f));
    put_le32(out, static_cast<std::uint32_t>(l));
    put_le32(out, static_cast<std::uint32_t>(r));
    put_le32(out, 0);
    put_f64(out, state.origin[0]);
    put_f64(out, state.origin[1]);
    auto colours = [&](bool fill) {
        for (const ViewportInlineRun& run : state.inline_runs) {
            const auto& c = scene.layers[run.layer].color;
            const std::uint32_t n = fill ? run.fill_vertex_count : run.line_vertex_count;
            for (std::uint32_t k = 0; k < n; ++k)
                for (int i = 0; i < 3; ++i) put_f32(out, static_cast<float>(c[i] / 255.0));
        }
    };
    for (const float v : state.inline_fill_vertices) put_f32(out, v);
    colours(true);
    for (const float v : state.inline_line_vertices) put_f32(out, v);
    colours(false);
    for (const ViewportInlineRun& run : state.inline_runs) {
        const auto& key = scene.layers[run.layer].layer;
        put_le32(out, run.cell);
        put_le32(out, key[0]);
        put_le32(out, key[1]);
        put_le32(out, run.fill_vertex_count);
        put_le32(out, run.line_vertex_count);
        put_le32(out, 0);
        put_f32(out, static_cast<float>(run.bounds[0] - state.origin[0]));
        put_f32(out, static_cast<float>(run.bounds[1] - state.origin[1]));
        put_f32(out, static_cast<float>(run.bounds[2] - state.origin[0]));
        put_f32(out, static_cast<float>(run.bounds[3] - state.origin[1]));
    }
    return true;
}

bool write_overlay_section(const ViewportQueryState& state, const ViewportOverlayState& overlay,
                           std::vector<std::uint8_t>& out, ErrorHandler& status) {
    std::uint64_t k = 0, t = 0;
    for (const auto& list : overlay.overlay_instances)
        if (!list.empty()) {
            ++k;
            t += list.size();
        }
    if (k > u32_max || t > u32_max) return fail(status, "Viewport overlay query result exceeds the packet limit.");
    out.clear();
    out.reserve(32 + 12 * k + 24 * t);
    put_f64(out, state.origin[0]);
    put_f64(out, state.origin[1]);
    put_le32(out, static_cast<std::uint32_t>(k));
    put_le32(out, static_cast<std::uint32_t>(t));
    put_le32(out, 0);
    put_le32(out, 0);
    std::uint64_t first = 0;
    for (std::size_t c = 0; c < overlay.overlay_instances.size(); ++c) {
        const auto& list = overlay.overlay_instances[c];
        if (list.empty()) continue;
        put_le32(out, static_cast<std::uint32_t>(c));
        put_le32(out, static_cast<std::uint32_t>(first));
        put_le32(out, static_cast<std::uint32_t>(list.size()));
        first += list.size();
    }
    for (const auto& list : overlay.overlay_instances)
        for (const ViewportTransform& m : list) put_transform(out, m, state.origin);
    return true;
}

bool write_atlas_section(const ViewportQueryState& state, std::vector<std::uint8_t>& out, ErrorHandler& status) {
    const std::uint64_t i = state.atlas_instances.size(), b = state.atlas_blocks.size();
    if (i > u32_max || b > u32_max) return fail(status, "Viewport atlas proxy section exceeds the packet limit.");
    const auto& o = state.origin;
    for (const ViewportAtlasInstance& a : state.atlas_instances)
        if (!transform_fits_f32(a.transform, o)) return fail(status, "Viewport atlas proxy exceeds the float32 range.");
    for (const ViewportAtlasBlock& a : state.atlas_blocks)
        if (!transform_fits_f32(a.transform, o) || !fits_f32(a.column_step[0]) || !fits_f32(a.column_step[1]) ||
            !fits_f32(a.row_step[0]) || !fits_f32(a.row_step[1]))
            return fail(status, "Viewport atlas block exceeds the float32 range.");
    out.clear();
    out.reserve(40 + 40 * i + 64 * b);
    put_f64(out, o[0]);
    put_f64(out, o[1]);
    put_le32(out, static_cast<std::uint32_t>(i));
    put_le32(out, static_cast<std::uint32_t>(b));
    put_le32(out, 40);
    put_le32(out, 64);
    put_le32(out, 0);
    put_le32(out, 0);
    for (const ViewportAtlasInstance& a : state.atlas_instances) {
        put_le32(out, a.cell);
        put_le32(out, a.detail_class);
        put_le32(out, a.geometry_slot);
        put_le32(out, a.slot_detail);
        put_transform(out, a.transform, o);
    }
    for (const ViewportAtlasBlock& a : state.atlas_blocks) {
        put_le32(out, a.cell);
        put_le32(out, a.detail_class);
        put_le32(out, a.geometry_slot);
        put_le32(out, a.slot_detail);
        put_le32(out, a.columns);
        put_le32(out, a.rows);
        put_transform(out, a.transform, o);
        put_f32(out, static_cast<float>(a.column_step[0]));
        put_f32(out, static_cast<float>(a.column_step[1]));
        put_f32(out, static_cast<float>(a.row_step[0]));
        put_f32(out, static_cast<float>(a.row_step[1]));
    }
    return true;
}

bool write_density_section(const ViewportQueryState& state, std::vector<std::uint8_t>& out, ErrorHandler& status) {
    out.clear();
    if (!state.density_written) return true;
    const std::uint32_t w = state.density_width, h = state.density_height;
    if (w < 1 || w > 256 || h < 1 || h > 256 || state.density_image.size() != std::size_t{w} * h * 4)
        return fail(status, "Viewport density image exceeds the packet limit.");
    out.reserve(48 + state.density_image.size());
    for (const double v : state.window) put_f64(out, v);
    put_le32(out, w);
    put_le32(out, h);
    put_le32(out, 1);
    put_le32(out, w * 4);
    out.insert(out.end(), state.density_image.begin(), state.density_image.end());
    return true;
}

}  // namespace

bool write_query_payload(const ViewportQueryState& state, const std::array<double, 2>& origin,
                         std::vector<std::uint8_t>& out, ErrorHandler& status) {
    out.clear();
    std::uint64_t slots = 0, instances = 0;
    for (const auto& list : state.slot_instances)
        if (!list.empty()) {
            ++slots;
            instances += list.size();
        }
    if (slots > u32_max || state.proxies.size() > u32_max) {
        status.error("Viewport query result exceeds the packet limit.");
        return false;
    }
    out.reserve(32 + 8 * slots + 24 * instances + 40 * state.proxies.size());
    put_le32(out, 0);
    put_le32(out, static_cast<std::uint32_t>(slots));
    put_le32(out, static_cast<std::uint32_t>(state.proxies.size()));
    put_le32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(state.occurrences_total, u32_max)));
    put_f64(out, origin[0]);
    put_f64(out, origin[1]);
    for (std::size_t s = 0; s < state.slot_instances.size(); ++s) {
        if (state.slot_instances[s].empty()) continue;
        put_le32(out, static_cast<std::uint32_t>(s));
        put_le32(out, static_cast<std::uint32_t>(state.slot_instances[s].size()));
    }
    for (std::size_t s = 0; s < state.slot_instances.size(); ++s) {
        const std::array<double, 2> c = s < state.slot_centres.size() ? state.slot_centres[s] : std::array<double, 2>{0, 0};
        for (const ViewportTransform& m : state.slot_instances[s]) {
            // The viewer holds resident geometry around the centre of its cell's bounds.
            const ViewportTransform shifted{m[0], m[1], m[2], m[3], m[0] * c[0] + m[1] * c[1] + m[4],
                                            m[2] * c[0] + m[3] * c[1] + m[5]};
            put_transform(out, shifted, origin);
        }
    }
    for (const ViewportProxy& p : state.proxies) {
        put_le32(out, p.cell);
        put_le32(out, p.kind);
        put_f32(out, static_cast<float>(p.box[0] - origin[0]));
        put_f32(out, static_cast<float>(p.box[1] - origin[1]));
        put_f32(out, static_cast<float>(p.box[2] - p.box[0]));
        put_f32(out, static_cast<float>(p.box[3] - p.box[1]));
        for (int k = 0; k < 4; ++k) put_f32(out, static_cast<float>(p.color[k] / 255.0));
    }
    return true;
}

std::vector<std::uint8_t> viewport_query(const ViewportScene& scene, std::uint64_t generation,
                                         std::uint64_t max_instances, std::uint64_t max_depth,
                                         const std::vector<std::array<std::uint32_t, 2>>& hidden_layers, double x0,
                                         double y0, double x1, double y1, double viewport_width,
                                         double viewport_height, double min_cell_pixels,
                                         const ViewportVisibilityFilters& filters, ErrorHandler& status) {
    if (!scene.require_valid(status)) return {};
    ViewportVisibility visibility;
    if (!resolve_visibility(scene, filters, visibility, status)) return {};
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) {
        status.error("Viewport query bounds must be finite.");
        return {};
    }
    if (!std::isfinite(viewport_width) || !std::isfinite(viewport_height) || !std::isfinite(min_cell_pixels) ||
        viewport_width < 0 || viewport_height < 0 || min_cell_pixels < 0) {
        status.error("Viewport dimensions and minimum cell pixels must be finite and non-negative.");
        return {};
    }
    if (max_instances > u32_max) {
        status.error("Viewport query instance budget exceeds the packet limit.");
        return {};
    }
    if (scene.cells.size() > u32_max) {
        status.error("Viewport query cell count exceeds the packet limit.");
        return {};
    }

    ViewportQueryState state;
    state.scene = &scene;
    state.visibility = &visibility;
    state.window = {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
    state.max_instances = max_instances;
    state.max_depth = max_depth;
    const double ww = state.window[2] - state.window[0], wh = state.window[3] - state.window[1];
    state.pixels_per_unit_x = viewport_width > 0 && ww > 0 ? viewport_width / ww : 0.0;
    state.pixels_per_unit_y = viewport_height > 0 && wh > 0 ? viewport_height / wh : 0.0;
    state.min_cell_pixels = min_cell_pixels;
    state.layers_hidden = !hidden_layers.empty();
    if (min_cell_pixels > 0 && hidden_layers.empty()) state.atlas_plan = atlas_recipe_plan(scene);
    state.layer_mask = hidden_layer_mask(scene, hidden_layers);
    const std::size_t cell_count = scene.cells.size();
    state.subtree_layer_memo.assign(cell_count, -2);
    state.fill_ratio_memo.assign(cell_count, -1.0);
    std::size_t slot_count = 0;
    for (const ViewportCellRecord& cell : scene.cells)
        if (cell.geometry_slot >= 0) ++slot_count;
    state.slot_instances.assign(slot_count, {});
    state.slot_centres.assign(slot_count, {0.0, 0.0});
    for (const ViewportCellRecord& cell : scene.cells)
        if (cell.geometry_slot >= 0 && static_cast<std::uint64_t>(cell.geometry_slot) < slot_count && cell.bounds_valid)
            state.slot_centres[static_cast<std::size_t>(cell.geometry_slot)] = cell_bounds_center_um(cell);
    state.origin = {state.window[0], state.window[1]};
    state.viewport_size = {viewport_width, viewport_height};
    state.filtered = visibility.filtered;
    if (!visibility.filtered) state.direct_field = scene.direct_field;

    viewport_query_traverse(state, scene.top_cell, 0, identity_transform(), 0);

    ViewportOverlayState overlay;
    make_overlay_state(overlay, state);
    if (!scene.labels.empty() || !scene.ports.empty() || !scene.connections.empty())
        expand_overlays(overlay, scene.top_cell, 0, identity_transform(), 0);
    if (!scene.require_valid(status)) return {};

    std::vector<std::uint8_t> instances, inline_geometry, overlays, atlas, density, direct;
    if (!write_query_payload(state, state.origin, instances, status)) return {};
    if (!write_inline_section(state, inline_geometry, status)) return {};
    if (!write_overlay_section(state, overlay, overlays, status)) return {};
    if (!write_atlas_section(state, atlas, status)) return {};
    if (!write_density_section(state, density, status)) return {};
    // A scene without a direct field leaves this section empty: the gathering never asks for it.
    state.direct_path_used = false;
    if (!scene.require_valid(status)) return {};

    std::uint16_t flags = 0;
    if (!state.proxies.empty()) flags |= viewport_query_has_proxies;
    if (state.occurrences_total > u32_max) flags |= viewport_query_occurrences_saturated;
    if (overlay.truncated) flags |= viewport_query_overlays_truncated;
    if (state.direct_path_used) flags |= viewport_query_direct_field;
    if (state.stopped) flags |= viewport_query_stopped;
    if (state.visits_exhausted) flags |= viewport_query_visits_exhausted;
    return write_viewport_packet(viewport_packet_query, flags, generation,
                                 {{viewport_section_instances, instances},
                                  {viewport_section_inline_geometry, inline_geometry},
                                  {viewport_section_overlay_instances, overlays},
                                  {viewport_section_atlas_proxies, atlas},
                                  {viewport_section_density, density},
                                  {viewport_section_direct_field, direct}},
                                 status);
}

}  // namespace zolt
