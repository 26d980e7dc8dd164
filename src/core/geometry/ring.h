#pragma once
// Algorithms on one implicitly closed ring of integer points. Areas, cross products,
// collinearity and containment are exact in 128-bit integers; floating point is used only
// where a new point is made (corner arcs, crossing positions) or an angle compared.
#include <algorithm>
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

// The sign of (p - o) x (q - o). Coordinates are mostly small: then the differences and
// products fit 64 bits, and the products are compared rather than subtracted; where anything
// overflows, the 128-bit product decides.
inline int cross_sign(const IntVector& o, const IntVector& p, const IntVector& q) {
    long ax, ay, bx, by, u, v;
    const bool overflow = __builtin_sub_overflow(p.x, o.x, &ax) | __builtin_sub_overflow(p.y, o.y, &ay) |
                          __builtin_sub_overflow(q.x, o.x, &bx) | __builtin_sub_overflow(q.y, o.y, &by) |
                          __builtin_mul_overflow(ax, by, &u) | __builtin_mul_overflow(ay, bx, &v);
    if (__builtin_expect(overflow, 0)) {
        const Int128 c = cross_product_exact(p, q, o);
        return c > 0 ? 1 : c < 0 ? -1 : 0;
    }
    return u > v ? 1 : u < v ? -1 : 0;
}

// `cross_sign` for coordinates within ±`narrow_range`, whose differences and products always fit
// 64 bits.
inline constexpr long narrow_range = 1L << 30;
inline int cross_sign_narrow(const IntVector& o, const IntVector& p, const IntVector& q) {
    const long u = (p.x - o.x) * (q.y - o.y), v = (p.y - o.y) * (q.x - o.x);
    return (u > v) - (u < v);
}

// Whether segments pq and rs share any point (touching included), with `sign` for
// `cross_sign`.
template <class Sign>
inline bool segments_meet_with(const IntVector& p, const IntVector& q, const IntVector& r, const IntVector& s,
                               Sign sign) {
    if (std::max(p.x, q.x) < std::min(r.x, s.x) || std::max(r.x, s.x) < std::min(p.x, q.x) ||
        std::max(p.y, q.y) < std::min(r.y, s.y) || std::max(r.y, s.y) < std::min(p.y, q.y))
        return false;
    const int d1 = sign(p, q, r), d2 = sign(p, q, s);
    const int d3 = sign(r, s, p), d4 = sign(r, s, q);
    if (d1 * d2 < 0 && d3 * d4 < 0) return true;
    // Within the boxes' overlap, a point on the other segment's line lies on the segment.
    auto on = [](const IntVector& a, const IntVector& b, const IntVector& c) {
        return std::min(a.x, b.x) <= c.x && c.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= c.y &&
               c.y <= std::max(a.y, b.y);
    };
    return (d1 == 0 && on(p, q, r)) || (d2 == 0 && on(p, q, s)) || (d3 == 0 && on(r, s, p)) ||
           (d4 == 0 && on(r, s, q));
}

inline bool segments_meet(const IntVector& p, const IntVector& q, const IntVector& r, const IntVector& s) {
    return segments_meet_with(p, q, r, s,
                              [](const IntVector& o, const IntVector& a, const IntVector& b) { return cross_sign(o, a, b); });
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
