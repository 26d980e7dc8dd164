#pragma once
// Convex hulls of integer point lists in the plane.
#include <memory>
#include <vector>

#include "core/geometry/polygon.h"
#include "core/geometry/vector.h"

namespace zolt {

// The extreme points, counter-clockwise. Up to 3 points come back unchanged; collinear
// input gives its two ends; should the hull library fail otherwise, the input comes back.
// The library's diagnostics go to the standard error stream.
std::vector<IntVector> convex_hull_points(const IntVector* first, const IntVector* last);
std::vector<IntVector> convex_hull(const std::vector<IntVector>& points);
// The hull of the outer rings of all polygons, as a polygon without holes on the grid.
Polygon convex_hull_polygon(const std::vector<std::shared_ptr<Polygon>>& polygons);

}  // namespace zolt
