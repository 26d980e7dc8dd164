/*
 * Builds one outline around a set of polygons, either as a plain box or as a polygon, and
 * separately maps real-valued points through a reflect, scale, rotate and shift transform. A
 * square-cornered box envelope is pure side arithmetic and returns early. Other envelopes start
 * from a hull or box polygon, are grown by the offset, and are then intersected with a box that
 * takes the trimmed sides back. Errors travel through the shared handler, which is tested between
 * steps, so a failed call returns an envelope without its result filled in.
 */
#include "core/geometry/envelope.h"

#include <algorithm>
#include <cmath>

#include "core/geometry/boolean.h"
#include "core/geometry/convex_hull.h"
#include "core/geometry/offset.h"
#include "core/geometry/rectangle.h"

namespace zolt {

namespace {

// `any` marks whether a box has been taken yet. Without it the zero-initialised box would pull the
// origin into the union: a lone box from 50 to 60 would come out as 0 to 60.
void extend(IntBox& box, bool& any, const IntBox& b) {
    if (!any) {
        box = b;
        any = true;
        return;
    }
    box = box_union(box, b);
}

// Null operands are skipped; if nothing remains, the zero box is returned.
IntBox operand_bounds(const std::vector<std::shared_ptr<Polygon>>& operands, ErrorHandler& error) {
    IntBox box{};
    bool any = false;
    for (const auto& p : operands)
        if (p) extend(box, any, p->bounds(error));
    return box;
}

// Sides move by saturating steps: a margin never wraps a coordinate around.
long shift(long v, std::int64_t d) { return saturate_long(static_cast<Int128>(v) + d); }

}  // namespace

IntBox polygons_bounds(const std::vector<Polygon>& polygons, ErrorHandler& error) {
    IntBox box{};
    bool any = false;
    for (const Polygon& p : polygons) extend(box, any, p.bounds(error));
    return box;
}

IntBox trim_box(IntBox box, std::int64_t distance, const TrimSides& trim) {
    if (trim.x_min) box.min.x = shift(box.min.x, distance);
    if (trim.x_max) box.max.x = shift(box.max.x, -distance);
    if (trim.y_min) box.min.y = shift(box.min.y, distance);
    if (trim.y_max) box.max.y = shift(box.max.y, -distance);
    return box;
}

Polygon box_polygon(const IntBox& box, ErrorHandler& error) {
    return Rectangle(box.min, box.max, 0.0).to_polygon(error);
}

Envelope envelope(const std::vector<std::shared_ptr<Polygon>>& operands, std::int64_t offset, const TrimSides& trim,
                  bool round_joins, bool use_box, ErrorHandler& error) {
    Envelope result;
    if (use_box && !round_joins) {
        IntBox box = operand_bounds(operands, error);
        if (error.failed()) return result;
        if (offset != 0) {
            // A trimmed side just stays put, which equals growing and then giving the margin back.
            // With x from 0 to 100, offset 10 and only x_min trimmed, the result runs from 0 to
            // 110.
            if (!trim.x_min) box.min.x = shift(box.min.x, -offset);
            if (!trim.x_max) box.max.x = shift(box.max.x, offset);
            if (!trim.y_min) box.min.y = shift(box.min.y, -offset);
            if (!trim.y_max) box.max.y = shift(box.max.y, offset);
        }
        result.is_box = true;
        result.box = box;
        return result;
    }
    Polygon polygon;
    if (!use_box) {
        polygon = convex_hull_polygon(operands);
    } else {
        const IntBox box = operand_bounds(operands, error);
        if (error.failed()) return result;
        polygon = box_polygon(box, error);
        if (error.failed()) return result;
    }
    // With no margin there is nothing for a trim to give back, so trimming is skipped too.
    if (offset <= 0) {
        result.polygon = std::move(polygon);
        return result;
    }
    std::vector<Polygon> grown = offset_polygons({polygon}, offset, round_joins, error);
    if (error.failed()) return result;
    if (grown.size() != 1) {
        error.error("Invalid envelope offset result.");
        return result;
    }
    if (!trim.any()) {
        result.polygon = std::move(grown.front());
        return result;
    }
    // Untrimmed sides of the cutting box lie on the grown bounds, so the intersection removes
    // material only along trimmed sides.
    const IntBox box = trim_box(grown.front().bounds(error), offset, trim);
    Polygon cut = box_polygon(box, error);
    if (error.failed()) return result;
    std::vector<Polygon> trimmed = boolean_operation(grown.front(), cut, BooleanIntersection, error);
    if (error.failed()) return result;
    if (trimmed.size() != 1) {
        error.error("Invalid boolean result.");
        return result;
    }
    result.polygon = std::move(trimmed.front());
    return result;
}

std::vector<RealVector> transform_double_points(const std::vector<RealVector>& points, bool x_reflection,
                                                const RealVector& translation, double rotation, double magnification) {
    std::vector<RealVector> out;
    out.reserve(points.size());
    const double tx = translation.x, ty = translation.y;
    const double k_real = std::round(rotation / 90.0);
    // The magnitude bound keeps the rounded quotient within what llround can return.
    if (magnification == 1.0 && std::isfinite(rotation) && std::fabs(rotation - k_real * 90.0) <= 1e-16 &&
        std::fabs(k_real) < 9.2e18) {
        const double e = x_reflection ? -1.0 : 1.0;
        // C++ remainders keep the dividend's sign, hence the added 4: -90 degrees gives -1, then
        // 3.
        const long k = ((std::llround(k_real) % 4) + 4) % 4;
        for (const RealVector& p : points) {
            switch (k) {
                case 0:
                    out.push_back({p.x + tx, e * p.y + ty});
                    break;
                case 1:
                    // With reflection, (2, 1) becomes (2, -1) and turns to (1, 2) before the
                    // shift.
                    out.push_back({tx - e * p.y, ty + p.x});
                    break;
                case 2:
                    out.push_back({tx - p.x, ty - e * p.y});
                    break;
                default:
                    out.push_back({tx + e * p.y, ty - p.x});
                    break;
            }
        }
        return out;
    }
    const double t = rotation * M_PI / 180.0;
    const double c = std::cos(t), s = std::sin(t);
    // Putting the reflection into the y scale applies it before the rotation.
    const double mx = magnification, my = x_reflection ? -magnification : magnification;
    for (const RealVector& p : points)
        out.push_back({c * mx * p.x - s * my * p.y + tx, s * mx * p.x + c * my * p.y + ty});
    return out;
}

}  // namespace zolt
