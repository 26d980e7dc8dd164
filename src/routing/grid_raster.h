#pragma once
// Turning polygons into grid cells: the cell rule shared by obstacles and route component
// footprints.
#include <cstdint>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/polygon.h"
#include "routing/routing_grid.h"

namespace zolt {

// Inclusive box of cells.
struct GridBox {
    GridPoint min;
    GridPoint max;
    std::int64_t columns() const { return static_cast<std::int64_t>(max.x) - min.x + 1; }
    std::int64_t rows() const { return static_cast<std::int64_t>(max.y) - min.y + 1; }
    bool empty() const { return columns() <= 0 || rows() <= 0; }
};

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
