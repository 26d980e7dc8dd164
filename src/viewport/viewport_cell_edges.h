#pragma once
// Edges of the small cells that have no resident slot, sent once with the assets as
// single-precision segments relative to each cell's centre, in runs by layer.
#include <cstdint>
#include <vector>

#include "core/base/error_handler.h"
#include "viewport/viewport_scene.h"

namespace zolt {

constexpr std::uint32_t viewport_cell_edge_limit = 65536;
constexpr std::uint32_t viewport_cell_edge_payload_limit = 8388608;
constexpr std::uint64_t viewport_cell_edge_geometry_budget = 1048576;

// Fills `out` with the payload and returns it; empty (status at level 2) when the scene fails
// validation or a geometry's layer cannot be sent. Cells that do not fit are left out silently.
std::vector<std::uint8_t>& viewport_asset_payload(std::vector<std::uint8_t>& out, const ViewportScene& scene,
                                                  ErrorHandler& status);

}  // namespace zolt
