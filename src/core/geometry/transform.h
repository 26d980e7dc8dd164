#pragma once
// Point transforms of the plane: x reflection, then magnification, then rotation about the
// origin (degrees, counter-clockwise), then translation. At magnification 1 and a rotation
// within 1e-16 of a multiple of 90 degrees the transform is done in integers, so quarter
// turns and mirrors of axis-aligned geometry stay exact.
#include <cstdint>
#include <vector>

#include "core/geometry/box.h"
#include "core/base/error_handler.h"
#include "core/geometry/vector.h"

namespace zolt {

// Largest magnitude of a coordinate produced by a checked conversion or transform. Kept
// well inside the 64-bit range so that sums and differences of two coordinates (widths,
// edge vectors, midpoints) cannot overflow.
inline constexpr long max_database_coordinate = 4611686018427387904L;  // 2^62

// Whether a and b differ by a multiple of period, within 1e-16. NaN anywhere gives false.
bool angle_is_multiple(double a, double b, double period);

IntVector transform_point(const IntVector& point, const IntVector& translation, bool x_reflection,
                          double rotation, double magnification);
RealVector transform_double_point(const RealVector& point, const RealVector& translation,
                                  bool x_reflection, double rotation, double magnification);
// Same as transform_point on every point; the exact path and the sine and cosine are decided
// once for the whole list.
std::vector<IntVector> transform_points(const std::vector<IntVector>& points,
                                        const IntVector& translation, bool x_reflection,
                                        double rotation, double magnification);
// In place, without allocating.
void transform_points_in_place(std::vector<IntVector>& points, const IntVector& translation,
                               bool x_reflection, double rotation, double magnification);

// A real value in database units rounded to an integer (halves away from zero), refusing
// NaN, infinities and magnitudes above max_database_coordinate through the handler. `what`
// names the value in the message. On refusal `out` is left unchanged and false returned.
bool round_to_database(double value, long& out, ErrorHandler& error, const char* what);

// Refuses, through the handler, a transform that would leave the database range for a
// shape whose points lie in `bounds`, or whose rotation or magnification is not finite.
// Every structure's transform calls it before moving any point.
bool check_transform(const IntBox& bounds, const IntVector& translation, double rotation,
                     double magnification, ErrorHandler& error);
// The same for a shape whose points lie within `reach` (a distance from the origin, in
// database units) of the origin.
bool check_transform_reach(double reach, const IntVector& translation, double rotation,
                           double magnification, ErrorHandler& error);
// For the composite moves about a center (rotate, scale, mirror): refuses them before the
// first step when any intermediate or final point could leave the range, so a shape is
// never left half moved.
bool check_centered_transform(const IntBox& bounds, const IntVector& center, double rotation,
                              double magnification, ErrorHandler& error);
// The same for a plain translation.
bool check_translation(const IntBox& bounds, const IntVector& translation, ErrorHandler& error);

}  // namespace zolt
