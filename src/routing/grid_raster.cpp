/*
 * Turns world geometry into grid cells: a box into a cell range, and polygons into one bit per
 * cell of such a range. The raster takes two passes over strips centred on the cell lines. The row
 * pass sets the cells between the first and last polygon point of each row, and the column pass
 * clears those outside the span of their column. A hole closed on all sides therefore stays
 * filled.
 */
#include "routing/grid_raster.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/geometry/boolean.h"
#include "core/geometry/rectangle.h"

namespace zolt {

bool world_box_to_grid(const IntBox& box, std::int64_t grid_size, GridBox& out, ErrorHandler& error) {
    if (grid_size <= 1) {
        error.error("Routing grid step must be larger than one database unit.");
        return false;
    }
    // All four coordinates are checked before out is written, so a failed call leaves out as it
    // was.
    for (long v : {box.min.x, box.min.y, box.max.x, box.max.y})
        if (!grid_index_in_range(v, grid_size)) {
            error.error("Routing region exceeds the range of grid cell indices.");
            return false;
        }
    out.min = {to_grid(box.min.x, grid_size), to_grid(box.min.y, grid_size)};
    out.max = {to_grid(box.max.x, grid_size), to_grid(box.max.y, grid_size)};
    return true;
}

namespace {

// Extreme coordinate `axis` of the outer rings of the polygons clipped to one strip.
bool strip_extent(const std::vector<Polygon>& polygons, const IntVector& center, const IntVector& size, int axis,
                  long& low, long& high, ErrorHandler& error) {
    Rectangle strip;
    strip.center = center;
    strip.size = size;
    strip.rotation = 0.0;
    Polygon clip = strip.to_polygon(error);
    if (error.failed()) return false;
    // Clipping errors stay in this local handler and do not stop the raster.
    ErrorHandler quiet;
    std::vector<Polygon> parts = merge_polygons(polygons, {clip}, 1, quiet);
    for (const Polygon& part : parts)
        for (const IntVector& v : part.vertices) {
            low = std::min(low, v[axis]);
            high = std::max(high, v[axis]);
        }
    return true;
}

}  // namespace

std::vector<bool> rasterize_polygons(const std::vector<Polygon>& polygons, const GridBox& box,
                                     std::int64_t grid_size, ErrorHandler& error) {
    if (grid_box_empty(box)) return {};
    // The test below checks each side before multiplying: a side can reach 2^32 cells, and the
    // product of two such sides would not fit 64 bits. A single row of 131072 columns is refused
    // too, since columns plus rows is then 131073.
    const std::int64_t columns = grid_box_columns(box), rows = grid_box_rows(box);
    // One intersection per row and per column: their number is bounded as well as the cells.
    if (columns > max_raster_cells || rows > max_raster_cells || columns * rows > max_raster_cells ||
        columns + rows > max_raster_strips) {
        error.error("Routing raster of " + std::to_string(columns) + " x " + std::to_string(rows) +
                    " cells exceeds the limit of " + std::to_string(max_raster_cells) + " cells.");
        return {};
    }
    std::vector<bool> bits(static_cast<std::size_t>(columns * rows), false);
    if (polygons.empty()) return bits;
    const long step = grid_size, h = grid_size / 2;
    const long x_lo = box.min.x * step, x_hi = box.max.x * step;
    const long y_lo = box.min.y * step, y_hi = box.max.y * step;

    for (std::int32_t y = box.min.y; y <= box.max.y; ++y) {
        // The range starts inverted, so x0 stays above x1 when no polygon meets the strip.
        long x0 = x_hi + h, x1 = x_lo - h;
        if (!strip_extent(polygons, {(x_lo + x_hi) / 2, y * step}, {x_hi - x_lo + 2 * h, 2 * h}, 0, x0, x1, error))
            return {};
        // The strip reaches h past the box, so the ends are clamped before they index bits.
        std::int64_t from = std::max<std::int64_t>(to_grid(x0, step), box.min.x);
        std::int64_t to = std::min<std::int64_t>(to_grid(x1, step), box.max.x);
        std::size_t row = static_cast<std::size_t>(y - box.min.y) * columns;
        for (std::int64_t x = from; x <= to; ++x) bits[row + static_cast<std::size_t>(x - box.min.x)] = true;
    }
    for (std::int32_t x = box.min.x; x <= box.max.x; ++x) {
        long y0 = y_hi + h, y1 = y_lo - h;
        if (!strip_extent(polygons, {x * step, (y_lo + y_hi) / 2}, {2 * h, y_hi - y_lo + 2 * h}, 1, y0, y1, error))
            return {};
        std::int64_t from = std::max<std::int64_t>(to_grid(y0, step), box.min.y);
        std::int64_t to = std::min<std::int64_t>(to_grid(y1, step), box.max.y);
        std::size_t column = static_cast<std::size_t>(x - box.min.x);
        // In a U open to the top, the row pass fills the gap between the arms; the column through
        // the gap meets only the base, so the cells above it are cleared here.
        for (std::int64_t y = box.min.y; y <= box.max.y; ++y)
            if (y < from || y > to) bits[static_cast<std::size_t>(y - box.min.y) * columns + column] = false;
    }
    return bits;
}

}  // namespace zolt
