#pragma once
// The placement of references and labels: an origin, a rotation in degrees (never
// normalised), a magnification and an x reflection, composed with further transforms of the
// parent frame. At magnification 1 and a rotation within 1e-16 of a quarter-turn multiple the
// origin moves in integers; otherwise by real arithmetic rounded half away from zero.
#include <cmath>
#include <cstdint>

#include "core/geometry/vector.h"

namespace zolt {

// Composes the placement with p -> translate(rotate(magnify(reflect(p)))).
void placement_transform(IntVector& origin, double& rotation, double& scaling, bool& x_reflection,
                         const IntVector& translation, bool reflect, double angle, double magnification);
// Mirrors the placement across the line through `axis_endpoint` and `axis_origin`.
void placement_mirror(IntVector& origin, double& rotation, double& scaling, bool& x_reflection,
                      const IntVector& axis_endpoint, const IntVector& axis_origin);

// A rotation reduced exactly (fmod) into (-360, 360). Stored rotations are never normalised, but
// a huge one (a GDSII ANGLE real reaches 10^75) is a whole multiple of 90 as a double, so the
// quarter-turn tests and the cosines would see 0 degrees: every use and every writer reduces
// first, so all roads agree.
inline double reduced_rotation(double degrees) { return std::fmod(degrees, 360.0); }

// The nearest integer, halves away from zero; NaN gives 0 and magnitudes beyond the
// database range saturate, so a wild real never becomes an undefined integer.
long round_placement(double value);

// (0, -d) for 0 degrees, (d, 0) for 90, (0, d) for 180, (-d, 0) for 270, (0, 0) otherwise.
IntVector right_normal_offset(std::int32_t direction, std::int64_t length);

}  // namespace zolt
