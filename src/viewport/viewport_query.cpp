#include "viewport/viewport_query.h"

#include <bit>
#include <cmath>
#include <type_traits>
#include <cstring>
#include <limits>

#include "viewport/viewport_packet.h"
#include "viewport/viewport_query_walk.h"

namespace zolt {

namespace {

constexpr std::uint64_t u32_max = 0xffffffffull;

// Fills a buffer sized up front with little-endian values.
class SectionWriter {
public:
    SectionWriter(std::vector<std::uint8_t>& out, std::size_t size) : out_(out) {
        out_.clear();
        out_.resize(size);
    }
    void u32(std::uint32_t v) { put(v); }
    void f32(float v) { put(v); }
    void f64(double v) { put(v); }
    void f32s(const std::vector<float>& values) {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out_.data() + pos_, values.data(), values.size() * 4);
            pos_ += values.size() * 4;
        } else {
            for (const float v : values) put(v);
        }
    }
    void bytes(const std::vector<std::uint8_t>& values) {
        std::memcpy(out_.data() + pos_, values.data(), values.size());
        pos_ += values.size();
    }
    void transform(const ViewportTransform& m, const std::array<double, 2>& o) {
        f32(static_cast<float>(m[0]));
        f32(static_cast<float>(m[2]));
        f32(static_cast<float>(m[1]));
        f32(static_cast<float>(m[3]));
        f32(static_cast<float>(m[4] - o[0]));
        f32(static_cast<float>(m[5] - o[1]));
    }
private:
    template <typename T>
    void put(T v) {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out_.data() + pos_, &v, sizeof(T));
        } else {
            using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
            U bits;
            std::memcpy(&bits, &v, sizeof(T));
            for (std::size_t i = 0; i < sizeof(T); ++i) out_[pos_ + i] = static_cast<std::uint8_t>(bits >> (8 * i));
        }
        pos_ += sizeof(T);
    }

    std::vector<std::uint8_t>& out_;
    std::size_t pos_ = 0;
};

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
    // Runs own every vertex; lists longer than their runs come only from a failed emission.
    std::uint64_t run_fill = 0, run_line = 0;
    for (const ViewportInlineRun& run : state.inline_runs) {
        run_fill += run.fill_vertex_count;
        run_line += run.line_vertex_count;
    }
    if (run_fill != f || run_line != l) return fail(status, "Viewport inline geometry exceeds the packet limit.");
    for (const ViewportInlineRun& run : state.inline_runs) {
        if (run.layer >= scene.layers.size()) return fail(status, "Viewport inline layer exceeds the packet limit.");
        const auto& key = scene.layers[run.layer].layer;
        if (key[0] >= 0x80000000u || key[1] >= 0x80000000u)
            return fail(status, "Viewport inline layer exceeds the packet limit.");
    }
    SectionWriter w(out, 32 + 20 * (f + l) + 40 * r);
    w.u32(static_cast<std::uint32_t>(f));
    w.u32(static_cast<std::uint32_t>(l));
    w.u32(static_cast<std::uint32_t>(r));
    w.u32(0);
    w.f64(state.origin[0]);
    w.f64(state.origin[1]);
    auto colours = [&](bool fill) {
        for (const ViewportInlineRun& run : state.inline_runs) {
            const auto& c = scene.layers[run.layer].color;
            const float rgb[3] = {static_cast<float>(c[0] / 255.0), static_cast<float>(c[1] / 255.0),
                                  static_cast<float>(c[2] / 255.0)};
            const std::uint32_t n = fill ? run.fill_vertex_count : run.line_vertex_count;
            for (std::uint32_t k = 0; k < n; ++k)
                for (const float v : rgb) w.f32(v);
        }
    };
    w.f32s(state.inline_fill_vertices);
    colours(true);
    w.f32s(state.inline_line_vertices);
    colours(false);
    for (const ViewportInlineRun& run : state.inline_runs) {
        const auto& key = scene.layers[run.layer].layer;
        w.u32(run.cell);
        w.u32(key[0]);
        w.u32(key[1]);
        w.u32(run.fill_vertex_count);
        w.u32(run.line_vertex_count);
        w.u32(0);
        w.f32(static_cast<float>(run.bounds[0] - state.origin[0]));
        w.f32(static_cast<float>(run.bounds[1] - state.origin[1]));
        w.f32(static_cast<float>(run.bounds[2] - state.origin[0]));
        w.f32(static_cast<float>(run.bounds[3] - state.origin[1]));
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
    SectionWriter w(out, 32 + 12 * k + 24 * t);
    w.f64(state.origin[0]);
    w.f64(state.origin[1]);
    w.u32(static_cast<std::uint32_t>(k));
    w.u32(static_cast<std::uint32_t>(t));
    w.u32(0);
    w.u32(0);
    std::uint64_t first = 0;
    for (std::size_t c = 0; c < overlay.overlay_instances.size(); ++c) {
        const auto& list = overlay.overlay_instances[c];
        if (list.empty()) continue;
        w.u32(static_cast<std::uint32_t>(c));
        w.u32(static_cast<std::uint32_t>(first));
        w.u32(static_cast<std::uint32_t>(list.size()));
        first += list.size();
    }
    for (const auto& list : overlay.overlay_instances)
        for (const ViewportTransform& m : list) w.transform(m, state.origin);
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
    SectionWriter w(out, 40 + 40 * i + 64 * b);
    w.f64(o[0]);
    w.f64(o[1]);
    w.u32(static_cast<std::uint32_t>(i));
    w.u32(static_cast<std::uint32_t>(b));
    w.u32(40);
    w.u32(64);
    w.u32(0);
    w.u32(0);
    for (const ViewportAtlasInstance& a : state.atlas_instances) {
        w.u32(a.cell);
        w.u32(a.detail_class);
        w.u32(a.geometry_slot);
        w.u32(a.slot_detail);
        w.transform(a.transform, o);
    }
    for (const ViewportAtlasBlock& a : state.atlas_blocks) {
        w.u32(a.cell);
        w.u32(a.detail_class);
        w.u32(a.geometry_slot);
        w.u32(a.slot_detail);
        w.u32(a.columns);
        w.u32(a.rows);
        w.transform(a.transform, o);
        w.f32(static_cast<float>(a.column_step[0]));
        w.f32(static_cast<float>(a.column_step[1]));
        w.f32(static_cast<float>(a.row_step[0]));
        w.f32(static_cast<float>(a.row_step[1]));
    }
    return true;
}

bool write_density_section(const ViewportQueryState& state, std::vector<std::uint8_t>& out, ErrorHandler& status) {
    out.clear();
    if (!state.density_written) return true;
    const std::uint32_t w = state.density_width, h = state.density_height;
    if (w < 1 || w > 256 || h < 1 || h > 256 || state.density_image.size() != std::size_t{w} * h * 4)
        return fail(status, "Viewport density image exceeds the packet limit.");
    SectionWriter out_writer(out, 48 + state.density_image.size());
    for (const double v : state.window) out_writer.f64(v);
    out_writer.u32(w);
    out_writer.u32(h);
    out_writer.u32(1);
    out_writer.u32(w * 4);
    out_writer.bytes(state.density_image);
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
    SectionWriter w(out, 32 + 8 * slots + 24 * instances + 40 * state.proxies.size());
    w.u32(0);
    w.u32(static_cast<std::uint32_t>(slots));
    w.u32(static_cast<std::uint32_t>(state.proxies.size()));
    w.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(state.occurrences_total, u32_max)));
    w.f64(origin[0]);
    w.f64(origin[1]);
    for (std::size_t s = 0; s < state.slot_instances.size(); ++s) {
        if (state.slot_instances[s].empty()) continue;
        w.u32(static_cast<std::uint32_t>(s));
        w.u32(static_cast<std::uint32_t>(state.slot_instances[s].size()));
    }
    for (std::size_t s = 0; s < state.slot_instances.size(); ++s) {
        const std::array<double, 2> c = s < state.slot_centres.size() ? state.slot_centres[s] : std::array<double, 2>{0, 0};
        for (const ViewportTransform& m : state.slot_instances[s]) {
            // The viewer holds resident geometry around the centre of its cell's bounds.
            const ViewportTransform shifted{m[0], m[1], m[2], m[3], m[0] * c[0] + m[1] * c[1] + m[4],
                                            m[2] * c[0] + m[3] * c[1] + m[5]};
            w.transform(shifted, origin);
        }
    }
    for (const ViewportProxy& p : state.proxies) {
        w.u32(p.cell);
        w.u32(p.kind);
        w.f32(static_cast<float>(p.box[0] - origin[0]));
        w.f32(static_cast<float>(p.box[1] - origin[1]));
        w.f32(static_cast<float>(p.box[2] - p.box[0]));
        w.f32(static_cast<float>(p.box[3] - p.box[1]));
        for (int k = 0; k < 4; ++k) w.f32(static_cast<float>(p.color[k] / 255.0));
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
