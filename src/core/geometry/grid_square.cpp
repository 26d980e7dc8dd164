/*
 * Passes point and edge unchanged to Boost.Polygon's scanline test, which meets_grid_square falls
 * back on for edges it cannot decide itself.
 */
#include "core/geometry/grid_square.h"

namespace zolt {

bool engine_meets_grid_square(const boost::polygon::point_data<long long>& pt,
                              const std::pair<boost::polygon::point_data<long long>,
                                              boost::polygon::point_data<long long>>& edge) {
    return boost::polygon::scanline_base<long long>::intersects_grid(pt, edge);
}

}  // namespace zolt
