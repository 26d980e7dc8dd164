#pragma once
// Scan conversion of one geometry record into its layer's coverage planes: interiors into the
// fill plane (triangles with a top-left style tie rule, axis-aligned rectangles by word spans),
// outlines into the stroke plane, and anything under a pixel as one dot.
#include <cstdint>
#include <vector>

#include "viewport/viewport_raster_context.h"

namespace zolt {

// The slot drawing layer record `layer`, made on first use; -1 (flag 0x10) for a layer outside
// the scene, a full slot table or storage that runs out.
std::int64_t raster_layer_plane(ViewportRasterContext& context, std::uint64_t layer);

// `window` is the stroke window in the cell's coordinates, `transform` maps them to the world.
// False means the walk must stop (a flag is set, or the scene failed validation).
bool raster_scan_convert(ViewportRasterContext& context, std::uint64_t geometry, const ViewportGeometryRecord& record,
                         const ViewportAffine& transform, const ViewportRealBox& window);

// Draws the geometries of one grid bin list of `cell` that this occurrence has not drawn yet
// (`seen` holds one bit per geometry of the cell's range).
bool raster_draw_bin(ViewportRasterContext& context, const ViewportCellRecord& cell, const ViewportAffine& transform,
                     const ViewportRealBox& window, std::vector<std::uint64_t>& seen, std::int64_t head);

}  // namespace zolt
