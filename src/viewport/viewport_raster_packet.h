#pragma once
// The raster answer: the coverage planes composed in layer-record order into premultiplied RGBA
// pixels (two by two subsamples averaged per pixel), behind an 80-byte header, framed as a viewer
// packet of kind 3 with the one section 11. A request that stopped early or drew nothing visible
// still gets a packet, whose header status says why and which carries no pixels.
#include <cstdint>
#include <vector>

#include "core/base/error_handler.h"
#include "viewport/viewport_raster_context.h"

namespace zolt {

enum ViewportRasterStatus : std::uint32_t {
    raster_status_image = 1,
    raster_status_empty = 3,
};

constexpr std::uint64_t raster_header_size = 80;
constexpr std::uint64_t raster_frame_size = 56;

// Empty on failure, with the reason in `status`.
std::vector<std::uint8_t> write_raster_packet(ViewportRasterContext& context, std::uint64_t generation,
                                              ErrorHandler& status);
void write_raster_header(std::vector<std::uint8_t>& payload, const ViewportRasterView& view, std::uint32_t mode,
                         std::uint32_t raster_status, std::uint64_t work);
bool frame_raster_packet(ViewportRasterContext& context, const std::vector<std::uint8_t>& payload,
                         std::uint64_t generation, std::vector<std::uint8_t>& packet);

// Pattern coverage in [0, 1] of the hatch of a layer at subsample (column, row) of the padded
// tile.
double raster_hatch_coverage(std::uint32_t pattern, std::uint32_t layer, std::uint32_t datatype, double dpr,
                             std::uint32_t pixel_x, std::uint32_t pixel_y, std::uint64_t column, std::uint64_t row);

}  // namespace zolt
