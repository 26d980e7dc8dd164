#pragma once
// The clipping library's mitred offset of one convex ring, worked out directly. The library
// moves the points in plain double arithmetic and then unites its ring (with a frame round it,
// for a shrink); for a convex ring that union keeps the moved ring as it is, or, shrunk, the
// crossings of consecutive moved edges, rounded as its sweep rounds them. Where the sweep
// could decide otherwise (edges that vanish, points it passes within rounding, ties along its
// scan lines) nothing is claimed and the library runs.
#include <vector>

#include "core/geometry/vector.h"

namespace zolt {

// Largest magnitude of a coordinate (the distance added) the direct road takes.
inline constexpr long convex_offset_coordinate_limit = 1L << 40;

// `ring`: strictly convex and counter-clockwise, as the library is given it. `delta`: the
// distance in database units, not zero. True with `out` the library's one result ring, read
// out as its list of rings gives it; false when the library has to run (out is then
// unspecified).
bool convex_mitre_offset(const std::vector<IntVector>& ring, double delta, double miter_limit,
                         std::vector<IntVector>& out);

}  // namespace zolt
