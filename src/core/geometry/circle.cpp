/*
 * Answers geometric questions about an elliptical shape by closed formula where one applies, and
 * through its polygon elsewhere. `to_polygon` is the common fallback: area, perimeter, bounds,
 * cross-section and SVG output turn to it for the forms they have no formula for, and hand it
 * their error handler. It lays points around the origin, rotates and moves them into place, and
 * keeps the result in `polygon_cache` for the next call. `transform` and `translate` drop that
 * cache before they change a field, or later answers would describe the old shape.
 */
#include "core/geometry/circle.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "core/base/config.h"
#include "core/geometry/svg.h"

namespace zolt {

namespace {

// Converting a double outside the integer's range is undefined in C++, so large values are clamped
// first and NaN becomes 0.
Int128 truncate_to_int128(double v) {
    if (std::isnan(v)) return 0;
    const double limit = 1.7e38;  // below 2^127
    if (v >= limit) return static_cast<Int128>(limit);
    if (v <= -limit) return -static_cast<Int128>(limit);
    return static_cast<Int128>(v);
}

std::int64_t truncate_to_int64(double v) {
    if (std::isnan(v)) return 0;
    // This literal is 2^63 as a double. The largest 64-bit integer, 2^63 - 1, has no double of its
    // own, so the test is `>=`: 2^63 itself must not reach the cast.
    if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

std::string too_many_points(std::uint64_t count) {
    std::string text = "Circle would need ";
    // The largest 64-bit value stands for a count with no usable number, so it is put in words
    // instead of digits.
    text += count == std::numeric_limits<std::uint64_t>::max() ? std::string("unboundedly many")
                                                                : std::to_string(count);
    text += " vertices in one ring, more than the limit of " + std::to_string(max_ring_points) +
            "; increase the tolerance, or reduce the radius or 'min_evals'.";
    return text;
}

}  // namespace

Circle::Circle() : Structure(CircleKind, CircleType) {}

Circle::Circle(const IntVector& radius_, const IntVector& inner_radius_, const IntVector& center_,
               std::array<double, 2> sector_, double rotation_, std::uint32_t min_evals_)
    : Structure(CircleKind, CircleType),
      radius(radius_),
      inner_radius(inner_radius_),
      center(center_),
      sector(sector_),
      rotation(rotation_),
      min_evals(min_evals_) {
    // Sorting picks the span between the two numbers, not a wrap through zero: {350, 10} becomes
    // 10 to 350, a sector of 340 degrees.
    sort_sector();
}

std::shared_ptr<Structure> Circle::copy() const {
    auto c = std::make_shared<Circle>(radius, inner_radius, center, sector, rotation, min_evals);
    c->copy_properties(*this);
    return c;
}

bool Circle::is_empty() const { return radius.x == 0 || radius.y == 0; }

// Bounds the size of either coordinate under any rotation, since the largest semi-axis is added to
// the larger center coordinate: center (300, -400) with radii (50, 20) gives 450.
double Circle::reach() const {
    // Stored forms keep inner semi-axes as read, even above the outer ones, and a transform
    // scales them too: both bound the points it makes.
    const double r = std::fmax(std::fmax(std::fabs(static_cast<double>(radius.x)),
                                         std::fabs(static_cast<double>(radius.y))),
                               std::fmax(std::fabs(static_cast<double>(inner_radius.x)),
                                         std::fabs(static_cast<double>(inner_radius.y))));
    return std::fmax(std::fabs(static_cast<double>(center.x)),
                     std::fabs(static_cast<double>(center.y))) +
           r;
}

Polygon Circle::to_polygon(ErrorHandler& error) const {
    if (!polygon_cache || polygon_cache->vertices.empty()) {
        if (!std::isfinite(rotation) || !std::isfinite(sector[0]) || !std::isfinite(sector[1])) {
            error.error("Circle rotation and sector angles must be finite.");
            return Polygon();
        }
        // An identity transform: this puts the stored center and radii themselves through the
        // check before any point is made.
        if (!check_transform_reach(reach(), {0, 0}, 0.0, 1.0, error)) return Polygon();
        std::vector<IntVector> outer;
        std::vector<std::vector<IntVector>> holes;
        if (!has_sector()) {
            const std::uint64_t n = circle_point_count(radius.x, radius.y, min_evals);
            const std::uint64_t m =
                is_ring() ? circle_point_count(inner_radius.x, inner_radius.y, min_evals) : 0;
            // The counts are worked out before any ring is built, so a refused circle costs no
            // memory for its points. Outline and hole are separate rings here, so each is held to
            // the limit alone.
            if (std::max(n, m) > max_ring_points) {
                error.error(too_many_points(std::max(n, m)));
                return Polygon();
            }
            outer = circle_points(radius.x, radius.y, min_evals, false);
            if (is_ring()) holes.push_back(circle_points(inner_radius.x, inner_radius.y, min_evals, true));
        } else {
            const double s = (sector[0] / 180.0) * M_PI, e = (sector[1] / 180.0) * M_PI;
            const double rx = static_cast<double>(radius.x), ry = static_cast<double>(radius.y);
            const double ix = static_cast<double>(inner_radius.x), iy = static_cast<double>(inner_radius.y);
            const std::uint64_t n = ellipse_arc_point_count(min_evals, rx, ry, s, e);
            // A sector is one ring, so both arcs share the limit. Without an inner arc the 1
            // counts the tip added at the center.
            const std::uint64_t m = is_ring() ? ellipse_arc_point_count(min_evals, ix, iy, e, s) : 1;
            // Each count is tested alone first, because a huge one could wrap the sum round to a
            // small number that passes.
            if (n > max_ring_points || m > max_ring_points || n + m > max_ring_points) {
                error.error(too_many_points(n > max_ring_points || m > max_ring_points
                                                ? std::max(n, m)
                                                : n + m));
                return Polygon();
            }
            outer = ellipse_arc_points(min_evals, rx, ry, s, e);
            if (is_ring()) {
                // The inner arc runs back from the end angle to the start, so appending it closes
                // the outline without a hole.
                std::vector<IntVector> inner = ellipse_arc_points(min_evals, ix, iy, e, s);
                outer.insert(outer.end(), inner.begin(), inner.end());
            } else {
                outer.emplace_back(0, 0);
            }
        }
        transform_points_in_place(outer, center, false, rotation, 1.0);
        for (auto& h : holes) transform_points_in_place(h, center, false, rotation, 1.0);
        polygon_cache = std::make_unique<Polygon>(std::move(outer), std::move(holes));
    }
    // Done on cached polygons too: properties may have changed since the build without the cache
    // being cleared.
    polygon_cache->copy_properties(*this);
    return Polygon(*polygon_cache);
}

Int128 Circle::area(ErrorHandler& error) const {
    const double u = (static_cast<double>(radius.x) * static_cast<double>(radius.y) -
                      static_cast<double>(inner_radius.x) * static_cast<double>(inner_radius.y)) *
                     M_PI;
    if (!has_sector()) return truncate_to_int128(u);
    // A circular sector takes its share of the full area: radius 10 with sector 0 to 90 gives
    // 314.159 * 0.25, truncated to 78. On an ellipse equal polar angles do not cover equal areas,
    // so the polygon is measured.
    if (is_circular()) return truncate_to_int128(u * ((sector[1] - sector[0]) / 360.0));
    return to_polygon(error).area(error);
}

std::int64_t Circle::perimeter(ErrorHandler& error) const {
    if (!is_circular()) return to_polygon(error).perimeter(error);
    const double a = static_cast<double>(static_cast<Int128>(radius.x) + inner_radius.x) * 2.0 * M_PI;
    if (!has_sector()) return truncate_to_int64(a + 0.5);
    // The arcs' share plus the two straight sides: radius 10, no inner radius, sector 0 to 90
    // gives 16 + 2 * 10 = 36.
    return saturate_long(static_cast<Int128>(truncate_to_int64((sector[1] - sector[0]) * a / 360.0 + 0.5)) +
                         2 * (static_cast<Int128>(radius.x) - inner_radius.x));
}

IntBox Circle::bounds(ErrorHandler& error) const {
    const double turns = std::round(rotation / 90.0);
    // A whole ellipse at a multiple of 90 degrees has an exact box, with the semi-axes swapped on
    // odd turns: radii (30, 10) at 90 degrees extend 10 in x and 30 in y. A rotation that is not
    // finite fails this comparison and is reported by `to_polygon`.
    if (!has_sector() && std::fabs(turns * 90.0 - rotation) < 1e-16) {
        const bool turned = std::fmod(turns, 2.0) != 0.0;
        const long ex = turned ? radius.y : radius.x, ey = turned ? radius.x : radius.y;
        const Int128 cx = center.x, cy = center.y;
        return {{saturate_long(cx - ex), saturate_long(cy - ey)},
                {saturate_long(cx + ex), saturate_long(cy + ey)}};
    }
    return to_polygon(error).bounds(error);
}

void Circle::transform(const IntVector& t, double phi, double m, bool x_reflection,
                       ErrorHandler& error) {
    // Checked before anything changes, so a refused transform leaves the circle and its cache as
    // they were.
    if (!check_transform_reach(reach(), t, phi, m, error)) return;
    clear_cache();
    center = transform_point(center, t, x_reflection, phi, m);
    const double am = std::fabs(m);
    auto scaled = [am](long v) { return std::llround(static_cast<double>(v) * am); };
    radius = {scaled(radius.x), scaled(radius.y)};
    inner_radius = {scaled(inner_radius.x), scaled(inner_radius.y)};
    // A negative `m` and a reflection cancel each other; one alone negates the angles. Sector 10
    // to 60 then becomes -10 and -60, which must be sorted again to -60 to -10, and rotation 30
    // with `phi` 45 ends at 15.
    const double w = ((m < 0) != x_reflection) ? -1.0 : 1.0;
    sector = {w * sector[0], w * sector[1]};
    sort_sector();
    rotation = w * rotation + phi;
}

void Circle::translate(const IntVector& t, ErrorHandler& error) {
    if (!check_transform_reach(reach(), t, 0.0, 1.0, error)) return;
    clear_cache();
    center += t;
}

std::vector<Interval> Circle::cross_section(int axis, long position, ErrorHandler& error) {
    if (axis != 0 && axis != 1) return {};
    if (!is_circular() || has_sector()) return to_polygon(error).cross_section(axis, position, error);
    const int other = 1 - axis;
    const double r = static_cast<double>(radius.x), ri = static_cast<double>(inner_radius.x);
    const Int128 c = center[other];
    const double d = std::fabs(static_cast<double>(static_cast<Int128>(position) - center[axis]));
    // A line that just touches the circle has no length inside it and gives no interval.
    if (d >= r) return {};
    // Stored circles may reach the ends of the 64-bit range: the half chords (below 2^63)
    // are rounded in 128 bits and the ends saturate instead of overflowing.
    const Int128 w = static_cast<Int128>(std::round(std::sqrt(r * r - d * d)));
    // The line passes through the hole, leaving a piece on either side: radii 10 and 5 cut at
    // distance 3 give half chords 10 and 4, so -10 to -4 and 4 to 10 about the center.
    if (d < ri) {
        const Int128 v = static_cast<Int128>(std::round(std::sqrt(ri * ri - d * d)));
        return {{saturate_long(c - w), saturate_long(c - v)}, {saturate_long(c + v), saturate_long(c + w)}};
    }
    return {{saturate_long(c - w), saturate_long(c + w)}};
}

std::string Circle::to_svg(const std::string& class_name, bool element_only,
                           ErrorHandler& error) const {
    // SVG's circle and ellipse elements can show neither a hole nor a sector, so these are drawn
    // as polygons.
    if (is_ring() || has_sector()) return to_polygon(error).to_svg(class_name, element_only, error);
    const double cx = static_cast<double>(center.x) * 1e-5, cy = static_cast<double>(center.y) * 1e-5;
    const double rx = static_cast<double>(radius.x) * 1e-5, ry = static_cast<double>(radius.y) * 1e-5;
    const bool round = radius.x == radius.y;
    std::string out = round ? "<circle" : "<ellipse";
    out += " class=\"" + class_name + "\" cx=\"";
    svg_append_number(out, cx);
    out += "\" cy=\"";
    svg_append_number(out, cy);
    if (round) {
        out += "\" r=\"";
        svg_append_number(out, rx);
    } else {
        out += "\" rx=\"";
        svg_append_number(out, rx);
        out += "\" ry=\"";
        svg_append_number(out, ry);
    }
    out += '"';
    svg_append_rotation(out, cx, cy, rotation);
    out += " />";
    if (element_only) return out;
    // The standalone document is sized by `bounds`, which for an ellipse at an oblique angle
    // builds the polygon although the element itself does not need it.
    return structure_svg_document(out, bounds(error));
}

std::string Circle::to_string(bool full) const {
    std::ostringstream out;
    if (full) {
        // Lengths are scaled by 1e-5 while the angles stay in degrees; the fields come in the
        // order of the constructor's parameters.
        out << "Circle(radius=";
        print_point(out, scale_point(radius, 1e-5));
        out << ", inner_radius=";
        print_point(out, scale_point(inner_radius, 1e-5));
        out << ", center=";
        print_point(out, scale_point(center, 1e-5));
        out << ", sector=";
        print_point(out, RealVector{sector[0], sector[1]});
        out << ", rotation=" << rotation << ", min_evals=" << min_evals << ')';
    } else {
        out << "Circle at ";
        print_point(out, scale_point(center, 1e-5));
    }
    return out.str();
}

}  // namespace zolt
