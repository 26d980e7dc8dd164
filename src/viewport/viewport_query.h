#pragma once
// The hierarchical query of a viewer window: what to draw of a scene for one world window at
// one zoom, answered as one packet of kind 2 (instances of resident cells, inline geometry,
// overlay instances, atlas records, a density image and, for flat layouts, a direct-field image).
#include <array>
#include <cstdint>
#include <vector>

#include "core/base/error_handler.h"
#include "viewport/viewport_query_state.h"
#include "viewport/viewport_scene.h"
#include "viewport/viewport_visibility.h"

namespace zolt {

// Packet flags of a query answer.
enum ViewportQueryFlag : std::uint16_t {
    viewport_query_has_proxies = 1u << 0,
    viewport_query_occurrences_saturated = 1u << 1,
    viewport_query_overlays_truncated = 1u << 2,
    viewport_query_direct_field = 1u << 3,
    viewport_query_stopped = 1u << 4,
    // Instances looked at one by one ran out of their budget; the rest went out as proxies.
    viewport_query_visits_exhausted = 1u << 5,
};

// One viewer request: a world window (corners in either order, in micrometres), the size of
// the viewport showing it in pixels, the limits of the answer and what is hidden.
struct ViewportQueryRequest {
    // Echoed in the packet header, so the viewer can drop answers to requests it superseded.
    std::uint64_t generation = 0;
    std::uint64_t max_instances = 0;
    std::uint64_t max_depth = 0;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // Zero when unknown: then nothing is judged by its size on screen.
    double viewport_width = 0, viewport_height = 0;
    // Cells smaller than this on screen go out as atlas proxies; zero for none.
    double min_cell_pixels = 0;
    std::vector<std::array<std::uint32_t, 2>> hidden_layers;
    ViewportVisibilityFilters filters;
};

// Empty, with the reason in `status`, on failure.
std::vector<std::uint8_t> viewport_query(const ViewportScene& scene, const ViewportQueryRequest& request,
                                         ErrorHandler& status);
// Section 2 of the answer; false (status set) when a count does not fit.
bool write_query_payload(const ViewportQueryState& state, const std::array<double, 2>& origin,
                         std::vector<std::uint8_t>& out, ErrorHandler& status);

}  // namespace zolt
