#pragma once
// Where the instances of a placement land, shared by every walk over a scene's hierarchy.
// Instance origins are exact database units: a regular array rounds its lattice point half
// away from zero, an explicit list adds its displacement to the placement origin in wider
// arithmetic, and an instance whose origin leaves signed 64 bits does not exist (and makes a
// mapped scene invalid). The bounding helpers work in micrometres and visit corners only, so
// they cost the same for a 1 x 1 array and a 10^6 x 10^6 one.
#include <cstdint>

#include "viewport/viewport_geometry.h"
#include "viewport/viewport_scene.h"

namespace zolt {

// ViewportScene::instance_origin with point index 0, in micrometres; `out` is written only on
// success.
bool instance_origin_um(const ViewportScene& scene, const ViewportPlacementRecord& placement, std::uint32_t column,
                        std::uint32_t row, ViewportRealPoint& out);

// World box of the corner instances of the block [first_column, last_column] x [first_row,
// last_row] of `child_box` (micrometres, child cell coordinates) under `parent`; the zero box
// when a corner does not exist.
ViewportRealBox block_world_bounds(const ViewportScene& scene, const ViewportPlacementRecord& placement,
                                   const ViewportAffine& parent, std::uint32_t first_column, std::uint32_t last_column,
                                   const ViewportRealBox& child_box, std::uint32_t first_row, std::uint32_t last_row);

// Box in the parent cell of every instance of `box`, which is already under the placement's
// linear part. A regular array with a missing corner gives the zero box; an explicit list stops
// at its first missing instance with what it has so far.
ViewportRealBox repetition_local_bounds(const ViewportScene& scene, const ViewportPlacementRecord& placement,
                                        const ViewportRealBox& box);

// World box of every instance of `child_box` under `parent`. A regular array's box is widened by
// half a database unit through the parent's linear part, for the rounding of its origins.
ViewportRealBox repetition_world_bounds(const ViewportScene& scene, const ViewportPlacementRecord& placement,
                                        const ViewportAffine& parent, const ViewportRealBox& child_box);

}  // namespace zolt
