#pragma once
// Exact rebasing of a ring about an origin by a 128-bit factor, for retrying a triangulation
// in finer integer units.
#include <cstdint>
#include <vector>

#include "core/geometry/vector.h"

namespace zolt {

struct RingScale {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool negative = false;
};

// Appends ((x - ox) * factor, (y - oy) * factor) per point; false as soon as a coordinate
// passes 2^61 - 1 in magnitude (the points before it stay appended).
bool rebase_ring_points(const std::vector<IntVector>& ring, std::int64_t origin_x, std::int64_t origin_y,
                        const RingScale& scale, std::vector<IntVector>& out);

}  // namespace zolt
