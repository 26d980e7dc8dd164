/*
 * Works on single closed rings of integer points: exact area, removal of collinear points, corner
 * rounding, line cuts, point tests and edge lists. Rings do not repeat their first point at the
 * end, so the functions wrap the index to reach the closing edge. Decisions that must be exact,
 * such as the area and the side of an edge a point lies on, use 128-bit integers, while rounding
 * corners and interpolating crossings go through doubles. The area's sign and the pairing of
 * crossings depend on ring direction, so ring_cross_section has to be told whether it is given a
 * hole.
 */
#include "core/geometry/ring.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "core/base/config.h"
#include "core/geometry/plane.h"
#include "core/geometry/polygon.h"

namespace zolt {

namespace {

// The fan sum with the differences to p[0] in 64 bits, each cross product a pair of widening
// multiplications. False when a difference overflows 64 bits (coordinates more than 2^63
// apart); the sum is then to be taken in full 128-bit arithmetic.
bool twice_area_narrow(const IntVector* p, std::size_t n, Int128& twice) {
    const long ox = p[0].x;
    const long oy = p[0].y;
    long ax = 0;
    long ay = 0;
    // The single | makes both subtractions run, so ax and ay are both written whatever the first
    // one reports. The ring must have at least two points; the caller lets through three or more.
    bool overflow = __builtin_sub_overflow(p[1].x, ox, &ax) | __builtin_sub_overflow(p[1].y, oy, &ay);
    Int128 sum = 0;
    for (std::size_t k = 2; k < n; ++k) {
        long bx = 0;
        long by = 0;
        overflow |= __builtin_sub_overflow(p[k].x, ox, &bx) | __builtin_sub_overflow(p[k].y, oy, &by);
        // Adds twice the signed area of one triangle of the fan. For the square (0,0), (2,0),
        // (2,2), (0,2) the two steps add 4 each, giving 8 and so an area of 4.
        sum += static_cast<Int128>(ax) * by - static_cast<Int128>(ay) * bx;
        ax = bx;
        ay = by;
    }
    twice = sum;
    return !overflow;
}

}  // namespace

// Positive for counter-clockwise rings. Halving drops an odd unit, so the triangle (0,0), (1,0),
// (0,1) has a doubled area of 1 and comes out as 0, which Polygon::validate treats as degenerate.
Int128 ring_area_exact(const std::vector<IntVector>& ring) {
    const std::size_t n = ring.size();
    if (n < 3) return 0;
    Int128 twice = 0;
    if (!twice_area_narrow(ring.data(), n, twice)) {
        twice = 0;
        const IntVector& o = ring[0];
        for (std::size_t k = 2; k < n; ++k) twice += cross_product_exact(ring[k - 1], ring[k], o);
    }
    return twice / 2;  // truncates toward zero
}

std::uint64_t remove_collinear_points(std::vector<IntVector>& ring) {
    std::size_t n = ring.size();
    if (n <= 3) return 0;
    std::uint64_t removed = 0;
    // In-place compaction: ring[0 .. kept) holds the points kept so far; p[i + 1] is read
    // before it can be overwritten because kept <= i.
    std::size_t kept = 1;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        // The left neighbour is the last point kept, not the last one read, so a long run
        // collapses to its ends: in (0,0), (1,0), (2,0), (2,2) the second point goes and (2,0) is
        // then tested against (0,0).
        if (points_collinear(ring[kept - 1], ring[i], ring[i + 1]))
            ++removed;
        else
            ring[kept++] = ring[i];
    }
    ring[kept++] = ring[n - 1];
    ring.resize(kept);
    // A ring lying wholly on one line is down to its first and last point by now, and the
    // wrap-around tests below need more than three points to remove one.
    if (ring.size() <= 3) return removed;
    n = ring.size();
    // The last and the first point have neighbours across the closing edge, so they are tested
    // after the main pass.
    if (points_collinear(ring[n - 2], ring[n - 1], ring[0])) {
        ring.pop_back();
        ++removed;
        if (ring.size() <= 3) return removed;
    }
    if (points_collinear(ring.back(), ring[0], ring[1])) {
        ring.erase(ring.begin());
        ++removed;
    }
    return removed;
}

void fillet_ring(std::vector<IntVector>& ring, double r, ErrorHandler& error) {
    if (!std::isfinite(r)) {
        error.error("Fillet radius must be finite.");
        return;
    }
    const double tol = static_cast<double>(global_config.tolerance);
    remove_collinear_points(ring);
    const std::size_t n = ring.size();
    if (n <= 2) return;

    // The output goes to a separate list because each corner needs the original positions of both
    // neighbours. The input is replaced only at the end, so a failure leaves it with nothing
    // changed but its collinear points.
    std::vector<IntVector> result;
    result.reserve(4 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const IntVector& v = ring[i];
        const IntVector& u = ring[i == 0 ? n - 1 : i - 1];
        const IntVector& w = ring[i + 1 == n ? 0 : i + 1];
        const double vx = static_cast<double>(v.x), vy = static_cast<double>(v.y);
        const double ix0 = vx - static_cast<double>(u.x), iy0 = vy - static_cast<double>(u.y);
        const double ox0 = static_cast<double>(w.x) - vx, oy0 = static_cast<double>(w.y) - vy;
        const double o = euclidean_length(ix0, iy0);
        // An edge shorter than twice the tolerance keeps its corner sharp. With a positive
        // tolerance this also keeps a zero length out of the divisions below.
        if (2.0 * tol > o) {
            result.push_back(v);
            continue;
        }
        const double q = euclidean_length(ox0, oy0);
        if (2.0 * tol > q) {
            result.push_back(v);
            continue;
        }
        const double inx = ix0 / o, iny = iy0 / o, outx = ox0 / q, outy = oy0 / q;
        const double x = inx * outx + iny * outy;
        // x is the cosine of the turn between the two edges. Near 1 there is no corner to round,
        // and near -1 the path doubles back and the tangent of half the turn grows without bound.
        if (1.0 - std::fabs(x) < 1e-10) {
            result.push_back(v);
            continue;
        }
        const double theta = std::acos(x);
        const double c = std::tan(theta / 2.0);
        double radius = r;
        double e = r * c;
        // e is the distance from the corner to where the arc meets the edge. It is limited to half
        // of each edge, so arcs at neighbouring corners cannot overlap: at a right angle c is 1,
        // and a radius of 8 between edges of 10 and 6 shrinks first to 5 and then to 3.
        if (e > o / 2.0) {
            radius = (o / 2.0) / c;
            e = o / 2.0;
        }
        if (e > q / 2.0) radius = (q / 2.0) / c;
        if (radius < tol) {
            result.push_back(v);
            continue;
        }
        // The difference of the two unit directions points along the bisector into the turn. g
        // scales it so that the center ends up at radius / cos(theta / 2) from the corner, where
        // the arc touches both edges.
        const double dx = outx - inx, dy = outy - iny;
        const double g = 1.0 / (std::cos(theta / 2.0) * euclidean_length(dx, dy));
        const double cx = vx + radius * g * dx, cy = vy + radius * g * dy;
        // Angles seen from the center towards the touching points on the incoming and the outgoing
        // edge.
        const double a0 = std::atan2(-iny * c - g * dy, -inx * c - g * dx);
        const double a1 = std::atan2(outy * c - g * dy, outx * c - g * dx);
        // Brings the sweep into the short way round, since atan2 jumps at half a turn: from 170 to
        // -170 degrees the raw difference is -340 and becomes 20.
        double s = a1 - a0;
        if (s > M_PI)
            s -= 2.0 * M_PI;
        else if (s < -M_PI)
            s += 2.0 * M_PI;
        // At least two points, so both touching points are emitted and the division by k - 1 below
        // is not by zero.
        const std::uint64_t k = std::max<std::uint64_t>(arc_num_points(s, radius), 2);
        // k is tested alone first, so a huge count is caught before the sum could wrap around.
        if (k > max_ring_points || result.size() + k > max_ring_points) {
            error.error("Fillet would need more than " + std::to_string(max_ring_points) +
                        " points in one ring; increase the tolerance or reduce the radius.");
            return;
        }
        const double denominator = static_cast<double>(k - 1);
        for (std::uint64_t j = 0; j < k; ++j) {
            const double phi = static_cast<double>(j) * s / denominator + a0;
            result.emplace_back(std::llround(radius * std::cos(phi) + cx),
                                std::llround(radius * std::sin(phi) + cy));
        }
    }
    // Arcs that each take half of a shared edge meet at its middle and emit the same point twice;
    // rounding can also merge neighbours on small arcs.
    remove_duplicate_points(result);
    ring = std::move(result);
}

namespace {

void report_inconsistency(const std::vector<IntVector>& ring, ErrorHandler& error) {
    // An error already recorded is kept, so the first message is the one the caller sees.
    if (error.level >= ErrorHandler::error_level) return;
    std::ostringstream text;
    text << "Inconsistency detected in cross-section results for polygonal ring ";
    print_points(text, scale_points(ring, 1e-5));
    error.error(text.str());
}

}  // namespace

std::vector<Interval> ring_cross_section(const std::vector<IntVector>& ring, int a, long c,
                                         bool hole, ErrorHandler& error) {
    std::vector<Interval> result;
    const std::size_t n = ring.size();
    if (n < 3 || (a != 0 && a != 1)) return result;
    const int b = 1 - a;
    // Crossings are sorted by direction: ups where coordinate a goes from below c to above it,
    // downs for the reverse.
    std::vector<long> ups, downs;
    for (std::size_t i = 0; i < n; ++i) {
        const IntVector& U = ring[i == 0 ? n - 1 : i - 1];
        const IntVector& V = ring[i];
        const IntVector& W = ring[i + 1 == n ? 0 : i + 1];
        // Differences in 128 bits: coordinates may be anywhere in the 64-bit range.
        const Int128 u = static_cast<Int128>(U[a]) - c, v = static_cast<Int128>(V[a]) - c,
                     w = static_cast<Int128>(W[a]) - c;
        // Both signs are strict, so an edge passing through the line counts once, at its end
        // vertex V. Vertices lying on the line go to the other branch.
        if ((u < 0 && v > 0) || (u > 0 && v < 0)) {
            const double du = static_cast<double>(u), dv = static_cast<double>(v);
            const double k = 1.0 / (dv - du);
            // Linear interpolation along the edge: with u = -2, v = 2 and b coordinates 0 and 4,
            // the crossing is (2 * 0 + 2 * 4) / 4 = 2.
            const long z = std::llround(dv * k * static_cast<double>(U[b]) -
                                        du * k * static_cast<double>(V[b]));
            (u < 0 ? ups : downs).push_back(z);
        } else if (v == 0) {
            // A vertex on the line counts by where its neighbours lie. Passing from one side to
            // the other gives one crossing, while a tip whose neighbours are both on the same side
            // gives none.
            const long vb = V[b];
            if (u < 0 && w > 0)
                ups.push_back(vb);
            else if (u > 0 && w < 0)
                downs.push_back(vb);
            else if (u < 0 && w == 0) {
                if (W[b] >= vb) ups.push_back(vb);
            } else if (u > 0 && w == 0) {
                if (W[b] <= vb) downs.push_back(vb);
            } else if (u == 0 && w > 0) {
                if (vb <= U[b]) ups.push_back(vb);
            } else if (u == 0 && w < 0) {
                if (vb >= U[b]) downs.push_back(vb);
            }
        }
    }
    // A closed ring crosses a line equally often in both directions, so unequal counts are
    // reported; the pairing below still returns what it can.
    if (ups.size() != downs.size()) report_inconsistency(ring, error);
    // On a counter-clockwise ring cut at a fixed x, the edges heading towards larger x bound the
    // inside from below, so ups open intervals. At a fixed y it is the other way round, and a hole
    // runs opposite to the outer ring, which swaps the roles again.
    const bool starts_up = (a == 0 && !hole) || (a == 1 && hole);
    std::vector<long>& starts = starts_up ? ups : downs;
    std::vector<long>& ends = starts_up ? downs : ups;
    std::sort(starts.begin(), starts.end());
    std::sort(ends.begin(), ends.end());
    std::size_t si = 0, ei = 0;
    bool reported = false;
    while (si < starts.size() && ei < ends.size()) {
        const long s = starts[si];
        // An end below the current start has no partner and is dropped; only the first such case
        // is reported.
        while (ei < ends.size() && ends[ei] < s) {
            if (!reported) {
                report_inconsistency(ring, error);
                reported = true;
            }
            ++ei;
        }
        if (ei == ends.size()) break;
        const long e = ends[ei];
        // Intervals that touch or overlap are joined: starts 0 and 4 with ends 4 and 9 give a
        // single [0,9]. A new interval of zero length is left out.
        if (!result.empty() && result.back().high >= s)
            result.back().high = e;
        else if (s < e)
            result.push_back({s, e});
        ++si;
        ++ei;
    }
    return result;
}

// Counts signed crossings of the ray from p towards larger x and returns true for a nonzero
// winding number. Points on the boundary count as inside.
bool point_in_polygon(const IntVector& p, const std::vector<IntVector>& ring) {
    if (ring.empty()) return false;
    // The loop compares p with v but takes the previous vertex U as already checked. For the first
    // edge U is the last point, so that one is tested beforehand.
    if (p == ring.back()) return true;
    int w = 0;
    const IntVector* u = &ring.back();
    for (const IntVector& v : ring) {
        const IntVector& U = *u;
        u = &v;
        if (v.y == p.y) {
            if (v.x == p.x) return true;
            if (U.y == p.y) {
                // Both ends lie at p's height, so p is on the edge exactly when they are on
                // opposite sides of it.
                if ((v.x > p.x) == (U.x < p.x)) return true;
                continue;
            }
        }
        // The strict comparison at both ends assigns a vertex at p's height to one side, so a ring
        // passing through it is counted once and not twice.
        if ((U.y < p.y) == (v.y < p.y)) continue;
        const bool upward = U.y < v.y;
        // An edge wholly to the right crosses the ray and one wholly to the left does not, so only
        // edges spanning p's x need the cross product.
        if (U.x >= p.x && v.x > p.x) {
            w += upward ? 1 : -1;
            continue;
        }
        if (U.x < p.x && v.x <= p.x) continue;
        const Int128 t = cross_product_exact(U, v, p);
        if (t == 0) return true;
        if (t > 0 && upward)
            ++w;
        else if (t < 0 && !upward)
            --w;
    }
    return w != 0;
}

namespace {

void ring_edges(const std::vector<IntVector>& ring, bool corners_only, double min_angle,
                std::vector<Edge>& out) {
    const std::size_t n = ring.size();
    if (n == 0) return;
    if (!corners_only && min_angle <= 0.0) {
        for (std::size_t i = 0; i < n; ++i) out.push_back({ring[i == 0 ? n - 1 : i - 1], ring[i]});
        return;
    }
    // With no minimum angle the limit is 2, above the dot product of two unit vectors, so each
    // corner passes.
    const double t = min_angle > 0.0 ? std::cos(min_angle / 180.0 * M_PI) : 2.0;
    std::vector<signed char> marks(n);
    for (std::size_t i = 0; i < n; ++i) {
        const IntVector& U = ring[i == 0 ? n - 1 : i - 1];
        const IntVector& V = ring[i];
        const IntVector& W = ring[i + 1 == n ? 0 : i + 1];
        if (corners_only && points_collinear(U, V, W)) {
            marks[i] = 0;
            continue;
        }
        double e1x = static_cast<double>(V.x) - static_cast<double>(U.x);
        double e1y = static_cast<double>(V.y) - static_cast<double>(U.y);
        double e2x = static_cast<double>(W.x) - static_cast<double>(V.x);
        double e2y = static_cast<double>(W.y) - static_cast<double>(V.y);
        const double l1 = euclidean_length(e1x, e1y), l2 = euclidean_length(e2x, e2y);
        // Edges of practically zero length are not normalized, which avoids dividing by zero at
        // repeated points.
        if (l1 >= 1e-16) {
            e1x /= l1;
            e1y /= l1;
        }
        if (l2 >= 1e-16) {
            e2x /= l2;
            e2y /= l2;
        }
        // A smaller cosine means a sharper turn: at a minimum of 30 degrees the limit is 0.866, so
        // a right angle (0) is marked 1 and a 10 degree bend (0.985) is marked -1. A mark of 0
        // means the point lies on a straight run.
        marks[i] = t >= e1x * e2x + e1y * e2y ? 1 : -1;
    }
    std::size_t first = n;
    for (std::size_t i = 0; i < n; ++i)
        if (marks[i] != 0) {
            first = i;
            break;
        }
    if (first == n) return;
    std::size_t s = first;
    // Walks from one unskipped vertex to the next, so edges broken only by collinear points come
    // out as one. The inner loop ends because at least the starting vertex has a nonzero mark.
    do {
        std::size_t next = s;
        do next = next + 1 == n ? 0 : next + 1;
        while (marks[next] == 0);
        // Both ends have to pass the angle test; a vertex marked -1 still ends the edge but keeps
        // it out of the result.
        if (marks[s] == 1 && marks[next] == 1) out.push_back({ring[s], ring[next]});
        s = next;
    } while (s != first);
}

}  // namespace

std::vector<Edge> polygon_edges(const Polygon& polygon, bool corners_only, double min_angle) {
    std::vector<Edge> result;
    std::size_t total = polygon.vertices.size();
    for (const auto& h : polygon.holes) total += h.size();
    // The point total is an upper limit, since a ring has as many edges as points and filtering
    // only lowers the number. Edges of the outer ring come first, then those of the holes in
    // order.
    result.reserve(total);
    ring_edges(polygon.vertices, corners_only, min_angle, result);
    for (const auto& h : polygon.holes) ring_edges(h, corners_only, min_angle, result);
    return result;
}

std::ostream& print_points(std::ostream& out, const std::vector<RealVector>& points) {
    out << '[';
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i) out << ", ";
        print_point(out, points[i]);
    }
    return out << ']';
}

}  // namespace zolt
