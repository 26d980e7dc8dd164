/*
 * Composes a placement with a further transform of its parent frame, updating the caller's fields
 * in place. Quarter turns at magnification 1 are done purely in integers, and other cases go
 * through sines and cosines and a saturating round. Mirroring is built from the same transform, so
 * it takes the integer route whenever its axis allows.
 */
#include "core/hierarchy/placement.h"

#include <cmath>

#include "core/geometry/transform.h"

namespace zolt {

long round_placement(double value) {
    // NaN fails both comparisons below and would reach lround, so it has to be caught first.
    if (std::isnan(value)) return 0;
    double limit = static_cast<double>(max_database_coordinate);
    if (value >= limit) return max_database_coordinate;
    if (value <= -limit) return -max_database_coordinate;
    return std::lround(value);
}

void placement_transform(IntVector& origin, double& rotation, double& scaling, bool& x_reflection,
                         const IntVector& translation, bool reflect, double angle, double magnification) {
    // The frame moves by the angle reduced; the stored rotation keeps the sum as given.
    const double turn = reduced_rotation(angle);
    if (magnification == 1.0) {
        double k = std::round(turn / 90.0);
        // Turn 270 gives k = 3 and sends (10, 0) to (0, -10); turn -90 gives k = -1 and shares
        // that case.
        if (std::fabs(90.0 * k - turn) < 1e-16) {
            long x = origin.x;
            // Reflection flips y before the turn; swapping the two would give a different
            // placement.
            long y = reflect ? -origin.y : origin.y;
            // k mod 4 with its sign kept, exact for any magnitude.
            int q = static_cast<int>(std::fmod(k, 4.0));
            long nx = x, ny = y;
            switch (q) {
                case 1:
                case -3:
                    nx = -y;
                    ny = x;
                    break;
                case 2:
                case -2:
                    nx = -x;
                    ny = -y;
                    break;
                case 3:
                case -1:
                    nx = y;
                    ny = -x;
                    break;
                default:
                    break;
            }
            origin = {nx + translation.x, ny + translation.y};
            // Reflecting reverses the sense of the old rotation: 30 degrees, reflected and turned
            // by 90, becomes 60. Scaling is left alone, as the magnification is 1.
            rotation = angle + (reflect ? -rotation : rotation);
            if (reflect) x_reflection = !x_reflection;
            return;
        }
    }
    const double pi = 3.141592653589793;
    double s = reflect ? -1.0 : 1.0;
    double c = std::cos(turn / 180.0 * pi);
    double n = std::sin(turn / 180.0 * pi);
    double x = static_cast<double>(origin.x);
    double y = s * static_cast<double>(origin.y);
    // Just the rotated part is rounded; the translation is added as an integer and stays exact.
    origin = {translation.x + round_placement(magnification * (c * x - n * y)),
              translation.y + round_placement(magnification * (n * x + c * y))};
    rotation = s * rotation + angle;
    scaling = magnification * scaling;
    if (reflect) x_reflection = !x_reflection;
}

void placement_mirror(IntVector& origin, double& rotation, double& scaling, bool& x_reflection,
                      const IntVector& axis_endpoint, const IntVector& axis_origin) {
    long dx = axis_endpoint.x - axis_origin.x;
    long dy = axis_endpoint.y - axis_origin.y;
    // Two equal points define no axis, so the placement is left as it was.
    if (dx == 0 && dy == 0) return;
    // Shifts the axis to pass through zero; the last transform adds axis_origin back.
    origin = {origin.x - axis_origin.x, origin.y - axis_origin.y};
    if (dy == 0) {
        placement_transform(origin, rotation, scaling, x_reflection, axis_origin, true, 0.0, 1.0);
        return;
    }
    const double pi = 3.141592653589793;
    double b = std::atan2(static_cast<double>(dy), static_cast<double>(dx)) / pi * 180.0;
    // Turns the axis onto x, then reflects and turns back. For a vertical axis through zero b is
    // 90: (10, 0) goes to (0, -10), is reflected to (0, 10) and turns to (-10, 0).
    placement_transform(origin, rotation, scaling, x_reflection, {0, 0}, false, -b, 1.0);
    placement_transform(origin, rotation, scaling, x_reflection, axis_origin, true, b, 1.0);
}

// The right-hand side when heading along `direction`: heading 0 runs along +x, with -y on its
// right. The direction is not reduced, so 360 or -90 gives the zero offset.
IntVector right_normal_offset(std::int32_t direction, std::int64_t length) {
    switch (direction) {
        case 0:
            return {0, -length};
        case 90:
            return {length, 0};
        case 180:
            return {0, length};
        case 270:
            return {-length, 0};
        default:
            return {0, 0};
    }
}

}  // namespace zolt
