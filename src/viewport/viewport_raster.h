#pragma once
// Software raster of one tile of the viewer's viewport: the content_width x content_height
// pixels from viewport pixel (viewport_pixel_x, viewport_pixel_y), plus a one-pixel border, of the
// world window (x0, y0)-(x1, y1) shown in viewport_width x viewport_height pixels. The walk is
// bounded by the request's budgets; one that runs out still answers, flagged, without pixels.
#include <array>
#include <cstdint>
#include <vector>

#include "core/base/error_handler.h"
#include "viewport/viewport_geometry.h"
#include "viewport/viewport_scene.h"
#include "viewport/viewport_visibility.h"

namespace zolt {

enum class ViewportArrayRanges { ranges, empty, fallback };

// The columns and rows of a regular array whose instances can touch `window` (micrometres, in
// the parent cell), for an instance box `box` relative to its origin. The ranges are
// conservative (every instance found still needs its own test); `fallback` when the lattice is
// too degenerate for them, and the caller must enumerate the whole array or give up.
ViewportArrayRanges viewport_array_ranges(const ViewportPlacementRecord& placement, const ViewportRealBox& window,
                                          const ViewportRealBox& box, ViewportIndexRange& columns,
                                          ViewportIndexRange& rows);

// mode: 0 outline, 1 filled, 2 hatched. The packet, or an empty vector with the reason in status.
std::vector<std::uint8_t> viewport_raster(const ViewportScene& scene, std::uint64_t generation,
                                          std::uint64_t content_width, std::uint64_t content_height,
                                          std::uint64_t viewport_width, double viewport_world_x0,
                                          double viewport_world_y0, double viewport_world_x1, double viewport_world_y1,
                                          double effective_dpr, std::uint64_t viewport_height,
                                          std::uint64_t viewport_pixel_x, std::uint64_t viewport_pixel_y,
                                          std::uint32_t mode, std::uint64_t max_depth,
                                          const std::vector<std::array<std::uint32_t, 2>>& hidden_layers,
                                          const ViewportVisibilityFilters& filters, ErrorHandler& status);

}  // namespace zolt
