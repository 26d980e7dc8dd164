#pragma once
// What lies below one cell occurrence, independent of the tile: the highest visible layer
// record index of its subtree (-1 when nothing is visible) and whether the request's cell or path
// filters touch it. Answers are memoised per (cell, path node, depth budget) for the request.
#include <cstdint>

#include "viewport/viewport_raster_context.h"

namespace zolt {

// `depth_budget` counts the levels still allowed, the occurrence's own included; 0 is no limit.
// False when the raster must stop (flag 0x08 or 0x10 set, or the scene failed validation).
bool raster_subtree_summary(ViewportRasterContext& context, std::uint64_t cell, std::uint64_t path_node,
                            std::uint64_t depth_budget, std::int64_t& highest_layer, bool& filtered);

// The placement's rotation, magnification and reflection; false unless it is finite and
// invertible (and, for an array, its lattice usable).
bool raster_placement_matrix(const ViewportPlacementRecord& placement, std::array<double, 4>& matrix);

}  // namespace zolt
