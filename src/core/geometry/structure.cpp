/*
 * Builds rotation, scaling and mirroring out of each shape's own transform and translate, and
 * compares and copies shapes whatever their class. The three moves first check the range of the
 * whole move, then shift the fixed point to the origin, and turn, scale or reflect in the same
 * call that shifts back. Equality goes through a switch over the kind, backed by a table that
 * another unit must fill before two distinct paths can compare equal.
 */
#include "core/geometry/structure.h"

#include <cmath>

#include "core/geometry/boolean.h"
#include "core/geometry/circle.h"
#include "core/base/copy_context.h"
#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "core/geometry/svg.h"

namespace zolt {

namespace {

// Refuses a composite move up front when it could leave the database range. A shape whose
// bounds cannot be computed is left to the range checks of the single steps.
bool composite_in_range(const Structure& s, const IntVector& center, double rotation,
                        double magnification, ErrorHandler& error) {
    // Rectangles and circles bound themselves cheaply (a rotated circle's bounds would
    // build its polygon just to throw it away).
    double reach = -1.0;
    if (s.kind == RectangleKind) reach = static_cast<const Rectangle&>(s).reach();
    if (s.kind == CircleKind) reach = static_cast<const Circle&>(s).reach();
    IntBox b;
    // A reach still negative means that neither cheap case applied, so the general bounds are
    // needed.
    if (reach >= 0.0) {
        // The comparison comes before the cast because converting a double beyond the range of
        // long is undefined.
        const long r = reach < static_cast<double>(max_database_coordinate)
                           ? static_cast<long>(reach)
                           : max_database_coordinate;
        b = {{-r, -r}, {r, r}};
    } else {
        ErrorHandler local;
        b = s.bounds(local);
        if (local.failed()) return true;
    }
    return check_centered_transform(b, center, rotation, magnification, error);
}

}  // namespace

void Structure::rotate(double rotation, const IntVector& center, ErrorHandler& error) {
    if (!composite_in_range(*this, center, rotation, 1.0, error)) return;
    // transform turns about the origin and translates last, so the center has to be brought there
    // first. Turning (12, 0) by 90 degrees about (10, 0) gives (2, 0), then (0, 2), then (10, 2).
    if (center != IntVector{0, 0}) transform(-center, 0.0, 1.0, false, error);
    transform(center, rotation, 1.0, false, error);
}

void Structure::scale(double magnification, const IntVector& center, ErrorHandler& error) {
    if (!composite_in_range(*this, center, 0.0, magnification, error)) return;
    if (center != IntVector{0, 0}) transform(-center, 0.0, 1.0, false, error);
    transform(center, 0.0, magnification, false, error);
}

void Structure::mirror(const IntVector& end, const IntVector& origin, ErrorHandler& error) {
    const IntVector d = end - origin;
    // Two equal points define no line: the shape stays as it is and no error is reported.
    if (d == IntVector{0, 0}) return;
    if (!composite_in_range(*this, origin, 0.0, 1.0, error)) return;
    // The line is turned onto the x axis, where x_reflection does the mirroring; the last call can
    // also turn back because it reflects before it rotates. For a vertical line through the
    // origin, (1, 0) goes to (0, -1), (0, 1) and finally (-1, 0). Axis-parallel lines avoid the
    // rounding of atan2.
    if (d.x == 0) {
        translate(-origin, error);
        rotate(-90.0, {0, 0}, error);
        transform(origin, 90.0, 1.0, true, error);
    } else if (d.y == 0) {
        translate(-origin, error);
        transform(origin, 0.0, 1.0, true, error);
    } else {
        const double a = std::atan2(static_cast<double>(d.y), static_cast<double>(d.x)) / M_PI * 180.0;
        translate(-origin, error);
        rotate(-a, {0, 0}, error);
        transform(origin, a, 1.0, true, error);
    }
}

std::string structure_svg_document(const std::string& element, const IntBox& bounds) {
    return svg_document(element, scale_box(bounds, 1e-5), "", "", 1.0);
}

namespace {

StructureEqualFunction registered_equal[4] = {nullptr, nullptr, nullptr, nullptr};

bool circles_equal(const Circle& a, const Circle& b) {
    if (a.center != b.center || a.radius != b.radius || a.inner_radius != b.inner_radius)
        return false;
    // Written as a negated less-than so that a NaN angle counts as different.
    if (!(std::fabs(a.sector[0] - b.sector[0]) < 1e-16) ||
        !(std::fabs(a.sector[1] - b.sector[1]) < 1e-16))
        return false;
    // When both sector ends coincide the rotation is ignored.
    if (std::fabs(a.sector[0] - a.sector[1]) < 1e-16) return true;
    return angle_is_multiple(b.rotation, a.rotation, 360.0);
}

// The lists are compared in order, so the same outline stored from another starting vertex is
// unequal here; structures_same_shape compares areas instead.
bool polygons_equal(const Polygon& a, const Polygon& b) {
    return a.vertices == b.vertices && a.holes == b.holes;
}

}  // namespace

void register_structure_equal(StructureKind kind, StructureEqualFunction function) {
    if (kind < 4) registered_equal[kind] = function;
}

bool structure_equal(const Structure& a, const Structure& b) {
    if (&a == &b) return true;
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case RectangleKind:
            return rectangles_equal(static_cast<const Rectangle&>(a),
                                    static_cast<const Rectangle&>(b));
        case CircleKind:
            return circles_equal(static_cast<const Circle&>(a), static_cast<const Circle&>(b));
        case PolygonKind:
            return polygons_equal(static_cast<const Polygon&>(a), static_cast<const Polygon&>(b));
        default:
            if (a.kind < 4 && registered_equal[a.kind]) return registered_equal[a.kind](a, b);
            return false;
    }
}

bool structures_same_shape(const Structure& a, const Structure& b, ErrorHandler& error) {
    if (&a == &b) return true;
    // The verdict rests on this comparison's own failures: a caller's handler may already
    // hold an error from earlier work (one handler across a whole netlist build).
    ErrorHandler local;
    Polygon pb = b.to_polygon(local);
    Polygon pa = a.to_polygon(local);
    std::vector<Polygon> difference;
    // The symmetric difference is empty exactly when both cover the same area.
    if (!local.failed()) difference = boolean_operation(pa, pb, BooleanXor, local);
    if (local.failed())
        error.error(local.message);
    else if (local.level == ErrorHandler::warning_level)
        error.warning(local.message);
    // A failed comparison also gives false, so callers must look at the error before taking false
    // as a difference.
    return !local.failed() && difference.empty();
}

std::shared_ptr<Structure> copy_structure_memoized(const Structure& structure,
                                                   CopyContext& context) {
    // The key is the address of the source, so sources must stay alive as long as the context is
    // in use.
    auto found = context.structures.find(&structure);
    if (found != context.structures.end()) return found->second;
    std::shared_ptr<Structure> copy = structure.copy();
    context.structures[&structure] = copy;
    return copy;
}

}  // namespace zolt
