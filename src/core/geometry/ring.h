#pragma once
// Algorithms on one implicitly closed ring of integer points. Areas, cross products,
// collinearity and containment are exact in 128-bit integers; floating point is used only
// where a new point is made (corner arcs, crossing positions) or an angle compared.
#include <cstdint>
#include <ostream>
#include <vector>

#include "core/base/error_handler.h"
#include "core/geometry/vector.h"

namespace zolt {

class Polygon;

inline Int128 cross_product_exact(const IntVector& a, const IntVector& b) {
    return static_cast<Int128>(a.x) * b.y - static_cast<Int128>(a.y) * b.x;
}

// (a - o) x (b - o) with the differences formed in 128 bits as well: coordinates span up to
// 2^63, so their differences need one bit more than 64.
inline Int128 cross_product_exact(const IntVector& a, const IntVector& b, const IntVector& o) {
    return (static_cast<Int128>(a.x) - o.x) * (static_cast<Int128>(b.y) - o.y) -
           (static_cast<Int128>(a.y) - o.y) * (static_cast<Int128>(b.x) - o.x);
}

// (b - a) x (c - b) == 0: straight on, turning back and repeated points all count.
inline bool points_collinear(const IntVector& a, const IntVector& b, const IntVector& c) {
    return (static_cast<Int128>(b.x) - a.x) * (static_cast<Int128>(c.y) - b.y) ==
           (static_cast<Int128>(b.y) - a.y) * (static_cast<Int128>(c.x) - b.x);
}

// Signed area (counter-clockwise positive), half the exact twice-area truncated toward 0.
Int128 ring_area_exact(const std::vector<IntVector>& ring);

// Drops vertices inside straight runs (closing edge included); returns how many.
std::uint64_t remove_collinear_points(std::vector<IntVector>& ring);

// Replaces every eligible corner by a circular arc of radius `radius` (database units) or
// less. Refuses (ring unchanged, error on the handler) a non-finite radius or a result of
// more than max_ring_points points.
void fillet_ring(std::vector<IntVector>& ring, double radius, ErrorHandler& error);

// Intervals along the other axis where {p[axis] = position} lies inside the ring (or inside
// the hole, for a hole). Unbalanced crossings are reported as an error; the intervals found
// are returned all the same.
std::vector<Interval> ring_cross_section(const std::vector<IntVector>& ring, int axis,
                                         long position, bool hole, ErrorHandler& error);

// Inside by the non-zero winding rule, or on the boundary.
bool point_in_polygon(const IntVector& point, const std::vector<IntVector>& ring);

// Edges of the outer ring and then of each hole; with corners_only or a positive minimum
// angle (degrees), the edges between corners, joined across collinear vertices.
std::vector<Edge> polygon_edges(const Polygon& polygon, bool corners_only, double min_angle);

// "[(x, y), ...]" in the stream's current real format.
std::ostream& print_points(std::ostream& out, const std::vector<RealVector>& points);

}  // namespace zolt
