#pragma once
// Turning polygons into grid cells: the cell rule shared by obstacles and route component
// footprints.
#include <cstdint>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/box.h"
#include "core/geometry/polygon.h"
#include "routing/routing_grid.h"

namespace zolt {

// Inclusive box of cells.
using GridBox = Box<std::int32_t, 2>;

// Counted in 64 bits, so a box spanning the whole 32-bit range does not wrap.
inline std::int64_t grid_box_columns(const GridBox& box) { return static_cast<std::int64_t>(box.max.x) - box.min.x + 1; }
inline std::int64_t grid_box_rows(const GridBox& box) { return static_cast<std::int64_t>(box.max.y) - box.min.y + 1; }
inline bool grid_box_empty(const GridBox& box) { return grid_box_columns(box) <= 0 || grid_box_rows(box) <= 0; }

// Rasters are refused beyond this many cells, before anything is allocated.
constexpr std::int64_t max_raster_cells = std::int64_t(1) << 26;
constexpr std::int64_t max_raster_strips = std::int64_t(1) << 17;

// The cells of a world box, each corner through to_grid; false with an error recorded when a
// corner lies beyond the 32-bit cell range.
bool world_box_to_grid(const IntBox& box, std::int64_t grid_size, GridBox& out, ErrorHandler& error);

// Bit (y - min y) * columns + (x - min x) is set for a cell whose row strip span (first to last
// polygon point in the strip) covers its x and whose column strip span covers its y. An empty
// box gives an empty vector; a box beyond max_raster_cells an error and an empty vector.
std::vector<bool> rasterize_polygons(const std::vector<Polygon>& polygons, const GridBox& box,
                                     std::int64_t grid_size, ErrorHandler& error);

}  // namespace zolt
