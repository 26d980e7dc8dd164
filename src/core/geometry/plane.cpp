/*
 * Turns circles, ellipses and arcs into grid-free integer points, and recognises or tidies rings
 * of such points. The samplers take their point count from arc_num_points, raise it to a minimum
 * and clamp it to max_ring_points before reserving memory. fit_circle uses the same count in
 * reverse, to decide whether a ring is fine enough to be a circle. Both directions read the
 * tolerance from global_config at the time of the call, so changing it between sampling and
 * fitting can change the answer.
 */
#include "core/geometry/plane.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/config.h"
#include "core/geometry/grid_snap.h"

namespace zolt {

std::vector<RealVector> scale_points(const std::vector<IntVector>& points, double factor) {
    std::vector<RealVector> result;
    result.reserve(points.size());
    for (const auto& p : points) result.push_back(scale_point(p, factor));
    return result;
}

// A chord spanning the angle 2a strays from the arc by radius * (1 - cos a), so a = acos(1 -
// tolerance / radius) is the largest half-angle allowed. With radius 100 and tolerance 1, a is
// about 0.1415 and a full circle gives 22.2, rounded to 22.
std::uint64_t arc_num_points(double sweep, double radius) {
    double tol = static_cast<double>(global_config.tolerance);
    double x = 1.0 - std::fabs(tol / radius);
    // A tolerance above the diameter puts x below -1, where acos would be NaN; half a turn is the
    // widest half-angle.
    double a = x < -1.0 ? M_PI : std::acos(x);
    double count = std::fabs(sweep) * 0.5 / a + 0.5;
    if (std::isnan(count)) return 0;
    // Beyond this the truncation to 64 bits is undefined; such counts are refused anyway.
    if (!(count < 18446744073709549568.0)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(count);
}

// atan2 yields only angles within one turn, so the whole turns in t are kept aside and added back.
// For a = 2, b = 1, the angle pi/4 maps to about 1.107, and 2 pi + pi/4 to about 7.390. Without
// this an arc's sweep would collapse when its ends lie in different turns.
double ellipse_angle(double t, double a, double b) {
    if (t == 0.0 || t == M_PI || a == b) return t;
    double d = std::fmod(t + M_PI, 2.0 * M_PI);
    // fmod keeps the sign of its first operand, so negative angles are shifted into 0..2 pi.
    if (d < 0.0) d += 2.0 * M_PI;
    return t - (d - M_PI) + std::atan2(a * std::sin(t), b * std::cos(t));
}

std::uint64_t circle_point_count(long rx, long ry, std::uint32_t min_count) {
    // The larger radius asks for more points, so it sets the count for both axes.
    std::uint64_t n = arc_num_points(2.0 * M_PI, static_cast<double>(std::max(rx, ry)));
    return std::max<std::uint64_t>({3, min_count, n});
}

std::uint64_t ellipse_arc_point_count(std::uint32_t min_count, double rx, double ry, double start,
                                      double end) {
    std::uint64_t n = arc_num_points(end - start, std::max(rx, ry));
    return std::max<std::uint64_t>({2, min_count, n});
}

std::vector<IntVector> circle_points(long rx, long ry, std::uint32_t min_count, bool clockwise) {
    std::uint64_t n = std::min(circle_point_count(rx, ry, min_count), max_ring_points);
    double s = (clockwise ? -1.0 : 1.0) / static_cast<double>(n);
    double fx = static_cast<double>(rx), fy = static_cast<double>(ry);
    std::vector<IntVector> result;
    result.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        // i stops before n, so the starting point is not repeated at the end; the closing edge is
        // implied. A negative s reverses the direction.
        double theta = static_cast<double>(2 * i) * M_PI * s;
        result.emplace_back(round_to_long(fx * std::cos(theta)), round_to_long(fy * std::sin(theta)));
    }
    return result;
}

std::vector<IntVector> ellipse_arc_points(std::uint32_t min_count, double rx, double ry,
                                          double start, double end) {
    std::uint64_t n =
        std::min(ellipse_arc_point_count(min_count, rx, ry, start, end), max_ring_points);
    // The count is at least 2, so the divisor is never zero.
    double step = 1.0 / static_cast<double>(n - 1);
    double u0 = ellipse_angle(start, rx, ry), u1 = ellipse_angle(end, rx, ry);
    std::vector<IntVector> result;
    result.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        double f = static_cast<double>(i) * step;
        // Steps evenly in the parametric angle rather than the polar one; both ends were converted
        // first so that the arc begins and finishes at the requested polar angles.
        double u = (1.0 - f) * u0 + f * u1;
        result.emplace_back(round_to_long(rx * std::cos(u)), round_to_long(std::sin(u) * ry));
    }
    return result;
}

std::vector<IntVector> arc_points(double radius, double start, double end, double cx, double cy) {
    std::uint64_t n =
        std::min(std::max<std::uint64_t>(2, arc_num_points(end - start, radius)), max_ring_points);
    double step = 1.0 / static_cast<double>(n - 1);
    std::vector<IntVector> result;
    result.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        double f = static_cast<double>(i) * step;
        double theta = (1.0 - f) * start + f * end;
        result.emplace_back(round_to_long(radius * std::cos(theta) + cx),
                            round_to_long(cy + std::sin(theta) * radius));
    }
    return result;
}

// Edges must alternate between vertical and horizontal, beginning with either kind. Corners 0 and
// 2 are then opposite, which is enough to build the box whatever the orientation. The box is left
// untouched when the answer is false.
bool is_rectangle_ring(const std::vector<IntVector>& r, IntBox& box) {
    if (r.size() != 4) return false;
    bool first = r[0].x == r[1].x && r[1].y == r[2].y && r[2].x == r[3].x && r[3].y == r[0].y;
    bool second = r[0].y == r[1].y && r[1].x == r[2].x && r[2].y == r[3].y && r[3].x == r[0].x;
    if (!first && !second) return false;
    box.min = {std::min(r[0].x, r[2].x), std::min(r[0].y, r[2].y)};
    box.max = {std::max(r[0].x, r[2].x), std::max(r[0].y, r[2].y)};
    return true;
}

// Fits a circle by least squares, rounds it to integers, then tests the ring against the rounded
// circle. The outputs are written only on success.
bool fit_circle(const std::vector<IntVector>& ring, long& radius, IntVector& center) {
    using Real = long double;
    const double tol = static_cast<double>(global_config.tolerance);
    const double grid = static_cast<double>(global_config.grid);
    const std::size_t n = ring.size();
    if (n <= 4 || !(tol > 0.0)) return false;

    Real sx = 0, sy = 0;
    for (const auto& p : ring) {
        sx += static_cast<Real>(p.x);
        sy += static_cast<Real>(p.y);
    }
    // Measuring from the mean makes the linear sums vanish, leaving two equations for the centre,
    // and keeps the products small for rings far from the origin.
    const Real mx = sx / static_cast<Real>(n), my = sy / static_cast<Real>(n);
    Real suu = 0, svv = 0, suv = 0, bu = 0, bv = 0;
    for (const auto& p : ring) {
        Real u = static_cast<Real>(p.x) - mx, v = static_cast<Real>(p.y) - my;
        suu += 4 * u * u;
        svv += 4 * v * v;
        suv += 4 * u * v;
        Real q = u * u + v * v;
        bu += 2 * u * q;
        bv += 2 * v * q;
    }
    Real d = suv * suv + std::fabs(suu * svv);
    if (d == 0) return false;
    Real det = suu * svv - suv * suv;
    // Points on or near a line leave the determinant close to zero. The comparison is relative to
    // the size of its terms, so it works alike for small and large rings.
    if (d * 1e-8L >= std::fabs(det)) return false;
    Real cx = mx + (svv * bu - suv * bv) / det;
    Real cy = my + (suu * bv - suv * bu) / det;
    if (!std::isfinite(cx) || !std::isfinite(cy)) return false;

    Real sum = 0;
    for (const auto& p : ring)
        sum += euclidean_length(static_cast<Real>(p.x) - cx, static_cast<Real>(p.y) - cy);
    Real r = std::round(sum / static_cast<Real>(n));
    const Real limit = 9223372036854775808.0L;  // 2^63
    // The range is tested before the casts below, since converting an out-of-range value to long
    // is undefined.
    if (!std::isfinite(r) || r <= 0 || r >= limit) return false;
    Real rcx = std::round(cx), rcy = std::round(cy);
    if (rcx < -limit || rcx >= limit || rcy < -limit || rcy >= limit) return false;
    const long ir = static_cast<long>(r);
    const IntVector c{static_cast<long>(rcx), static_cast<long>(rcy)};

    // Refuses polygons coarser than the sampler would make: at radius 100 and tolerance 1, an
    // octagon whose corners all lie on the circle fails, because 22 points are needed.
    if (n < arc_num_points(2.0 * M_PI, static_cast<double>(ir))) return false;
    // Longest edge allowed: the side of a regular n-gon plus two grid steps for rounding. Radius
    // 100, 22 points and grid 1 give about 28.5 + 2 = 30.5. This rejects rings with many points
    // crowded on one part and a long chord elsewhere.
    const Real edge = 2.0L * grid + 2.0L * static_cast<Real>(ir) * std::sin(M_PI / static_cast<double>(n));
    const Real max_edge2 = edge * edge;
    const IntVector* prev = &ring.back();
    for (const auto& p : ring) {
        Real dx = static_cast<Real>(p.x) - static_cast<Real>(c.x);
        Real dy = static_cast<Real>(p.y) - static_cast<Real>(c.y);
        if (std::fabs(euclidean_length(dx, dy) - static_cast<Real>(ir)) > tol) return false;
        Real ex = static_cast<Real>(p.x) - static_cast<Real>(prev->x);
        Real ey = static_cast<Real>(p.y) - static_cast<Real>(prev->y);
        if (ex * ex + ey * ey > max_edge2) return false;
        prev = &p;
    }
    // Vertices near the circle and short edges still admit a ring that crosses itself (a sliver
    // of a few vertices within the tolerance of a small circle). A circle's ring turns round the
    // centre once, every edge in the same sense: so it is simple, and with the tests above the
    // circle reproduces it.
    Real turned = 0;
    // Zero until the first edge sets the direction, so clockwise and counter-clockwise rings are
    // both accepted.
    int sense = 0;
    prev = &ring.back();
    for (const auto& p : ring) {
        const Real ax = static_cast<Real>(prev->x) - static_cast<Real>(c.x);
        const Real ay = static_cast<Real>(prev->y) - static_cast<Real>(c.y);
        const Real bx = static_cast<Real>(p.x) - static_cast<Real>(c.x);
        const Real by = static_cast<Real>(p.y) - static_cast<Real>(c.y);
        const Real cross = ax * by - ay * bx;
        const int s = cross > 0 ? 1 : (cross < 0 ? -1 : 0);
        // A zero cross product means a repeated point or an edge in line with the centre, neither
        // of which advances round the circle.
        if (s == 0 || (sense != 0 && s != sense)) return false;
        sense = s;
        turned += std::atan2(cross, ax * bx + ay * by);
        prev = &p;
    }
    // A ring that winds twice keeps one sense throughout but sums to 4 pi, so the total has to be
    // checked as well.
    if (std::fabs(std::fabs(turned) - 2 * static_cast<Real>(M_PI)) > 1e-6L) return false;
    radius = ir;
    center = c;
    return true;
}

// Compacts in place: ring[kept - 1] is the last point retained, and kept never passes i, so no
// unread point is overwritten. A, A, B, A becomes A, B.
void remove_duplicate_points(std::vector<IntVector>& ring) {
    if (ring.size() < 2) return;
    std::size_t kept = 1;
    for (std::size_t i = 1; i < ring.size(); ++i)
        if (ring[i] != ring[kept - 1]) ring[kept++] = ring[i];
    ring.resize(kept);
    if (ring.size() >= 2 && ring.back() == ring.front()) ring.pop_back();
}

// Repeats are judged after snapping, since distinct points can land on the same grid point: with g
// = 5, (0, 0) and (1, 1) both become (0, 0). A small ring may shrink to fewer than three points,
// even to one, so callers must allow for that.
void snap_and_clean_ring(std::vector<IntVector>& ring, long g) {
    const std::size_t n = ring.size();
    if (n == 0) return;
    IntVector* data = ring.data();
    std::size_t kept = 1;
    // The call below treats the points as one flat run of 2 * n coordinates, which holds only if
    // IntVector has no padding or further members.
    static_assert(sizeof(IntVector) == 2 * sizeof(long));
    if (snap_longs_exact(reinterpret_cast<long*>(data), 2 * n, g)) {
        for (std::size_t i = 1; i < n; ++i)
            if (data[i] != data[kept - 1]) data[kept++] = data[i];
    } else {
        // Taken when the bulk routine returns false; snapping and removal of repeats then share
        // one loop.
        const GridSnapper snap(g);
        data[0] = snap(data[0]);
        for (std::size_t i = 1; i < n; ++i) {
            const IntVector p = snap(data[i]);
            if (p != data[kept - 1]) data[kept++] = p;
        }
    }
    ring.resize(kept);
    // Consecutive points now differ, so at most one closing point can repeat the first.
    if (kept >= 2 && ring.back() == ring.front()) ring.pop_back();
}

std::ostream& print_point(std::ostream& out, const RealVector& p) {
    return out << '(' << p.x << ", " << p.y << ')';
}

}  // namespace zolt
