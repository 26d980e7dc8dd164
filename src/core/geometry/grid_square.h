#pragma once
// Whether a segment meets the unit grid square whose lower-left corner is a given point, with
// the sweep's own answer in every case: the sweep keeps a lazily rounded crossing only where
// both edges meet that square, and booleans traced along the crossings (boolean_crossings.cpp)
// must round them as it does.
#include <algorithm>
#include <utility>

#include <boost/polygon/polygon.hpp>

#include "core/geometry/vector.h"

namespace zolt {

// The sweep's test itself (scanline_base<long long>::intersects_grid): exact everywhere, and
// what `meets_grid_square` answers, but several hundred instructions a call.
bool engine_meets_grid_square(const boost::polygon::point_data<long long>& pt,
                              const std::pair<boost::polygon::point_data<long long>,
                                              boost::polygon::point_data<long long>>& edge);

// What the sweep's test answers for segment `edge` (its ends in either order) and the square
// [x, x + 1] x [y, y + 1] at `pt`, decided with exact 64-bit integers for an edge held as the
// sweep holds it (ends in order by x, then y) whose box is less than 2^31 wide and high, and
// by the sweep's test for any other.
//
// The sweep's test, for ends a, b and closed box B of the segment: (1) pt an end: true;
// (2) pt outside B: false; (3) a vertical or horizontal segment: true; (4) pt on the segment:
// true; (5) true where the segment "intersects" the square's diagonal (pt, pt11) and pt11 is
// off its line, or "intersects" the other diagonal (pt01, pt10) and neither of those corners is
// on its line; (6) false.
// An end lies in B and, off (3), on the line, so (1) is found by (2) to (4) below. (2) and (3)
// compare coordinates only. For the rest a.x < b.x, dx = b.x - a.x and |dy| = |b.y - a.y| are
// below 2^31, and f(q) = dx (q.y - a.y) - dy (q.x - a.x) is positive where q lies left of
// a -> b. For pt in B, |f(pt)| <= dx |dy| < 2^62, so f(pt) and f at the corners,
// f(pt) + {0, dx, -dy, dx - dy}, are exact. Every difference the sweep forms below is within
// B's width or height, so its unsigned 64-bit products are exact too: its `equal_slope` is
// "cross product zero", and its `on_above_or_below(q, s)` is the sign of f_s(q) (through both
// of its reflections, and its flip for q outside s's order of points).
//   (4): pt in B, not an end, on the line of a non-vertical segment lies strictly between the
//   ends in that order: (4) is f(pt) == 0.
//   Off (4), with pt.x == b.x or pt.y == B.y1, the square's box only touches B and "intersects"
//   fails on the boxes (it asks for overlap) for both diagonals: false.
//   Otherwise the square lies in B. Take a diagonal whose corners are off the line (else its
//   part of (5) fails as written). Its corners are then not ends, so the end-sharing branches
//   of "intersects" are not taken. With its corners on one side of the line it does not
//   intersect. With them on opposite sides it meets the line at one point X inside the open
//   diagonal, so within B's x range, so on the segment, and "intersects" finds X: as an end on
//   the diagonal's line (strictly between its corners), or as a and b on opposite sides of that
//   line. So each part of (5) is "f takes opposite nonzero signs at the diagonal's corners".
inline bool meets_grid_square(const boost::polygon::point_data<long long>& pt,
                              const std::pair<boost::polygon::point_data<long long>,
                                              boost::polygon::point_data<long long>>& edge) {
    using Unsigned = unsigned long long;
    const long long x = pt.x(), y = pt.y();
    const long long ax = edge.first.x(), ay = edge.first.y(), bx = edge.second.x(), by = edge.second.y();
    const long long y0 = std::min(ay, by), y1 = std::max(ay, by);
    if (ax == bx) return x == ax && y >= y0 && y <= y1;
    if (ax > bx) return engine_meets_grid_square(pt, edge);
    if (x < ax || x > bx || y < y0 || y > y1) return false;
    if (y0 == y1) return true;
    // Spans taken unsigned: exact for any ends.
    constexpr Unsigned span_limit = Unsigned{1} << 31;
    const Unsigned width = static_cast<Unsigned>(bx) - static_cast<Unsigned>(ax);
    const Unsigned height = static_cast<Unsigned>(y1) - static_cast<Unsigned>(y0);
    if (width >= span_limit || height >= span_limit) return engine_meets_grid_square(pt, edge);
    const long long dx = static_cast<long long>(width);
    const long long dy = ay < by ? static_cast<long long>(height) : -static_cast<long long>(height);
    const long long f = dx * (y - ay) - dy * (x - ax);
    if (f == 0) return true;
    if (x == bx || y == y1) return false;
    const long long f01 = f + dx, f10 = f - dy, f11 = f01 - dy;
    return (f < 0 ? f11 > 0 : f11 < 0) || (f01 < 0 ? f10 > 0 : f01 > 0 && f10 < 0);
}

}  // namespace zolt
