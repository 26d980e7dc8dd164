#pragma once
// Helpers of the plane that the shapes rest on: arc sampling under the configured
// tolerance, grid snapping, ring clean-up, recognition of rectangles and circles in rings,
// and the text form of a point.
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "core/geometry/box.h"
#include "core/geometry/vector.h"

namespace zolt {

// Most points a single sampled ring (circle, arc, filleted ring) may hold. A tolerance or
// radius that asks for more is refused by the shapes through their handler; the bare
// generators below clamp to it so they can never allocate without bound.
inline constexpr std::uint64_t max_ring_points = 4u << 20;  // 4194304

// Number of chords of an arc of the given sweep (radians) and radius (database units) when
// each chord deviates from the arc by at most the configured tolerance, rounded to nearest.
// No minimum: callers apply their own. NaN gives 0; huge counts saturate at UINT64_MAX.
std::uint64_t arc_num_points(double sweep, double radius);

// Parametric angle of the ellipse x = a cos u, y = b sin u for the polar angle t.
double ellipse_angle(double t, double a, double b);

// Ring of an origin-centred ellipse starting at (rx, 0), counter-clockwise unless
// `clockwise`; at least 3 points (and at most max_ring_points).
std::vector<IntVector> circle_points(long rx, long ry, std::uint32_t min_count, bool clockwise);
// Arc of radius `radius` about (cx, cy) from `start` to `end` (radians), both ends included.
std::vector<IntVector> arc_points(double radius, double start, double end, double cx, double cy);
// Arc of an origin-centred ellipse from polar angle `start` to `end`, both ends included.
std::vector<IntVector> ellipse_arc_points(std::uint32_t min_count, double rx, double ry,
                                          double start, double end);
// The counts the three generators above will produce (before clamping), so that a shape
// can refuse an absurd request before anything is allocated.
std::uint64_t circle_point_count(long rx, long ry, std::uint32_t min_count);
std::uint64_t ellipse_arc_point_count(std::uint32_t min_count, double rx, double ry, double start,
                                      double end);

// Exactly 4 points forming an axis-aligned rectangle (degenerate ones included).
bool is_rectangle_ring(const std::vector<IntVector>& ring, IntBox& box);
// Whether the ring is the polygon of a circle under the configured tolerance and grid.
bool fit_circle(const std::vector<IntVector>& ring, long& radius, IntVector& center);

// std::llround without the library call where the conversion is defined (|x| < 2^63): the
// truncation and the fraction x - trunc(x) are exact, so halves go away from zero as llround
// sends them. Elsewhere (NaN, infinities, huge values) the library decides.
inline long round_to_long(double x) {
    if (!(std::fabs(x) < 9223372036854775808.0)) return std::llround(x);
    const auto i = static_cast<long>(x);
    const double f = x - static_cast<double>(i);
    return i + static_cast<long>(f >= 0.5) - static_cast<long>(f <= -0.5);
}

// Nearest multiple of the grid; halves go toward positive infinity for an even grid.
inline long snap_coordinate(long v, long g) {
    long h = g / 2;
    long w = v > 0 ? v + h : v - h + 1;
    return w - (w % g);
}
inline IntVector snap_point(const IntVector& p, long g) {
    return {snap_coordinate(p.x, g), snap_coordinate(p.y, g)};
}

// snap_coordinate for one grid over many values, without the 64-bit division: below 2^52 the
// product w * (1 / g) is within one of the true quotient, so its truncation is off by at most
// one, and the remainder shows which way. Beyond that range it divides as snap_coordinate does.
// The results are those of snap_coordinate for every value.
class GridSnapper {
public:
    explicit GridSnapper(long g)
        : grid_(g), half_(g / 2), inverse_(1.0 / static_cast<double>(g)), exact_(g > 0 && g < exact_limit) {}

    // Written with masks rather than conditions: the signs of arbitrary data are not
    // predictable, and a mispredicted branch costs more than the whole computation.
    long operator()(long v) const {
        const long positive = -static_cast<long>(v > 0);  // all ones when v > 0
        const long w = v + ((half_ & positive) | ((1 - half_) & ~positive));
        if (!exact_ || w <= -exact_limit || w >= exact_limit) return w - (w % grid_);
        // Truncation is symmetric, so the quotient is taken of |w| and the sign put back.
        const long negative = w >> 63;  // all ones when w < 0
        const long a = (w ^ negative) - negative;
        auto q = static_cast<long>(static_cast<double>(a) * inverse_);
        const long r = a - q * grid_;
        q += static_cast<long>(r >= grid_) - static_cast<long>(r < 0);
        const long snapped = q * grid_;
        return (snapped ^ negative) - negative;
    }
    IntVector operator()(const IntVector& p) const { return {(*this)(p.x), (*this)(p.y)}; }

private:
    static constexpr long exact_limit = 1L << 52;
    long grid_;
    long half_;
    double inverse_;
    bool exact_;
};

// Snaps every point to the grid g (g > 0) and removes repeated points: the clean-up that every
// ring of a polygon gets. One pass, in place.
void snap_and_clean_ring(std::vector<IntVector>& ring, long g);

// Drops consecutive repeated points and a closing point equal to the first.
void remove_duplicate_points(std::vector<IntVector>& ring);

// "(x, y)" in the stream's current real format.
std::ostream& print_point(std::ostream& out, const RealVector& p);

}  // namespace zolt
