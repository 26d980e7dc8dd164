#pragma once
// Packing axis-aligned rectangles into one bin by maximal free rectangles. The bin starts
// from the total area and a target aspect ratio and grows until everything fits or the
// maximum size is reached. Database units; areas exact in 128 bits.
#include <cstdint>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/vector.h"

namespace zolt {

struct PackRect {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
};

enum PackMethod : int {
    PackBestShortSideFit = 0,
    PackBestLongSideFit = 1,
    PackBestAreaFit = 2,
    PackBottomLeft = 3,
    PackContactPoint = 4,
};

struct PackPlacement {
    std::uint64_t index = 0;
    std::int64_t x = 0, y = 0;
    bool rotated = false;
};

struct PackScore {
    std::int64_t primary, secondary;
};

// The state of one attempt at one bin size.
struct RectanglePacker {
    std::int64_t bin_width = 0;
    std::int64_t bin_height = 0;
    bool allow_rotation = false;
    std::vector<PackRect> used;
    std::vector<PackRect> free;
    std::vector<PackRect> new_free;
    std::size_t new_free_count = 0;

    RectanglePacker(std::int64_t width, std::int64_t height, bool rotation);
};

// Records in placement order (input order in in-order mode); rectangles that never fit are
// absent. Maxima below 1 are unlimited; an aspect ratio not above 0 uses the maxima's ratio,
// a growth factor not above 1 uses 1.1. Non-positive sizes are an error.
std::vector<PackPlacement> pack_rectangles(const std::vector<IntVector>& sizes, int method, std::int64_t max_width,
                                           std::int64_t max_height, double aspect_ratio, double growth_factor,
                                           bool in_order, bool allow_rotation, ErrorHandler& error);

PackRect score_rectangle(const RectanglePacker& packer, std::int64_t w, std::int64_t h, int method, PackScore& score);
PackRect insert_rectangle(RectanglePacker& packer, std::int64_t w, std::int64_t h, int method);
std::vector<PackRect> insert_rectangles(RectanglePacker& packer, std::vector<IntVector>& sizes, int method);
void place_rectangle(RectanglePacker& packer, const PackRect& node);
std::int64_t contact_point_score(const RectanglePacker& packer, std::int64_t x, std::int64_t y, std::int64_t w,
                                 std::int64_t h);
std::int64_t common_interval_length(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d);

}  // namespace zolt
