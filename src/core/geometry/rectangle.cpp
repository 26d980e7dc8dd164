/*
 * Answers measures, cuts and SVG text for a rectangle held as center, size and rotation.
 * axis_aligned decides the path: at multiples of 90 degrees bounds and cross_section use integer
 * formulas, swapping width and height for odd quarter turns, and at other angles they go through
 * to_polygon. Area, perimeter and emptiness do not depend on the rotation. reach feeds the range
 * checks that run before a transform, a translation or the conversion to a polygon.
 */
#include "core/geometry/rectangle.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "core/base/config.h"
#include "core/geometry/polygon.h"
#include "core/geometry/svg.h"

namespace zolt {

Rectangle::Rectangle() : Structure(RectangleKind, RectangleType) {}

// The corners may come in either order. From (0,0) and (5,4) the center is (2,2), as 5 / 2
// truncates, and the size is (5,4).
Rectangle::Rectangle(const IntVector& c1, const IntVector& c2, double rotation_)
    : Structure(RectangleKind, RectangleType),
      // The sum of two coordinates is formed in 128 bits so it cannot overflow.
      center{static_cast<long>((static_cast<Int128>(c1.x) + c2.x) / 2),
             static_cast<long>((static_cast<Int128>(c1.y) + c2.y) / 2)},
      size{std::labs(c2.x - c1.x), std::labs(c2.y - c1.y)},
      rotation(rotation_) {}

std::shared_ptr<Rectangle> Rectangle::from_center(const IntVector& center, const IntVector& size,
                                                  double rotation) {
    auto r = std::make_shared<Rectangle>();
    r->center = center;
    r->size = size;
    r->rotation = rotation;
    return r;
}

// An upper limit for the absolute value of either coordinate at any rotation, since half the
// diagonal is at most half of width plus height. Center (3,-7) with size (4,2) gives 7 + 3 = 10.
double Rectangle::reach() const {
    return std::fmax(std::fabs(static_cast<double>(center.x)), std::fabs(static_cast<double>(center.y))) +
           0.5 * (std::fabs(static_cast<double>(size.x)) + std::fabs(static_cast<double>(size.y)));
}

bool Rectangle::axis_aligned(long& k) const {
    const double turns = std::round(rotation / 90.0);
    // Written as a negated comparison so that NaN, and infinity whose difference is NaN, count as
    // not aligned. In that case k is left unset, and callers must not read it.
    if (!(std::fabs(turns * 90.0 - rotation) < 1e-16)) return false;
    // Only the parity matters; fmod is exact for any magnitude.
    k = static_cast<long>(std::fmod(turns, 4.0));
    return true;
}

std::shared_ptr<Structure> Rectangle::copy() const {
    // from_center stores what it is given, so the sizes are made non-negative here.
    auto r = from_center(center, {std::labs(size.x), std::labs(size.y)}, rotation);
    r->copy_properties(*this);
    return r;
}

Int128 Rectangle::area(ErrorHandler&) const { return static_cast<Int128>(size.x) * size.y; }

std::int64_t Rectangle::perimeter(ErrorHandler&) const {
    return saturate_long(2 * (static_cast<Int128>(size.x) + size.y));
}

bool Rectangle::is_empty() const { return size.x == 0 || size.y == 0; }

IntBox Rectangle::bounds(ErrorHandler& error) const {
    long k;
    if (!axis_aligned(k)) return to_polygon(error).bounds(error);
    const bool turned = k % 2 != 0;
    const long ex = turned ? size.y : size.x, ey = turned ? size.x : size.y;
    const Int128 cx = center.x, cy = center.y;
    // The low side rounds half the extent up and the high side rounds it down, so an odd extent
    // keeps its full width: 5 around center 0 spans -3 to 2, and 4 spans -2 to 2.
    return {{saturate_long(cx - (static_cast<Int128>(ex) + 1) / 2),
             saturate_long(cy - (static_cast<Int128>(ey) + 1) / 2)},
            {saturate_long(cx + ex / 2), saturate_long(cy + ey / 2)}};
}

void Rectangle::transform(const IntVector& t, double phi, double m, bool x_reflection,
                          ErrorHandler& error) {
    // A refusal returns before any field changes.
    if (!check_transform_reach(reach(), t, phi, m, error)) return;
    center = transform_point(center, t, x_reflection, phi, m);
    // The sizes scale by the magnitude alone, so a negative factor does not make them negative.
    // Rounding goes to the nearest integer, halves away from zero: 5 scaled by 0.5 becomes 3.
    const double am = std::fabs(m);
    size = {std::llround(static_cast<double>(size.x) * am),
            std::llround(static_cast<double>(size.y) * am)};
    rotation = ((m < 0) != x_reflection) ? -rotation + phi : rotation + phi;
}

void Rectangle::translate(const IntVector& t, ErrorHandler& error) {
    // A zero rotation and a magnification of 1 make this a check of the shift alone.
    if (!check_transform_reach(reach(), t, 0.0, 1.0, error)) return;
    center += t;
}

Polygon Rectangle::to_polygon(ErrorHandler& error) const {
    // Stored forms keep what they read: refuse what cannot give integer corners.
    if (!std::isfinite(rotation)) {
        error.error("Rectangle rotation must be finite.");
        return Polygon();
    }
    // An identity transform, used only to check that the rectangle itself lies in range before the
    // corner arithmetic. On failure the caller gets an empty polygon and the error.
    if (!check_transform_reach(reach(), {0, 0}, 0.0, 1.0, error)) return Polygon();
    long a, b, c, d, k;
    if (axis_aligned(k)) {
        b = d = 0;
        if (k % 2 == 0) {
            a = size.x / 2;
            c = size.y / 2;
        } else {
            // A quarter turn takes the half-size corner (w/2, h/2) to (-h/2, w/2). The integer
            // form avoids the rounding of sine and cosine.
            a = -(size.y / 2);
            c = size.x / 2;
        }
    } else {
        const double theta = rotation / 180.0 * M_PI;
        const double hx = static_cast<double>(size.x) * 0.5, hy = static_cast<double>(size.y) * 0.5;
        // (a, d) is the rotated half width and (b, c) the rotated half height. For 20 by 10 at 45
        // degrees they round to (7,7) and (-4,4), so the first corner lies at center + (3,11).
        a = std::llround(std::cos(theta) * hx);
        d = std::llround(hx * std::sin(theta));
        b = std::llround(-std::sin(theta) * hy);
        c = std::llround(std::cos(theta) * hy);
    }
    const long cx = center.x, cy = center.y;
    std::vector<IntVector> ring{{cx + a + b, cy + d + c},
                                {cx - a + b, cy - d + c},
                                {cx - a - b, cy - d - c},
                                {cx + a - b, cy + d - c}};
    Polygon polygon(std::move(ring), {});
    // The negative a of the quarter-turn case lists the corners clockwise, and validate reverses
    // them. Its result is not used, so a rectangle of zero width or height gives a degenerate
    // polygon without an error.
    polygon.validate();
    polygon.copy_properties(*this);
    return polygon;
}

std::vector<Interval> Rectangle::cross_section(int axis, long position, ErrorHandler& error) {
    if (axis != 0 && axis != 1) return {};
    long k;
    if (!axis_aligned(k)) return to_polygon(error).cross_section(axis, position, error);
    const int other = 1 - axis;
    const bool turned = k % 2 != 0;
    const long ha = (turned ? size[other] : size[axis]) / 2;
    const long ho = (turned ? size[axis] : size[other]) / 2;
    const Int128 d = static_cast<Int128>(position) - center[axis];
    // Positions exactly on a side still count: with size (8,4) unrotated and axis 0, an offset of
    // 4 from the center equals the half width and gives the center's y minus 2 to plus 2.
    if ((d < 0 ? -d : d) > ha) return {};
    return {{saturate_long(static_cast<Int128>(center[other]) - ho),
             saturate_long(static_cast<Int128>(center[other]) + ho)}};
}

std::string Rectangle::svg_element(const std::string& class_name) const {
    const double w = static_cast<double>(size.x) * 1e-5, h = static_cast<double>(size.y) * 1e-5;
    const double cx = static_cast<double>(center.x) * 1e-5, cy = static_cast<double>(center.y) * 1e-5;
    std::string out = "<rect class=\"" + class_name + "\" x=\"";
    // An SVG rect is placed by its lowest x and y before rotation, so half the size is subtracted
    // here and the turn about the center is appended as a separate attribute.
    svg_append_number(out, cx - w * 0.5);
    out += "\" y=\"";
    svg_append_number(out, cy - 0.5 * h);
    out += "\" width=\"";
    svg_append_number(out, w);
    out += "\" height=\"";
    svg_append_number(out, h);
    out += '"';
    svg_append_rotation(out, cx, cy, rotation);
    out += " />";
    return out;
}

std::string Rectangle::to_svg(const std::string& class_name, bool element_only,
                              ErrorHandler& error) const {
    std::string element = svg_element(class_name);
    if (element_only) return element;
    return structure_svg_document(element, bounds(error));
}

std::string Rectangle::to_string(bool full) const {
    std::ostringstream out;
    if (full) {
        out << "Rectangle(center=";
        print_point(out, scale_point(center, 1e-5));
        out << ", size=";
        print_point(out, scale_point(size, 1e-5));
        out << ", rotation=" << rotation << ')';
    } else {
        out << "Rectangle at ";
        print_point(out, scale_point(center, 1e-5));
    }
    return out.str();
}

bool rectangles_equal(const Rectangle& a, const Rectangle& b) {
    if (&a == &b) return true;
    // Half a turn maps a rectangle onto itself, hence the 180 degrees. Sizes are compared as
    // stored, so 4 by 2 at 0 degrees and 2 by 4 at 90 degrees are unequal although they cover the
    // same area.
    return a.center == b.center && a.size == b.size &&
           angle_is_multiple(b.rotation, a.rotation, 180.0);
}

}  // namespace zolt
